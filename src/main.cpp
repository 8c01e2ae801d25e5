// Start-up, the command loop, the settlement hand-over and shutdown. See main.h.
#include "main.h"

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar.h"
#include "file_writer.h"
#include "inventory_file.h"
#include "library.h"
#include "library_files.h"
#include "message_line.h"
#include "printer.h"
#include "process.h"
#include "shop_lock.h"
#include "state_files.h"
#include "store.h"
#include "terminal.h"
#include "timer.h"

// ---- start-up -----------------------------------------------------------------------

void init(SaleManagement& ledgers, Storage& storage) {
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        Product& entry = storage.product[i];
        std::memcpy(entry.code.data(), CATALOGUE[i].code, entry.code.size());
        entry.price = CATALOGUE[i].price;
        entry.name = toWord(CATALOGUE[i].name);
        entry.volume = FULL_STOCK;
    }
    noteStockFileRead(loadInventory(storage));
    storage.totalSales = 0;
    storage.totalRefund = 0;
    storage.date = snapshotPosTime();
    freeLedgers(ledgers);
}

namespace {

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

void resumeFromStore(const StoreContents& contents, Store& store) {
    std::optional<std::string> file = inventoryOnDisk();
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
    if (!file) saveInventory(innerStorage);
    // A day change still pending when the terminal stopped is settled now.
    if (dayNumber(now) > dayNumber(contents.openDay)) SETTLE_SIGN = true;
}

namespace {

void writeIfMissing(const std::string& name, const std::string& bytes) {
    if (!fileExists(name)) writeRecordFile(name, bytes);
}

}  // namespace

void writeMissingRecordFiles(const StoreContents& contents) {
    for (const SaleRecord& sale : contents.sales) writeIfMissing(receiptFileName(sale.code), receiptText(sale));
    for (const RefundRecord& refund : contents.refunds)
        writeIfMissing(refundFileName(refund.code), refundText(refund));
    if (contents.lastSettlement)
        writeIfMissing(contents.lastSettlement->report, settlementReportText(*contents.lastSettlement));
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
    TickWait waitForTick;              // a payment's or refund's wait for a free minute
};

std::unique_ptr<SaleRecord> newCart() {
    auto cart = std::make_unique<SaleRecord>();
    init_SU(cart.get());
    return cart;
}

// Commits a payment or a refund with the stock and totals it leaves. False
// when the store could not take it; it is then retried at the next event.
bool commitEvent(StoreEvent event) {
    Store* store = shopStore();
    if (!store) return true;
    event.stock = storedStock(innerStorage);
    return store->commit(event);
}

// Ends a payment (`receipt`) or a refund (`refunded`) with `key` still at
// PAYMENT or REFUND: the event committed, both screens showing the record,
// its file made (it goes to disk with the day's files at the return to the
// menu, which comes next), and the message line telling what is not on disk. The
// customer has been paid or has paid, so it completes even when the store
// cannot take it now: the event then stays in memory, pending.
void completeEvent(const StoreEvent& event, const SaleRecord* receipt, const RefundRecord* refunded) {
    bool stored = commitEvent(event);
    Display1(receipt, refunded, nullptr, SCREEN_PANEL);
    Display2(receipt, refunded, 1);
    {
        HeldRecordFiles withTheDaysFiles;  // on disk at the return to the menu, right after this
        Print(receipt, refunded, nullptr, nullptr);
    }
    if (!stored) noteStoreFault();
    showDueMessage();
    key = MENU;
}

// Idle at the menu: the only time the clock thread may take `mutex` and settle.
void menuStep(Till& till, std::unique_lock<std::mutex>& hold) {
    assert(holdsMutex(hold));
    if (shopStore() && !shopStore()->catchUp()) noteStoreFault();
    takeClockNews();
    {
        HeldRecordFiles together;
        Synchronize(innerStorage, sm);
    }
    // The day's files, a payment's receipt held back for them, any file
    // that failed before and the stock file: synced together, in about the
    // time of one.
    saveInventoryWithUnwrittenFiles(innerStorage);
    showDueMessage();
    hold.unlock();
    nudgeClock();
    int choice = Display1(nullptr, nullptr, nullptr, SCREEN_MENU);
    hold.lock();  // waits for a settlement in progress to finish
    key = choice;
    if (key == SALE) {
        till.cancelCopy = innerStorage;
        // The new, empty cart replaces the last customer's on both screens.
        Display1(till.cart.get(), nullptr, nullptr, SCREEN_PANEL);
        Display2(till.cart.get(), nullptr, 1);
    }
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
    checkCartAgainstStock(*till.cart, till.cancelCopy, innerStorage);
    if (key == ERROR) {
        Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
        key = SALE;
        return;
    }
    Display1(till.cart.get(), nullptr, nullptr, SCREEN_PANEL);
    Display2(till.cart.get(), nullptr, 1);
}

// The receipt printer's job of a payment or a refund, when the till prints:
// the text of its file, the receipt's code as its barcode.
std::optional<NewPrintJob> printJobOf(const SaleRecord* receipt, const RefundRecord* refunded) {
    if (!printQueueing().on) return std::nullopt;
    NewPrintJob job;
    if (receipt) {
        job.kind = PrintKind::SALE;
        job.code = std::string(receipt->code.data());
        job.text = receiptText(*receipt);
        job.barcode = job.code;
    } else {
        job.kind = PrintKind::REFUND;
        job.code = std::string(refunded->code.data());
        job.text = refundText(*refunded);
    }
    job.madeAt = wallMilliseconds();
    job.drawer = true;
    return job;
}

void paymentStep(Till& till) {
    if (Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM) == 1) {
        SaleRecord* receipt = till.cart.get();
        if (payment(till.cart, sm, till.waitForTick)) {  // the sale ledger now owns the receipt
            StoreEvent paid{StoreEvent::PAYMENT};
            paid.sale = *receipt;
            paid.print = printJobOf(receipt, nullptr);
            completeEvent(paid, receipt, nullptr);
            till.cart = newCart();
            return;
        }
    }
    cancelSale(till);
}

