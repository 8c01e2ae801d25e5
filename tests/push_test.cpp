// `pos push` against a real PostgreSQL server: the real program as tills
// in pseudo-terminals, each in a shop directory of its own, and `pos push`
// run beside them. After every push the server must hold every event of a
// till exactly once, byte for byte as the till logged it, and its sales,
// refunds, units, settlements and stock by movements must equal the till's
// store and its receipt, refund and settlement files: also after a push was
// killed mid-batch, the server was stopped mid-push, a till crashed, tills
// pushed at once, a store was restored. A row changed on the server stops
// the push; an unreachable server is an error, or waited for by --watch.
//
// A push is caught in the middle of a batch without timing: the test holds
// a lock on a table the batch writes, and waits until the push's statement
// waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pg.h"
#include "pg_support.h"
#include "support_push.h"
#include "store.h"
#include "store_schema.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// ---- the tests ----------------------------------------------------------------------

TEST(Push, ADayOfATillIsPushedAndPushedAgainAddsNothing) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 23 28 00");  // midnight some four seconds away
    std::string first = till.sell("001", 2, "5000");
    till.sell("111", 1, "2000");
    till.refund(first);
    till.waitForSettlement("settle_20261223.txt");
    std::string late = till.sell("010", 3, "4500");
    till.refund(late);
    till.sell("100", 1, "500");
    till.terminate();

    std::string conninfo = freshDatabase();
    Ran pushed = push(shop, conninfo, {"--name", "front till"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string till_id;
    EXPECT_EQ(tillEvents(shop, till_id).size(), 8u) << "the stock, four sales, two refunds, a settlement";
    std::string stamp = tillEvents(shop, till_id).back().storeTime.substr(0, 16);  // "2026-12-23 00:36"
    std::replace_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ' ' || c == ':'; }, '.');
    EXPECT_EQ(pushed.out, "pushed 8 events of till " + till_id + ", the newest of " + stamp + "\ntill " + till_id +
                              " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
    EXPECT_EQ(pushed.err, "");
    expectServerHoldsTheTill(conninfo, shop);

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to push\ntill " + till_id + " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
    EXPECT_EQ(serverEvents(conninfo), 8);
    expectServerHoldsTheTill(conninfo, shop);
    Ran status = push(shop, conninfo, {"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "till " + till_id + " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
}

TEST(Push, ThreeTillsPushingAtOnceIntoOneServer) {
    ShopDir shops[3];
    std::vector<std::unique_ptr<Till>> tills;
    for (const ShopDir& shop : shops) {
        tills.push_back(std::make_unique<Till>(shop));
        tills.back()->start("2026 12 22 09 00 00");
    }
    // The three tills sell by turns, each run by its own program.
    for (int round = 0; round < 3; ++round)
        for (std::size_t t = 0; t < tills.size(); ++t) aFewSales(*tills[t], 1, round + static_cast<int>(t));
    tills[1]->refund(filesStartingWith(shops[1].path(), "sale_").front().substr(5, 12));

    // The first pushes, all at once, race to make the schema too.
    std::string conninfo = freshDatabase();
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::unique_ptr<Command>> pushes;
        for (const ShopDir& shop : shops)
            pushes.push_back(std::make_unique<Command>(shop.path(), std::vector<std::string>{"push", "--to", conninfo}));
        for (auto& running : pushes) EXPECT_EQ(running->wait(), 0) << running->err();
        for (std::size_t t = 0; t < tills.size(); ++t) aFewSales(*tills[t], 2, 5);
    }
    for (auto& till : tills) till->terminate();
    for (const ShopDir& shop : shops) ASSERT_EQ(push(shop, conninfo).status, 0);
    for (const ShopDir& shop : shops) expectServerHoldsTheTill(conninfo, shop);
    auto db = connectTo(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.till").integer(0, 0), 3);

    // The owner's report of the server: each till's rows are its own report's.
    expectTheServersReportHoldsEachTill(conninfo, {&shops[0], &shops[1], &shops[2]});
}

// Killed with SIGKILL while its batch waits in the server: the batch's
// transaction goes with its connection, and the next push sends it whole.
// The till itself crashed, so the store is read with its log unmerged.
TEST(Push, APushKilledInTheMiddleOfABatchIsPushedAgain) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 3);
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    long long pushedFirst = serverEvents(conninfo);  // the stock and three sales
    aFewSales(till, 4, 3);
    till.crash();
    ASSERT_TRUE(fs::exists(shop.at("timer/pos.db-wal")) && fs::file_size(shop.at("timer/pos.db-wal")) > 0);

    auto locker = holdBatchesUp(conninfo);
    Command killed(shop.path(), {"push", "--to", conninfo});
    auto watcher = connectTo(conninfo);
    ASSERT_TRUE(pushWaitsForALock(*watcher)) << killed.err();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), -1);
    std::string error;
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
    EXPECT_EQ(serverEvents(conninfo), pushedFirst) << "nothing of the killed batch";

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    std::string id;
    long long logged = static_cast<long long>(tillEvents(shop, id).size());
    EXPECT_EQ(again.out.rfind("pushed " + std::to_string(logged - pushedFirst) + " events of till " + id, 0), 0u)
        << again.out;
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, AServerStoppedInTheMiddleOfAPushThenStartedIsPushedAgain) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    ASSERT_EQ(push(shop, conninfo).status, 0);
    aFewSales(till, 3, 2);
    till.terminate();

    auto locker = holdBatchesUp(conninfo);
    Command cutOff(shop.path(), {"push", "--to", conninfo});
    ASSERT_TRUE(pushWaitsForALock(*connectTo(conninfo))) << cutOff.err();
    server.stopImmediately();
    EXPECT_EQ(cutOff.wait(), 75) << "try again later";
    EXPECT_NE(cutOff.err().find("pos: cannot push: "), std::string::npos) << cutOff.err();
    locker.reset();

    server.start();
    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, ARowChangedOnTheServerStopsTheNextPushAndIsNeverOverwritten) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    std::string till_id;
    std::vector<LoggedEvent> events = tillEvents(shop, till_id);
    // The newest the server holds, which the next push sends again, edited by hand.
    std::string newest = std::to_string(events.back().sequence);
    std::string changed = events.back().body;
    changed.insert(changed.size() - 1, ",\"edited\":1");
    auto db = connectTo(conninfo);
    ASSERT_TRUE(db->query("UPDATE pos.event SET body = $1 WHERE till_id = $2 AND sequence = $3", {changed, till_id, newest})
                    .ok());
    aFewSales(till, 1, 2);
    till.terminate();

    Ran refused = push(shop, conninfo);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("pos: cannot push: till " + till_id + ", sequence " + newest +
                               ": the server holds this event with other content than this store's"),
              std::string::npos)
        << refused.err;
    PgResult kept = db->query("SELECT body FROM pos.event WHERE till_id = $1 AND sequence = $2", {till_id, newest});
    EXPECT_EQ(kept.text(0, 0), changed);
    EXPECT_EQ(serverEvents(conninfo), events.back().sequence) << "nothing more of the till";
}

