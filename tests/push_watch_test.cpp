// `pos push --watch` never misses a commit: the real till, run under strace
// with every sync of its write-ahead log held 3 seconds, sells while a
// watch looks at its store every second. Each commit's frames are in the
// log (its size and time changed) for those 3 seconds before the commit
// can be read, so the watch looks in that window at least twice and pushes
// nothing new; the sale must still reach the server within seconds of its
// commit becoming visible, not at the watch's push once a minute. And a
// store held busy past the push's wait (a till's checkpoint on a slow disk
// holds it so) is a failure to try again later: the push exits 75 and a
// watch goes on, pushing once the store is free.
//
// Threads: the test's own; the till, strace and the watch are processes of
// their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "pg.h"
#include "pg_support.h"
#include "support_push.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* STRACE = "/usr/bin/strace";
const std::string QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";

// A script that runs the program under strace, every fsync and fdatasync
// of `log` held `seconds` before it runs.
std::string slowSyncWrapper(const ShopDir& scratch, const std::string& log, int seconds) {
    std::string path = scratch.at("slow-sync");
    std::ofstream(path) << "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec " << STRACE
                        << " -f -o /dev/null -P '" << log << "' -e trace=fsync,fdatasync"
                        << " -e inject=fsync,fdatasync:delay_enter=" << seconds * 1000000 << " '" << POS_BINARY
                        << "' \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The till's prompt freshly drawn, the cursor after it.
bool freshPrompt(TerminalSession& pos, const std::string& prompt) {
    int column = 2 + static_cast<int>(prompt.size());
    return pos.waitFor(
        [&](const ScreenModel& s) {
            return s.text(19, 2, 63) == prompt + std::string(63 - prompt.size(), ' ') && s.cursorRow() == 19 &&
                   s.cursorColumn() == column;
        },
        60);
}

bool atMenu(TerminalSession& pos) { return pos.waitForText(17, 4, MENU_ENTRIES, 60) && freshPrompt(pos, "command: "); }

void answer(TerminalSession& pos, const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(freshPrompt(pos, prompt)) << "waiting for '" << prompt << "': " << pos.screen().row(19);
    pos.type(line);
}

TEST(PushWatchCommit, ASaleWhoseCommitWasNotYetVisibleWhenTheWatchLookedIsPushedOnceItIs) {
    if (!fs::exists(STRACE)) GTEST_SKIP() << "strace is not installed";
    ShopDir shop, scratch;
    writeFile(shop.at("timer/saveTime.txt"), "2026 12 22 09 00 00");
    TerminalSession pos(shop.path(), 24, 145, {}, {}, slowSyncWrapper(scratch, shop.at("timer/pos.db-wal"), 3));
    ASSERT_TRUE(atMenu(pos)) << pos.transcript();
    std::string conninfo = freshDatabase();
    auto db = connectTo(conninfo);
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    auto count = [&](const std::string& sql) {
        PgResult found = db->query(sql);
        return found.ok() ? found.integer(0, 0).value_or(-1) : -1;
    };
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM pos.event") > 0; }, 60)) << watch.err();

    for (const char* barcode : {"011", "101"}) {
        std::size_t before = filesStartingWith(shop.path(), "sale_").size();
        ASSERT_NO_FATAL_FAILURE(answer(pos, "command: ", "0"));
        ASSERT_NO_FATAL_FAILURE(answer(pos, "command: ", std::string("+ ") + barcode + " 1"));
        ASSERT_NO_FATAL_FAILURE(answer(pos, "command: ", "quit"));
        ASSERT_TRUE(freshPrompt(pos, QUESTION)) << pos.screen().row(19);
        pos.type("y");
        ASSERT_NO_FATAL_FAILURE(answer(pos, "money : ", "10000"));
        // Back at the menu: the sale's commit returned, so it can be read.
        ASSERT_TRUE(atMenu(pos)) << pos.transcript();
        ASSERT_EQ(filesStartingWith(shop.path(), "sale_").size(), before + 1);
        auto visible = std::chrono::steady_clock::now();
        // The watch's push once a minute would come some 50 seconds later.
        bool there = eventually([&] { return count("SELECT count(*) FROM pos.sale") == static_cast<long long>(before + 1); }, 20);
        double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - visible).count();
        EXPECT_TRUE(there) << "sale " << before + 1 << " not on the server " << late << " s after its commit; the watch said: "
                           << watch.err();
    }
    answer(pos, "command: ", "3");
    EXPECT_EQ(pos.finish(60), 0);
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(PushWatchCommit, AStoreHeldBusyIsTriedAgainLater) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    std::string code = till.sell("011", 1, "10000");
    till.terminate();
    std::string conninfo = freshDatabase();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(shop.at("timer/pos.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE shop SET v1 = v1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);
    Ran busy = push(shop, conninfo);
    EXPECT_EQ(busy.status, 75) << busy.err;
    EXPECT_EQ(busy.err, "pos: cannot push: cannot read timer/pos.db: database is locked\n");
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    EXPECT_TRUE(eventually([&] { return watch.err().find("trying again in 1 s") != std::string::npos; }, 30))
        << watch.err();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    auto db = connectTo(conninfo);
    EXPECT_TRUE(eventually(
        [&] {
            PgResult found = db->query("SELECT count(*) FROM pos.sale WHERE receipt_code = $1", {code});
            return found.ok() && found.integer(0, 0) == 1;
        },
        60))
        << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    expectServerHoldsTheTill(conninfo, shop);
}

}  // namespace
