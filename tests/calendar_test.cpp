// The calendar: leap years, the saved clock's text and the readings it holds.
#include <gtest/gtest.h>

#include "calendar.h"

namespace {

TEST(LeapYears, FollowTheGregorianRules) {
    // 2024 divides by 4 and 2026 does not; 1900 divides by 100 but not by 400, so it is common,
    // while 2000 divides by 400.
    EXPECT_EQ(is_leap_year(2024), 1);
    EXPECT_EQ(is_leap_year(2026), 0);
    EXPECT_EQ(is_leap_year(1900), 0);
    EXPECT_EQ(is_leap_year(2000), 1);
}

TEST(SavedClock, RoundTripsThroughItsText) {
    ClockTime t{2026, 3, 3, 9, 5, 7};
    EXPECT_EQ(savedClockText(t), "2026 03 03 09 05 07");
    // Starts from all zeros, so the fields compared below can only have come from the text.
    ClockTime back{};
    parseSavedClock(savedClockText(t), back);
    EXPECT_EQ(savedClockText(back), "2026 03 03 09 05 07");
}

TEST(SavedClock, MissingFieldsKeepTheSeededValues) {
    ClockTime t{2030, 6, 7, 8, 9, 10};
    parseSavedClock("2026 12\n", t);
    EXPECT_EQ(savedClockText(t), "2026 12 07 08 09 10");
    // Reading stops at "x1": the month stays 12 from the parse before, and the "02" after it is
    // not taken for the day, which stays 7.
    parseSavedClock("2025 x1 02", t);
    EXPECT_EQ(savedClockText(t), "2025 12 07 08 09 10");
}

TEST(SavedClock, FieldsAreReadNoWiderThanTheirFormat) {
    ClockTime t{0, 0, 0, 0, 0, 0};
    // The text runs out after the minute, so the second keeps its seeded 0.
    parseSavedClock("202612220930", t);  // no separators: 4, then 2 by 2
    EXPECT_EQ(savedClockText(t), "2026 12 22 09 30 00");
}

// One reading and the exact message expected for it; an empty `problem` means that the reading is
// accepted.
struct ClockCase {
    const char* name;
    ClockTime reading;
    const char* problem;
};
// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// the struct's raw bytes.
void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.name; }

class SavedClockRange : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SavedClockRange, OnlyReadingsInsideTheCalendar) {
    EXPECT_EQ(clockProblem(GetParam().reading), GetParam().problem);
}

// Limits are tried on both sides: 9999-12-30 passes and 9999-12-31 does not, February 29 passes in
// 2024 but not in 2026 or 1900. The names become part of the test names, so each must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedClockRange,
    ::testing::Values(
        ClockCase{"Ordinary", {2026, 12, 22, 10, 30, 0}, ""},
        ClockCase{"FirstMoment", {1, 1, 1, 0, 0, 0}, ""},
        ClockCase{"LastSettledMoment", {9999, 12, 30, 23, 59, 59}, ""},
        ClockCase{"TheDayThatCannotBeSettled", {9999, 12, 31, 0, 0, 0},
                  "holds 9999-12-31, a store day that can never be settled: the calendar ends with 9999-12-30"},
        ClockCase{"LeapDay", {2024, 2, 29, 12, 0, 0}, ""},
        ClockCase{"YearZero", {0, 1, 1, 0, 0, 0}, "holds year 0, not 1-9999"},
        ClockCase{"Year10000", {10000, 1, 1, 0, 0, 0}, "holds year 10000, not 1-9999"},
        ClockCase{"NegativeYear", {-999, 9, 9, 9, 9, 9}, "holds year -999, not 1-9999"},
        ClockCase{"MonthZero", {2026, 0, 1, 0, 0, 0}, "holds month 0, not 1-12"},
        ClockCase{"Month13", {2026, 13, 1, 0, 0, 0}, "holds month 13, not 1-12"},
        ClockCase{"DayZero", {2026, 3, 0, 0, 0, 0}, "holds day 0, not 1-31"},
        ClockCase{"Day99", {2026, 3, 99, 0, 0, 0}, "holds day 99, not 1-31"},
        ClockCase{"November31", {2026, 11, 31, 0, 0, 0}, "holds day 31, not 1-30"},
        ClockCase{"CommonFebruary29", {2026, 2, 29, 0, 0, 0}, "holds day 29, not 1-28"},
        ClockCase{"CenturyFebruary29", {1900, 2, 29, 0, 0, 0}, "holds day 29, not 1-28"},
        ClockCase{"Hour24", {2026, 3, 3, 24, 0, 0}, "holds hour 24, not 0-23"},
        ClockCase{"Hour99", {2026, 3, 3, 99, 0, 0}, "holds hour 99, not 0-23"},
        ClockCase{"NegativeHour", {2026, 3, 3, -1, 0, 0}, "holds hour -1, not 0-23"},
        ClockCase{"Minute60", {2026, 3, 3, 3, 60, 0}, "holds minute 60, not 0-59"},
        ClockCase{"Second60", {2026, 3, 3, 3, 3, 60}, "holds second 60, not 0-59"},
        ClockCase{"NegativeSecond", {2026, 3, 3, 3, 3, -9}, "holds second -9, not 0-59"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
