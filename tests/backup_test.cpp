// Backing the shop up beside a running till and restoring it: the store,
// the stock and the totals come back as the backup holds them, no receipt
// file on disk is ever replaced, and a stale write-ahead log is never merged.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support.h"

namespace {

namespace fs = std::filesystem;

const std::string QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";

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
    // One unit of `barcode` sold; returns the new receipt's code.
    std::string sell(const std::string& barcode, const std::string& money) {
        std::vector<std::string> before = files("sale_");
        command("0");
        command(barcode);
        command("quit");
        EXPECT_TRUE(freshPrompt(QUESTION));
        pos->type("y");
        answer("money : ", money);
        EXPECT_TRUE(atMenu());
        for (const std::string& name : files("sale_"))
            if (std::find(before.begin(), before.end(), name) == before.end()) return name.substr(5, 12);
        return "";
    }
};

TEST_F(BackupAndRestore, TheBackupsStockRecordsAndTotalsComeBackAndNoReceiptIsReplaced) {
    saveClock("2026 12 22 10 00 00");
    start();
    const std::string first = sell("001", "1000");
    sell("010", "1500");
    Ran backup = runPosCommand({"backup", "shop-backup.db"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.out.rfind("backed up timer/pos.db to shop-backup.db: 2 sales, 0 refunds, 0 settlements, "
                               "the newest record of 2026.12.22.",
                               0),
              0u)
        << backup.out;
    Ran again = runPosCommand({"backup", "shop-backup.db"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pos: cannot back up timer/pos.db: shop-backup.db exists, and a backup never replaces a file\n");

    const std::string later = sell("111", "2000");
    command("1");
    answer("receipt code :", first);
    ASSERT_TRUE(freshPrompt(QUESTION));
    pos->type("y");
    ASSERT_TRUE(atMenu());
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
    sell("001", "1000");
    ASSERT_EQ(runPosCommand({"backup", "shop-backup.db"}).status, 0);
    terminate();
    const std::string backup = at("shop-backup.db");
    ScratchDir fresh;  // the new machine, where the shop starts again
    fs::copy_file(backup, "shop-backup.db");
    Ran restore = runPosCommand({"restore", "shop-backup.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(readFile("timer/inventory.txt"), "99\t100\t100\t100\t100\t100\t100\t");
    EXPECT_EQ(readFile("timer/saveTime.txt").substr(0, 11), "2026 12 22 ") << "resumed at its newest record";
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

}  // namespace
