// The edges of a till's life, where nothing may be lost: the start-up order
// against the clock thread, the one-terminal lock, record files that come
// back from the store, shutdown signals against typed-ahead work, the wait
// for a free receipt minute, the calendar's end and a full disk.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <streambuf>
#include <thread>

#include "main.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;


// Waits until `ready` holds, or ten seconds pass.
void waitUntil(const std::function<bool()>& ready) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::function<void()> untilFile(const std::string& name) {
    return [name] { waitUntil([&] { return fs::exists(name); }); };
}

// Typing whose lines each wait for something first (a file the terminal
// writes, the clock moved): the clerk acts only once the terminal has done
// its part.
class PacedTyping : public std::streambuf {
public:
    struct Line {
        std::function<void()> first;  // runs before the line is typed; may be empty
        std::string text;
    };
    explicit PacedTyping(std::vector<Line> lines) : lines_(std::move(lines)) {}

protected:
    int_type underflow() override {
        if (next_ >= lines_.size()) return traits_type::eof();
        Line& line = lines_[next_++];
        if (line.first) line.first();
        setg(line.text.data(), line.text.data(), line.text.data() + line.text.size());
        return traits_type::to_int_type(line.text[0]);
    }

private:
    std::vector<Line> lines_;
    std::size_t next_ = 0;
};

// A wall clock the test moves a second at a time.
class ClockHand : public WallClock {
public:
    explicit ClockHand(std::tm start) : start_(wallReading(start, 500)) {}
    void turn() { ++seconds_; }
    std::chrono::system_clock::time_point now() override { return start_ + std::chrono::seconds(seconds_.load()); }
    void sleepFor(std::chrono::nanoseconds, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override {
        wake.wait_for(hold, std::chrono::milliseconds(1));
    }

private:
    std::chrono::system_clock::time_point start_;
    std::atomic<long> seconds_{0};
};

// The wall clock stands still until the clock thread has loaded its clock,
// then one second later for good: the first poll ticks, no other does.
class FirstPollTicks : public WallClock {
public:
    explicit FirstPollTicks(std::tm start) : start_(wallReading(start, 500)) {}
    std::chrono::system_clock::time_point now() override {
        return INIT_COMP ? start_ + std::chrono::seconds(1) : start_;
    }
    void sleepFor(std::chrono::nanoseconds, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override {
        wake.wait_for(hold, std::chrono::milliseconds(1));
    }

private:
    std::chrono::system_clock::time_point start_;
};

class InProcess : public ::testing::Test {
protected:
    ScratchDir dir;
    FixedClock still;
    ScopedWallClock usingStill{still};
    void SetUp() override {
        still.reading = wallTime(2026, 12, 22, 8, 0, 0);
        fs::create_directory("timer");
    }
    int run(std::istream& keyboard, std::string& screen, StoreFault fault = {}) {
        std::ostringstream out;
        int status = runTerminal(keyboard, out, std::move(fault));
        screen = out.str();
        return status;
    }
    int run(const std::string& typed) {
        std::istringstream keyboard(typed);
        std::string screen;
        return run(keyboard, screen);
    }
};

// The clock thread starts before the shop is loaded; a first poll that
// carries the clock past midnight must still find the day's sale.
TEST_F(InProcess, AFirstPollPastMidnightSettlesTheDayOnlyOnceTheShopIsLoaded) {
    writeFile("timer/saveTime.txt", "2026 12 22 23 56 00");
    ASSERT_EQ(run("0\n001\nquit\ny\n1000\n3\n"), 0);  // the wall clock stands: the sale is at 23:56
    ASSERT_TRUE(fs::exists("sale_202612222356.txt"));

    FirstPollTicks wall(wallTime(2026, 12, 22, 8, 0, 0));
    ScopedWallClock usingWall(wall);
    PacedTyping typing({{untilFile("settle_20261223.txt"), "3\n"}});
    std::istream keyboard(&typing);
    std::string screen;
    ASSERT_EQ(run(keyboard, screen), 0);
    EXPECT_EQ(readFile("settle_20261223.txt"),
              "date : 2026.12.23.00.04\nsale list\ns_code : 202612222356\n"
              "[list] snack(1) ice-cream(0) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n"
              "total sales : 1000, count : 1\n\nrefund list\ntotal refund : 0, count : 0");
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM settlement"), 1);
    EXPECT_EQ(storeNumber(".", "SELECT open_day FROM shop"), 23);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale WHERE settlement IS NULL"), 0);
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t100\t");
}

// A clock saved on the next day (a shutdown, or a kill, after midnight):
// the day left open is settled at the next start, once, with its restock.
TEST_F(InProcess, ADayChangePendingAtShutdownIsSettledAtTheNextStart) {
    writeFile("timer/saveTime.txt", "2026 12 22 23 56 00");
    ASSERT_EQ(run("0\n001\nquit\ny\n1000\n3\n"), 0);
    writeFile("timer/saveTime.txt", "2026 12 23 00 04 00");
    PacedTyping typing({{untilFile("settle_20261223.txt"), "3\n"}});
    std::istream keyboard(&typing);
    std::string screen;
    ASSERT_EQ(run(keyboard, screen), 0);
    EXPECT_NE(readFile("settle_20261223.txt").find("s_code : 202612222356\n"), std::string::npos);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM settlement"), 1);
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t100\t");
    ASSERT_EQ(run("3\n"), 0);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM settlement"), 1) << "settled once";
}

// A cart paid after midnight, before the day is settled, belongs to the new
// day: the settlement leaves it open, and after a restart it is still open,
// in its day's files and totals.
TEST_F(InProcess, ACartPaidAfterMidnightStaysOpenThroughTheSettlementAndARestart) {
    writeFile("timer/saveTime.txt", "2026 12 22 23 56 00");
    ClockHand hand(wallTime(2026, 12, 22, 8, 0, 0));
    {
        ScopedWallClock turning(hand);  // the still clock again after this run
        auto pastMidnight = [&] {
            hand.turn();
            waitUntil([] { return snapshotPosTime().day == 23; });
        };
        PacedTyping typing({{{}, "0\n001\nquit\ny\n1000\n"},     // at 23:56
                            {{}, "0\n010\n"},                     // a cart open across midnight
                            {pastMidnight, "quit\ny\n1500\n"},   // paid at 00:04
                            {untilFile("settle_20261223.txt"), "3\n"}});
        std::istream keyboard(&typing);
        std::string screen;
        ASSERT_EQ(run(keyboard, screen), 0);
    }
    EXPECT_NE(readFile("settle_20261223.txt").find("s_code : 202612222356\n"), std::string::npos);
    EXPECT_EQ(readFile("settle_20261223.txt").find("202612230004"), std::string::npos);

    writeFile("timer/saveTime.txt", "2026 12 23 00 12 00");
    ASSERT_EQ(run("3\n"), 0);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale WHERE settlement IS NULL AND code = '202612230004'"), 1);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM settlement"), 1);
    EXPECT_NE(readFile("20261223_sale_management.txt").find("  202612230004    1500"), std::string::npos);
    EXPECT_NE(readFile("20261223_product.txt").find("total sales : 1500\n"), std::string::npos);
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t99\t100\t100\t100\t100\t100\t");
}

