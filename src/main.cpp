// Start-up, the command loop and shutdown. See main.h.
#include "main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "library.h"
#include "line_editor.h"
#include "screen_grid.h"
#include "process.h"
#include "state_files.h"
#include "store.h"
#include "timer.h"

// ---- the shared state -------------------------------------------------------------

std::atomic<int> key{MENU};
Storage innerStorage{};
SaleManagement sm{};
ClockTime pos{};
std::atomic<bool> SETTLE_SIGN{false};
std::atomic<bool> INIT_COMP{false};
std::mutex mutex;
std::thread timer;

Word toWord(const char* text) {
    Word word{};
    std::strncpy(word.data(), text, word.size() - 1);
    return word;
}

void init_SU(SaleRecord* cart) {
    for (std::size_t k = 0; k < CATALOGUE.size(); ++k) {
        SaleItem& line = cart->item[k];
        std::memcpy(line.code.data(), CATALOGUE[k].code, line.code.size());
        line.count = 0;
        line.price = CATALOGUE[k].price;
    }
    cart->amount = 0;
    cart->money = 0;
    cart->change = 0;
    cart->status = '0';
}

// ---- the inventory file ------------------------------------------------------------

namespace {

// Told on the message line at the first menu: the stock file was not whole.
std::string startNotice;

constexpr const char* STORE_FILE = "./timer/pos.db";

// Reads one "%d": whitespace skipped, an optional sign and digits. False for
// anything else, and for a number outside the int range.
bool readVolume(const std::string& text, std::size_t& at, int& value) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    long long number = 0;
    std::size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
        number = number * 10 + (text[at] - '0');
        if (number > INT_MAX + 1LL) return false;  // beyond any int, whatever the sign
    }
    if (negative) number = -number;
    if (digits == 0 || number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

}  // namespace

bool readInventory(const std::string& text, Storage& storage) {
    std::size_t at = 0;
    bool readable = true;
    for (Product& entry : storage.product) {
        readable = readable && readVolume(text, at, entry.volume);
        if (!readable) entry.volume = 0;
    }
    return readable;
}

std::string inventoryText(const Storage& storage) {
    std::string text;
    for (const Product& entry : storage.product) text += std::to_string(entry.volume) + "\t";
    return text;
}

void init(SaleManagement& ledgers, Storage& storage) {
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        Product& entry = storage.product[i];
        std::memcpy(entry.code.data(), CATALOGUE[i].code, entry.code.size());
        entry.price = CATALOGUE[i].price;
        entry.name = toWord(CATALOGUE[i].name);
        entry.volume = FULL_STOCK;
    }
    StateFile file;
    startNotice.clear();
    if (readStateFile(INVENTORY_FILE, file).empty() && file.present && !readInventory(file.text, storage))
        startNotice = std::string("[POS] ") + INVENTORY_FILE + " is incomplete: the rest counts as 0";
    storage.totalSales = 0;
    storage.totalRefund = 0;
    storage.date = snapshotPosTime();
    freeLedgers(ledgers);
}

// ---- the store at start-up ---------------------------------------------------------------

