// What survives a restart, a second terminal, a damaged store and a store
// that cannot be written: the real program in a pseudo-terminal, and the
// command loop with a store whose commits fail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <thread>

#include "main.h"
#include "support.h"

namespace {

const std::string& MENU = MENU_ENTRIES;

// Every file below `dir` and its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path().string()] = readFile(entry.path().string());
    return files;
}

class Shop : public ShopSessionTest {
protected:
    void start() {
        pos = std::make_unique<TerminalSession>(dir.path());
        ASSERT_TRUE(atMenu()) << pos->transcript();
    }
    // A refund by the word typed; true when it was made.
    bool refund(const std::string& typed) {
        command("1");
        answer("receipt code :", typed);
        bool asked = pos->waitFor([&](const ScreenModel& s) {
            return s.text(19, 2, 10) == CONFIRM_QUESTION.substr(0, 10) || s.text(20, 2, 21) == "[ERROR] Invalid value";
        });
        EXPECT_TRUE(asked);
        if (pos->screen().text(20, 2, 21) == "[ERROR] Invalid value") return false;
        pos->type("y");
        return atMenu();
    }
    bool waitForFile(const std::string& name, double seconds) {
        return pos->waitFor([&](const ScreenModel&) { return file(name) != "<missing>"; }, seconds);
    }
};

std::string dotted(const std::string& code) {
    return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2) + "." + code.substr(8, 2) + "." +
           code.substr(10, 2);
}

const std::string LIST_SNACK = "[list] snack(1) ice-cream(0) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n";
const std::string LIST_ICE = "[list] snack(0) ice-cream(1) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n";
const std::string HEADING = "||    code    ||  amount  ||  money  ||  change  ||\n";

// The day's files, its totals and its settlement are those of one unbroken
// run; a receipt of the earlier run is refunded once, by the code as the
// receipt file prints it.
TEST_F(Shop, ARestartInMidDayResumesTheDay) {
    saveClock("2026 12 22 10 00 00");
    start();
    std::string first = sell("001", "1000");
    std::string second = sell("001", "1000");
    terminate();

    start();
    ASSERT_TRUE(refund(dotted(first))) << "a receipt of the earlier run, the run's first panel";
    EXPECT_EQ(pos->screen().text(8, 87, 52), "product name     │        price        │       count");
    EXPECT_EQ(pos->screen().text(9, 87, 5), "snack");
    std::string third = sell("010", "2000");
    EXPECT_FALSE(refund(first)) << "refunded once";
    terminate();
    std::vector<std::string> refunds = files("refund_");
    ASSERT_EQ(refunds.size(), 1u);
    std::string refundCode = refunds[0].substr(7, 12);

    EXPECT_EQ(file("20261222_sale_management.txt"),
              "[sale record]\n" + HEADING + "  " + third + "    1500        2000       500     \n" + LIST_ICE + "  " +
                  second + "    1000        1000       0       \n" + LIST_SNACK + "  " + first +
                  "    1000        1000       0       \n" + LIST_SNACK + "[refund record]\n" + HEADING + "  " +
                  refundCode + "    1000        1000       0       \n" + LIST_SNACK);
    std::string product = file("20261222_product.txt");
    EXPECT_NE(product.find(" snack     \t\t 1000     \t\t 001\t\t  99\n"), std::string::npos) << product;
    EXPECT_NE(product.find(" ice-cream \t\t 1500     \t\t 010\t\t  99\n"), std::string::npos) << product;
    EXPECT_NE(product.find("total sales : 3500\ntotal refund : 1000\n"), std::string::npos) << product;
    EXPECT_EQ(file("timer/inventory.txt"), "99\t99\t100\t100\t100\t100\t100\t");

    saveClock("2026 12 22 23 52 00");  // the next tick closes the day
    start();
    ASSERT_TRUE(waitForFile("settle_20261223.txt", 20));
    std::string report = file("settle_20261223.txt");
    EXPECT_EQ(report.substr(report.find('\n')),
              "\nsale list\ns_code : " + third + "\n" + LIST_ICE + "s_code : " + second + "\n" + LIST_SNACK +
                  "s_code : " + first + "\n" + LIST_SNACK + "total sales : 3500, count : 3\n\nrefund list\n" +
                  "r_code : " + refundCode + "\n" + LIST_SNACK + "total refund : 1000, count : 1");
    ASSERT_TRUE(atMenu());
    EXPECT_FALSE(refund(first)) << "refunded once, also after its day is settled";
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t100\t");
}

