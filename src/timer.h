// The store clock.
//
// The clock runs on a thread of its own (posTimer) at eight store minutes per
// change of the wall-clock second, so a store day lasts three wall-clock
// minutes. It resumes from ./timer/saveTime.txt, logs each start in
// ./timer/checkTime.txt and saves itself when the terminal shuts down. When
// the store day changes it raises SETTLE_SIGN and, at the first poll that
// finds the terminal idle at the menu, settles the day itself.
//
// Threads: posTimer owns `pos`; everyone else reads the clock through
// snapshotPosTime(). The clock thread never writes to the terminal, never
// blocks on `mutex` (it only try-locks it) and sleeps between polls.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "records.h"

// Where the clock reads the time. The system's wall clock by default; tests
// pass a double so ticks need no waiting.
struct WallClock {
    virtual ~WallClock() = default;
    // The wall clock's local calendar time.
    virtual std::tm now() = 0;
    // When the next poll is due: just after the next change of the second.
    virtual std::chrono::system_clock::time_point nextPoll() = 0;
};

// Makes the clock read `clock` (nullptr: the system's wall clock again).
// Call only while no clock thread runs.
void useWallClock(WallClock* clock);

// Seeds `pos` and the published time from the wall clock. Returns the
// reading's time of day in seconds since midnight.
int init_time();

// The body of the clock thread; the argument is unused. Sets INIT_COMP once
// the clock is loaded or seeded, logged and published; ends when it finds
// `key` at TERMINATE under `mutex` and then saves the clock.
void posTimer(void* unused);

// Advances `pos` by at most one tick: one when the wall clock's time of day
// differs from `previous`, however many seconds lie between. Raises
// SETTLE_SIGN when the store day changes. Returns the new time of day.
int update_time(int previous);

// 1 for a Gregorian leap year, else 0.
int is_leap_year(int year);

// Days in `month` of `year`; a month outside 1-12 counts as 31 days.
int monthLength(int month, int year);

// Wakes the clock thread for a poll now: the main thread calls it when it
// goes idle at the menu (a pending settlement may start) and at shutdown.
void nudgeClock();

// False when the clock could not be saved at the end of the clock thread.
bool clockSaved();

// The saved-clock file's text for a reading, and the reading parsed back
// into `t`: fields the text does not supply keep their values in `t`.
std::string savedClockText(const ClockTime& t);
void parseSavedClock(const std::string& text, ClockTime& t);
