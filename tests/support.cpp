/*
 * Gives tests throwaway directories, stores, clocks, keyboards and write failures, and drives the
 * real program through a pseudo-terminal or through pipes. A terminal session forks the program on
 * the slave side; one read step moves its output from the master side into a transcript and a
 * screen model, and the waiting helpers repeat that step until the model shows what they look for.
 * The till helpers build on this: they wait for a freshly drawn prompt, type a line, and so walk
 * through sales and refunds. Scratch directories come first, because the scratch store opens its
 * database relative to the working directory.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "library.h"
#include "main.h"
#include "message_line.h"
#include "process.h"

namespace fs = std::filesystem;

// ---- files ---------------------------------------------------------------------

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X characters in the string it is given, so `pattern` must be a
    // writable buffer; afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "pos-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = fs::current_path().string();
    fs::current_path(path_);
}

// Steps out of the directory before removing it, and gives the owner full rights on it again,
// since a directory whose mode was narrowed could not be emptied. The error codes are dropped so
// that nothing throws from a destructor.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// An empty file gives an empty string, so a test can tell it from a file that cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Directory iteration has no fixed order, hence the sort: tests can compare the result with a
// literal list. A missing `dir` throws.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a prefix test that does not scan the whole name.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Needs the working directory to be a scratch one already, since both paths are relative to it.
ScratchStore::ScratchStore(StoreFault fault) {
    std::filesystem::create_directories("timer");
    auto opened = openSqliteStore("./timer/pos.db", std::move(fault));
    if (!opened) throw std::runtime_error("cannot open the scratch store: " + opened.problem().message);
    store_ = std::move(*opened);
    inUse_.emplace(store_.get());
}

// Resets process-wide state that would otherwise carry over from one test to the next: the current
// key, the settle sign, both copies of the time, unwritten files and the message line. The
// transactions need a store in use by then.
void freshStore(const ClockTime& now) {
    key = MENU;
    SETTLE_SIGN = false;
    publishPosTime(now);
    pos = now;
    init(sm, innerStorage);  // no inventory file in a scratch directory
    forgetUnwrittenFiles();
    clearMessageLine();
}

// The stream calls this when its current line is used up, and it hands over the next one with its
// line break. With "0\nquit\n" the first call exposes bytes 0 to 1 and leaves `at_` at 2, the
// second exposes "quit\n" and leaves it at 7, and the third reports end of file. A last line
// without a break is handed over as it is. The pause comes before the first line too, but not
// before end of file.
TypedAhead::int_type TypedAhead::underflow() {
    if (at_ >= typed_.size()) return traits_type::eof();
    std::this_thread::sleep_for(pause_);
    std::size_t end = typed_.find('\n', at_);
    end = end == std::string::npos ? typed_.size() : end + 1;
    char* begin = typed_.data() + at_;
    // The get area points straight into `typed_`, so that string must not change while the stream
    // is in use.
    setg(begin, begin, typed_.data() + end);
    at_ = end;
    return traits_type::to_int_type(*begin);
}

OutsideFile::OutsideFile() {
    std::string pattern = (fs::temp_directory_path() / "pos-outside-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/victim.txt";
    writeFile(path_, "precious");
}

OutsideFile::~OutsideFile() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// A changed or deleted file fails the comparison, and a second entry fails the count, so both
// halves are needed.
bool OutsideFile::untouched() const {
    auto entries = fs::directory_iterator(dir_);
    return readFile(path_) == "precious" && std::distance(fs::begin(entries), fs::end(entries)) == 1;
}

// ---- write faults -----------------------------------------------------------------

void InjectedWriteFaults::failAt(WriteStep step, const std::string& part, int error, int times) {
    // Rules are tried in the order they were added and the first that fits decides, so an earlier
    // broad rule hides a later narrow one until it is used up.
    std::lock_guard<std::mutex> hold(lock_);
    rules_.push_back({step, part, error, times});
}

void InjectedWriteFaults::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    rules_.clear();
}

int InjectedWriteFaults::failures() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
}

std::vector<WriteStep> InjectedWriteFaults::steps() const {
    std::lock_guard<std::mutex> hold(lock_);
    return steps_;
}

// Records the step whether or not it fails, then looks for a rule with the same step and a part
// found in the path. A positive count runs down: with `times` 2, two matching calls return the
// error (2 to 1, 1 to 0), and the third passes over the spent rule. A negative count is left alone
// and so lasts. The result 0 means that no rule applied.
int InjectedWriteFaults::fail(WriteStep step, const std::string& path) {
    // Runs before the lock is taken, so the callback may itself call failAt or clear; the mutex is
    // not recursive and would deadlock otherwise.
    if (beforeStep) beforeStep(step, path);
    std::lock_guard<std::mutex> hold(lock_);
    steps_.push_back(step);
    for (Rule& rule : rules_) {
        if (rule.step != step || path.find(rule.part) == std::string::npos || rule.times == 0) continue;
        if (rule.times > 0) --rule.times;
        ++failures_;
        return rule.error;
    }
    return 0;
}

// Three snacks give an amount of 3000, money 3500 and change 500, so amount plus change equals
// money for whatever count is passed.
SaleRecord snackReceipt(int snacks, ClockTime when) {
    SaleRecord sale{};
    init_SU(&sale);
    sale.item[0].count = snacks;
    sale.amount = snacks * 1000;
    sale.money = sale.amount + 500;
    sale.change = 500;
    sale.date = when;
    sale.code = stampCode(when);
    return sale;
}

// ---- text ----------------------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
    // A final line break adds no empty line, while one in the middle does: "a\n\nb\n" gives "a",
    // "" and "b". Empty text gives no lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- the frames ----------------------------------------------------------------------

namespace {
std::string border(const char* left, const char* right) {
    std::string line = left;
    // The line character takes three bytes in UTF-8, so it is appended as a string 64 times; with
    // both corners the row is 66 cells wide.
    for (int i = 0; i < 64; ++i) line += "─";
    return line + right;
}
// Overwrites blanks in place, so the inside stays 64 cells as long as the title is ASCII and fits.
// "Touch Screen" has 12 letters and starts at 26, which leaves 26 blanks on its right.
std::string sideLine(int titleAt, const std::string& title) {
    std::string inside(64, ' ');
    inside.replace(static_cast<std::size_t>(titleAt), title.size(), title);
    return "│" + inside + "│";
}
}  // namespace

std::string touchFrameRow(int row) {
    if (row == 1) return border("┌", "┐");
    if (row == 3 || row == 16 || row == 18 || row == 22) return border("└", "┘");
    return row == 2 ? sideLine(26, "Touch Screen") : sideLine(0, "");
}

std::string customerFrameRow(int row) {
    if (row == 1) return border("┌", "┐");
    if (row == 3 || row == 16) return border("└", "┘");
    return row == 2 ? sideLine(24, "Customer Screen") : sideLine(0, "");
}

// ---- the screen model --------------------------------------------------------------

ScreenModel::ScreenModel(int rows, int columns) : vt_(vterm_new(rows, columns)), rows_(rows), columns_(columns) {
    // UTF-8 has to be on before the first bytes arrive, or the three bytes of a frame character
    // would be taken as separate characters and shift the rest of the row.
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen, 1);
}

ScreenModel::~ScreenModel() { vterm_free(vt_); }

// The emulator keeps its parsing state between calls, so an escape sequence or character cut in
// two by a read is still put together.
void ScreenModel::feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

namespace {
// Splits the code point into six-bit groups behind a lead byte. The frame's U+2500 takes the last
// branch and becomes E2 94 80.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

// Turns 1-based positions into the emulator's 0-based ones: text(19, 2, 64) reads its row 18,
// columns 1 to 64. A range that runs past the right edge is cut there, so the result can hold
// fewer cells than asked for.
std::string ScreenModel::text(int row, int column, int length) const {
    VTermScreen* screen = vterm_obtain_screen(vt_);
    std::string out;
    for (int c = column; c < column + length && c <= columns_; ++c) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, VTermPos{row - 1, c - 1}, &cell);
        if (cell.chars[0] == 0)
            out += ' ';
        else
            appendUtf8(out, cell.chars[0]);
    }
    return out;
}

std::string ScreenModel::row(int row) const { return text(row, 1, columns_); }

// The stored sizes must change together with the emulator's, because text() clips at `columns_`
// and rows() counts to `rows_`.
void ScreenModel::resize(int rows, int columns) {
    vterm_set_size(vt_, rows, columns);
    rows_ = rows;
    columns_ = columns;
}

std::vector<std::string> ScreenModel::rows() const {
    std::vector<std::string> all;
    for (int r = 1; r <= rows_; ++r) all.push_back(row(r));
    return all;
}

int ScreenModel::cursorRow() const {
    VTermPos at;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &at);
    return at.row + 1;
}

int ScreenModel::cursorColumn() const {
    VTermPos at;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &at);
    return at.col + 1;
}

// ---- a scripted terminal -------------------------------------------------------------

ScriptedTerminal::ScriptedTerminal(const std::string& typed) : keyboard_(typed) {}

std::string ScriptedTerminal::output() const {
    flushScreen();
    return screen_.str();
}

// Looking at the rest uses it up, so the same text is loaded again for the program to read. The
// clear() drops an end-of-file mark left by an earlier read.
std::string ScriptedTerminal::unread() {
    std::string rest(std::istreambuf_iterator<char>(keyboard_), {});
    keyboard_.clear();
    keyboard_.str(rest);
    return rest;
}

// New typing goes behind what is still unread. Clearing the state lets a program that had reached
// the end of the keyboard read on.
void ScriptedTerminal::type(const std::string& more) {
    std::string rest(std::istreambuf_iterator<char>(keyboard_), {});
    keyboard_.clear();
    keyboard_.str(rest + more);
}

// ---- wall clocks -------------------------------------------------------------------------

std::tm wallTime(int year, int month, int day, int hour, int minute, int second) {
    // The fields of std::tm count years from 1900 and months from 0: December 2026 is stored as
    // 126 and 11. A negative tm_isdst leaves it to mktime to work out whether summer time applies.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

// mktime normalises the structure it is given, so it works on a copy and the caller's value stays
// as it was.
std::chrono::system_clock::time_point wallReading(const std::tm& local, int milliseconds) {
    std::tm copy = local;
    return std::chrono::system_clock::from_time_t(std::mktime(&copy)) + std::chrono::milliseconds(milliseconds);
}

// The starting time is converted once; after that the clock depends on the number of wakes alone.
SteppingClock::SteppingClock(std::tm start, std::chrono::milliseconds pollEvery)
    : start_(wallReading(start)), pollEvery_(pollEvery) {}

std::chrono::system_clock::time_point SteppingClock::now() { return start_ + std::chrono::seconds(wakes_.load()); }

// Ignores the length asked for and counts one second per call, whether the wait timed out or was
// notified. With a `pollEvery` of zero it does not wait, and so does not release `hold` either.
// The counter is atomic so that now() can be read from another thread.
void SteppingClock::sleepFor(std::chrono::nanoseconds, std::condition_variable& wake,
                             std::unique_lock<std::mutex>& hold) {
    if (pollEvery_.count() > 0) wake.wait_for(hold, pollEvery_);
    ++wakes_;
}

// Converts `reading` afresh at each call, so a value the test sets shows at the next reading.
std::chrono::system_clock::time_point FixedClock::now() { return wallReading(reading); }

void FixedClock::sleepFor(std::chrono::nanoseconds length, std::condition_variable& wake,
                          std::unique_lock<std::mutex>& hold) {
    // The short cap makes the sleeper come back and look at the clock again soon after the test
    // has moved it, even when it asked for a long sleep.
    wake.wait_for(hold, std::min<std::chrono::nanoseconds>(length, std::chrono::milliseconds(1)));
}

ScriptedWakes::ScriptedWakes(std::chrono::system_clock::time_point start,
                             std::vector<std::chrono::milliseconds> lateness)
    : now_(start), lateness_(std::move(lateness)) {}

// From 10:00:00.000 with latenesses of 5 ms and -2 ms, a 60 s sleep is due at 10:01:00.000 and
// leaves the clock at 10:01:00.005. A second sleep of 59.995 s is due at 10:02:00.000 and ends at
// 10:01:59.998. The third finds the script used up, sets `key` and leaves the time alone.
void ScriptedWakes::sleepFor(std::chrono::nanoseconds length, std::condition_variable&,
                             std::unique_lock<std::mutex>&) {
    auto until = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(length);
    // Noted before the check for the end of the script, so a script of two wakes leaves three
    // entries, and the index into `lateness_` below is the size less one.
    sleeps_.push_back({now_, until, pos.hour * 60 + pos.minute});
    if (sleeps_.size() > lateness_.size()) {
        key = TERMINATE;
        return;
    }
    now_ = until + lateness_[sleeps_.size() - 1];
}

// ---- the program in a pseudo-terminal ------------------------------------------------------

TerminalSession::TerminalSession(const std::string& dir, int rows, int columns,
                                 const std::vector<std::string>& arguments,
                                 const std::function<void()>& inChild, const std::string& program)
    : screen_(rows, columns) {
    const std::string path = program.empty() ? POS_BINARY : program;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    // Taken before the fork, so these are the settings from before the program could change them.
    tcgetattr(slave_, &before_);
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into `words`, which must be complete by now: adding a word later could
    // move the strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    // The child closes the master so that the session alone holds that end, then makes the slave
    // its controlling terminal and standard streams. `inChild` runs after the chdir, so a change
    // of user there cannot stop the child entering `dir`. Status 126 means that this setup failed
    // and 127 that the program could not be started. _exit keeps the child from running the test
    // process's exit handlers and flushing its buffers a second time.
    if (child_ == 0) {
        close(master_);
        rlimit noCore{0, 0};  // a program that dies of a signal leaves no core file behind
        setrlimit(RLIMIT_CORE, &noCore);
        if (login_tty(slave_) != 0 || chdir(dir.c_str()) != 0) _exit(126);
        if (inChild) inChild();
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // Reads and writes on the master must not block: send() counts on a refused write to turn to
    // reading, and sendWithoutReading() to notice its deadline.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

// `exited_` guards the kill, because once the child has been waited for its process id may belong
// to another process.
TerminalSession::~TerminalSession() {
    if (!exited_ && child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void TerminalSession::fillOutput() {
    // The program's standard streams are duplicates of this descriptor and share its flags, so
    // they become non-blocking as well for the time being. The old flags have to be put back at
    // the end, or the program's next write would fail instead of waiting.
    int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    // The kernel moves what was written on to the reader's side a little
    // later (a worker thread, which a busy machine may keep waiting), and
    // that makes room again. The terminal is full for good once the reader's
    // side holds all it can (N_TTY_BUF_SIZE less one byte) and a write takes
    // nothing more. On a kernel whose reader's side holds less, two rounds
    // in a row that take nothing count as full once ten seconds have passed.
    constexpr int READER_SIDE_FULL = 4095;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // `took` starts as true, so the first round cannot count as the second of two rounds that took
    // nothing.
    for (bool took = true;;) {
        const char one = ' ';
        bool tookNow = false;
        while (write(slave_, &one, 1) > 0) tookNow = true;
        int held = 0;
        ioctl(master_, FIONREAD, &held);
        if (!tookNow && held >= READER_SIDE_FULL) break;
        if (!tookNow && !took && std::chrono::steady_clock::now() > deadline) break;
        took = tookNow;
        // Waits up to 50 ms for room and returns sooner when there is some, which keeps the loop
        // from spinning while the kernel moves bytes along.
        pollfd room{slave_, POLLOUT, 0};
        poll(&room, 1, 50);
    }
    fcntl(slave_, F_SETFL, flags);
}

termios TerminalSession::modeNow() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now;
}

// A partial write moves `done` on, and a refused one is tried again after 5 ms. A result smaller
// than the input means that the terminal's input was still full at the deadline.
std::size_t TerminalSession::sendWithoutReading(const std::string& bytes, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t done = 0;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done;
}

void TerminalSession::resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // The terminal and the model take the new size before the explicit signal goes out, so the
    // redraw it sets off is laid out and read at the same size.
    ioctl(master_, TIOCSWINSZ, &size);
    screen_.resize(rows, columns);
    kill(child_, SIGWINCH);
}

// The one place where output is read: at most 8192 bytes a call, to the transcript and the screen
// model alike, so the two agree. False means silence for `timeoutMs` or a failed read. As the
// session keeps the slave open, the program's end does not close the stream; callers recognise the
// end of output by silence.
bool TerminalSession::pump(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[8192];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    std::string bytes(buffer, static_cast<std::size_t>(n));
    transcript_ += bytes;
    screen_.feed(bytes);
    return true;
}

// When the terminal takes no more input, reads some output before trying again. Otherwise the
// program could be stuck writing to a full screen while this side is stuck typing.
void TerminalSession::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else pump(10);
    }
}

void TerminalSession::type(const std::string& line) { send(line + "\n"); }

// Looks at the screen before reading anything, so a condition that already holds returns at once
// and leaves later output unread.
bool TerminalSession::waitFor(const std::function<bool(const ScreenModel&)>& ready, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready(screen_)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(20);
    }
    return true;
}

bool TerminalSession::waitForText(int row, int column, const std::string& text, double seconds) {
    // Cells hold characters, not bytes: count what is not a UTF-8 continuation byte.
    int cells = static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    return waitFor([&](const ScreenModel& s) { return s.text(row, column, cells) == text; }, seconds);
}

// Each piece of output starts the quiet time again, and there is no overall limit, so `quietMs`
// must be shorter than the gap between the program's regular redraws.
void TerminalSession::settle(int quietMs) {
    while (pump(quietMs)) {
    }
}

std::optional<BlockedCall> TerminalSession::blockedCall() const {
    if (exited_ || child_ <= 0) return std::nullopt;
    // "number arg1 ... arg6 sp pc" while blocked in a call, "running" or
    // "-1 sp pc" otherwise; the main thread's id is the process's.
    std::ifstream in("/proc/" + std::to_string(child_) + "/syscall");
    BlockedCall call;
    // The word "running" cannot be read as a number, and -1 is turned away by the sign test, so
    // both end here.
    if (!(in >> call.number) || call.number < 0) return std::nullopt;
    // The call number is decimal but the arguments are hexadecimal with a 0x prefix, hence the
    // switch of base after the number.
    for (unsigned long& arg : call.args)
        if (!(in >> std::hex >> arg)) return std::nullopt;
    return call;
}

bool TerminalSession::waitForBlockedCall(const std::function<bool(const BlockedCall&)>& matches, double seconds,
                                         bool reading) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::optional<BlockedCall> call = blockedCall();
        if (call && matches(*call)) return true;
        if (exited_ || std::chrono::steady_clock::now() > deadline) return false;
        if (reading)
            pump(5);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Notices a program that has ended, so that the next round gives up instead of running to
        // the deadline. A child can be waited for once, so the status is kept for reap() and
        // endedBy().
        if (waitpid(child_, &status_, WNOHANG) == child_) exited_ = true;
    }
}

bool TerminalSession::waitUntilWaitingForKeys(double seconds) {
    // ppoll(fds, nfds, timeout, ...): the keyboard's wait has no timeout; a
    // wait for a screen that takes no output has one.
    bool waiting = waitForBlockedCall([](const BlockedCall& call) { return call.number == SYS_ppoll && call.args[2] == 0; },
                                      seconds, true);
    settle(100);  // the pseudo-terminal hands on what was written a little later
    return waiting;
}

// Sends Ctrl-D. In the terminal's line mode this means end of file at the start of a line; in raw
// mode the program reads the byte itself. The master stays open, so output can still be read.
void TerminalSession::closeInput() { send("\x04"); }

void TerminalSession::signal(int number) { kill(child_, number); }

int TerminalSession::finish(double seconds) { return reap(seconds, true); }

int TerminalSession::finishWithoutReading(double seconds) { return reap(seconds, false); }

// Reading meanwhile keeps a program with much to print from blocking on a full terminal before it
// can exit. If the child was already waited for elsewhere, the loop is skipped and the stored
// status is used. A program ended by a signal gives -1 just like one killed at the deadline;
// endedBy() tells which signal it was.
int TerminalSession::reap(double seconds, bool reading) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited_) {
        if (reading)
            pump(20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pid_t done = waitpid(child_, &status_, WNOHANG);
        if (done == child_) {
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, &status_, 0);
            exited_ = true;
            return -1;
        }
    }
    // The last output may still be on its way when the process is gone, so it is read until 50 ms
    // pass in silence, even when the caller asked for no reading before the end.
    while (pump(50)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// ---- the till at its prompts ------------------------------------------------------------

namespace {
constexpr int FIELD_WIDTH = 64;  // the input line's field, columns 2 to 65
}  // namespace

bool promptShown(const ScreenModel& s, const std::string& prompt) {
    // The length test must come first, because the subtraction is unsigned and would wrap round
    // for a longer prompt. "command: " has 9 characters, so 55 blanks must follow.
    return prompt.size() <= FIELD_WIDTH &&
           s.text(19, 2, FIELD_WIDTH) == prompt + std::string(FIELD_WIDTH - prompt.size(), ' ');
}

bool promptFresh(const ScreenModel& s, const std::string& prompt) {
    // For "command: " the cursor must stand at column 11, that is 2 plus 9. Once a key is echoed
    // the cursor has moved on and the prompt no longer counts as fresh.
    return promptShown(s, prompt) && s.cursorRow() == 19 && s.cursorColumn() == 2 + static_cast<int>(prompt.size());
}

bool waitForPrompt(TerminalSession& pos, const std::string& prompt) {
    return pos.waitFor([&](const ScreenModel& s) { return promptFresh(s, prompt); });
}

bool waitForMenu(TerminalSession& pos) {
    // The cart uses the prompt "command: " as well, so the menu's entries have to be seen first to
    // tell the two apart.
    return pos.waitForText(17, 4, MENU_ENTRIES) && waitForPrompt(pos, "command: ");
}

// Waiting first keeps a line from reaching the step before the one it is meant for. A failed
// ASSERT returns from this function alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void answerAt(TerminalSession& pos, const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(waitForPrompt(pos, prompt)) << "waiting for '" << prompt << "': " << pos.screen().row(19);
    pos.type(line);
}

void openCartAt(TerminalSession& pos, const std::vector<std::string>& lines) {
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "command: ", "0"));
    for (const std::string& line : lines) ASSERT_NO_FATAL_FAILURE(answerAt(pos, "command: ", line));
}

void closeCartAt(TerminalSession& pos, const std::string& reply) {
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "command: ", "quit"));
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, CONFIRM_QUESTION, reply));
}

void payCartAt(TerminalSession& pos, const std::string& money) {
    ASSERT_NO_FATAL_FAILURE(closeCartAt(pos, "y"));
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "money : ", money));
}

// Finds the new receipt by comparing the "sale_" files from before and after. The menu has to be
// back before the second listing, as that shows the sale is over. The code is cut from the name by
// skipping the 5 characters of "sale_" and taking the next 12. ASSERT macros need a void function,
// so this one reports failures with EXPECT_TRUE and ADD_FAILURE and returns an empty string when
// no new file is found.
std::string sellAt(TerminalSession& pos, const std::string& dir, const std::vector<std::string>& lines,
                   const std::string& money) {
    std::vector<std::string> before = filesStartingWith(dir, "sale_");
    openCartAt(pos, lines);
    payCartAt(pos, money);
    EXPECT_TRUE(waitForMenu(pos)) << pos.screen().row(20);
    for (const std::string& name : filesStartingWith(dir, "sale_"))
        if (std::find(before.begin(), before.end(), name) == before.end()) return name.substr(5, 12);
    ADD_FAILURE() << "no new receipt";
    return "";
}

void refundAt(TerminalSession& pos, const std::string& code) {
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "command: ", "1"));
    // This prompt has no blank after the colon; one added here would put the expected cursor one
    // column too far right, and the wait would time out.
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "receipt code :", code));
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, CONFIRM_QUESTION, "y")) << pos.screen().row(20);
    ASSERT_TRUE(waitForMenu(pos));
}

void terminateAt(TerminalSession& pos) {
    ASSERT_NO_FATAL_FAILURE(answerAt(pos, "command: ", "3"));
    ASSERT_TRUE(pos.waitForText(21, 2, "[POS] terminate..."));
    EXPECT_EQ(pos.finish(), 0);
}

// ---- the program without a terminal ------------------------------------------------------

namespace {

// Reads until the writing end has been closed by everyone who holds it, then closes `fd`, so the
// caller must not use it again.
std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return all;
}

}  // namespace

Ran runPosCommand(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words{POS_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    posix_spawn(&child, POS_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the writing ends must go before draining; while they are open,
    // drain() would wait for an end of file that cannot come.
    close(out[1]);
    close(err[1]);
    Ran ran;
    ran.out = drain(out[0]);
    ran.err = drain(err[0]);
    int status = 0;
    // Waits after both pipes are drained, since a program blocked on a full pipe would not end.
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

namespace {

// A directory removed, with what it holds, when the test process ends.
struct PassingDirectory {
    std::string path;
    ~PassingDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& programAnyUserCanRun() {
    // Static locals are set up once, on the first call, and destroyed in reverse order. `dir`
    // stands first because `program` is copied into it.
    static const PassingDirectory dir = [] {
        std::string pattern = (fs::temp_directory_path() / "pos-program-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // Returned as a temporary, this becomes `dir` itself with no copy made; a copy's
        // destructor would remove the directory straight away.
        return PassingDirectory{pattern};
    }();
    static const std::string program = [] {
        const fs::perms anyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
        // mkdtemp makes a directory that its owner alone may enter, so it has to be opened up for
        // others to reach the copy inside.
        fs::permissions(dir.path, anyone);
        const std::string path = dir.path + "/pos";
        fs::copy_file(POS_BINARY, path);
        fs::permissions(path, anyone);
        return path;
    }();
    return program;
}

// Opening read-only means that a missing store is not created by the question. The value stays -1
// when the open, the statement or the first row fails; a NULL in that row reads as 0. The handle
// is closed even after a failed open, as SQLite may hand one out then too.
int storeNumber(const std::string& dir, const char* sql) {
    sqlite3* db = nullptr;
    int value = -1;
    if (sqlite3_open_v2((dir + "/timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

// Unlike storeNumber(), this creates the file when it is absent. When a later statement fails, the
// earlier ones stay done unless `sql` wraps them in a transaction.
bool executeOn(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

std::function<void()> runAsShopUser(const std::string& dir) {
    constexpr uid_t SHOP_USER = 65534;
    if (::geteuid() != 0) return {};
    // lchown changes a symbolic link itself and not its target, so a link planted in the shop does
    // not hand over a file outside it.
    if (::lchown(dir.c_str(), SHOP_USER, SHOP_USER) != 0) throw std::runtime_error("lchown failed");
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (::lchown(entry.path().c_str(), SHOP_USER, SHOP_USER) != 0) throw std::runtime_error("lchown failed");
    return [] {
        // Groups go first and the user last: after setuid the process no longer has the right to
        // change its groups. Status 125 sets a failure here apart from the 126 and 127 of
        // TerminalSession.
        if (::setgroups(0, nullptr) != 0 || ::setgid(SHOP_USER) != 0 || ::setuid(SHOP_USER) != 0) _exit(125);
    };
}
