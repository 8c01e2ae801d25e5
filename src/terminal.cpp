// The real terminal: its mode, its signals and the shutdown they ask for,
// suspend and resume, the screen's non-blocking output and the keyboard.
//
// On a terminal the program reads keys, not lines: canonical mode, echo and
// flow control are switched off (signals stay on), the line editor builds the
// lines and the screens echo them, so nothing typed lands outside the input
// field. The mode is entered in one place (enterKeyMode) and given back from
// one place (restoreLineMode), at once (TCSANOW), on every way out: the end
// of the run, exit(), a fatal signal and Ctrl-Z. Output goes through a
// non-blocking descriptor: a terminal that cannot take it loses it (the grid
// keeps it) and is drawn again whole once it takes output again, so a frozen
// or vanished screen never holds the terminal. Signals other than the fatal
// ones are taken only while the main thread waits (for keys, or for the
// screen), and acted on there.
//
// Threads: main thread only. The clock thread inherits a mask that blocks
// every signal the terminal takes, so none is delivered to it.
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "file_writer.h"
#include "library.h"
#include "line_editor.h"
#include "screen_grid.h"

namespace {

volatile sig_atomic_t shutdownSignal = 0;
volatile sig_atomic_t windowChanged = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t stopAsked = 0;

void onShutdownSignal(int) { shutdownSignal = 1; }
void onWindowChange(int) { windowChanged = 1; }
void onContinue(int) { continued = 1; }
void onStop(int) { stopAsked = 1; }

constexpr int SHUTDOWN_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int TERMINAL_SIGNALS[] = {SIGWINCH, SIGCONT, SIGTSTP};
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// ---- the terminal's mode ----------------------------------------------------------

termios lineMode{};                      // the mode the terminal was found in
volatile sig_atomic_t inKeyMode = 0;
struct sigaction fatalDefault[NSIG]{};  // what a fatal signal did before

// Async-signal-safe: also called from the fatal signal handler.
void restoreLineMode() {
    if (!inKeyMode) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
    inKeyMode = 0;
}

bool onRealTerminal = false;  // set by runOnTerminal, so tests in this process keep their signals

}  // namespace

bool shutdownAsked() {
    if (shutdownSignal) return true;
    if (!onRealTerminal) return false;
    // The shutdown signals are blocked but while the main thread waits for
    // keys or the screen; one that came meanwhile is pending: take it now.
    sigset_t pending;
    sigset_t shutdown;
    sigemptyset(&pending);
    sigemptyset(&shutdown);
    bool asked = false;
    ::sigpending(&pending);
    for (int signal : SHUTDOWN_SIGNALS) {
        sigaddset(&shutdown, signal);
        asked = asked || sigismember(&pending, signal) == 1;
    }
    if (!asked) return false;
    timespec now{0, 0};
    while (::sigtimedwait(&shutdown, nullptr, &now) > 0) {
    }
    shutdownSignal = 1;
    return true;
}

// Everything that could be saved is saved when the end report is written, so
// a shutdown signal may then end the program at once: a standard error that
// nobody reads cannot hold it for ever. The terminal gets its mode back first.
void endReportMayBeCutShort() {
    if (!onRealTerminal) return;
    restoreLineMode();
    sigset_t shutdown;
    sigemptyset(&shutdown);
    for (int signal : SHUTDOWN_SIGNALS) {
        ::signal(signal, SIG_DFL);
        sigaddset(&shutdown, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &shutdown, nullptr);
}

namespace {

void enterKeyMode() {
    termios keys = lineMode;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) inKeyMode = 1;
}

void onFatalSignal(int signal) {
    restoreLineMode();
    sigaction(signal, &fatalDefault[signal], nullptr);
    raise(signal);  // taken with the old action once this handler returns
}

// Key mode for as long as it lives, on a terminal only.
class KeyMode {
public:
    KeyMode() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &lineMode) != 0) return;
        for (int signal : FATAL_SIGNALS) {
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, &fatalDefault[signal]);
        }
        std::atexit(restoreLineMode);
        enterKeyMode();
        active_ = inKeyMode;
    }
    ~KeyMode() { restoreLineMode(); }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
};

// Ctrl-Z: the terminal's own mode back, stopped, and key mode again after fg.
void stopHere() {
    restoreLineMode();
    handle(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);  // pending while blocked; taken at once below
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // continued here
    handle(SIGTSTP, onStop);
    enterKeyMode();
    continued = 1;
}

// ---- the screen's output

