// The shop's store of record.
//
// Every paid sale, every refund and every settlement is kept in one SQLite
// database, ./timer/pos.db, together with the stock and the totals as of the
// last commit, the open store day and the bytes the terminal last wrote to
// ./timer/inventory.txt. The text files are views of it. Each event is one
// transaction, committed before its file is written or its screen says done.
// A commit that fails keeps its event pending; pending events are committed,
// oldest first and each in a transaction of its own, at the next commit or
// catchUp().
//
// The command loop and the settlement talk to the small Store interface
// only, so a test can use a store of its own. The store stays local and on
// the till's own disk: a commit sits in every payment with `mutex` held, and
// a network round trip there would stall the clerk. A shop with several
// tills gets them into one place by pushing each till's store to a server,
// apart from the till.
//
// Threads: start-up opens and loads the store on the main thread before the
// clock thread runs; after that every call is made with `mutex` held (the
// command loop on the main thread, the settlement on the clock thread), so
// the store is never used by two threads at once.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

// The stock and the day's totals as a commit leaves them.
struct StoredStock {
    std::array<int, PRODUCT_COUNT> volume;
    int totalSales;
    int totalRefund;
};

// One thing the clerk or the clock did, as the store keeps it.
struct StoreEvent {
    // STOCK_SET: the stock replaced (a new store, an edited stock file);
    // STOCK_WRITTEN: the stock file written, the stock unchanged.
    enum Kind { PAYMENT, REFUND, SETTLEMENT, STOCK_SET, STOCK_WRITTEN };
    Kind kind;
    SaleRecord sale{};      // PAYMENT: the paid receipt
    RefundRecord refund{};  // REFUND: the refund, with its copy of the receipt
    ClockTime settledAt{};  // SETTLEMENT: when it ran; it closes every open record of an earlier day
    std::string report{};   // SETTLEMENT: the name of its report file
    StoredStock stock{};    // the stock and totals after the event
    ClockTime openDay{};    // STOCK_SET: the open store day (a settlement opens its own day)
};

// A settlement with the records it closed, as its report lists them.
struct SettledRecords {
    ClockTime at{};                    // when it ran
    std::string report;                // the name of its report file
    std::vector<SaleRecord> sales;     // oldest first
    std::vector<RefundRecord> refunds; // oldest first
};

// What start-up finds in the store.
struct StoreContents {
    bool empty = true;           // a new store: nothing below is set
    StoredStock stock{};
    ClockTime openDay{};         // the day of the last settlement, or of the first start
    std::string inventoryWritten;
    std::optional<ClockTime> newest;      // the latest stamp of any record
    std::vector<SaleRecord> sales;        // not yet settled, oldest first
    std::vector<RefundRecord> refunds;    // not yet settled, oldest first
    std::optional<SettledRecords> lastSettlement;  // the newest settlement, if any
};

class Store {
public:
    virtual ~Store() = default;
    // Reads the state and the records not yet settled. False, with `error`
    // set, when the store cannot be read.
    virtual bool load(StoreContents& contents, std::string& error) = 0;
    // Commits the pending events, then `event`, each in one transaction.
    // False when one could not be committed; it and the later ones stay
    // pending.
    virtual bool commit(const StoreEvent& event) = 0;
    // Commits the pending events; true when none is left.
    virtual bool catchUp() = 0;
    // Whether events are waiting for their commit (a commit failed and no
    // later catchUp has succeeded yet).
    virtual bool pending() const = 0;
    // The bytes the terminal has just written to inventory.txt; the next
    // commit keeps them, so start-up can tell a hand edit from its own write.
    virtual void noteInventoryWritten(const std::string& bytes) = 0;
    // The receipt paid with `code`, with its status ('1' once refunded),
    // also while its payment is still pending; none when no receipt has it.
    virtual std::optional<SaleRecord> findReceipt(const Word& code) = 0;
    // Whether a receipt, or a refund, already has this code.
    virtual bool receiptCodeTaken(const Word& code) = 0;
    virtual bool refundCodeTaken(const Word& code) = 0;
};

// A fault hook for tests: asked before each commit, true makes it fail as a
// full disk would. Empty: no faults.
using StoreFault = std::function<bool()>;

// Opens the SQLite store at `path`, in WAL mode with full synchronisation,
// and brings its schema up to date; a missing store is first made whole
// (its schema committed and synced under a temporary name, then renamed
// into place). Never through a link; the connection runs no trigger and no
// view (store_check.h). Null, with `error` set and the files left as they
// were, when the store, its -wal or its -shm is a link, a directory or
// anything but a regular file, or the store is empty (a store is never left
// empty, so an empty one is damaged), cannot be opened, is not a database,
// is damaged, has a newer schema than this terminal knows, or a schema other
// than the one this program makes at its version (an extra table, index,
// view or trigger, one missing or defined otherwise).
std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string& error,
                                       StoreFault fault = {});

// ---- copies of a store -------------------------------------------------------
// For the commands beside the till (backup, restore, and the readers that
// come after them): a store file read without changing it, and copied whole.
// Every store is opened defensively and its schema checked before it is
// queried (store_check.h).

// What a store file holds.
struct StoreSummary {
    int version = 0;                  // its schema version
    long long sales = 0;
    long long refunds = 0;
    long long settlements = 0;
    std::optional<ClockTime> newest;  // the latest stamp of any record
    StoredStock stock{};              // the stock and totals of its last commit
};

