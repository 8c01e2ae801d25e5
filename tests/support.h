// Test support: a scratch working directory, a fresh store, a terminal
// emulator to read what the screens show, a scripted keyboard, a wall clock
// double and the real program in a pseudo-terminal.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "calendar.h"
#include "file_writer.h"
#include "library.h"
#include "library_files.h"
#include "records.h"
#include "store.h"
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
// The lines of `text`, without their line breaks.
std::vector<std::string> linesOf(const std::string& text);
// The words of `line`, split at white space.
std::vector<std::string> wordsOf(const std::string& line);
// Names in `dir` that start with `prefix`, sorted.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix);

// A SQLite store in ./timer/pos.db of the working directory, used by the
// transactions while it lives.
class ScratchStore {
public:
    explicit ScratchStore(StoreFault fault = {});
    Store* operator->() const { return store_.get(); }
    Store& operator*() const { return *store_; }

private:
    std::unique_ptr<Store> store_;
    std::optional<ScopedStore> inUse_;  // dropped before the store
};

// A store as start-up leaves it: catalogue, 100 of each, zero totals, empty
// ledgers, `key` at MENU, the store clock published at `now`.
void freshStore(const ClockTime& now = {2026, 12, 22, 10, 30, 0});

// The touch screen frame's row `row` (1-22) and the customer screen frame's
// (1-16), as drawn at start-up.
std::string touchFrameRow(int row);
std::string customerFrameRow(int row);

// A paid receipt of `snacks` snacks stamped `when`, paid with 500 more than
// its amount; its code the stamp's.
SaleRecord snackReceipt(int snacks, ClockTime when);

// A file outside the shop, in a directory of its own, that nothing the
// terminal does may touch.
class OutsideFile {
public:
    OutsideFile();
    ~OutsideFile();
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }
    // Its bytes are as made and nothing else appeared beside it.
    bool untouched() const;

private:
    std::string dir_;
    std::string path_;
};

// Makes writeFileWhole fail while it lives: a step fails with an errno for
// names that contain a part, a number of times or for ever. `beforeStep`,
// when set, runs before each step (to plant something in the writer's way).
// Safe on both threads.
class InjectedWriteFaults : public WriteFaults {
public:
    // `times` < 0: every time.
    void failAt(WriteStep step, const std::string& part, int error = EIO, int times = -1);
    // No more faults; the steps already failed stay counted.
    void clear();
    int failures() const;
    // The steps seen, in order.
    std::vector<WriteStep> steps() const;
    std::function<void(WriteStep, const std::string&)> beforeStep;
    int fail(WriteStep step, const std::string& path) override;

private:
    struct Rule {
        WriteStep step;
        std::string part;
        int error;
        int times;
    };
    mutable std::mutex lock_;
    std::vector<Rule> rules_;
    std::vector<WriteStep> steps_;
    int failures_ = 0;
    ScopedWriteFaults inUse_{*this};  // last: asked only once the rest is made, and until it is gone
};

// A screen of 24 x 145 cells as a real terminal shows what is written to it.
class ScreenModel {
public:
    ScreenModel(int rows = 24, int columns = 145);
    ~ScreenModel();
    ScreenModel(const ScreenModel&) = delete;
    ScreenModel& operator=(const ScreenModel&) = delete;

    void feed(const std::string& bytes);
    // A window made larger or smaller: what no longer fits is lost.
    void resize(int rows, int columns);
    // Every row, top to bottom.
    std::vector<std::string> rows() const;
    // `length` cells from (row, column), 1-based, as UTF-8; blank cells are spaces.
    std::string text(int row, int column, int length) const;
    // The whole row.
    std::string row(int row) const;
    int cursorRow() const;
    int cursorColumn() const;

private:
    VTerm* vt_;
    int rows_;
    int columns_;
};

// Points the screens at a string and the keyboard at `typed`, for one test.
class ScriptedTerminal {
public:
    explicit ScriptedTerminal(const std::string& typed = "");
    void type(const std::string& more);
    // What is left of the typing, unread.
    std::string unread();
    // The output so far (what has been drawn is flushed first).
    std::string output() const;
    // The output so far, forgotten here.
    std::string takeOutput() {
        std::string out = output();
        screen_.str("");
        return out;
    }
    // The output so far, as a terminal shows it.
    void showOn(ScreenModel& model) const { model.feed(output()); }

private:
    std::istringstream keyboard_;
    std::ostringstream screen_;
    ScopedTerminal inUse_{keyboard_, screen_};
};

// Typing that arrives a line at a time, `pause` after the line before, so
// the program really waits for the clerk between lines.
class TypedAhead : public std::streambuf {
public:
    TypedAhead(std::string typed, std::chrono::microseconds pause) : typed_(std::move(typed)), pause_(pause) {}

protected:
    int_type underflow() override;

private:
    std::string typed_;
    std::chrono::microseconds pause_;
    std::size_t at_ = 0;
};

