// Start-up, the command loop and shutdown. See main.h.
#include "main.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "library.h"
#include "process.h"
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

constexpr const char* INVENTORY_FILE = "./timer/inventory.txt";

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

void readInventory(const std::string& text, Storage& storage) {
    std::size_t at = 0;
    bool readable = true;
    for (Product& entry : storage.product) {
        readable = readable && readVolume(text, at, entry.volume);
        if (!readable) entry.volume = 0;
    }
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
    std::ifstream file(INVENTORY_FILE);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        readInventory(text.str(), storage);
    }
    storage.totalSales = 0;
    storage.totalRefund = 0;
    storage.date = snapshotPosTime();
    freeLedgers(ledgers);
}

// ---- the command loop ----------------------------------------------------------------

namespace {

// What the loop itself holds between passes.
struct Till {
    std::unique_ptr<SaleRecord> cart;  // the open cart
    Storage cancelCopy{};              // the store record as the sale began
    int op = '+';                      // sign of the last cart command
    int quantity = 0;                  // quantity of the last cart command
    int exitStatus = 0;
};

std::unique_ptr<SaleRecord> newCart() {
    auto cart = std::make_unique<SaleRecord>();
    init_SU(cart.get());
    return cart;
}

// A record file that could not be written is told on the message line.
void showFileFault() {
    std::string fault = takeFileFault();
    if (!fault.empty()) showMessage(fault);
}

// Idle at the menu: the only time the clock thread may take `mutex` and settle.
void menuStep(Till& till, std::unique_lock<std::mutex>& hold) {
    Synchronize(innerStorage, sm);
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
            Display1(receipt, nullptr, nullptr, SCREEN_PANEL);
            Display2(receipt, nullptr, 1);
            Print(receipt, nullptr, nullptr, nullptr);
            showFileFault();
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
        Display1(nullptr, filed, nullptr, SCREEN_PANEL);
        Display2(nullptr, filed, 1);
        Print(nullptr, filed, nullptr, nullptr);
        showFileFault();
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

// Saves the stock and says farewell. When the stock cannot be saved the
// terminal stays at the menu, so the clerk can mend the cause and try again;
// with no more input to wait for, it ends with status 1 instead.
void terminateStep(Till& till) {
    if (!writeFileWhole(INVENTORY_FILE, inventoryText(innerStorage))) {
        if (!inputEnded()) {
            showMessage(std::string("[ERROR] cannot write ") + INVENTORY_FILE);
            key = MENU;
            return;
        }
        std::fprintf(stderr, "pos: the stock could not be saved: cannot write %s\n", INVENTORY_FILE);
        till.exitStatus = 1;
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

}  // namespace

int runTerminal(std::istream& keyboard, std::ostream& screen) {
    useTerminal(keyboard, screen);
    key = MENU;
    SETTLE_SIGN = false;
    INIT_COMP = false;
    init_time();
    timer = std::thread(posTimer, nullptr);
    INIT_COMP.wait(false);

    std::unique_lock<std::mutex> hold(mutex);
    init(sm, innerStorage);
    Till till;
    till.cart = newCart();
    Display1(nullptr, nullptr, nullptr, SCREEN_FRAME);
    Display2(nullptr, nullptr, SCREEN_FRAME);
    commandLoop(till, hold);
    screen.flush();

    hold.unlock();
    nudgeClock();
    timer.join();
    if (!clockSaved()) {
        std::fprintf(stderr, "pos: the store clock could not be saved: cannot write ./timer/saveTime.txt\n");
        till.exitStatus = 1;
    }
    return till.exitStatus;
}

// ---- the real terminal ------------------------------------------------------------------

namespace {

volatile sig_atomic_t shutdownSignal = 0;

void onShutdownSignal(int) { shutdownSignal = 1; }

// Standard input as a stream that ends at the end of the input or at a
// shutdown signal. The signals stay blocked except while it waits for input,
// so one that arrives at any other moment is taken at the next wait.
class TerminalInput : public std::streambuf {
public:
    explicit TerminalInput(const sigset_t& waitMask) : waitMask_(waitMask) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (!closed_) {
            if (shutdownSignal) break;
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::ppoll(&input, 1, nullptr, &waitMask_) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(buffer_[0]);
        }
        closed_ = true;
        return traits_type::eof();
    }

private:
    sigset_t waitMask_;
    bool closed_ = false;
    char buffer_[4096];
};

}  // namespace

int runPos() {
    sigset_t shutdownSignals;
    sigemptyset(&shutdownSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&shutdownSignals, signal);
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, &shutdownSignals, &waitMask);  // the clock thread inherits the block
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, signal);

    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a closed screen must not cost the stock

    TerminalInput input(waitMask);
    std::istream keyboard(&input);
    keyboard.tie(&std::cout);
    return runTerminal(keyboard, std::cout);
}