void refundStep(const Till& till) {
    auto record = std::make_unique<RefundRecord>();
    RefundRecord* filed = record.get();
    Word code = Scanner();
    if (inputEnded()) {
        key = MENU;
        return;
    }
    refund(code, record, innerStorage, sm, till.waitForTick);
    if (key == ERROR) {
        Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
        key = MENU;
    } else if (key == REFUND) {  // the refund ledger now owns the record
        StoreEvent refunded{StoreEvent::REFUND};
        refunded.refund = *filed;
        refunded.print = printJobOf(nullptr, filed);
        completeEvent(refunded, nullptr, filed);
    }
}

void stockStep() {
    stock(innerStorage);
    Display1(nullptr, nullptr, &innerStorage, SCREEN_PANEL);
    Print(nullptr, nullptr, &innerStorage, nullptr);
    showDueMessage();
    key = MENU;
}

// Saves the stock and says farewell. When the stock or records still
// pending cannot be saved the terminal stays at the menu, so the clerk can
// mend the cause and try again; with no more input to wait for, it ends with
// status 1 instead.
void terminateStep(Till& till) {
    if (!saveInventory(innerStorage)) {
        if (!inputEnded()) {
            showCannotWrite(INVENTORY_FILE);
            key = MENU;
            return;
        }
        till.unsaved.push_back(std::string("the stock could not be saved: cannot write ") + INVENTORY_FILE);
    }
    // The store learns what the stock file now holds, so the next start can
    // tell the terminal's own file from one edited while it was stopped.
    if (!commitEvent(StoreEvent{StoreEvent::STOCK_WRITTEN})) {
        if (!inputEnded()) {
            showCannotWrite(STORE_FILE);
            key = MENU;
            return;
        }
        till.unsaved.push_back(std::string("records could not be saved: cannot write ") + STORE_FILE);
    }
    freeLedgers(sm);
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
}