// A wall clock that moves one second at each wake, from `start`, and
// sleeps no longer than `pollEvery`.
class SteppingClock : public WallClock {
public:
    explicit SteppingClock(std::tm start, std::chrono::milliseconds pollEvery = std::chrono::milliseconds(1));
    std::chrono::system_clock::time_point now() override;
    void sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override;

private:
    std::chrono::system_clock::time_point start_;
    std::atomic<long> wakes_{0};
    std::chrono::milliseconds pollEvery_;
};

// A wall clock set by the test; it sleeps a millisecond at most.
class FixedClock : public WallClock {
public:
    std::tm reading{};
    std::chrono::system_clock::time_point now() override;
    void sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override;
};

// A wall clock that walks the clock thread through a script of wakes without
// waiting: each sleep ends `lateness` after the time it was asked to end
// (negative: early; seconds: the clock jumped; more than the sleep back: the
// clock was set back). After the last wake it sets `key` to TERMINATE.
// It runs on the clock thread and notes, at every sleep, the reading and the
// store clock's minutes since midnight.
class ScriptedWakes : public WallClock {
public:
    struct Sleep {
        std::chrono::system_clock::time_point reading;  // the time when the sleep began
        std::chrono::system_clock::time_point until;    // the time it was asked to end
        int storeMinutes;                                // pos.hour * 60 + pos.minute then
    };
    ScriptedWakes(std::chrono::system_clock::time_point start, std::vector<std::chrono::milliseconds> lateness);
    std::chrono::system_clock::time_point now() override { return now_; }
    void sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override;
    const std::vector<Sleep>& sleeps() const { return sleeps_; }

private:
    std::chrono::system_clock::time_point now_;
    std::vector<std::chrono::milliseconds> lateness_;
    std::vector<Sleep> sleeps_;
};

// A local wall-clock time as a reading, plus `milliseconds`.
std::chrono::system_clock::time_point wallReading(const std::tm& local, int milliseconds = 0);

std::tm wallTime(int year, int month, int day, int hour, int minute, int second);

// A system call a process's thread is blocked in, as /proc shows it: its
// number (SYS_ppoll, SYS_write...) and its first six arguments.
struct BlockedCall {
    long number = -1;
    unsigned long args[6] = {};
};

// The real program in a pseudo-terminal (24 x 145 unless told), started in
// `dir` with `arguments`.
class TerminalSession {
public:
    // `inChild`, when given, runs in the program's process just before it
    // starts (limits, a user to run as).
    // `program`, when given, runs instead of the build's program.
    explicit TerminalSession(const std::string& dir, int rows = 24, int columns = 145,
                             const std::vector<std::string>& arguments = {},
                             const std::function<void()>& inChild = {}, const std::string& program = "");
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Types `line` and Enter.
    void type(const std::string& line);
    // Sends raw bytes (no Enter).
    void send(const std::string& bytes);
    // Sends what the terminal takes of `bytes` within `seconds`, reading none
    // of the program's output meanwhile; returns how many bytes were taken.
    std::size_t sendWithoutReading(const std::string& bytes, double seconds);
    // Fills the terminal's output until it takes no more, as a screen that
    // nobody reads ends up: the program's next blocking write waits.
    void fillOutput();
    // Gives the pseudo-terminal a new size and sends SIGWINCH, as a window
    // being resized does; the screen model takes the same size.
    void resize(int rows, int columns);
    // The terminal's settings as the session started and as they are now.
    const termios& modeBefore() const { return before_; }
    termios modeNow() const;
    // Reads the output until `ready` holds (true) or `seconds` pass (false).
    bool waitFor(const std::function<bool(const ScreenModel&)>& ready, double seconds = 15);
    // Waits until `text` stands at (row, column).
    bool waitForText(int row, int column, const std::string& text, double seconds = 15);
    // Reads until nothing new arrives for `quietMs`.
    void settle(int quietMs = 300);
    // The call the program's main thread is blocked in now; none while it
    // runs, or once it has ended.
    std::optional<BlockedCall> blockedCall() const;
    // Waits until the program's main thread is blocked in a call that
    // `matches`, reading the output meanwhile only when `reading` (a screen
    // nobody reads stays blocked).
    bool waitForBlockedCall(const std::function<bool(const BlockedCall&)>& matches, double seconds = 15,
                            bool reading = false);
    // Waits until the program waits for keys with everything before drawn:
    // its main thread in ppoll(2) with no time limit (it puts the screen on
    // the terminal first), then reads what is still on its way.
    bool waitUntilWaitingForKeys(double seconds = 15);
    const ScreenModel& screen() const { return screen_; }
    void closeInput();
    void signal(int number);
    // Waits for the program to end and returns its exit status (-1 if it had to be killed).
    int finish(double seconds = 15);
    // The same without reading its output: the screen stays blocked.
    int finishWithoutReading(double seconds);
    // Whether the program, once finished, was ended by `signal`.
    bool endedBy(int signal) const { return exited_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signal; }
    // Everything the program wrote.
    const std::string& transcript() const { return transcript_; }

private:
    bool pump(int timeoutMs);
    int reap(double seconds, bool reading);
    pid_t child_ = -1;
    int master_ = -1;
    int slave_ = -1;  // kept open, so the terminal's settings can be read after the program ends
    termios before_{};
    ScreenModel screen_;
    std::string transcript_;
    bool exited_ = false;
    int status_ = 0;
};

