// Backing the shop up beside a running till and restoring it: the store,
// the stock and the totals come back as the backup holds them, no receipt
// file on disk is ever replaced, a stale write-ahead log is never merged, the
// clock never resumes before the backup's newest record, and a backup never
// replaces a file, not even one that appears while it runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>

#include "backup.h"
#include "event_log.h"
#include "state_files.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;


// "2026.12.22.11.04" for the receipt code 202612221104.
std::string dotted(const std::string& code) {
    return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2) + "." + code.substr(8, 2) + "." +
           code.substr(10, 2);
}

// One column of what `sql` selects from the shop's store in `dir`, with
// `values` bound in order, read as a backup reads it.
std::vector<std::string> storeColumn(const std::string& dir, const char* sql,
                                     const std::vector<std::string>& values = {}) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir + "/timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
            for (std::size_t i = 0; i < values.size(); ++i)
                sqlite3_bind_text(s, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(s, 0);
                rows.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// The twelve digits of a stamp as the event log writes it ("2026-12-22 11:04:00").
std::string codeOfStoreTime(const std::string& storeTime) {
    std::string digits;
    for (char c : storeTime)
        if (c >= '0' && c <= '9') digits += c;
    return digits.substr(0, 12);
}

// Every file of the shop and its bytes, the store's own files aside.
std::map<std::string, std::string> shopFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file() && !name.starts_with("timer/pos.db")) files[name] = readFile(entry.path().string());
    }
    return files;
}

class BackupAndRestore : public ShopSessionTest {
protected:
    void start() {
        pos = std::make_unique<TerminalSession>(dir.path());
        ASSERT_TRUE(atMenu()) << pos->transcript();
    }
    // The write-ahead log and its index, as another shop's till killed in
    // mid-day leaves them: its log still holds a sale it committed.
    struct StaleLog {
        std::string wal;
        std::string shm;
    };
    StaleLog anotherShopsLog() {
        const std::string other = at("another-shop");
        fs::create_directories(other + "/timer");
        writeFile(other + "/timer/saveTime.txt", "2026 11 01 06 00 00");
        pos = std::make_unique<TerminalSession>(other);
        EXPECT_TRUE(atMenu()) << pos->transcript();
        openCartAt(*pos, {"111"});
        payCartAt(*pos, "2000");
        // The receipt is written once its sale is committed.
        EXPECT_TRUE(pos->waitFor([&](const ScreenModel&) { return filesStartingWith(other, "sale_").size() == 1; }));
        pos->signal(SIGKILL);
        pos->finish();
        EXPECT_TRUE(pos->endedBy(SIGKILL));
        pos.reset();
        StaleLog log{readFile(other + "/timer/pos.db-wal"), readFile(other + "/timer/pos.db-shm")};
        fs::remove_all(other);
        return log;
    }
};