// A full disk fails the store's commit and the files alike: the store, the
// record of the sale, is what row 20 names first.
TEST_F(InProcess, TheStoreIsNamedFirstWhenTheDiskIsFull) {
    InjectedWriteFaults faults;
    faults.failAt(WriteStep::Create, "sale_", ENOSPC);
    faults.failAt(WriteStep::Create, "2026", ENOSPC);
    int commits = 0;  // the new store's first commit goes through; then the disk is full
    std::istringstream keyboard("0\n001\nquit\ny\n1000\n3\n3\n");
    std::string screen;
    ::testing::internal::CaptureStderr();
    int status = run(keyboard, screen, [&] { return ++commits > 1; });
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said.rfind("pos: records could not be saved: cannot write timer/pos.db\n", 0), 0u) << said;
    // The receipt goes to disk with the day's two files as the till returns
    // to the menu, and fails with them there.
    EXPECT_NE(screen.find("[ERROR] cannot write timer/pos.db and 3 more"), std::string::npos);
    EXPECT_EQ(screen.find("[ERROR] cannot write sale_"), std::string::npos);
}

// ---- the real program -------------------------------------------------------------------

class Edges : public ShopSessionTest {
protected:
    OutsideFile victim;
    void start() {
        pos = std::make_unique<TerminalSession>(dir.path());
        ASSERT_TRUE(atMenu()) << pos->transcript();
    }
    // A snack paid with `money`, without waiting for the menu after it.
    void sell(const std::string& money = "1000") {
        ASSERT_NO_FATAL_FAILURE(openCartAt(*pos, {"001"}));
        payCartAt(*pos, money);
    }
    void TearDown() override { EXPECT_TRUE(victim.untouched()); }
};

TEST_F(Edges, ASecondTerminalIsRefusedWhateverIsDeletedFromTimer) {
    start();
    // People remove "stale lock files": everything of timer but its state.
    writeFile(at("timer/pos.lock"), "");
    for (const auto& entry : fs::directory_iterator(at("timer"))) {
        std::string name = entry.path().filename().string();
        if (name != "inventory.txt" && name != "saveTime.txt" && !name.starts_with("pos.db")) fs::remove(entry);
    }
    TerminalSession second(dir.path());
    EXPECT_EQ(second.finish(10), 1);
    EXPECT_NE(second.transcript().find("pos: a terminal is already running in this directory"), std::string::npos)
        << second.transcript();
    sell();
    ASSERT_TRUE(atMenu());
    terminate();
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM sale"), 1);
}