TEST(Push, AnUnreachableServerIsAnErrorAndWaitedForByTheWatch) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    server.stopImmediately();

    Ran refused = push(shop, conninfo);
    EXPECT_EQ(refused.status, 75) << "try again later";
    EXPECT_NE(refused.err.find("pos: cannot push: cannot connect to the PostgreSQL server: connection to server on "
                               "socket"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");

    std::string id;
    std::string pushed = "pushed " + std::to_string(tillEvents(shop, id).size()) + " events of till " + id;
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    ASSERT_TRUE(eventually([&] { return watch.err().find("pos: push: trying again in 1 s: cannot connect") == 0; }))
        << watch.err();
    server.start();
    EXPECT_TRUE(eventually([&] { return watch.out().find(pushed) == 0; })) << watch.out() << watch.err();
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, EverySaleOfATillIsOnTheServerWithinSecondsOfTheWatch) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    std::string conninfo = freshDatabase();
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    auto db = connectTo(conninfo);
    for (int i = 0; i < 8; ++i) {
        std::string code = till.sell(i % 2 ? "011" : "101", 1 + i % 2, "10000");
        bool there = eventually(
            [&] {
                PgResult found = db->query("SELECT count(*) FROM pos.sale WHERE receipt_code = $1", {code});
                return found.ok() && found.integer(0, 0) == 1;
            },
            20);
        EXPECT_TRUE(there) << "sale " << code << " not on the server; the watch said: " << watch.err();
    }
    till.terminate();
    EXPECT_EQ(till.transcript().find(STORE_FAULT_MESSAGE), std::string::npos) << "a commit of the till failed";
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.err(), "");
    expectServerHoldsTheTill(conninfo, shop);
}

