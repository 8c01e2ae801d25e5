// Test support: a scratch working directory, a fresh store, a terminal
// emulator to read what the screens show, a scripted keyboard, a wall clock
// double and the real program in a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "records.h"
#include "timer.h"

struct VTerm;

// Makes a new empty directory the working directory for the test's life.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// The whole of a file, or "<missing>".
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Names in `dir` that start with `prefix`, sorted.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix);

// A store as start-up leaves it: catalogue, 100 of each, zero totals, empty
// ledgers, `key` at MENU, the store clock published at `now`.
void freshStore(const ClockTime& now = {2026, 12, 22, 10, 30, 0});

// The touch screen frame's row `row` (1-22) and the customer screen frame's
// (1-16), as drawn at start-up.
std::string touchFrameRow(int row);
std::string customerFrameRow(int row);

// A screen of 24 x 145 cells as a real terminal shows what is written to it.
class ScreenModel {
public:
    ScreenModel(int rows = 24, int columns = 145);
    ~ScreenModel();
    ScreenModel(const ScreenModel&) = delete;
    ScreenModel& operator=(const ScreenModel&) = delete;

    void feed(const std::string& bytes);
    // `length` cells from (row, column), 1-based, as UTF-8; blank cells are spaces.
    std::string text(int row, int column, int length) const;
    // The whole row.
    std::string row(int row) const;
    int cursorRow() const;
    int cursorColumn() const;

private:
    VTerm* vt_;
    int columns_;
};

// Points the screens at a string and the keyboard at `typed`, for one test.
class ScriptedTerminal {
public:
    explicit ScriptedTerminal(const std::string& typed = "");
    ~ScriptedTerminal();
    void type(const std::string& more);
    // What is left of the typing, unread.
    std::string unread();
    std::string output() const { return screen_.str(); }
    // The output so far, forgotten here.
    std::string takeOutput() {
        std::string out = screen_.str();
        screen_.str("");
        return out;
    }
    // The output so far, as a terminal shows it.
    void showOn(ScreenModel& model) const { model.feed(output()); }

private:
    std::istringstream keyboard_;
    std::ostringstream screen_;
};

// A wall clock that moves one second at each reading, from `start`, and
// polls as fast as `pollEvery`.
class SteppingClock : public WallClock {
public:
    explicit SteppingClock(std::tm start, std::chrono::milliseconds pollEvery = std::chrono::milliseconds(1));
    std::tm now() override;
    std::chrono::system_clock::time_point nextPoll() override;

private:
    std::tm start_;
    std::atomic<long> readings_{0};
    std::chrono::milliseconds pollEvery_;
};

// A wall clock set by the test.
class FixedClock : public WallClock {
public:
    std::tm reading{};
    std::tm now() override { return reading; }
    std::chrono::system_clock::time_point nextPoll() override;
};

std::tm wallTime(int year, int month, int day, int hour, int minute, int second);

// The real program in a pseudo-terminal of 24 x 145, started in `dir`.
class TerminalSession {
public:
    explicit TerminalSession(const std::string& dir);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Types `line` and Enter.
    void type(const std::string& line);
    // Sends raw bytes (no Enter).
    void send(const std::string& bytes);
    // Reads the output until `ready` holds (true) or `seconds` pass (false).
    bool waitFor(const std::function<bool(const ScreenModel&)>& ready, double seconds = 15);
    // Waits until `text` stands at (row, column).
    bool waitForText(int row, int column, const std::string& text, double seconds = 15);
    // Reads until nothing new arrives for `quietMs`.
    void settle(int quietMs = 300);
    const ScreenModel& screen() const { return screen_; }
    void closeInput();
    void signal(int number);
    // Waits for the program to end and returns its exit status (-1 if it had to be killed).
    int finish(double seconds = 15);
    // Everything the program wrote.
    const std::string& transcript() const { return transcript_; }

private:
    bool pump(int timeoutMs);
    pid_t child_ = -1;
    int master_ = -1;
    ScreenModel screen_;
    std::string transcript_;
    bool exited_ = false;
    int status_ = 0;
};
