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
// This module is the till's own room of the store: the Store interface,
// the SQLite store behind it, the shop's store in use, and the store's
// name. The other rooms, each a module of its own: the owner's report's
// figures (store_figures.h), the restore's checked copy (store_restore.h),
// backup copies and till ids (store_copy.h), the event log's reader
// (store_log.h), the file's checks and checked opening (store_check.h), the
// schema and its migrations (store_schema.h), the tables' rows
// (store_rows.h) and the one way to SQLite (store_sql.h).
//
// A commit that stores a job for the receipt printer (store_print.h) wakes
// the printer thread once it is committed.
//
// Threads: start-up opens and loads the store on the main thread before the
// clock thread runs; after that every call is made with `mutex` held (the
// command loop on the main thread, the settlement on the clock thread), so
// the store is never used by two threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "problem.h"
#include "records.h"
#include "store_print.h"
#include "store_rows.h"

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
    // PAYMENT, REFUND: the receipt printer's job, stored in the event's
    // transaction; none when the till does not print. A settlement's job is
    // made by the commit itself (its summary), when the till prints them.
    std::optional<NewPrintJob> print{};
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
    // Reads the state and the records not yet settled; a problem when the
    // store cannot be read.
    virtual Result<StoreContents> load() = 0;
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
// view (store_check.h). A problem, the files left as they were, when the
// store, its -wal or its -shm is a link, a directory or anything but a
// regular file, or the store is empty (a store is never left empty, so an
// empty one is damaged), cannot be opened, is not a database, is damaged,
// has a newer schema than this terminal knows, or a schema other than the
// one this program makes at its version (an extra table, index, view or
// trigger, one missing or defined otherwise).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, StoreFault fault = {});

// The store the transactions, the settlement and the record files commit
// to; null when none is in use (tests that run without one), and then the
// ledgers alone decide which codes are taken.
Store* shopStore();

// Makes `store` the shop's store while it lives (nullptr: none), and the
// one in use before again after. Start-up makes it before the clock thread
// starts and drops it after the thread has ended, so the shop's store never
// changes under a thread that uses it; a test makes it only while no clock
// thread runs.
class ScopedStore {
public:
    explicit ScopedStore(Store* store);
    ~ScopedStore();
    ScopedStore(const ScopedStore&) = delete;
    ScopedStore& operator=(const ScopedStore&) = delete;

private:
    Store* previous_;
};

// The store's name in the shop directory, as the clerk, the end-of-run list
// and every command's messages name it.
constexpr const char* STORE_FILE = "timer/pos.db";
// The message shown when the store cannot be written.
constexpr const char* STORE_FAULT_MESSAGE = "[ERROR] cannot write timer/pos.db";
static_assert(std::string_view(STORE_FAULT_MESSAGE).ends_with(STORE_FILE));