// The restored store's events from the backup were pushed already: they are
// compared, not added; its new id carries on from its restored stock.
TEST(Push, ARestoredTillPushesUnderItsNewIdAndNothingTwice) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    Command backup(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    std::string old;
    tillEvents(shop, old);
    till.start();
    aFewSales(till, 2, 2);
    till.terminate();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    std::size_t oldEvents = tillEvents(shop, old).size();  // all of them on the server

    Command restore(shop.path(), {"restore", "shop.backup"});
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    till.start();
    aFewSales(till, 1, 4);
    till.terminate();
    Ran pushed = push(shop, conninfo);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string renewed;
    std::size_t renewedEvents = tillEvents(shop, renewed).size();  // the restored stock and the sale
    EXPECT_NE(renewed, old);
    std::string first = "pushed " + std::to_string(renewedEvents) + " events of till " + renewed + ", the newest of ";
    EXPECT_EQ(pushed.out.rfind(first, 0), 0u) << pushed.out;
    EXPECT_EQ(pushed.out.find("\ntill ", first.size()), first.size() + 16)
        << "nothing of the old id again: " << pushed.out;

    auto db = connectTo(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.event WHERE till_id = $1", {old}).integer(0, 0),
              static_cast<long long>(oldEvents));
    EXPECT_EQ(db->query("SELECT previous_till_id FROM pos.till WHERE till_id = $1", {renewed}).text(0, 0), old);
    // The old id's till row stays at the newest event pushed before the
    // restore, though the restored store's newest of it is older.
    expectEveryTillAtItsNewestEvent(*db);
    for (const std::string& id : {old, renewed}) expectMovementsNamedByTheirEvents(*db, id);
    // The new id's stock by movements is the till's stock.
    std::map<std::string, long long> stock;
    PgResult moved = db->query(
        "SELECT product_code, sum(change) FROM pos.stock_movement WHERE till_id = $1 GROUP BY 1 ORDER BY 1", {renewed});
    for (int r = 0; r < moved.rows(); ++r) addUnits(stock, moved.text(r, 0), moved.integer(r, 1).value_or(0));
    EXPECT_EQ(stock, storeFigures(shop).stock) << "the receipts paid after the backup stay on disk, so only the store";
}

// A store made before the log, as a program without it left the shop.
void dropTheLog(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "DROP TABLE print_job; DROP TABLE event; DROP TABLE till; PRAGMA user_version = " +
                      std::to_string(STORE_LOG_VERSION - 1);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A backup from before the log, restored after the shop's store logged and
// pushed its records: every sale stands on the server once.
TEST(Push, ABackupFromBeforeTheLogRestoredAfterAPushSendsNothingTwice) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    Command backup(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    ASSERT_NO_FATAL_FAILURE(dropTheLog(shop.at("shop.backup")));
    ASSERT_NO_FATAL_FAILURE(dropTheLog(shop.at("timer/pos.db")));
    till.start();  // the log begins
    aFewSales(till, 2, 2);
    till.terminate();
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);

    Command restore(shop.path(), {"restore", "shop.backup"});
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    till.start();
    aFewSales(till, 1, 4);
    till.terminate();
    Ran pushed = push(shop, conninfo);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string renewed;
    std::size_t renewedEvents = tillEvents(shop, renewed).size();
    EXPECT_EQ(pushed.out.rfind("pushed " + std::to_string(renewedEvents) + " events of till " + renewed +
                                   ", the newest of ",
                               0),
              0u)
        << pushed.out;

    auto db = connectTo(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.till").integer(0, 0), 2) << "the shop's till and the restored one";
    PgResult sales = db->query("SELECT count(*), count(DISTINCT receipt_code) FROM pos.sale");
    EXPECT_EQ(sales.integer(0, 0), 5);
    EXPECT_EQ(sales.integer(0, 1), 5);
    expectEveryTillAtItsNewestEvent(*db);
}

}  // namespace

