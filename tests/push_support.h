// Test support for the push against a real PostgreSQL server: shop
// directories, the real program as a till in a pseudo-terminal and as
// `pos push` beside it, what a till and the server hold (the server must
// hold every event of a till exactly once and add up to the till's store
// and files), and the README's roles of a shop made for one test.
//
// Threads: the test's own thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg.h"
#include "store.h"
#include "support.h"

namespace push_support {

// A shop directory of its own under /tmp (with ./timer), removed with
// everything in it.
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
    // Starts it (with the saved clock `clock` when given) and waits for the menu.
    void start(const std::string& clock = "");
    // One sale of `count` units of `barcode`, paid with `money`; its receipt code.
    std::string sell(const std::string& barcode, int count, const std::string& money);
    // Refunds the receipt `code`.
    void refund(const std::string& code);
    // Waits, at the menu, until the store clock's day change has written `report`.
    void waitForSettlement(const std::string& report);
    // TERMINATE, and its exit.
    void terminate();

private:
    bool freshPrompt(const std::string& prompt);
    bool atMenu();
    void answer(const std::string& prompt, const std::string& line);
    void command(const std::string& line);

    const ShopDir& shop_;
    std::unique_ptr<TerminalSession> pos_;
};

// A till that sold `sales` things (a sale of one to three units each, the
// products by turns from the `from`th).
void aFewSales(Till& till, int sales, int from = 0);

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
std::unique_ptr<PgConnection> connect(const std::string& conninfo);

// The till's event log: its own id into `till`, and every event of it, in order.
std::vector<LoggedEvent> tillEvents(const ShopDir& shop, std::string& till);
// The store's own till id.
std::string tillIdOf(const ShopDir& shop);

// The server (reached by `conninfo`, whom the policies do not hold) holds
// every event of the till in `shop` exactly once, as the till logged it,
// and its tables add up to the till's store and files.
void expectServerHoldsTheTill(const std::string& conninfo, const ShopDir& shop);

// The rows of `pos report --from CONNINFO --csv` (run in `dir`) by till id,
// each without its till column, against the rows of each shop's own
// `pos report --csv`: equal for every shop, and no other till on the server.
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

}  // namespace push_support