TEST_F(Shop, ADayChangePendingAtShutdownIsSettledAtTheNextStart) {
    saveClock("2026 12 22 10 00 00");  // the sale, well before midnight however long it takes
    start();
    std::string before = sell("001", "1000");
    terminate();
    saveClock("2026 12 22 23 40 00");  // midnight three ticks away
    start();
    command("0");
    command("001");  // a cart open across midnight
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return file("timer/saveTime.txt").rfind("2026 12 23", 0) == 0; }, 20));
    pos->send("quit\nn\n3\n");  // declined, then TERMINATE typed ahead
    EXPECT_EQ(pos->finish(), 0);

    start();
    ASSERT_TRUE(waitForFile("settle_20261223.txt", 20));
    terminate();
    std::string report = file("settle_20261223.txt");
    EXPECT_NE(report.find("s_code : " + before + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("total sales : 1000, count : 1\n"), std::string::npos) << report;
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM settlement"), 1) << "settled once";
    EXPECT_EQ(file("20261222_sale_management.txt").find("  " + before), HEADING.size() + 14) << "in its day's file";
}

// A scanner's pace: ten sales typed ahead land in one or two ticks of the
// clock, and each gets a code and a receipt file of its own.
TEST_F(Shop, SalesFasterThanTheClockGetDistinctReceipts) {
    saveClock("2026 12 22 10 00 00");
    start();
    std::string typed;
    for (int i = 0; i < 10; ++i) typed += "0\n001\nquit\ny\n1000\n";
    pos->send(typed);
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return files("sale_").size() == 10; }, 30));
    ASSERT_TRUE(atMenu());
    terminate();
    for (const std::string& name : files("sale_")) {
        std::string code = name.substr(5, 12);
        EXPECT_EQ(file(name).substr(0, 32), "receipt code : " + dotted(code) + "\n") << "its date and its name agree";
    }
    EXPECT_EQ(file("timer/inventory.txt"), "90\t100\t100\t100\t100\t100\t100\t");
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(DISTINCT code) FROM sale"), 10);
}

// The store's newest record is the floor of the clock at every start: a
// saved clock set back (as a power cut that lost the last saves of the ticks
// leaves it) never stamps a receipt before one already paid.
TEST_F(Shop, AStartWithTheSavedClockSetBackStampsNoReceiptBeforeTheNewest) {
    saveClock("2026 12 22 06 00 00");
    start();
    const std::string first = sell("001", "1000");
    terminate();
    const std::string receipt = file("sale_" + first + ".txt");
    saveClock("2026 12 22 05 00 00");  // set back to before the first sale, however late that was
    start();
    const std::string second = sell("010", "1500");
    terminate();
    EXPECT_GT(second, first) << "the clock resumed before the newest record";
    EXPECT_EQ(file("sale_" + first + ".txt"), receipt);
    EXPECT_EQ(files("sale_"), (std::vector<std::string>{"sale_" + first + ".txt", "sale_" + second + ".txt"}));
}