namespace {

// No server needed: the usage, and a password that is warned of and never shown.
TEST(Push, APasswordOnTheCommandLineDrawsAWarningAndIsNeverPrinted) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    Command usage(shop.path(), {"push", "--help"});
    EXPECT_EQ(usage.wait(), 0);
    EXPECT_EQ(usage.out().rfind("usage: pos push [--to URL] [--name NAME] [--watch | --status] [--timeout SECONDS]\n"
                                "       pos push --init [--to URL] [--timeout SECONDS]\n",
                                0),
              0u)
        << usage.out();
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"push", "--status", "--watch"}, {"push", "--bogus"}, {"push", "--to"},
          {"push", "operand"}}) {
        Command refused(shop.path(), wrong);
        EXPECT_EQ(refused.wait(), 2) << wrong[1];
        EXPECT_EQ(refused.err(), usage.out()) << wrong[1];
    }
    for (const char* seconds : {"0", "3601", "-1", "ten", "5s", ""}) {
        Command refused(shop.path(), {"push", "--timeout", seconds});
        EXPECT_EQ(refused.wait(), 2) << seconds;
        EXPECT_EQ(refused.err(), "pos push: --timeout takes a whole number of seconds, 1 to 3600\n" + usage.out())
            << seconds;
    }

    for (const std::string& conninfo :
         {std::string("postgresql://shop:s3cret-pw@%2Ftmp%2Fno-such-dir:5999/sales"),
          std::string("host=/tmp/no-such-dir port=5999 user=shop password=s3cret-pw dbname=sales")}) {
        Ran ran = push(shop, conninfo);
        EXPECT_EQ(ran.status, 75) << "try again later";
        EXPECT_EQ(ran.err.rfind("pos: warning: the password in --to can be read by other users", 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find("~/.pgpass or PGPASSWORD"), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find("pos: cannot push: cannot connect"), std::string::npos) << ran.err;
        EXPECT_EQ((ran.out + ran.err).find("s3cret"), std::string::npos) << ran.err;
    }
}

// Runs `pos ARGUMENTS` in `dir` as the user `nobody`: its exit status and
// what it said on standard error.
std::pair<int, std::string> runAsNobody(const std::string& dir, std::vector<std::string> arguments) {
    // The checkout may lie where nobody may enter: nobody runs a copy anyone can run.
    const std::string& program = programAnyUserCanRun();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) return {-1, "no pipe"};
    pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        if (chdir(dir.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// A reader run by another user would leave -shm and -wal files beside the
// store that the till's user cannot open: the push, the backup and the
// restore refuse first.
TEST(Push, RunByAnotherUserTheReadersRefuseAndLeaveNoFileBesideTheStore) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    ASSERT_FALSE(fs::exists(shop.at("timer/pos.db-wal")));
    ASSERT_FALSE(fs::exists(shop.at("timer/pos.db-shm")));
    fs::permissions(shop.path(), fs::perms::all, fs::perm_options::add);
    const std::string why = "timer/pos.db belongs to user 0: run this as the user who runs the till, so that the "
                            "files SQLite keeps beside the store stay the till's\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"push", "--to", "host=/nonexistent"}, "pos: cannot push: " + why},
        {{"backup", "copy.db"}, "pos: cannot back up timer/pos.db: " + why},
        {{"restore", "timer/pos.db"}, "pos: cannot restore timer/pos.db: " + why},
    };
    for (const Case& c : cases) {
        auto [status, said] = runAsNobody(shop.path(), c.arguments);
        EXPECT_EQ(status, 1) << said;
        EXPECT_EQ(said, c.says);
        EXPECT_FALSE(fs::exists(shop.at("timer/pos.db-wal"))) << c.arguments[0];
        EXPECT_FALSE(fs::exists(shop.at("timer/pos.db-shm"))) << c.arguments[0];
        EXPECT_FALSE(fs::exists(shop.at("copy.db")));
    }
}

}  // namespace