void commandLoop(Till& till, std::unique_lock<std::mutex>& hold) {
    while (key != TERMINATE) {
        assert(holdsMutex(hold));
        if (key == MENU) menuStep(till, hold);
        switch (key) {
            case SALE: saleStep(till); break;
            case REFUND: refundStep(till); break;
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
    clearMessageLine();  // the screens are done: the list below tells the rest
    for (const std::string& name : unwrittenFiles())
        till.unsaved.push_back("a record file could not be saved: cannot write " + name);
}

// Runs on the clock thread, holding `mutex`, when a store day is to be closed.
void settleTheDay([[maybe_unused]] const std::unique_lock<std::mutex>& held) {
    assert(holdsMutex(held));
    settle(innerStorage, sm);
    Synchronize(innerStorage, sm);
    saveInventory(innerStorage);
}

// The shop's state at start-up: the files read, the store opened and loaded.
struct Opening {
    ShopLock lock;
    std::unique_ptr<Store> store;
    StoreContents contents;
};

// Takes the lock before anything else is read or written, then checks the
// state files and reads the store. False, said on standard error, when the
// terminal may not start; nothing of the shop's is then touched, and a
// ./timer made for this start is taken away again.
constexpr const char* STORE_PATH = "./timer/pos.db";
static_assert(std::string_view(STORE_PATH).substr(2) == STORE_FILE);

bool openShop(Opening& shop, const StoreFault& fault) {
    std::string error;
    if (!shop.lock.take(ShopUse::Till, ".", error)) {
        std::fprintf(stderr, "pos: %s\n", error.c_str());
        return false;
    }
    std::string refused = startStateProblem(pos);
    if (!refused.empty()) {
        std::fprintf(stderr, "pos: cannot start: %s\n", refused.c_str());
    } else {
        const std::string path = STORE_PATH;
        Result<std::unique_ptr<Store>> opened = openSqliteStore(path, fault);
        Result<StoreContents> loaded = opened ? (*opened)->load() : opened.problem();
        if (loaded) {
            shop.store = std::move(*opened);
            shop.contents = std::move(*loaded);
            return true;
        }
        std::fprintf(stderr, "pos: cannot use the store %s: %s\n", path.c_str(), loaded.problem().message.c_str());
    }
    shop.store.reset();
    if (shop.lock.madeTimer()) ::rmdir("timer");  // only if nothing is in it
    return false;
}

// A payment or a refund whose tick has every minute taken waits for the
// clock's next tick with `mutex` let go, and stops waiting at a shutdown
// signal: true once the clock has moved.
bool waitForTheNextTick(std::unique_lock<std::mutex>& hold, const ClockTime& tick) {
    assert(holdsMutex(hold));
    flushScreen();  // keys typed ahead may have held the screen back
    hold.unlock();
    bool moved = false;
    while (!(moved = stampCode(snapshotPosTime()) != stampCode(tick)) && !shutdownAsked())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hold.lock();
    return moved;
}

// ---- the till's life ----------------------------------------------------------------

// Whether commits make print jobs, for one run of the till.
class ScopedPrintQueueing {
public:
    explicit ScopedPrintQueueing(const TillSettings& settings) {
        if (settings.printer) setPrintQueueing({true, settings.printer->settlements});
    }
    ~ScopedPrintQueueing() { setPrintQueueing({}); }
    ScopedPrintQueueing(const ScopedPrintQueueing&) = delete;
    ScopedPrintQueueing& operator=(const ScopedPrintQueueing&) = delete;
};

}  // namespace

int runTerminal(std::istream& keyboard, std::ostream& screen, StoreFault fault, const TillSettings& settings) {
    ScopedTerminal drawnHere(keyboard, screen);
    key = MENU;
    SETTLE_SIGN = false;
    INIT_COMP = false;
    init_time();  // a saved clock with fields missing takes them from here
    Opening shop;
    if (!openShop(shop, fault)) return 1;
    removeStaleTemporaries();
    forgetUnwrittenFiles();
    clearMessageLine();
    ScopedStore inUse(shop.store.get());  // until the clock thread has ended
    ScopedPrintQueueing printing(settings);
    std::optional<Printer> printer;  // stopped after the clock thread, the last to commit
    if (settings.printer) printer.emplace(*settings.printer, STORE_PATH);
    // `mutex` is held from before the clock thread starts: it can tick, but
    // cannot settle before the shop is loaded and a pending settlement
    // decided, since it settles only with `mutex` taken at the menu.
    std::unique_lock<std::mutex> hold(mutex);
    startClock({settleTheDay, shop.contents.newest});
    init(sm, innerStorage);
    resumeFromStore(shop.contents, *shop.store);
    writeMissingRecordFiles(shop.contents);
    Till till;
    till.cart = newCart();
    till.waitForTick = [&hold](const ClockTime& tick) { return waitForTheNextTick(hold, tick); };
    Display1(nullptr, nullptr, nullptr, SCREEN_FRAME);
    Display2(nullptr, nullptr, SCREEN_FRAME);
    commandLoop(till, hold);
    saveUnwrittenFiles(till);
    flushScreen();

    hold.unlock();
    stopClock();
    if (printer) printer->stop();
    if (!clockSaved())
        till.unsaved.push_back(std::string("the store clock could not be saved: cannot write ") + SAVED_CLOCK_FILE);
    if (!till.unsaved.empty()) endReportMayBeCutShort();
    for (const std::string& line : till.unsaved) std::fprintf(stderr, "pos: %s\n", line.c_str());
    return till.unsaved.empty() ? 0 : 1;
}
