// The store clock's calendar. See calendar.h.
#include "calendar.h"

#include <array>
#include <cstdio>

#include "number_text.h"

namespace {

// Indexed by month minus one. February stands at 28, and monthLength answers 29 for a leap year
// before it gets here.
constexpr std::array<int, 12> last_day{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

std::string outside(const char* field, int value, const std::string& range) {
    return "holds " + std::string(field) + " " + std::to_string(value) + ", not " + range;
}

}  // namespace

int is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0; }

// A month outside 1-12 gets 31 before the table is indexed, so the index stays within 0-11.
int monthLength(int month, int year) {
    if (month < 1 || month > 12) return 31;
    if (month == 2 && is_leap_year(year)) return 29;
    return last_day[static_cast<std::size_t>(month - 1)];
}

// Each field has its own decimal places, so 2026-12-22 gives 20261222 and, with fields in range, a
// later day is a larger number.
int dayNumber(const ClockTime& t) { return t.year * 10000 + t.month * 100 + t.day; }

// Seconds are left out, so two times in the same minute compare equal. Twelve digits, as in
// 202612221004, need more than 32 bits, hence the widening before the first multiplication.
long long stampNumber(const ClockTime& t) {
    return ((((static_cast<long long>(t.year) * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 100) + t.minute;
}

std::string dateDigits(const ClockTime& t) {
    // The widths are minimums: even three out-of-range 32-bit values, 11 characters each, fit with
    // the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
    return text;
}

Word stampCode(const ClockTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute);
    return toWord(text);
}

std::string dottedStamp(const ClockTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d.%02d.%02d.%02d.%02d", t.year, t.month, t.day, t.hour, t.minute);
    return text;
}

std::string savedClockText(const ClockTime& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d %02d %02d %02d %02d %02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

// Stops at the first field that cannot be read: the fields before it are already stored, the rest
// keep the caller's values. Ranges are not checked here; clockProblem does that.
void parseSavedClock(const std::string& text, ClockTime& t) {
    std::array<int*, 6> fields{&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
    std::size_t at = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        skipSpaces(text, at);
        std::optional<int> value = readInteger(text, at, f == 0 ? 4 : 2);
        if (!value) return;
        *fields[f] = *value;
    }
}

bool isLastStoreDay(const ClockTime& t) { return t.year == 9999 && t.month == 12 && t.day == 30; }

// Gives the first problem found, or an empty text when there is none. The month is checked before
// the day because the day's limit depends on it.
std::string clockProblem(const ClockTime& t) {
    if (t.year < 1 || t.year > 9999) return outside("year", t.year, "1-9999");
    if (t.month < 1 || t.month > 12) return outside("month", t.month, "1-12");
    int length = monthLength(t.month, t.year);
    if (t.day < 1 || t.day > length) return outside("day", t.day, "1-" + std::to_string(length));
    if (t.hour < 0 || t.hour > 23) return outside("hour", t.hour, "0-23");
    if (t.minute < 0 || t.minute > 59) return outside("minute", t.minute, "0-59");
    if (t.second < 0 || t.second > 59) return outside("second", t.second, "0-59");
    if (t.year == 9999 && t.month == 12 && t.day == 31)
        return "holds 9999-12-31, a store day that can never be settled: the calendar ends with 9999-12-30";
    return "";
}
