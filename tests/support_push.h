// Test support for the push's tests (push_test.cpp, push_promises_test.cpp,
// push_roles_test.cpp):
// shop directories of their own, the real program as a till in a
// pseudo-terminal and as `pos push` beside it, the figures a till and the
// server must agree on, and a push held in the middle of a batch without
// timing (the test holds a lock on a table the batch writes and waits until
// the push's statement waits for it), and the README's roles of a shop.
//
// Threads: the test's own thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pg.h"
#include "store.h"
#include "store_log.h"
#include "support.h"

// A shop directory of its own under /tmp, removed with everything in it.
class ShopDir {
public:
    ShopDir();
    ~ShopDir();
    ShopDir(const ShopDir&) = delete;
    ShopDir& operator=(const ShopDir&) = delete;
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The real program as a till in a pseudo-terminal in `shop`.
class Till {
public:
    explicit Till(const ShopDir& shop) : shop_(shop) {}

    // Starts it, with the saved clock `clock` when one is given.
    void start(const std::string& clock = "");
    // One sale of `count` units of `barcode`, paid with `money`; its receipt
    // code, found among the shop's files.
    std::string sell(const std::string& barcode, int count, const std::string& money);
    void refund(const std::string& code);
    // Waits, at the menu, until the store clock's day change has been settled.
    void waitForSettlement(const std::string& report);
    void terminate();
    // Killed as a power cut would: its write-ahead log not checkpointed.
    void crash();
    const std::string& transcript() const { return pos_->transcript(); }

private:
    bool freshPrompt(const std::string& prompt);
    bool atMenu();
    void answer(const std::string& prompt, const std::string& line);
    void command(const std::string& line) { answer("command: ", line); }

    const ShopDir& shop_;
    std::unique_ptr<TerminalSession> pos_;
};

// `pos ARGUMENTS` started in `dir`, its output kept in files.
class Command {
public:
    Command(const std::string& dir, const std::vector<std::string>& arguments);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    void signal(int number);
    // Its exit status once it ends; -1 when a signal ended it or it did not
    // end within `seconds` (it is then killed).
    int wait(double seconds = 60);
    // What it wrote so far (all of it once it ended).
    std::string out() const;
    std::string err() const;

private:
    std::string outDir_;
    pid_t child_ = -1;
    bool done_ = false;
    int status_ = 0;
};

// Runs `pos push --to CONNINFO MORE...` in `shop` to its end.
Ran push(const ShopDir& shop, const std::string& conninfo, std::vector<std::string> more = {});

// A connection to `conninfo`; throws when there is none.
std::unique_ptr<PgConnection> connectTo(const std::string& conninfo);

// Whether `holds` came true within `seconds`, asked every few milliseconds.
bool eventually(const std::function<bool()>& holds, double seconds = 60);

// ---- what the till holds and what the server holds ---------------------------------

// The figures both sides must agree on, for one till id.
struct Figures {
    long long sales = 0, salesAmount = 0, refunds = 0, refundsAmount = 0;
    std::map<std::string, long long> unitsSold, unitsRefunded, stock;  // by product code, zero left out
    std::vector<std::string> settlements;  // "total sales : X, count : N / total refund : Y, count : M", in order
    bool operator==(const Figures&) const = default;
};

void PrintTo(const Figures& f, std::ostream* out);

// Adds `count` units of `code` to `units`, leaving zero out.
void addUnits(std::map<std::string, long long>& units, const std::string& code, long long count);

// The figures of the till's store, read-only and as it stands.
Figures storeFigures(const ShopDir& shop);

// The till's own figures: its store's and its record files', which must agree.
Figures tillFigures(const ShopDir& shop);

// The till's event log: its own id (into `till`) and every event of it, in order.
std::vector<LoggedEvent> tillEvents(const ShopDir& shop, std::string& till);

// The server's figures of till id `till`.
Figures serverFigures(PgConnection& db, const std::string& till);

// The server holds every event of the till in `shop` exactly once, as the
// till logged it, and its tables add up to the till's store and files; its
// stock movements are named after their events, and every till row on the
// server stands at its id's newest event.
void expectServerHoldsTheTill(const std::string& conninfo, const ShopDir& shop);

// Every till row on the server stands at the highest sequence the server
// holds of its id, and every id's events run from 1 without a gap.
void expectEveryTillAtItsNewestEvent(PgConnection& db);

// Every stock movement of `till` on the server is named after the event
// that made it: a sale's `sale`, a refund's `refund`, a settlement's
// `restock`, a stock set's `stock set`.
void expectMovementsNamedByTheirEvents(PgConnection& db, const std::string& till);

// The events the server holds, of every till; -1 when it cannot tell.
long long serverEvents(const std::string& conninfo);

// Waits until a statement of a push waits for a lock the test holds.
bool pushWaitsForALock(PgConnection& db);

// Holds a lock on a table every batch writes, so a push started meanwhile
// stops in the middle of its batch (its events staged and inserted, the
// copy of their stock movements waiting) until the connection is rolled
// back or closed.
std::unique_ptr<PgConnection> holdBatchesUp(const std::string& conninfo);

// `sales` sales of the catalogue by turns, from the `from`th on.
void aFewSales(Till& till, int sales, int from = 0);

// The store's own till id.
std::string tillIdOf(const ShopDir& shop);

// The rows of `pos report --from CONNINFO --csv` (run in the first shop) by
// till id, each without its till column, against the rows of each shop's
// own `pos report --csv`: equal for every shop, and no other till on the server.
void expectTheServersReportHoldsEachTill(const std::string& conninfo, const std::vector<const ShopDir*>& shops);

// The database's name in a conninfo of pg_support.h.
std::string databaseOf(const std::string& conninfo);

// The README's roles of a shop, made for one test on the fixture's server
// and dropped with everything they own when it goes: the administrator's
// block of the README run as the superuser (each `pos_...` name there made
// unique to this process), the owner's block run as the owner when asked.
class ShopRoles {
public:
    // Makes the roles for the database of `conninfo` (a superuser's), and
    // any `extra` roles besides (LOGIN, in no group), under unique names.
    explicit ShopRoles(const std::string& conninfo, const std::vector<std::string>& extra = {});
    ~ShopRoles();
    ShopRoles(const ShopRoles&) = delete;
    ShopRoles& operator=(const ShopRoles&) = delete;

    // The unique name of the README's (or an extra) role `role`: "pos_owner" ...
    std::string name(const std::string& role) const;
    // A conninfo of the database as that role.
    std::string as(const std::string& role) const;
    // Runs the README's owner's block (after `pos push --init`) as the owner.
    void grantTheTills() const;
    // A README block, the one that starts with ```sql and `firstLine`, its names made unique.
    std::string block(const std::string& firstLine) const;

private:
    std::string unique(std::string sql) const;

    std::string conninfo_;
    std::string suffix_;
    std::vector<std::string> made_;  // unique names, in the order made
};