namespace {

std::optional<std::string> readWhole(const char* path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void setVolumes(Storage& storage, const StoredStock& stock) {
    for (std::size_t i = 0; i < storage.product.size(); ++i) storage.product[i].volume = stock.volume[i];
}

// Pushes the records no settlement has closed back into the ledgers, oldest
// first, and counts their totals again.
void restoreOpenRecords(const StoreContents& contents, SaleManagement& ledgers, Storage& storage) {
    for (const SaleRecord& sale : contents.sales) {
        pushSale(ledgers, std::make_unique<SaleRecord>(sale));
        storage.totalSales += sale.amount;
    }
    for (const RefundRecord& refund : contents.refunds) {
        pushRefund(ledgers, std::make_unique<RefundRecord>(refund));
        storage.totalRefund += refund.receipt.amount;
    }
}

}  // namespace

bool saveInventory() {
    std::string bytes = inventoryText(innerStorage);
    if (!writeFileWhole(INVENTORY_FILE, bytes)) {
        noteFileFault(INVENTORY_FILE);
        return false;
    }
    if (Store* store = shopStore()) store->noteInventoryWritten(bytes);
    return true;
}

void resumeFromStore(const StoreContents& contents, Store& store) {
    std::optional<std::string> file = readWhole(INVENTORY_FILE);
    ClockTime now = snapshotPosTime();
    store.noteInventoryWritten(file.value_or(""));
    if (contents.empty) {  // a new store, from the text files as they are
        StoreEvent opened{StoreEvent::STOCK_SET};
        opened.stock = storedStock(innerStorage);
        opened.openDay = now;
        store.commit(opened);
        return;
    }
    Storage stored = innerStorage;
    setVolumes(stored, contents.stock);
    // A file that is neither what this terminal last wrote nor the store's
    // stock was edited while the terminal was stopped: it wins.
    bool edited = file && *file != contents.inventoryWritten && *file != inventoryText(stored);
    if (!edited) setVolumes(innerStorage, contents.stock);
    restoreOpenRecords(contents, sm, innerStorage);
    if (edited) {
        StoreEvent set{StoreEvent::STOCK_SET};
        set.stock = storedStock(innerStorage);
        set.openDay = contents.openDay;
        store.commit(set);
    }
    if (!file) saveInventory();
    // A day change still pending when the terminal stopped is settled now.
    auto day = [](const ClockTime& t) { return t.year * 10000 + t.month * 100 + t.day; };
    if (day(now) > day(contents.openDay)) SETTLE_SIGN = true;
}

// ---- the command loop ----------------------------------------------------------------

namespace {

// What the loop itself holds between passes.
struct Till {
    std::unique_ptr<SaleRecord> cart;  // the open cart
    Storage cancelCopy{};              // the store record as the sale began
    int op = '+';                      // sign of the last cart command
    int quantity = 0;                  // quantity of the last cart command
    std::vector<std::string> unsaved;  // what is not on disk at the end, for standard error
};

std::unique_ptr<SaleRecord> newCart() {
    auto cart = std::make_unique<SaleRecord>();
    init_SU(cart.get());
    return cart;
}

// Record files that could not be written are told on the message line;
// with none, the notice of a start that found the stock file incomplete.
void showFileFault() {
    std::string fault = takeFileFault();
    if (fault.empty()) fault.swap(startNotice);
    if (!fault.empty()) showMessage(fault);
}

// Commits a payment or a refund with the stock and totals it leaves. False
// when the store could not take it; it is then retried at the next event.
bool commitEvent(StoreEvent event) {
    Store* store = shopStore();
    if (!store) return true;
    event.stock = storedStock(innerStorage);
    return store->commit(event);
}

// Idle at the menu: the only time the clock thread may take `mutex` and settle.
void menuStep(Till& till, std::unique_lock<std::mutex>& hold) {
    writeUnwrittenFiles();
    if (shopStore() && !shopStore()->catchUp()) noteFileFault(STORE_SHOWN_NAME);
    if (takeClockSaveFault()) noteFileFault(SAVED_CLOCK_FILE);
    Synchronize(innerStorage, sm);
    saveInventory();
    showFileFault();
    hold.unlock();
    nudgeClock();
    int choice = Display1(nullptr, nullptr, nullptr, SCREEN_MENU);
    hold.lock();  // waits for a settlement in progress to finish
    key = choice;
    if (key == SALE) till.cancelCopy = innerStorage;
}

// Puts the store record back as the sale found it and drops the cart.
void cancelSale(Till& till) {
    innerStorage = till.cancelCopy;
    till.cart.reset();
    key = CANCEL;
    Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
    till.cart = newCart();
    key = MENU;
}

void saleStep(Till& till) {
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
    int product = turnToNumber(&till.op, &till.quantity);
    if (inputEnded()) {
        cancelSale(till);
        return;
    }
    if (product == -1) {
        key = PAYMENT;
        return;
    }
    sale(product, till.op, till.quantity, *till.cart, innerStorage);
    if (key == ERROR) {
        Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
        key = SALE;
        return;
    }
    Display1(till.cart.get(), nullptr, nullptr, SCREEN_PANEL);
    Display2(till.cart.get(), nullptr, 1);
}

void paymentStep(Till& till) {
    if (Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM) == 1) {
        SaleRecord* receipt = till.cart.get();
        if (payment(till.cart, sm)) {  // the sale ledger now owns the receipt
            StoreEvent paid{StoreEvent::PAYMENT};
            paid.sale = *receipt;
            bool stored = commitEvent(paid);
            // The customer has paid: the sale completes even when the store
            // cannot take it now; it stays in memory and pending.
            Display1(receipt, nullptr, nullptr, SCREEN_PANEL);
            Display2(receipt, nullptr, 1);
            Print(receipt, nullptr, nullptr, nullptr);
            showFileFault();
            if (!stored) showMessage(STORE_FAULT_MESSAGE);
            till.cart = newCart();
            key = MENU;
            return;
        }
    }
    cancelSale(till);
}

void refundStep() {
    auto record = std::make_unique<RefundRecord>();
    RefundRecord* filed = record.get();
    Word code = Scanner();
    if (inputEnded()) {
        key = MENU;
        return;
    }
    refund(code, record, innerStorage, sm);
    if (key == ERROR) {
        Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
        key = MENU;
    } else if (key == REFUND) {  // the refund ledger now owns the record
        StoreEvent refunded{StoreEvent::REFUND};
        refunded.refund = *filed;
        bool stored = commitEvent(refunded);
        Display1(nullptr, filed, nullptr, SCREEN_PANEL);
        Display2(nullptr, filed, 1);
        Print(nullptr, filed, nullptr, nullptr);
        showFileFault();
        if (!stored) showMessage(STORE_FAULT_MESSAGE);
        key = MENU;
    }
}

void stockStep() {
    stock(innerStorage);
    Display1(nullptr, nullptr, &innerStorage, SCREEN_PANEL);
    Print(nullptr, nullptr, &innerStorage, nullptr);
    showFileFault();
    key = MENU;
}

// Saves the stock and says farewell. When the stock or records still
// pending cannot be saved the terminal stays at the menu, so the clerk can
// mend the cause and try again; with no more input to wait for, it ends with
// status 1 instead.
void terminateStep(Till& till) {
    if (!saveInventory()) {
        if (!inputEnded()) {
            showMessage(std::string("[ERROR] cannot write ") + INVENTORY_FILE);
            key = MENU;
            return;
        }
        till.unsaved.push_back(std::string("the stock could not be saved: cannot write ") + INVENTORY_FILE);
    }
    // The store learns what the stock file now holds, so the next start can
    // tell the terminal's own file from one edited while it was stopped.
    if (!commitEvent(StoreEvent{StoreEvent::STOCK_WRITTEN})) {
        if (!inputEnded()) {
            showMessage(STORE_FAULT_MESSAGE);
            key = MENU;
            return;
        }
        till.unsaved.push_back(std::string("records could not be saved: cannot write ") + STORE_SHOWN_NAME);
    }
    freeLedgers(sm);
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
}

void commandLoop(Till& till, std::unique_lock<std::mutex>& hold) {
    while (key != TERMINATE) {
        if (key == MENU) menuStep(till, hold);
        switch (key) {
            case SALE: saleStep(till); break;
            case REFUND: refundStep(); break;
            case STOCK: stockStep(); break;
            case PAYMENT: paymentStep(till); break;
            case TERMINATE: terminateStep(till); break;
            default: break;
        }
    }
}

// Record files still not written are tried once more as the terminal ends;
// those that still fail join the list for standard error.
void saveUnwrittenFiles(Till& till) {
    writeUnwrittenFiles();
    takeFileFault();  // the screens are done: the list below tells the rest
    for (const std::string& name : unwrittenFiles())
        till.unsaved.push_back("a record file could not be saved: cannot write " + name);
}

// Runs on the clock thread, holding `mutex`, when a store day is to be closed.
void settleTheDay() {
    settle(innerStorage, sm);
    Synchronize(innerStorage, sm);
    saveInventory();
}

// The shop's state at start-up: the files read, the store opened and loaded.
struct Opening {
    ShopLock lock;
    std::unique_ptr<Store> store;
    StoreContents contents;
};

// Takes the lock before anything else is read or written, then checks the
// state files and reads the store. False, said on standard error, when the
// terminal may not start; nothing of the shop's is then touched.
bool openShop(Opening& shop, const StoreFault& fault) {
    std::string error;
    if (!shop.lock.take(error)) {
        std::fprintf(stderr, "pos: %s\n", error.c_str());
        return false;
    }
    std::string refused = startStateProblem(pos);
    if (!refused.empty()) {
        std::fprintf(stderr, "pos: cannot start: %s\n", refused.c_str());
        return false;
    }
    shop.store = openSqliteStore(STORE_FILE, error, fault);
    if (!shop.store || !shop.store->load(shop.contents, error)) {
        std::fprintf(stderr, "pos: cannot use the store %s: %s\n", STORE_FILE, error.c_str());
        return false;
    }
    return true;
}

}  // namespace