TEST_F(Edges, MissingRecordFilesComeBackFromTheStoreAndNoneIsReplaced) {
    saveClock("2026 12 22 10 00 00");
    start();
    sell();
    ASSERT_TRUE(atMenu());
    sell("2000");
    ASSERT_TRUE(atMenu());
    const std::vector<std::string> receipts = files("sale_");
    ASSERT_EQ(receipts.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(refundAt(*pos, receipts[0].substr(5, 12)));
    terminate();
    const std::vector<std::string> refunds = files("refund_");
    ASSERT_EQ(refunds.size(), 1u);
    const std::string receipt = file(receipts[0]);
    const std::string refund = file(refunds[0]);
    fs::remove(at(receipts[0]));
    fs::remove(at(refunds[0]));
    writeFile(at(receipts[1]), "edited by hand");

    start();
    EXPECT_EQ(file(receipts[0]), receipt);
    EXPECT_EQ(file(refunds[0]), refund);
    EXPECT_EQ(file(receipts[1]), "edited by hand") << "a file that exists is never replaced";
    terminate();
}

// A scanner or a paste queues many sales; a shutdown signal is acted on
// before the next one.
TEST_F(Edges, SalesTypedAheadStopAtAShutdownSignal) {
    saveClock("2026 12 22 10 00 00");
    start();
    std::string typed;
    for (int i = 0; i < 100; ++i) typed += "0\n001\nquit\ny\n1000\n";
    pos->send(typed);
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return !files("sale_").empty(); }));
    pos->signal(SIGINT);
    std::size_t paidBefore = files("sale_").size();
    EXPECT_EQ(pos->finish(10), 0) << "it ends, whatever is queued";
    std::size_t paid = files("sale_").size();
    EXPECT_LE(paid, paidBefore + 1) << "at most the payment in hand when the signal came";
    EXPECT_LT(paid, 100u);
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM sale"), static_cast<int>(paid));
    EXPECT_EQ(file("timer/inventory.txt"),
              std::to_string(100 - paid) + "\t100\t100\t100\t100\t100\t100\t") << "the cart in hand was put back";
}

// Every minute a receipt could take is taken by a file on disk (a restored
// store meets the receipts paid after its backup): the payment waits for a
// free one, and a shutdown signal ends the wait with the cart cancelled.
TEST_F(Edges, AWaitForAFreeReceiptMinuteEndsAtASignal) {
    saveClock("2026 12 22 00 00 00");
    constexpr int DAY = 24 * 60;  // every minute of the store day: three minutes of ticks
    for (int minute = 0; minute < DAY; ++minute) {
        char name[64];
        std::snprintf(name, sizeof name, "sale_20261222%02d%02d.txt", minute / 60, minute % 60);
        writeFile(at(name), "paid before the restore");
    }
    start();
    sell();
    ASSERT_TRUE(pos->waitForText(19, 2, "money : 1000"));
    // The clock ticks on and the payment still waits.
    const std::string tick = file("timer/saveTime.txt");
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return file("timer/saveTime.txt") != tick; }));
    pos->signal(SIGTERM);
    EXPECT_EQ(pos->finish(10), 0);
    EXPECT_EQ(files("sale_").size(), static_cast<std::size_t>(DAY)) << "nothing paid, nothing replaced";
    for (const std::string& name : files("sale_")) EXPECT_EQ(file(name), "paid before the restore") << name;
    EXPECT_EQ(file("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t100\t");
    EXPECT_EQ(storeNumber(dir.path(), "SELECT count(*) FROM sale"), 0);
}

// The clock stands at the calendar's last minute: the clerk is told, one
// receipt takes that minute, and the next payment waits until a signal.
TEST_F(Edges, TheCalendarsEndStopsTheClockAndSaysSo) {
    saveClock("9999 12 30 23 52 00");
    start();
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return file("timer/saveTime.txt").starts_with("9999 12 30 23 59"); }));
    command("2");
    ASSERT_TRUE(pos->waitForText(20, 2, "[POS] the store calendar has ended: the clock stands at 9999.12.30.23.59"));
    ASSERT_TRUE(atMenu());
    sell();
    ASSERT_TRUE(atMenu());
    EXPECT_TRUE(fs::exists(at("sale_999912302359.txt")));
    sell();
    ASSERT_TRUE(pos->waitForText(19, 2, "money : 1000"));
    pos->settle(300);
    pos->signal(SIGTERM);
    EXPECT_EQ(pos->finish(10), 0);
    EXPECT_EQ(files("sale_").size(), 1u);
    EXPECT_EQ(file("timer/saveTime.txt").substr(0, 16), "9999 12 30 23 59");
    EXPECT_EQ(files("settle_").size(), 0u);
    TerminalSession again(dir.path());  // it starts again from its own saved clock
    ASSERT_TRUE(again.waitForText(17, 4, MENU_ENTRIES));
    again.closeInput();
    EXPECT_EQ(again.finish(10), 0);
}

}  // namespace