// Standard output as a stream that never waits for a terminal without end: a
// write it cannot finish within half a second without progress, or during
// shutdown, is dropped, and so is everything after it until the terminal
// takes output again (then the input side draws the whole screen again).
class TerminalOutput : public std::streambuf {
public:
    TerminalOutput(int fd, const sigset_t& waitMask) : fd_(fd), waitMask_(waitMask) {}
    int fd() const { return fd_; }
    bool dropped() const { return dropped_; }
    bool gone() const { return gone_; }
    // True, and output taken again, when a dropping terminal can take it now.
    bool takesOutputAgain() {
        if (!dropped_ || gone_) return false;
        pollfd out{fd_, POLLOUT, 0};
        if (::poll(&out, 1, 0) != 1) return false;
        if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone_ = true;
            return false;
        }
        dropped_ = false;
        return true;
    }

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize n) override {
        writeAll(bytes, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char one = traits_type::to_char_type(c);
            writeAll(&one, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    void writeAll(const char* bytes, std::size_t n) {
        using namespace std::chrono;
        if (dropped_ || gone_) return;
        auto giveUp = steady_clock::now() + milliseconds(500);
        std::size_t done = 0;
        while (done < n) {
            ssize_t wrote = ::write(fd_, bytes + done, n - done);
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
                giveUp = steady_clock::now() + milliseconds(500);
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && errno != EAGAIN) {
                gone_ = true;
                return;
            }
            auto left = duration_cast<nanoseconds>(giveUp - steady_clock::now());
            if (shutdownSignal || left.count() <= 0) break;
            timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
            pollfd out{fd_, POLLOUT, 0};
            ::ppoll(&out, 1, &wait, &waitMask_);
        }
        if (done < n) dropped_ = true;
    }

    int fd_;
    sigset_t waitMask_;
    bool dropped_ = false;
    bool gone_ = false;  // hung up: nothing will ever be shown again
};

// A descriptor of its own for standard output, non-blocking, so the shell's
// descriptor keeps its flags. Standard output itself where none can be had.
class ScreenDescriptor {
public:
    ScreenDescriptor() {
        struct stat status {};
        constexpr int FLAGS = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
        if (::fstat(STDOUT_FILENO, &status) == 0 && (isatty(STDOUT_FILENO) || S_ISFIFO(status.st_mode)))
            own_ = FileDescriptor(::open("/proc/self/fd/1", FLAGS));
        if (!own_.valid() && isatty(STDOUT_FILENO))
            if (const char* name = ::ttyname(STDOUT_FILENO)) own_ = FileDescriptor(::open(name, FLAGS));
    }
    int fd() const { return own_.valid() ? own_.get() : STDOUT_FILENO; }

private:
    FileDescriptor own_;
};

// ---- the keyboard

// Standard input as a stream that ends at the end of the input or at a
// shutdown signal. In key mode the keys go through the line editor, echoed
// in the input field, and the stream gets each line once it is finished; keys
// typed ahead wait, unechoed, until a read needs them. Signals are taken
// only while it waits for keys.
class TerminalInput : public std::streambuf {
public:
    TerminalInput(const sigset_t& waitMask, TerminalOutput& screen, bool editing, bool windowed)
        : waitMask_(waitMask), screen_(screen), editing_(editing), windowed_(windowed) {}

protected:
    // The readers get one word at a time, so a shutdown signal is acted on
    // before the next word typed ahead is taken (a scanner or a paste may
    // have queued many sales): the sale in hand is cancelled, no later one
    // is paid.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (!closed_ && !shutdownAsked()) {
            if (handOutWord()) return traits_type::to_int_type(*gptr());
            takeTerminalEvents();
            if (!keys_.empty() && takeKeys()) continue;
            if (closed_) break;
            flushScreen();
            waitForKeys();
        }
        closed_ = true;
        return traits_type::eof();
    }

    // Keys that a read takes without waiting: the rest of the line in hand,
    // or a whole line typed ahead. (The line editor's own keys, a line not
    // finished, wait for more.)
    std::streamsize showmanyc() override {
        if (closed_) return -1;
        bool ready = handedOut_ < line_.size() ||
                     (editing_ ? keys_.find_first_of("\r\n") != std::string::npos : !keys_.empty());
        return ready ? 1 : 0;
    }

