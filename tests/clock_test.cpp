// The store clock: the tick, its saved reading and its thread's start.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "timer.h"

namespace {

// Drives update_time and the posTimer thread from replaced wall clocks, so that store time moves
// only as a test dictates. A tick compares the wall clock's second of the day with the one passed
// in, moves the global pos on when they differ, and returns the new second for the next call. The
// tests share globals such as pos, SETTLE_SIGN and key, so each sets what it relies on first.
// useWallClock is given a pointer to a test's own object, which has to be withdrawn before that
// object dies.
struct TickCase {
    const char* name;
    ClockTime before;
    ClockTime after;
    bool dayChanges;
};
// GoogleTest finds this by its name and prints the case's name in failure messages instead of the
// struct's raw bytes.
void PrintTo(const TickCase& c, std::ostream* out) { *out << c.name; }

class Tick : public ::testing::TestWithParam<TickCase> {};

TEST_P(Tick, AdvancesEightMinutesAndCarries) {
    const TickCase& c = GetParam();
    FixedClock wall;
    useWallClock(&wall);
    wall.reading = wallTime(2026, 1, 1, 12, 0, 1);
    pos = c.before;
    // An earlier case that crossed midnight may have left this set, which would fail the cases
    // that expect no day change.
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
    useWallClock(nullptr);
}

// Each row is one step of 8 minutes, so 23:56 becomes 00:04 of the next day. The carry takes off a
// single hour: minute 99 gives 107, less 60 is 47, and the hour goes from 10 to 11 only.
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
        TickCase{"MinuteOutOfRangeCarriesOneStep", {2026, 5, 14, 10, 99, 0}, {2026, 5, 14, 11, 47, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TickPacing, NoTickWhileTheSecondStands) {
    FixedClock wall;
    useWallClock(&wall);
    wall.reading = wallTime(2026, 1, 1, 12, 0, 0);
    pos = {2026, 5, 14, 10, 0, 0};
    EXPECT_EQ(update_time(12 * 3600), 12 * 3600);
    EXPECT_EQ(pos.minute, 0);
    useWallClock(nullptr);
}

// What counts is that the second differs, not by how much or in which direction: 9 seconds on
// gives 8 minutes, not 72, and falling from 86398 to 3 past midnight is still one tick.
TEST(TickPacing, AJumpOfSeveralSecondsOrAcrossMidnightIsOneTick) {
    FixedClock wall;
    useWallClock(&wall);
    pos = {2026, 5, 14, 10, 0, 0};
    wall.reading = wallTime(2026, 1, 1, 12, 0, 9);
    update_time(12 * 3600);
    EXPECT_EQ(pos.minute, 8);
    wall.reading = wallTime(2026, 1, 2, 0, 0, 3);
    update_time(23 * 3600 + 59 * 60 + 58);
    EXPECT_EQ(pos.minute, 16);
    useWallClock(nullptr);
}

// 180 ticks of 8 minutes are 1440 minutes, exactly one day. Each returned second goes into the
// next call, so every pass sees a change.
TEST(TickPacing, ADayIs180ChangesOfTheSecond) {
    FixedClock wall;
    useWallClock(&wall);
    pos = {2026, 5, 14, 0, 0, 0};
    int previous = 0;
    for (int s = 1; s <= 180; ++s) {
        wall.reading = wallTime(2026, 1, 1, 0, s / 60, s % 60);
        previous = update_time(previous);
    }
    EXPECT_EQ(pos.day, 15);
    EXPECT_EQ(pos.hour, 0);
    EXPECT_EQ(pos.minute, 0);
    useWallClock(nullptr);
}

TEST(LeapYears, FollowTheGregorianRules) {
    EXPECT_EQ(is_leap_year(2024), 1);
    EXPECT_EQ(is_leap_year(2026), 0);
    EXPECT_EQ(is_leap_year(1900), 0);
    EXPECT_EQ(is_leap_year(2000), 1);
}

TEST(SavedClock, RoundTripsThroughItsText) {
    ClockTime t{2026, 3, 3, 9, 5, 7};
    EXPECT_EQ(savedClockText(t), "2026 03 03 09 05 07");
    ClockTime back{};
    parseSavedClock(savedClockText(t), back);
    EXPECT_EQ(savedClockText(back), "2026 03 03 09 05 07");
}

// Reading stops at the first field that does not parse: after "x1" the "02" is not taken as the
// day, which stays 07. The second parse starts from what the first one left.
TEST(SavedClock, MissingFieldsKeepTheSeededValues) {
    ClockTime t{2030, 6, 7, 8, 9, 10};
    parseSavedClock("2026 12\n", t);
    EXPECT_EQ(savedClockText(t), "2026 12 07 08 09 10");
    parseSavedClock("2025 x1 02", t);
    EXPECT_EQ(savedClockText(t), "2025 12 07 08 09 10");
}

TEST(SavedClock, FieldsAreReadNoWiderThanTheirFormat) {
    ClockTime t{0, 0, 0, 0, 0, 0};
    parseSavedClock("202612220930", t);  // no separators: 4, then 2 by 2
    EXPECT_EQ(savedClockText(t), "2026 12 22 09 30 00");
}

// The clock thread with a wall clock that moves a second at every reading.
class ClockThread : public ::testing::Test {
protected:
    ScratchDir dir;
    SteppingClock wall{wallTime(2026, 1, 1, 8, 0, 0)};
    void SetUp() override {
        useWallClock(&wall);
        freshStore();
    }
    void TearDown() override { useWallClock(nullptr); }
    // Runs the clock thread from start to end; once this returns the thread is joined, so its
    // files can be read without a race.
    void runUntilTerminated() {
        // Must be false before the thread starts, or the wait below would return at once on a
        // value left by an earlier run.
        INIT_COMP = false;
        key = MENU;
        // Held across the start, so the thread cannot get past a lock of this mutex until key says
        // TERMINATE. It follows that the thread has to set INIT_COMP without taking the mutex, or
        // the wait would never end.
        std::unique_lock<std::mutex> hold(mutex);
        timer = std::thread(posTimer, nullptr);
        INIT_COMP.wait(false);
        key = TERMINATE;
        hold.unlock();
        nudgeClock();
        timer.join();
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
    // Hour and minute are left unchecked, as ticks may have passed before the end. The seconds at
    // offset 17 must still be 33, since ticks do not move them.
    std::string saved = readFile("timer/saveTime.txt");
    EXPECT_EQ(saved.substr(0, 11), "2026 05 14 ") << saved;
    EXPECT_EQ(saved.substr(17), "33");
}

}  // namespace