namespace {
void endReportMayBeCutShort();
}  // namespace

int runTerminal(std::istream& keyboard, std::ostream& screen, StoreFault fault) {
    useTerminal(keyboard, screen);
    key = MENU;
    SETTLE_SIGN = false;
    INIT_COMP = false;
    init_time();  // a saved clock with fields missing takes them from here
    Opening shop;
    if (!openShop(shop, fault)) return 1;
    removeStaleTemporaries();
    forgetUnwrittenFiles();
    useStore(shop.store.get());
    useSettlement(settleTheDay);
    useClockFloor(shop.contents.newest);
    timer = std::thread(posTimer, nullptr);
    INIT_COMP.wait(false);

    std::unique_lock<std::mutex> hold(mutex);
    init(sm, innerStorage);
    resumeFromStore(shop.contents, *shop.store);
    Till till;
    till.cart = newCart();
    Display1(nullptr, nullptr, nullptr, SCREEN_FRAME);
    Display2(nullptr, nullptr, SCREEN_FRAME);
    commandLoop(till, hold);
    saveUnwrittenFiles(till);
    flushScreen();

    hold.unlock();
    nudgeClock();
    timer.join();
    if (!clockSaved())
        till.unsaved.push_back(std::string("the store clock could not be saved: cannot write ") + SAVED_CLOCK_FILE);
    useSettlement(nullptr);
    useClockFloor(std::nullopt);
    useStore(nullptr);
    if (!till.unsaved.empty()) endReportMayBeCutShort();
    for (const std::string& line : till.unsaved) std::fprintf(stderr, "pos: %s\n", line.c_str());
    return till.unsaved.empty() ? 0 : 1;
}