// One integer from the shop's store in `dir`, read beside the terminal as a
// backup would; -1 when it cannot be read.
int storeNumber(const std::string& dir, const char* sql);
// Runs `sql` on the SQLite file at `path` (a store or a backup, changed by
// hand as a test needs); whether all of it ran.
bool executeOn(const std::string& path, const std::string& sql);

// Root writes and reads whatever the modes say: under root, hands the shop
// `dir` to `nobody` and returns what makes the program run as that user (pass
// it to TerminalSession with programAnyUserCanRun()); for another user, the
// modes already hold and it returns nothing.
std::function<void()> runAsShopUser(const std::string& dir);

// A copy of the program that any user may run, made once per test process
// in a directory of its own under the system's temporary directory: the
// checkout may lie where only its owner may enter (a clone into a mode-0700
// home), and a test that runs the program as another user needs it there.
const std::string& programAnyUserCanRun();

// What a run of the program without a terminal left: its exit status and
// what it printed on standard output and standard error.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with `arguments` in the working directory, standard input
// empty, and waits for it to end.
Ran runPosCommand(const std::vector<std::string>& arguments);

// The menu's entries as row 17 shows them from column 4.
inline const std::string MENU_ENTRIES = "SALE[0]        REFUND[1]        STOCK[2]       TERMINATE[3]";

// The clerk's question before a sale is paid and before a refund is made.
inline const std::string CONFIRM_QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";

// ---- the till at its prompts ----------------------------------------------------
// The prompts stand on the input line, row 19 of the touch screen, whose
// field is the frame's 64 inner cells (columns 2 to 65: the frame's sides
// stand at 1 and 66).

// `prompt` on the input line with nothing typed after it: the whole field
// blank after it through column 65.
bool promptShown(const ScreenModel& s, const std::string& prompt);
// The same with the cursor just after it: the prompt freshly drawn. Every
// step draws its prompt last, after its panels, so this also waits for them.
bool promptFresh(const ScreenModel& s, const std::string& prompt);
// Waits until `prompt` stands fresh.
bool waitForPrompt(TerminalSession& pos, const std::string& prompt);
// Waits until the menu is drawn and its prompt stands fresh.
bool waitForMenu(TerminalSession& pos);
// Types `line` once `prompt` stands fresh; a failure of the test when it does not.
void answerAt(TerminalSession& pos, const std::string& prompt, const std::string& line);
// From the menu: SALE, then the cart commands `lines` (barcodes, "+ 010 2"...).
void openCartAt(TerminalSession& pos, const std::vector<std::string>& lines);
// From the cart: quit, and `reply` once the confirmation question stands fresh.
void closeCartAt(TerminalSession& pos, const std::string& reply);
// From the cart: quit, confirm, and pay with `money`.
void payCartAt(TerminalSession& pos, const std::string& money);
// A sale from the menu: the cart commands `lines`, confirmed and paid with
// `money`, back at the menu; the code of the receipt it wrote, the one
// receipt file new in the shop `dir`.
std::string sellAt(TerminalSession& pos, const std::string& dir, const std::vector<std::string>& lines,
                   const std::string& money);
// A refund from the menu of the receipt `code`, confirmed, back at the menu.
void refundAt(TerminalSession& pos, const std::string& code);
// TERMINATE from the menu: the program's farewell and exit 0.
void terminateAt(TerminalSession& pos);

// A test that runs the real program in a pseudo-terminal in a scratch shop
// directory and types at its prompts once they stand fresh.
class ShopSessionTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::unique_ptr<TerminalSession> pos;

    bool freshPrompt(const std::string& prompt) { return waitForPrompt(*pos, prompt); }
    bool atMenu() { return waitForMenu(*pos); }
    // Types a line once the prompt `prompt` stands fresh at (19, 2).
    void answer(const std::string& prompt, const std::string& line) { answerAt(*pos, prompt, line); }
    void command(const std::string& line) { answer("command: ", line); }
    // One unit of `barcode` sold and paid with `money`; the new receipt's code.
    std::string sell(const std::string& barcode, const std::string& money) {
        return sellAt(*pos, dir.path(), {barcode}, money);
    }
    std::string cell(int row, int column, int length) { return pos->screen().text(row, column, length); }
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
    std::string file(const std::string& name) const { return readFile(at(name)); }
    void saveClock(const std::string& reading) {
        std::filesystem::create_directories(at("timer"));
        writeFile(at("timer/saveTime.txt"), reading);
    }
    // The shop's files named `prefix`...; the writer's temporaries begin
    // with a dot, so they are never among them.
    std::vector<std::string> files(const std::string& prefix) const { return filesStartingWith(dir.path(), prefix); }
    // TERMINATE from the menu, and the program's farewell and exit 0.
    void terminate() { terminateAt(*pos); }
};