// Whether a checkpoint of `wal` into a store that holds `store` fails and
// leaves the log where it was, tried on copies in a directory of their own.
bool logOutlivesACheckpoint(const std::string& store, const std::string& wal, const std::string& shm) {
    const std::string probe = fs::current_path().string() + "/checkpoint-probe";
    fs::create_directory(probe);
    writeFile(probe + "/pos.db", store);
    writeFile(probe + "/pos.db-wal", wal);
    writeFile(probe + "/pos.db-shm", shm);
    sqlite3* db = nullptr;
    bool emptied = sqlite3_open_v2((probe + "/pos.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    bool outlived = !emptied && fs::exists(probe + "/pos.db-wal");
    fs::remove_all(probe);
    return outlived;
}

TEST_F(BackupAndRestore, TheBackupsStockRecordsAndTotalsComeBackAndNoReceiptIsReplaced) {
    saveClock("2026 12 22 10 00 00");
    start();
    const std::string first = sell("001", "1000");
    const std::string second = sell("010", "1500");
    Ran backup = runPosCommand({"backup", "shop-backup.db"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.out, "backed up timer/pos.db to shop-backup.db: 2 sales, 0 refunds, 0 settlements, "
                          "the newest record of " + dotted(second) + "\n");
    Ran again = runPosCommand({"backup", "shop-backup.db"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pos: cannot back up timer/pos.db: shop-backup.db exists, and a backup never replaces a file\n");

    const std::string later = sell("111", "2000");
    ASSERT_NO_FATAL_FAILURE(refundAt(*pos, first));
    // The log as it stands now, left beside the store by a careless restore.
    const std::string staleWal = readFile(at("timer/pos.db-wal"));
    ASSERT_FALSE(staleWal.empty());
    Ran busy = runPosCommand({"restore", "shop-backup.db"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "pos: cannot restore shop-backup.db: a terminal or another pos command is using this directory\n");
    terminate();
    writeFile(at("timer/pos.db-wal"), staleWal);
    const std::map<std::string, std::string> onDisk = shopFiles(dir.path());

    Ran restore = runPosCommand({"restore", "shop-backup.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.out.find("restored timer/pos.db from shop-backup.db: 2 sales, 0 refunds, 0 settlements"),
              std::string::npos);
    EXPECT_NE(restore.out.find("Receipts paid after this backup stay on disk but can no longer be refunded.\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(at("timer/pos.db-wal"))) << "the old log never meets the restored store";
    EXPECT_EQ(file("timer/inventory.txt"), "99\t99\t100\t100\t100\t100\t100\t") << "the backup's stock";
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM sale"), 2);
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM refund"), 0);
    EXPECT_EQ(storeNumber(dir.path(), "SELECT total_sales FROM shop"), 2500);

    start();
    command("1");
    answer("receipt code :", later);  // paid after the backup: on disk, but not in the store
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value"));
    ASSERT_TRUE(atMenu());
    const std::string next = sell("001", "1000");
    terminate();
    EXPECT_EQ(onDisk.count("sale_" + next + ".txt"), 0u) << "the next receipt takes a code no file on disk has";
    for (const auto& [name, bytes] : onDisk) {
        if (!name.starts_with("sale_") && !name.starts_with("refund_")) continue;
        EXPECT_EQ(file(name), bytes) << name;
    }
    EXPECT_EQ(file("timer/inventory.txt"), "98\t99\t100\t100\t100\t100\t100\t");
    EXPECT_EQ(storeNumber(dir.path(), "SELECT total_sales FROM shop"), 3500);
}

TEST_F(BackupAndRestore, ARestoreIntoAnEmptyDirectoryMakesANewMachineTheShop) {
    saveClock("2026 12 22 10 00 00");
    start();
    const std::string sold = sell("001", "1000");
    ASSERT_EQ(runPosCommand({"backup", "shop-backup.db"}).status, 0);
    terminate();
    const std::string backup = at("shop-backup.db");
    ScratchDir fresh;  // the new machine, where the shop starts again
    fs::copy_file(backup, "shop-backup.db");
    Ran restore = runPosCommand({"restore", "shop-backup.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(readFile("timer/inventory.txt"), "99\t100\t100\t100\t100\t100\t100\t");
    ClockTime saved{};
    ASSERT_EQ(loadClockText(readFile("timer/saveTime.txt"), saved), "");
    EXPECT_EQ(std::string(stampCode(saved).data()), sold) << "resumed at its newest record";
    EXPECT_EQ(storeNumber(fresh.path(), "SELECT count(*) FROM sale"), 1);
    TerminalSession till(fresh.path());
    ASSERT_TRUE(till.waitForText(17, 4, MENU_ENTRIES));
    till.closeInput();
    EXPECT_EQ(till.finish(), 0);
    EXPECT_EQ(readFile("timer/inventory.txt"), "99\t100\t100\t100\t100\t100\t100\t");
}

TEST_F(BackupAndRestore, AFileThatIsNoStoreIsRefusedAndNothingIsTouched) {
    saveClock("2026 12 22 10 00 00");
    start();
    sell("001", "1000");
    terminate();
    const std::map<std::string, std::string> before = shopFiles(dir.path());
    const std::string store = file("timer/pos.db");
    const std::pair<const char*, std::string> cases[] = {
        {"notes.txt", "not a database at all, just some text of a shop's"},
        {"empty.db", ""},
    };
    for (const auto& [name, bytes] : cases) {
        writeFile(at(name), bytes);
        Ran restore = runPosCommand({"restore", name});
        EXPECT_EQ(restore.status, 1) << name;
        EXPECT_EQ(restore.err.rfind(std::string("pos: cannot restore ") + name + ": it is not a store this program can read: ", 0), 0u)
            << restore.err;
        fs::remove(at(name));
    }
    Ran missing = runPosCommand({"restore", "nowhere.db"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pos: cannot restore nowhere.db: it is not a store this program can read: there is no such file\n");
    EXPECT_EQ(shopFiles(dir.path()), before);
    EXPECT_EQ(file("timer/pos.db"), store);
    EXPECT_EQ(runPosCommand({"restore"}).status, 2) << "a FILE is needed";
}

// A log that does not belong to the store it lies beside, with the store
// missing (a store deleted by hand, a machine set up again) or damaged so
// that nothing can be emptied into it: the restore takes it away all the
// same, and the restored shop holds the backup's sales and none of the
// other shop's.
TEST_F(BackupAndRestore, AnotherShopsLogBesideAMissingOrDamagedStoreIsNeverMergedIntoTheRestoredOne) {
    const StaleLog stale = anotherShopsLog();
    ASSERT_FALSE(stale.wal.empty()) << "the killed till's log holds its commit";
    saveClock("2026 12 22 06 00 00");
    start();
    const std::vector<std::string> backedUp = {sell("001", "1000"), sell("010", "1500")};
    ASSERT_EQ(runPosCommand({"backup", "shop-backup.db"}).status, 0);
    terminate();

    struct Case {
        const char* name;
        std::function<void()> leave;  // what becomes of the shop's store
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(at("timer/pos.db")); }},
        // Its header torn where it gives the page size: SQLite can neither
        // read it nor empty a log into it, and leaves the log in place.
        {"damaged", [&] {
             std::string store = file("timer/pos.db");
             ASSERT_GT(store.size(), 100u);
             store[16] = 0x02;
             store[17] = 0x00;
             ASSERT_TRUE(logOutlivesACheckpoint(store, stale.wal, stale.shm));
             writeFile(at("timer/pos.db"), store);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the shop's store ") + c.name);
        ASSERT_NO_FATAL_FAILURE(c.leave());
        writeFile(at("timer/pos.db-wal"), stale.wal);
        writeFile(at("timer/pos.db-shm"), stale.shm);
        Ran restore = runPosCommand({"restore", "shop-backup.db"});
        ASSERT_EQ(restore.status, 0) << restore.err;
        EXPECT_FALSE(fs::exists(at("timer/pos.db-wal")));
        EXPECT_FALSE(fs::exists(at("timer/pos.db-shm")));
        start();
        terminate();
        EXPECT_EQ(storeColumn(dir.path(), "SELECT code FROM sale ORDER BY code"), backedUp);
        EXPECT_EQ(storeColumn(dir.path(), "SELECT count(*) FROM sale WHERE code LIKE '202611%'"),
                  std::vector<std::string>{"0"})
            << "none of the other shop's sales";
        EXPECT_EQ(file("timer/inventory.txt"), "99\t99\t100\t100\t100\t100\t100\t");
    }
}

// A shop whose saved clock lies before the backup's newest record (the
// clock of a machine set up again, or one set back): the restore moves it up
// to that record, the restored store's new till id starts its log there, and
// the next receipt comes after every receipt the backup holds.
TEST_F(BackupAndRestore, ASavedClockOlderThanTheBackupsNewestRecordResumesNoEarlierThanIt) {
    saveClock("2026 12 22 06 00 00");
    start();
    const std::string first = sell("001", "1000");
    const std::string newest = sell("010", "1500");
    ASSERT_EQ(runPosCommand({"backup", "shop-backup.db"}).status, 0);
    terminate();
    saveClock("2026 12 22 05 00 00");  // before every record the backup holds

    Ran restore = runPosCommand({"restore", "shop-backup.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    ClockTime saved{};
    ASSERT_EQ(loadClockText(file("timer/saveTime.txt"), saved), "");
    EXPECT_GE(std::string(stampCode(saved).data()), newest) << file("timer/saveTime.txt");
    const std::vector<std::string> till = storeColumn(dir.path(), "SELECT till_id FROM till ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(till.size(), 1u);
    const char* const OPENING = "SELECT %s FROM event WHERE till_id = ? ORDER BY sequence LIMIT 1";
    auto opening = [&](const char* column) {
        char sql[160];
        std::snprintf(sql, sizeof sql, OPENING, column);
        return storeColumn(dir.path(), sql, till);
    };
    EXPECT_EQ(opening("kind"), std::vector<std::string>{EVENT_STOCK_SET}) << "the new till id's first event";
    const std::vector<std::string> stamped = opening("store_time");
    ASSERT_EQ(stamped.size(), 1u);
    EXPECT_GE(codeOfStoreTime(stamped[0]), newest) << "stamped " << stamped[0] << ", before the record it follows";

    start();
    const std::string later = sell("111", "2000");
    terminate();
    EXPECT_GT(later, newest);
    EXPECT_GT(later, first);
}

// ---- the backup in this process, where the writer's fault hook reaches ---------------

// A file that appears at FILE after the backup looked and before its copy is
// put in place (the copy is synced just before): the file is kept byte for
// byte, the backup fails, and nothing of it is left beside the file.
TEST(BackupHere, AFileThatAppearsBeforeTheCopyIsPutInPlaceIsKeptAndTheBackupFails) {
    ScratchDir dir;
    {
        ScratchStore store;
        publishPosTime({2026, 12, 22, 9, 0, 0});
        StoreEvent opened{StoreEvent::STOCK_SET};
        opened.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
        opened.openDay = {2026, 12, 22, 0, 0, 0};
        ASSERT_TRUE(store->commit(opened));
    }
    const std::string backup = "shop-backup.db";
    const std::string theirs = "the owner's own file, made while the backup ran";
    InjectedWriteFaults faults;
    int planted = 0;
    faults.beforeStep = [&](WriteStep step, const std::string& path) {
        if (step == WriteStep::SyncFile && path.starts_with(".pos-" + backup + ".") && planted++ == 0)
            writeFile(backup, theirs);
    };
    ::testing::internal::CaptureStderr();
    const int status = backupShop(backup);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(planted, 1) << "the copy is synced before it is put in place";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "pos: cannot back up timer/pos.db: cannot put the copy in place as " + backup + ": File exists\n");
    const std::string kept = readFile(backup);
    EXPECT_TRUE(kept == theirs) << "replaced: it holds " << kept.size() << " bytes, starting " << kept.substr(0, 16);
    EXPECT_EQ(filesStartingWith(".", ""), (std::vector<std::string>{backup, "timer"})) << "no temporary left";
}

}  // namespace