// ---- the real terminal ------------------------------------------------------------------
//
// On a terminal the program reads keys, not lines: canonical mode, echo and
// flow control are switched off (signals stay on), the line editor builds the
// lines and the screens echo them, so nothing typed lands outside the input
// field. The mode is entered in one place and restored at once (TCSANOW) on
// every way out. Output goes through a non-blocking descriptor: a terminal
// that cannot take it loses it (the grid keeps it) and is drawn again whole
// once it takes output again, so a frozen or vanished screen never holds the
// terminal. Signals other than the fatal ones are taken only while the main
// thread waits (for keys, or for the screen), and acted on there.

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
constexpr const char* VERSION = "pos 1.0";

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// ---- the terminal's mode

termios lineMode{};                      // the mode the terminal was found in
volatile sig_atomic_t inKeyMode = 0;
struct sigaction fatalDefault[NSIG]{};  // what a fatal signal did before

// Async-signal-safe: also called from the fatal signal handler.
void restoreLineMode() {
    if (!inKeyMode) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
    inKeyMode = 0;
}

bool onRealTerminal = false;  // set by runPos, so tests in this process keep their signals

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
            fd_ = ::open("/proc/self/fd/1", FLAGS);
        if (fd_ < 0 && isatty(STDOUT_FILENO))
            if (const char* name = ::ttyname(STDOUT_FILENO)) fd_ = ::open(name, FLAGS);
        owned_ = fd_ >= 0;
        if (!owned_) fd_ = STDOUT_FILENO;
    }
    ~ScreenDescriptor() {
        if (owned_) ::close(fd_);
    }
    ScreenDescriptor(const ScreenDescriptor&) = delete;
    ScreenDescriptor& operator=(const ScreenDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool owned_ = false;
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
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (!closed_ && !shutdownSignal) {
            takeTerminalEvents();
            if (!keys_.empty() && takeKeys()) return traits_type::to_int_type(*gptr());
            if (closed_) break;
            flushScreen();
            waitForKeys();
        }
        closed_ = true;
        return traits_type::eof();
    }

private:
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
        setg(line_.data(), line_.data(), line_.data() + line_.size());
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

    static constexpr int FIELD_END = 65;  // the input field's last column; 66 is the border

    sigset_t waitMask_;
    TerminalOutput& screen_;
    bool editing_;
    bool windowed_;
    bool closed_ = false;
    std::string keys_;  // read, not yet taken into a line
    std::string line_;  // the line the word readers are taking
    LineEditor editor_;
    bool lineBegun_ = false;
};

constexpr const char* USAGE =
    "usage: pos [--help | --version]\n"
    "\n"
    "The shop's point-of-sale terminal: the clerk's touch screen and the\n"
    "customer screen side by side, sales by barcode, cash and change, refunds\n"
    "by receipt code and stock reports.\n"
    "\n"
    "It keeps the shop's files in the directory it is started in: receipts,\n"
    "refunds, reports and the daily files there, the stock and the store clock\n"
    "in ./timer. The window must be at least 145 columns wide and 24 rows high.\n";

// The command line: 0 or 2 when it is answered here, -1 to run the terminal.
int answerCommandLine(int argc, char** argv) {
    if (argc <= 1) return -1;
    std::string option = argv[1];
    if (argc == 2 && option == "--help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && option == "--version") {
        std::printf("%s\n", VERSION);
        return 0;
    }
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace

int runPos(int argc, char** argv) {
    if (int answered = answerCommandLine(argc, argv); answered >= 0) return answered;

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
    // A window too small from the start shows its notice before anything is drawn.
    winsize size{};
    if (windowed && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row + size.ws_col > 0 &&
        (size.ws_row < ScreenGrid::ROWS || size.ws_col < ScreenGrid::COLUMNS)) {
        useTerminal(keyboard, screen);
        fitWindow(size.ws_row, size.ws_col);
    }
    int status = runTerminal(keyboard, screen);
    restoreLineMode();
    return status;
}