private:
    // Hands the readers the next word of the finished line with the one
    // blank after it (or a lone blank); false when the line is used up.
    bool handOutWord() {
        if (handedOut_ >= line_.size()) return false;
        auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        std::size_t end = handedOut_;
        while (end < line_.size() && !blank(line_[end])) ++end;
        if (end < line_.size()) ++end;
        setg(line_.data() + handedOut_, line_.data() + handedOut_, line_.data() + end);
        handedOut_ = end;
        return true;
    }

    // Makes a line of the keys typed so far; true when one is ready.
    bool takeKeys() {
        if (!editing_) {
            line_.swap(keys_);
            keys_.clear();
        } else {
            if (!lineBegun_) {
                beginLine(editor_, FIELD_END + 1 - screenCursorColumn());
                lineBegun_ = true;
            }
            KeysOutcome outcome = pressKeys(editor_, keys_);
            keys_.erase(0, outcome.used);
            echoTyping(outcome.echo);
            if (outcome.state == LineState::InputEnded) closed_ = true;
            if (outcome.state != LineState::Finished) return false;
            line_ = editor_.line + "\n";
            lineBegun_ = false;
        }
        handedOut_ = 0;
        return true;
    }

    void waitForKeys() {
        pollfd wait[2] = {{STDIN_FILENO, POLLIN, 0}, {screen_.fd(), POLLOUT, 0}};
        nfds_t count = screen_.dropped() && !screen_.gone() ? 2 : 1;
        if (::ppoll(wait, count, nullptr, &waitMask_) < 0) return;  // a signal: taken by the caller
        if (count == 2 && wait[1].revents) return;  // the screen takes output again, or is gone
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            closed_ = true;
            return;
        }
        keys_.append(buffer, static_cast<std::size_t>(n));
    }

    // Ctrl-Z, fg, a resize, or a screen that takes output again.
    void takeTerminalEvents() {
        if (stopAsked) {
            stopAsked = 0;
            flushScreen();
            stopHere();
        }
        bool redraw = screen_.takesOutputAgain();
        if (windowed_ && (windowChanged || continued)) {
            windowChanged = 0;
            continued = 0;
            winsize size{};
            if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) fitWindow(size.ws_row, size.ws_col);
            redraw = false;  // fitting the window draws it
        }
        if (redraw) redrawScreen();
    }

    // The input field's last column: the last that every clearing of row 19
    // blanks, so no echo outlives its prompt. 65 stays blank, 66 is the border.
    static constexpr int FIELD_END = 64;

    sigset_t waitMask_;
    TerminalOutput& screen_;
    bool editing_;
    bool windowed_;
    bool closed_ = false;
    std::string keys_;  // read, not yet taken into a line
    std::string line_;  // the line the word readers are taking
    std::size_t handedOut_ = 0;  // how much of it they have been given
    LineEditor editor_;
    bool lineBegun_ = false;
};

}  // namespace

int runOnTerminal(const std::function<int(std::istream& keyboard, std::ostream& screen)>& till) {
    sigset_t taken;  // blocked but while the main thread waits
    sigemptyset(&taken);
    for (int signal : SHUTDOWN_SIGNALS) sigaddset(&taken, signal);
    for (int signal : TERMINAL_SIGNALS) sigaddset(&taken, signal);
    sigset_t waitForKeys;  // while waiting for keys every signal the terminal acts on is taken
    pthread_sigmask(SIG_BLOCK, &taken, &waitForKeys);  // the clock thread inherits the block
    for (int signal : SHUTDOWN_SIGNALS) sigdelset(&waitForKeys, signal);
    for (int signal : TERMINAL_SIGNALS) sigdelset(&waitForKeys, signal);
    sigset_t waitForScreen = waitForKeys;  // while waiting for the screen, only the shutdown signals
    for (int signal : TERMINAL_SIGNALS) sigaddset(&waitForScreen, signal);

    for (int signal : SHUTDOWN_SIGNALS) handle(signal, onShutdownSignal);
    onRealTerminal = true;
    ::signal(SIGPIPE, SIG_IGN);  // a closed screen must not cost the stock
    ::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write, as a full disk does

    KeyMode mode;
    bool windowed = isatty(STDOUT_FILENO);
    if (mode.active()) handle(SIGTSTP, onStop);
    if (windowed) {
        handle(SIGWINCH, onWindowChange);
        handle(SIGCONT, onContinue);
    }

    ScreenDescriptor descriptor;
    TerminalOutput output(descriptor.fd(), waitForScreen);
    std::ostream screen(&output);
    TerminalInput input(waitForKeys, output, mode.active(), windowed);
    std::istream keyboard(&input);
    ScopedTerminal drawnHere(keyboard, screen);
    // A window too small from the start shows its notice before anything is drawn.
    winsize size{};
    if (windowed && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row + size.ws_col > 0 &&
        (size.ws_row < ScreenGrid::ROWS || size.ws_col < ScreenGrid::COLUMNS))
        fitWindow(size.ws_row, size.ws_col);
    if (windowed) clearWindowAtFrames();
    int status = till(keyboard, screen);
    restoreLineMode();
    return status;
}
