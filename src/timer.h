// The store clock.
//
// The clock runs on a thread of its own (posTimer) at eight store minutes per
// change of the wall-clock second, so a store day lasts three wall-clock
// minutes. It resumes from ./timer/saveTime.txt, logs each start in
// ./timer/checkTime.txt and saves itself when the terminal shuts down. When
// the store day changes it raises SETTLE_SIGN and, at the first poll that
// finds the terminal idle at the menu, runs the settlement it was handed at
// start-up. The clock is saved at every tick (renamed into place, not
// synced) and synced when the terminal shuts down.
//
// Threads: posTimer owns `pos`; everyone else reads the clock through
// snapshotPosTime(). The clock thread never writes to the terminal, never
// blocks on `mutex` (it only try-locks it) and sleeps between polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "records.h"

// Where the clock reads the time and how it sleeps between polls. The
// system's wall clock by default; tests pass a double so ticks need no
// waiting. The poll loop reads the time once per poll, takes the tick from
// that reading and aims the next wake just past that reading's next whole
// second, so pacing and tick always agree on the second.
struct WallClock {
    virtual ~WallClock() = default;
    // The wall clock's time now.
    virtual std::chrono::system_clock::time_point now() = 0;
    // Sleeps, with `hold` released, for `length` or until `wake` is
    // notified; may return early. The length is measured on a clock that
    // never steps, so a wall clock set back mid-sleep cannot stall the poll.
    virtual void sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                          std::unique_lock<std::mutex>& hold) = 0;
};

// How far the store clock moves at each change of the wall-clock second.
constexpr int STORE_MINUTES_PER_TICK = 8;

// The local calendar time of a reading, to the whole second.
std::tm localTime(std::chrono::system_clock::time_point reading);

// When the poll after `reading` is due: a millisecond past its next whole
// second, late enough that the second has changed, early enough that the
// tick lands within a few milliseconds of the change.
std::chrono::system_clock::time_point nextPoll(std::chrono::system_clock::time_point reading);

// Makes the clock read `clock` while it lives, and the one it read before
// again after (the system's wall clock unless another was in use). Make and
// drop it only while no clock thread runs.
class ScopedWallClock {
public:
    explicit ScopedWallClock(WallClock& clock);
    ~ScopedWallClock();
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;

private:
    WallClock* previous_;
};

// What the clock thread is handed when it starts, kept until it ends.
struct ClockDuties {
    // The settlement the clock thread runs, holding `mutex` by the lock it
    // is handed, with `key` set to SETTLE, when SETTLE_SIGN is raised and the
    // terminal is at the menu. It must clear SETTLE_SIGN and set `key` back
    // to MENU. None: no day is settled.
    std::function<void(const std::unique_lock<std::mutex>& held)> settleTheDay;
    // The earliest reading the clock may resume at (the newest record the
    // store holds); none: the saved clock alone.
    std::optional<ClockTime> floor;
};

// Seeds `pos` and the published time from the wall clock. Returns the
// reading's time of day in seconds since midnight.
int init_time();

// Starts the clock thread (`timer`) with its duties and waits until the
// clock is loaded, logged and published (INIT_COMP).
void startClock(ClockDuties duties = {});

// Wakes the clock thread and waits for it to end; its duties are dropped.
// Call with `key` at TERMINATE and `mutex` free, so the thread can see it
// and save the clock.
void stopClock();

// The body of the clock thread; the argument is unused. Sets INIT_COMP once
// the clock is loaded or seeded, logged and published; ends when it finds
// `key` at TERMINATE under `mutex` and then saves the clock.
void posTimer(void* unused);

// Advances `pos` by at most one tick: one when the wall clock's time of day
// differs from `previous`, however many seconds lie between. Raises
// SETTLE_SIGN when the store day changes. On the calendar's last store day
// (isLastStoreDay) the clock stops at 23:59 instead. Returns the new time of day. The
// wall-clock reading it takes is the one the poll loop paces itself by.
int update_time(int previous);

// Wakes the clock thread for a poll now: the main thread calls it when it
// goes idle at the menu (a pending settlement may start) and at shutdown.
void nudgeClock();

// False when the clock could not be saved at the end of the clock thread.
bool clockSaved();

// True once after the clock reached the calendar's last minute (9999-12-30
// 23:59, where it stands from then on) since the last call, so the main
// thread can tell the clerk.
bool takeCalendarEnd();

// True once after a tick's save of the clock failed since the last call,
// so the main thread can tell the clerk at the next menu.
bool takeClockSaveFault();
