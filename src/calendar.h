// The store clock's calendar: leap years and month lengths, day numbers and
// the minute stamps that name receipts, refunds and files, the saved clock's
// text, and the readings the calendar holds. The lowest floor of the
// program: the clock, the state files, the store and the record files all
// count days with it.
//
// Threads: any; it keeps no state.
#pragma once

#include <string>

#include "records.h"

// 1 for a Gregorian leap year (divisible by 4 and not by 100, or by 400), else 0.
int is_leap_year(int year);

// Days in `month` of `year`; a month outside 1-12 counts as 31 days.
int monthLength(int month, int year);

// The store day of a reading as one number, yyyymmdd: later days are larger.
int dayNumber(const ClockTime& t);

// A reading to the minute as one number, yyyymmddhhmm: later minutes are larger.
long long stampNumber(const ClockTime& t);

// "%04d%02d%02d" of the reading's year, month and day: the date in file names.
std::string dateDigits(const ClockTime& t);

// The 12-digit receipt or refund code of a stamp (its year to its minute),
// never more than 12 characters.
Word stampCode(const ClockTime& t);

// A stamp as the receipts, reports and screens print it, to the minute:
// "%04d.%02d.%02d.%02d.%02d" ("2026.12.22.11.04").
std::string dottedStamp(const ClockTime& t);

// The saved clock's text for a reading: "%04d %02d %02d %02d %02d %02d".
std::string savedClockText(const ClockTime& t);

// Reads the saved clock's text into `t` as "%04d %02d %02d %02d %02d %02d"
// does: each number at most that many characters wide (a sign counts),
// separated by any whitespace. Reading stops at the first field that is
// missing or not a number; it and every later field keep their values.
void parseSavedClock(const std::string& text, ClockTime& t);

// Whether `t` lies on 9999-12-30, the last store day the calendar can
// close: the settlement that closes a day is dated the next day, and no
// date after 9999-12-31 can be written.
bool isLastStoreDay(const ClockTime& t);

// "" when `t` lies inside the calendar (year 1-9999, month 1-12, day within
// its month, hour 0-23, minute 0-59, second 0-59) and before 9999-12-31,
// whose store day could never be settled; otherwise the first field outside
// it, worded to follow a file's name ("holds month 13, not 1-12").
std::string clockProblem(const ClockTime& t);