// This program's schema version: stores up to it can be read and migrated.
int storeSchemaVersion();

// Why a command beside the till could not read or copy a store.
struct StoreProblem {
    std::string text;   // what is wrong, worded to follow the store's name
    bool busy = false;  // another connection held the store for the whole wait: worth trying again later
};

// How long a backup waits for a store that another connection holds (a
// till's commit or checkpoint holds it for milliseconds).
constexpr int STORE_BUSY_WAIT_MS = 10000;

// Reads the store at `path` (the shop's own, or a copy this program just
// made; never through a link) read-only and sums it up. None, with
// `problem` set, when it is not a store this program can read: missing,
// not a database, damaged, of a newer or another schema, empty or another
// program's.
std::optional<StoreSummary> readStoreSummary(const std::string& path, StoreProblem& problem);

// Copies the shop's store at `from` into `to`, a new empty file, with
// VACUUM INTO: one consistent state (one read transaction), also while a
// till commits to `from`, and a database with a rollback journal from the
// start, so nothing but `to` is ever written (no log and no shared memory
// beside it, also when the disk fills up). False, with `problem` set, on any
// failure; `to` is then the caller's to remove.
bool copyStore(const std::string& from, const std::string& to, StoreProblem& problem);

// Moves everything the store at `path` holds in its write-ahead log into the
// store itself and empties the log, so that removing the log loses nothing.
// False when it cannot (a damaged store: its log is then worth nothing).
bool checkpointStore(const std::string& path);

// One till id a store has had.
struct TillIdentity {
    std::string id;        // 32 lower-case hex digits
    std::string previous;  // the id it came from by a restore; "" for none
};

// Gives the store at `path`, a copy of a backup not yet put in place (a
// rollback journal, used by nothing else; see store_restore.h), a new till id, noting the one it
// had, and logs its stock as the new id's first event: a stock set at `at`,
// counted from zero. Its earlier events keep their ids and numbers, so what
// was pushed of them is never pushed again under another id. An older
// schema is first brought up to date; when that makes the log, the records
// the store at `replacing` (the one the copy replaces; "" or a missing file
// for none) logged the same way, byte for byte, before anything else, keep
// that store's first till id and numbers. One synced transaction; `made`
// then holds the new id and the one it came from. False, with `error` set,
// when it cannot be done (nothing is then changed).
bool renewTillId(const std::string& path, const std::string& replacing, const ClockTime& at, TillIdentity& made,
                 std::string& error);

// ---- the event log, read beside the till -------------------------------------

// One event of the log as it was appended.
struct LoggedEvent {
    std::string tillId;
    long long sequence = 0;
    std::string kind;       // EVENT_SALE ... of event_log.h
    std::string storeTime;  // "2026-12-22 11:04:00"
    std::string body;       // its canonical text
};

// The shop's event log through a read-only connection of its own. Every
// call is one statement and so one short read transaction: a till
// committing beside it is never held up, nor its checkpoints, and a store
// left by a crashed till is read as it stands (its write-ahead log read,
// never checkpointed or changed).
//
// Threads: one thread of a process beside the till (`pos push`).
class EventLogReader {
public:
    virtual ~EventLogReader() = default;
    // Every till id the store has had, oldest first; the last is its own.
    virtual bool tills(std::vector<TillIdentity>& ids, std::string& error) = 0;
    // The highest sequence number logged under `till`; 0 for none.
    virtual bool newest(const std::string& till, long long& sequence, std::string& error) = 0;
    // How many events of `till` have a sequence number above `after`.
    virtual bool countAfter(const std::string& till, long long after, long long& count, std::string& error) = 0;
    // Up to `limit` events of `till` with sequence numbers above `after`,
    // in order, into `events` (replaced).
    virtual bool read(const std::string& till, long long after, int limit, std::vector<LoggedEvent>& events,
                      std::string& error) = 0;
};

// Opens the event log of the shop's own store at `path` read-only, never
// through a link, its schema checked. Null, with `error` set, when it is
// missing, not a store, of an older schema (the till brings it up to date at
// its next start), of a newer one or of another schema. A row it reads that
// holds what the till never logs (a till id or a kind of another shape, a
// time outside the calendar) fails the read that meets it.
std::unique_ptr<EventLogReader> openEventLog(const std::string& path, std::string& error);

// "" when this process may read the shop's store at `path`: it runs as the
// user who owns the store (a reader run by another user would leave -shm and
// -wal files the till cannot open). Otherwise why not.
std::string storeReaderProblem(const std::string& path);

// The store the transactions, the settlement and the record files commit
// to; null when none is in use (tests that run without one), and then the
// ledgers alone decide which codes are taken.
Store* shopStore();
// Makes `store` the shop's store (nullptr: none). Start-up sets it before
// the clock thread starts and clears it after the thread has ended, so it
// never changes under a thread that uses it.
void useStore(Store* store);

// The store as the clerk and the end-of-run list name it.
constexpr const char* STORE_SHOWN_NAME = "timer/pos.db";
// The message shown when the store cannot be written.
constexpr const char* STORE_FAULT_MESSAGE = "[ERROR] cannot write timer/pos.db";
