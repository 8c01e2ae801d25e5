// `pos backup` when the disk or the shop does not let it finish: each write,
// sync and link it makes fails in turn (strace's fault injection, as a full
// disk or a failing device would make it fail), and whatever failed,
// nothing is left beside FILE and a retry works; a FILE whose directory
// could not be synced is taken away again. A store held by another
// connection for the whole wait, and a restore holding the shop, end it
// with 75, "try again later".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "shop_lock.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* STRACE = "/usr/bin/strace";

// Every name in the shop directory and in ./timer but the store's own
// companions, which SQLite keeps beside a store in use.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (name != "timer/pos.db-wal" && name != "timer/pos.db-shm") found.insert(name);
    }
    return found;
}

// Runs `command` (a shell line) in `dir`: its status and what it said on
// standard error.
Ran shell(const std::string& dir, const std::string& command) {
    const std::string err = dir + "/../said";
    int status = std::system(("cd '" + dir + "' && " + command + " > /dev/null 2> '" + err + "'").c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.err = readFile(err);
    fs::remove(err);
    return ran;
}

// A shop whose till sold once and ended, in ./shop of the scratch directory.
class BackupFaults : public ::testing::Test {
protected:
    ScratchDir scratch;
    const std::string shop = scratch.path() + "/shop";

    void SetUp() override {
        fs::create_directories(shop + "/timer");
        writeFile(shop + "/timer/saveTime.txt", "2026 12 22 10 00 00");
        writeFile(shop + "/.script", "0\n001\nquit\ny\n1000\n3\n");
        ASSERT_EQ(shell(shop, std::string("'") + POS_BINARY + "' < .script").status, 0);
        fs::remove(shop + "/.script");
        fs::current_path(shop);
    }

    // `pos backup copy.db` worked: copy.db is a store of the shop's one sale.
    void expectACopy() {
        ASSERT_TRUE(fs::exists("copy.db"));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2("copy.db", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sale", -1, &s, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(s, 0), 1);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

struct Fault {
    const char* call;
    const char* error;
    bool onward;  // every call from the Nth on fails, as on a disk that stays full; else the Nth alone
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.call << " failing with " << fault.error << (fault.onward ? " from then on" : " once");
}

class BackupFaultAtEachCall : public BackupFaults, public ::testing::WithParamInterface<Fault> {};

// strace counts each call of an injection on its own, so each kind of call is
// swept by itself: the run of the Nth call failing (a write: every write
// from the Nth on, as when the disk is full), for every N the backup makes. SQLite lets a few of them fail (a sync of a directory it only
// hopes to make durable): then the backup stands whole.
TEST_P(BackupFaultAtEachCall, LeavesNothingBesideTheFileAndARetryWorks) {
    if (!fs::exists(STRACE)) GTEST_SKIP() << "strace is not installed";
    const Fault fault = GetParam();
    const std::string call = fault.call;
    // LeakSanitizer cannot work under a tracer, so a sanitized build runs without it there.
    const std::string traced = "ASAN_OPTIONS=detect_leaks=0 " + std::string(STRACE) + " -f -e trace=" + call;
    const std::string backup = std::string(" '") + POS_BINARY + "' backup copy.db";
    // How many such calls a backup makes.
    ASSERT_EQ(shell(shop, traced + " -o ../calls" + backup).status, 0);
    const std::string calls = readFile(scratch.path() + "/calls");
    int made = 0;
    for (std::size_t at = calls.find(call + "("); at != std::string::npos; at = calls.find(call + "(", at + 1)) ++made;
    ASSERT_GT(made, 0) << calls;
    fs::remove("copy.db");
    const std::set<std::string> before = names(shop);

    int failed = 0;
    bool removedAgain = false;
    for (int n = 1; n <= made; ++n) {
        SCOPED_TRACE(call + " number " + std::to_string(n) + (fault.onward ? " on" : "") + " failing with " +
                     fault.error);
        Ran ran = shell(shop, traced + " -o /dev/null -e inject=" + call + ":error=" + fault.error +
                                  ":when=" + std::to_string(n) + (fault.onward ? "+" : "") + backup);
        if (ran.status == 0) {
            expectACopy();
        } else {
            ++failed;
            EXPECT_EQ(ran.status, 1) << ran.err;
            EXPECT_EQ(ran.err.rfind("pos: cannot back up timer/pos.db: ", 0), 0u) << ran.err;
            EXPECT_EQ(names(shop), before) << "nothing left beside copy.db, nor copy.db itself: " << ran.err;
            removedAgain = removedAgain || ran.err.find("so it was removed again: try again") != std::string::npos;
            Ran retry = shell(shop, backup);
            EXPECT_EQ(retry.status, 0) << retry.err;
            expectACopy();
        }
        fs::remove("copy.db");
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0) << "no failing " << call << " ended the backup";
    if (call == "fsync") {
        EXPECT_TRUE(removedAgain) << "the directory's sync after the link failed once";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, BackupFaultAtEachCall,
                         ::testing::Values(Fault{"pwrite64", "ENOSPC", true}, Fault{"fdatasync", "EIO", false},
                                           Fault{"fsync", "EIO", false}, Fault{"linkat", "ENOSPC", false}),
                         [](const auto& info) { return std::string(info.param.call); });

// A store another connection holds for the whole wait, and a restore holding
// the shop, are worth trying again later: 75, with nothing left behind. A
// restore beside another restore is refused with 1.
TEST_F(BackupFaults, ABusyStoreOrARestoreHoldingTheShopIsTriedAgainLater) {
    const std::set<std::string> before = names(shop);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open("timer/pos.db", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE shop SET v1 = v1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        const auto start = std::chrono::steady_clock::now();
        Ran busy = runPosCommand({"backup", "copy.db"});
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(busy.status, 75) << busy.err;
        EXPECT_EQ(busy.err, "pos: cannot back up timer/pos.db: database is locked\n");
        EXPECT_GE(waited, std::chrono::seconds(9)) << "it waited for the store";
        EXPECT_EQ(names(shop), before);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        ShopLock restore;
        std::string error;
        ASSERT_TRUE(restore.take(ShopUse::Restore, ".", error)) << error;
        Ran held = runPosCommand({"backup", "copy.db"});
        EXPECT_EQ(held.status, 75);
        EXPECT_EQ(held.err, "pos: cannot back up timer/pos.db: a restore is running in this directory\n");
        writeFile("../other.db", "");
        Ran another = runPosCommand({"restore", "../other.db"});
        EXPECT_EQ(another.status, 1);
        EXPECT_EQ(another.err,
                  "pos: cannot restore ../other.db: a terminal or another pos command is using this directory\n");
        EXPECT_EQ(names(shop), before);
    }
    ASSERT_EQ(runPosCommand({"backup", "copy.db"}).status, 0);
    expectACopy();
}

}  // namespace
