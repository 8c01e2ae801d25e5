// The store clock: the tick, its pacing and its thread's start.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "support.h"
#include "timer.h"

namespace {

struct TickCase {
    const char* name;
    ClockTime before;
    ClockTime after;
    bool dayChanges;
};
void PrintTo(const TickCase& c, std::ostream* out) { *out << c.name; }

class Tick : public ::testing::TestWithParam<TickCase> {};

TEST_P(Tick, AdvancesEightMinutesAndCarries) {
    const TickCase& c = GetParam();
    FixedClock wall;
    ScopedWallClock usingWall(wall);
    wall.reading = wallTime(2026, 1, 1, 12, 0, 1);
    pos = c.before;
    SETTLE_SIGN = false;
    int now = update_time(12 * 3600);  // the second changed
    EXPECT_EQ(now, 12 * 3600 + 1);
    EXPECT_EQ(pos.year, c.after.year);
    EXPECT_EQ(pos.month, c.after.month);
    EXPECT_EQ(pos.day, c.after.day);
    EXPECT_EQ(pos.hour, c.after.hour);
    EXPECT_EQ(pos.minute, c.after.minute);
    EXPECT_EQ(pos.second, c.before.second) << "ticks never move the seconds";
    EXPECT_EQ(SETTLE_SIGN.load(), c.dayChanges);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tick,
    ::testing::Values(
        TickCase{"WholeHour", {2026, 5, 14, 10, 52, 7}, {2026, 5, 14, 11, 0, 7}, false},
        TickCase{"PastTheHour", {2026, 5, 14, 10, 59, 7}, {2026, 5, 14, 11, 7, 7}, false},
        TickCase{"WithinTheHour", {2026, 5, 14, 10, 51, 7}, {2026, 5, 14, 10, 59, 7}, false},
        TickCase{"Midnight", {2026, 5, 14, 23, 56, 7}, {2026, 5, 15, 0, 4, 7}, true},
        TickCase{"EndOfApril", {2026, 4, 30, 23, 56, 0}, {2026, 5, 1, 0, 4, 0}, true},
        TickCase{"EndOfYear", {2026, 12, 31, 23, 56, 0}, {2027, 1, 1, 0, 4, 0}, true},
        TickCase{"LeapFebruary28", {2024, 2, 28, 23, 56, 0}, {2024, 2, 29, 0, 4, 0}, true},
        TickCase{"LeapFebruary29", {2024, 2, 29, 23, 56, 0}, {2024, 3, 1, 0, 4, 0}, true},
        TickCase{"CommonFebruary", {2026, 2, 28, 23, 56, 0}, {2026, 3, 1, 0, 4, 0}, true},
        TickCase{"CenturyNotLeap", {1900, 2, 28, 23, 56, 0}, {1900, 3, 1, 0, 4, 0}, true},
        TickCase{"FourHundredLeap", {2000, 2, 28, 23, 56, 0}, {2000, 2, 29, 0, 4, 0}, true},
        TickCase{"MonthOutOfRangeCounts31", {2026, 13, 31, 23, 56, 0}, {2027, 1, 1, 0, 4, 0}, true},
        TickCase{"MonthZeroCounts31", {2026, 0, 30, 23, 56, 0}, {2026, 0, 31, 0, 4, 0}, true},
        TickCase{"MinuteOutOfRangeCarriesOneStep", {2026, 5, 14, 10, 99, 0}, {2026, 5, 14, 11, 47, 0}, false},
        TickCase{"LastDayStillTicks", {9999, 12, 30, 23, 48, 0}, {9999, 12, 30, 23, 56, 0}, false},
        TickCase{"TheCalendarsEndStopsAtItsLastMinute", {9999, 12, 30, 23, 56, 0}, {9999, 12, 30, 23, 59, 0}, false},
        TickCase{"AndStaysThere", {9999, 12, 30, 23, 59, 0}, {9999, 12, 30, 23, 59, 0}, false},
        TickCase{"TheYearBeforeRollsOn", {9998, 12, 31, 23, 56, 0}, {9999, 1, 1, 0, 4, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The last tick of each month's last day lands on the first of the next
// month (and of the next year after December), never further.
class TickOverMonthEnd : public ::testing::TestWithParam<int> {};

TEST_P(TickOverMonthEnd, LandsOnTheFirstOfTheNextMonth) {
    const int month = GetParam();
    const int length[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    FixedClock wall;
    ScopedWallClock usingWall(wall);
    wall.reading = wallTime(2026, 1, 1, 12, 0, 1);
    pos = {2026, month, length[month - 1], 23, 56, 0};
    SETTLE_SIGN = false;
    update_time(12 * 3600);
    ClockTime expected = month == 12 ? ClockTime{2027, 1, 1, 0, 4, 0} : ClockTime{2026, month + 1, 1, 0, 4, 0};
    EXPECT_EQ(savedClockText(pos), savedClockText(expected));
    EXPECT_TRUE(SETTLE_SIGN.load());
}

INSTANTIATE_TEST_SUITE_P(EveryMonth, TickOverMonthEnd, ::testing::Range(1, 13),
                         [](const auto& info) { return "Month" + std::to_string(info.param); });

TEST(TickPacing, NoTickWhileTheSecondStands) {
    FixedClock wall;
    ScopedWallClock usingWall(wall);
    wall.reading = wallTime(2026, 1, 1, 12, 0, 0);
    pos = {2026, 5, 14, 10, 0, 0};
    EXPECT_EQ(update_time(12 * 3600), 12 * 3600);
    EXPECT_EQ(pos.minute, 0);
}

TEST(TickPacing, AJumpOfSeveralSecondsAcrossMidnightOrBackIsOneTick) {
    FixedClock wall;
    ScopedWallClock usingWall(wall);
    pos = {2026, 5, 14, 10, 0, 0};
    wall.reading = wallTime(2026, 1, 1, 12, 0, 9);
    update_time(12 * 3600);
    EXPECT_EQ(pos.minute, 8);
    wall.reading = wallTime(2026, 1, 2, 0, 0, 3);
    int now = update_time(23 * 3600 + 59 * 60 + 58);
    EXPECT_EQ(pos.minute, 16);
    wall.reading = wallTime(2026, 1, 1, 23, 0, 0);  // the clock set back
    update_time(now);
    EXPECT_EQ(pos.minute, 24);
}

TEST(TickPacing, ADayIs180ChangesOfTheSecond) {
    FixedClock wall;
    ScopedWallClock usingWall(wall);
    pos = {2026, 5, 14, 0, 0, 0};
    int previous = 0;
    for (int s = 1; s <= 180; ++s) {
        wall.reading = wallTime(2026, 1, 1, 0, s / 60, s % 60);
        previous = update_time(previous);
    }
    EXPECT_EQ(pos.day, 15);
    EXPECT_EQ(pos.hour, 0);
    EXPECT_EQ(pos.minute, 0);
}

// The poll loop paced by a scripted wall clock: every wake is checked for
// the tick it makes and for the time the next sleep is asked to end.
class PollLoop : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override {
        freshStore();
        std::filesystem::create_directory("timer");
        writeFile("timer/saveTime.txt", "2026 05 14 10 00 00");
    }
    // Runs the clock thread through `wall`'s script to its end.
    void run(WallClock& wall) {
        ScopedWallClock usingWall(wall);
        key = MENU;
        startClock();
        timer.join();  // the script's last wake sets TERMINATE
    }
};

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(PollLoop, EachSecondTicksOnceHoweverLateOrEarlyTheWake) {
    auto start = wallReading(wallTime(2026, 1, 1, 8, 0, 0), 250);
    auto at = [&](int ms) { return start - milliseconds(250) + milliseconds(ms); };
    ScriptedWakes wall(start, {
        milliseconds(0),       // on time at 1.001
        milliseconds(997),     // asked 2.001, woken 2.998: late by almost the whole second
        milliseconds(-2),      // asked 3.001, woken 2.999: a hair before the second
        milliseconds(0),       // 3.001
        milliseconds(3000),    // the clock jumped to 7.001
        milliseconds(-10000),  // set back to -1.999 (07:59:58.001)
        milliseconds(0),       // 07:59:59.001
    });
    run(wall);

    struct Expected {
        int untilMs;       // the wake asked for, from 08:00:00
        int storeMinutes;  // the store clock when the sleep began
    };
    std::vector<Expected> expected{
        {1001, 600},       // first poll: the second has not changed
        {2001, 608},       // the tick at 1.001
        {3001, 616},       // the late wake at 2.998 still made the tick of second 2
        {3001, 616},       // woken early at 2.999: no tick, the same second asked again
        {4001, 624},       // 3.001: that second's one tick
        {8001, 632},       // a jump of four seconds: one tick
        {-999, 640},       // set back: one tick, and the next second of the new time asked
        {1, 648},          // 07:59:59.001: its tick; this sleep ends the script
    };
    ASSERT_EQ(wall.sleeps().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wall.sleeps()[i].until, at(expected[i].untilMs));
        EXPECT_EQ(wall.sleeps()[i].storeMinutes, expected[i].storeMinutes);
    }
    EXPECT_EQ(readFile("timer/saveTime.txt"), "2026 05 14 10 48 00");
}

TEST_F(PollLoop, AWakeLateByUnderASecondLosesNoTickOverAMinute) {
    auto start = wallReading(wallTime(2026, 1, 1, 8, 0, 0), 500);
    std::vector<milliseconds> lateness;
    for (int s = 0; s < 60; ++s) lateness.push_back(milliseconds(s * 16 % 998));
    ScriptedWakes wall(start, lateness);
    run(wall);
    // 60 seconds changed, so 60 ticks of 8 store minutes: eight store hours.
    EXPECT_EQ(readFile("timer/saveTime.txt"), "2026 05 14 18 00 00");
    for (const auto& sleep : wall.sleeps())
        EXPECT_EQ(sleep.until, std::chrono::floor<seconds>(sleep.reading) + seconds(1) + milliseconds(1));
}

// Time that passes while the clock works: every reading takes 1.5 ms, and
// every sleep ends 997 ms late, just before the next second, so the tick's
// own work carries the time past that second. After `wakes` wakes it sets
// `key` to TERMINATE.
class DriftingClock : public WallClock {
public:
    DriftingClock(std::chrono::system_clock::time_point start, int wakes) : now_(start), wakesLeft_(wakes) {}
    std::chrono::system_clock::time_point now() override {
        auto reading = now_;
        now_ += std::chrono::microseconds(1500);
        if (!first_) first_ = reading;
        if (wakesLeft_ == 0 && !last_) last_ = reading;  // the poll after the last wake
        return reading;
    }
    void sleepFor(std::chrono::nanoseconds length, std::condition_variable&, std::unique_lock<std::mutex>&) override {
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(length) + std::chrono::milliseconds(997);
        if (--wakesLeft_ == 0) key = TERMINATE;
    }
    // Whole seconds between the first reading and the last poll's.
    long secondsPassed() const {
        using std::chrono::floor;
        using std::chrono::seconds;
        return static_cast<long>((floor<seconds>(*last_) - floor<seconds>(*first_)).count());
    }

private:
    std::chrono::system_clock::time_point now_;
    int wakesLeft_;
    std::optional<std::chrono::system_clock::time_point> first_;
    std::optional<std::chrono::system_clock::time_point> last_;
};

TEST_F(PollLoop, EverySecondTicksOnceWhenTimePassesDuringTheTick) {
    DriftingClock wall(wallReading(wallTime(2026, 1, 1, 8, 0, 0), 500), 100);
    run(wall);
    int minutes = 10 * 60 + static_cast<int>(wall.secondsPassed()) * 8;  // from the saved 10:00 on 14 May
    char expected[32];
    std::snprintf(expected, sizeof expected, "2026 05 %02d %02d %02d 00", 14 + minutes / 1440, minutes % 1440 / 60,
                  minutes % 60);
    ASSERT_GT(wall.secondsPassed(), 60);
    EXPECT_EQ(readFile("timer/saveTime.txt"), expected) << "one tick for each of " << wall.secondsPassed() << " seconds";
}

// The clock thread with a wall clock that moves a second at every reading.
class ClockThread : public ::testing::Test {
protected:
    ScratchDir dir;
    SteppingClock wall{wallTime(2026, 1, 1, 8, 0, 0)};
    ScopedWallClock usingWall{wall};
    void SetUp() override { freshStore(); }
    void runUntilTerminated(ClockDuties duties = {}) {
        key = MENU;
        std::unique_lock<std::mutex> hold(mutex);
        startClock(std::move(duties));
        key = TERMINATE;
        hold.unlock();
        stopClock();
    }
};

TEST_F(ClockThread, FirstStartMakesTheDirectoryLogsAndSaves) {
    runUntilTerminated();
    std::string log = readFile("timer/checkTime.txt");
    EXPECT_EQ(log.rfind("start time : ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(readFile("timer/saveTime.txt").size(), 19u);
    EXPECT_TRUE(clockSaved());
}

TEST_F(ClockThread, ResumesTheSavedReadingAndAddsAStartLine) {
    std::filesystem::create_directory("timer");
    writeFile("timer/saveTime.txt", "2026 05 14 10 52 33");
    writeFile("timer/checkTime.txt", "start time : 2026 05 14 10 00 33\n");
    runUntilTerminated();
    EXPECT_EQ(readFile("timer/checkTime.txt"),
              "start time : 2026 05 14 10 00 33\nstart time : 2026 05 14 10 52 33\n");
    // The clock ticks at every wake until it sees TERMINATE, however many
    // that takes: on from the reading it resumed, the seconds as loaded.
    std::string saved = readFile("timer/saveTime.txt");
    EXPECT_GE(saved, "2026 05 14 10 52 33");
    EXPECT_EQ(saved.size(), 19u) << saved;
    EXPECT_EQ(saved.substr(17), "33");
}

TEST_F(ClockThread, ResumesNoEarlierThanTheNewestStoredRecord) {
    std::filesystem::create_directory("timer");
    writeFile("timer/saveTime.txt", "2026 05 14 10 52 33");  // behind a receipt: a crash lost its ticks
    runUntilTerminated({{}, ClockTime{2026, 5, 14, 11, 4, 33}});
    EXPECT_EQ(readFile("timer/checkTime.txt"), "start time : 2026 05 14 11 04 33\n");
}

TEST_F(ClockThread, EveryTickReplacesTheSavedClock) {
    std::filesystem::create_directory("timer");
    writeFile("timer/saveTime.txt", "2026 05 14 10 52 33");
    key = MENU;
    std::unique_lock<std::mutex> hold(mutex);
    startClock();
    std::string saved;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((saved = readFile("timer/saveTime.txt")) == "2026 05 14 10 52 33" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    key = TERMINATE;
    hold.unlock();
    stopClock();
    // Saved while running, before the shutdown: some ticks on (as many as
    // passed before this thread looked), the seconds as loaded.
    EXPECT_GT(saved, "2026 05 14 10 52 33") << "saved while running, before the shutdown";
    EXPECT_EQ(saved.size(), 19u) << saved;
    EXPECT_EQ(saved.substr(17), "33") << saved;
}

}  // namespace