TEST_F(Shop, ASecondTerminalInTheSameDirectoryIsRefusedAndTouchesNothing) {
    saveClock("2026 12 22 10 00 00");  // no settlement while it runs, whatever the time of day
    start();
    sell("001", "1000");
    // The running terminal saves its clock at every tick; all else stands still.
    auto stillFiles = [&] {
        auto files = snapshot(dir.path());
        std::erase_if(files, [](const auto& file) {
            std::string name = std::filesystem::path(file.first).filename();
            return name == "saveTime.txt" || name.starts_with(".pos-saveTime.txt.");
        });
        return files;
    };
    auto before = stillFiles();
    TerminalSession second(dir.path());
    EXPECT_EQ(second.finish(), 1);
    EXPECT_NE(second.transcript().find("a terminal is already running in this directory"), std::string::npos)
        << second.transcript();
    EXPECT_EQ(second.transcript().find("Touch Screen"), std::string::npos);
    EXPECT_EQ(stillFiles(), before);
    terminate();
}

TEST_F(Shop, ADamagedStoreIsRefusedAndNothingIsTouched) {
    saveClock("2026 12 22 10 00 00");
    start();
    sell("001", "1000");
    terminate();
    writeFile(dir.path() + "/timer/pos.db", "this is no database, but it stands where the store was");
    auto before = snapshot(dir.path());
    TerminalSession refused(dir.path());
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_NE(refused.transcript().find("cannot use the store ./timer/pos.db"), std::string::npos)
        << refused.transcript();
    EXPECT_EQ(snapshot(dir.path()), before);
}

// inventory.txt edited while the terminal was stopped wins; one that holds
// what the terminal last wrote gives way to the store; a missing one is
// written again from the store.
TEST_F(Shop, TheStockFileEditedWhileStoppedWinsOtherwiseTheStoreDoes) {
    saveClock("2026 12 22 10 00 00");  // no settlement restocks it, whatever the time of day
    start();
    sell("001", "1000");
    terminate();
    writeFile(dir.path() + "/timer/inventory.txt", "5\n6\n7\n8\n9\n10\n11\n");
    start();
    command("2");
    ASSERT_TRUE(pos->waitForText(9, 54, "5 "));
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), "5\t6\t7\t8\t9\t10\t11\t");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/timer/pos.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE shop SET v1 = 42", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    start();
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), "42\t6\t7\t8\t9\t10\t11\t") << "the file was the terminal's own";

    std::filesystem::remove(dir.path() + "/timer/inventory.txt");
    start();
    EXPECT_EQ(file("timer/inventory.txt"), "42\t6\t7\t8\t9\t10\t11\t");
    terminate();
}

// ---- a store that cannot be written -------------------------------------------------

class FailingStore : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override {
        std::filesystem::create_directory("timer");
        writeFile("timer/saveTime.txt", "2026 12 22 10 00 00");
    }
};

// The customer has paid: the sale completes, the clerk is told, and the
// records are committed at the next event.
TEST_F(FailingStore, ACommitThatFailsIsShownAndCaughtUp) {
    int attempts = 0;
    std::istringstream keyboard("0\n001\nquit\ny\n1000\n0\n010\nquit\ny\n2000\n3\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen, [&] { return ++attempts <= 3; }), 0);
    EXPECT_NE(screen.str().find("[ERROR] cannot write timer/pos.db"), std::string::npos);
    EXPECT_EQ(filesStartingWith(".", "sale_").size(), 2u);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 2);
    EXPECT_EQ(storeNumber(".", "SELECT v1 FROM shop"), 99);
    EXPECT_EQ(storeNumber(".", "SELECT v2 FROM shop"), 99);
}

TEST_F(FailingStore, TerminateWaitsForThePendingRecordsAndWithNoInputLeftExitsWithOne) {
    std::istringstream keyboard("0\n001\nquit\ny\n1000\n3\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen, [] { return true; }), 1);
    std::string out = screen.str();
    std::size_t farewell = out.find("[POS] terminate...");
    ASSERT_NE(farewell, std::string::npos);
    EXPECT_LT(out.rfind("[ERROR] cannot write timer/pos.db"), farewell) << "told before the end";
    EXPECT_EQ(filesStartingWith(".", "sale_").size(), 1u) << "the receipt was still written";
}

}  // namespace
