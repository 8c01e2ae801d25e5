// Test support for the push's tests (push_test.cpp, push_promises_test.cpp,
// push_roles_test.cpp...), beside the shops, tills and commands of
// support_shop.h: `pos push` run to its end, the figures a till and the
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
#include "support_shop.h"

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
