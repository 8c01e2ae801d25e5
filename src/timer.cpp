// The store clock: its thread, its files and its tick. See timer.h.
#include "timer.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "calendar.h"
#include "file_writer.h"
#include "state_files.h"

namespace {

constexpr const char* START_LOG = "./timer/checkTime.txt";

// ---- the wall clock -----------------------------------------------------------

struct SystemWallClock final : WallClock {
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override {
        wake.wait_for(hold, length);
    }
};

SystemWallClock systemClock;
WallClock* wallClock = &systemClock;
// The reading the last tick took: the clock thread's own, like `pos`.
std::chrono::system_clock::time_point lastReading;

int timeOfDay(const std::tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; }

ClockTime fromWall(const std::tm& t) {
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// ---- pacing: the clock sleeps until its next poll or a nudge ----------------

class Pacer {
public:
    void nudge() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            nudged_ = true;
        }
        wake_.notify_one();
    }
    // Sleeps until `due` on the wall clock or a nudge. One sleep only: an
    // early return just makes an extra poll, which finds the same second.
    void waitUntil(std::chrono::system_clock::time_point due) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!nudged_) {
            auto left = due - wallClock->now();
            if (left > left.zero()) wallClock->sleepFor(left, wake_, hold);
        }
        nudged_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool nudged_ = false;
};

Pacer pacer;
std::atomic<bool> savedAtEnd{true};
std::atomic<bool> tickSaveFailed{false};
std::atomic<bool> calendarEnded{false};  // the clock stands at the calendar's last minute
ClockDuties duties;  // handed over by startClock before the clock thread starts

// ---- the clock's files ----------------------------------------------------------

// Loads the saved clock into `pos`; false when there is none to take. The
// start has already refused a saved clock it cannot trust.
bool loadSavedClock() {
    StateFile file;
    if (!readStateFile(SAVED_CLOCK_FILE, file).empty() || !file.present) return false;
    ClockTime reading = pos;
    if (!loadClockText(file.text, reading).empty()) return false;
    pos = reading;
    return true;
}

void logStart() {
    char line[128];
    std::snprintf(line, sizeof line, "start time : %04d %02d %02d %02d %02d %02d\n", pos.year,
                  pos.month, pos.day, pos.hour, pos.minute, pos.second);
    appendToFile(START_LOG, line);  // a start log that cannot be written is skipped
}

// With no saved clock this may be a first start: make the clock's directory.
void makeTimerDirectory() {
    std::error_code ignored;  // a failure shows when the files cannot be written
    if (!std::filesystem::exists("timer", ignored)) std::filesystem::create_directory("timer", ignored);
}

// Settles the day if one changed and the terminal is idle at the menu; tells
// whether the terminal is shutting down. Both are decided under `mutex`,
// which the main thread holds except while it waits at the menu or has left
// its loop, so `key` is then MENU or TERMINATE and stays so.
bool settleOrStop() {
    std::unique_lock<std::mutex> hold(mutex, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    if (key == TERMINATE) return true;
    if (SETTLE_SIGN && key == MENU && duties.settleTheDay) {
        key = SETTLE;
        duties.settleTheDay(hold);
    }
    return false;
}

}  // namespace

// ---- the clock ------------------------------------------------------------------------

ScopedWallClock::ScopedWallClock(WallClock& clock) : previous_(wallClock) { wallClock = &clock; }

ScopedWallClock::~ScopedWallClock() { wallClock = previous_; }

void nudgeClock() { pacer.nudge(); }

bool clockSaved() { return savedAtEnd; }

bool takeClockSaveFault() { return tickSaveFailed.exchange(false); }

bool takeCalendarEnd() { return calendarEnded.exchange(false); }

std::tm localTime(std::chrono::system_clock::time_point reading) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(reading));
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::chrono::system_clock::time_point nextPoll(std::chrono::system_clock::time_point reading) {
    using namespace std::chrono;
    return floor<seconds>(reading) + seconds(1) + milliseconds(1);
}

int init_time() {
    std::tm wall = localTime(wallClock->now());
    pos = fromWall(wall);
    publishPosTime(pos);
    return timeOfDay(wall);
}

int update_time(int previous) {
    lastReading = wallClock->now();
    int now = timeOfDay(localTime(lastReading));
    if (now == previous) return now;
    pos.minute += STORE_MINUTES_PER_TICK;
    if (pos.minute <= 59) return now;
    pos.hour += 1;
    pos.minute -= 60;
    if (pos.hour <= 23) return now;
    if (isLastStoreDay(pos)) {
        // The calendar's end: the day cannot be closed (its settlement would
        // be dated in year 10000), so the clock stands at its last minute.
        pos.hour = 23;
        pos.minute = 59;
        calendarEnded = true;
        return now;
    }
    pos.day += 1;
    pos.hour -= 24;
    int length = monthLength(pos.month, pos.year);
    if (pos.day > length) {
        pos.day -= length;
        pos.month += 1;
        if (pos.month > 12) {
            pos.month = 1;
            pos.year += 1;
        }
    }
    SETTLE_SIGN = true;
    return now;
}

void startClock(ClockDuties handed) {
    duties = std::move(handed);
    INIT_COMP = false;
    timer = std::thread(posTimer, nullptr);
    INIT_COMP.wait(false);
}

void stopClock() {
    nudgeClock();
    timer.join();
    duties = ClockDuties{};
}

void posTimer(void*) {
    int previous = timeOfDay(localTime(wallClock->now()));
    if (!loadSavedClock()) {
        makeTimerDirectory();
        previous = init_time();
    }
    // Never behind a record the store holds, whatever the saved clock says.
    if (duties.floor && stampNumber(pos) < stampNumber(*duties.floor)) pos = *duties.floor;
    logStart();
    publishPosTime(pos);
    INIT_COMP = true;
    INIT_COMP.notify_all();

    for (;;) {
        ClockTime last = pos;
        previous = update_time(previous);
        publishPosTime(pos);
        // Renamed into place at every tick so a killed terminal resumes
        // here; not synced, so an idle terminal flushes no disk each second.
        if ((pos.minute != last.minute || pos.hour != last.hour) &&
            !writeFileWhole(SAVED_CLOCK_FILE, savedClockText(pos), false))
            tickSaveFailed = true;
        if (settleOrStop()) break;
        pacer.waitUntil(nextPoll(lastReading));
    }
    savedAtEnd = writeFileWhole(SAVED_CLOCK_FILE, savedClockText(pos)).ok();
}
