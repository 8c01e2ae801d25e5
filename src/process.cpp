// The transactions. See process.h.
#include "process.h"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "calendar.h"
#include "file_writer.h"
#include "library.h"
#include "library_files.h"
#include "message_line.h"
#include "store.h"
#include "timer.h"

namespace {

bool fitsInt(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// The first receipt on the sale list, newest first, whose code the typed
// word spells out in full and whose status is `status`.
SaleRecord* findReceipt(const SaleManagement& ledgers, const Word& code, char status) {
    for (LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get()) {
        SaleRecord* receipt = node->saleRecord.get();
        if (receipt && receipt->status == status && std::strncmp(code.data(), receipt->code.data(), 12) == 0)
            return receipt;
    }
    return nullptr;
}

bool sameCode(const Word& a, const Word& b) { return std::strncmp(a.data(), b.data(), 12) == 0; }

// A code is taken when a record has it, or when a file of its name already
// stands in the shop directory (a store restored from an older backup meets
// the receipts paid after it): a receipt or refund file is never replaced.
bool saleCodeTaken(const SaleManagement& ledgers, const Word& code) {
    if (fileExists(receiptFileName(code))) return true;
    if (Store* store = shopStore()) return store->receiptCodeTaken(code);
    for (LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get())
        if (sameCode(node->saleRecord->code, code)) return true;
    return false;
}

bool refundCodeTaken(const SaleManagement& ledgers, const Word& code) {
    if (fileExists(refundFileName(code))) return true;
    if (Store* store = shopStore()) return store->refundCodeTaken(code);
    for (LedgerNode* node = ledgers.refundList.get(); node; node = node->next.get())
        if (sameCode(node->refundRecord->code, code)) return true;
    return false;
}

// The next store minute of the same day; false at the day's last minute.
bool nextMinuteOfTheDay(ClockTime& t) {
    if (t.hour == 23 && t.minute == 59) return false;
    if (++t.minute == 60) {
        t.minute = 0;
        ++t.hour;
    }
    return true;
}

// Without a wait of main's: polls the published time, holding the caller's locks.
bool pollForTheNextTick(const ClockTime& tick) {
    while (stampCode(snapshotPosTime()) == stampCode(tick)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// A stamp whose code `taken` does not hold yet: the store time, or one of
// the next minutes of its tick (a tick moves the clock eight minutes), never
// past the store day's end. When every one is taken, waits for the clock's
// next tick (`waitForTick`, or a poll without one) and tries again; none
// when the wait ends without one (the terminal is shutting down).
std::optional<ClockTime> freeStamp(const std::function<bool(const Word&)>& taken, const TickWait& waitForTick) {
    for (;;) {
        ClockTime tick = snapshotPosTime();
        ClockTime t = tick;
        for (int minute = 0; minute < STORE_MINUTES_PER_TICK; ++minute) {
            if (!taken(stampCode(t))) return t;
            if (!nextMinuteOfTheDay(t)) break;
        }
        if (!(waitForTick ? waitForTick(tick) : pollForTheNextTick(tick))) return std::nullopt;
    }
}

// The clerk declined the refund, or it could not be made: the cancel
// message, the receipt shown for the question taken off both screens, and
// back to the menu.
void dropRefund(std::unique_ptr<RefundRecord>& record) {
    key = CANCEL;
    Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
    clearPanels();
    key = MENU;
    record.reset();
}

// Unlinks the records a settlement closed: those stamped before `day`.
void dropSettled(std::unique_ptr<LedgerNode>& head, int& count, const ClockTime& day) {
    for (std::unique_ptr<LedgerNode>* link = &head; *link;) {
        LedgerNode& node = **link;
        const ClockTime& stamp = node.saleRecord ? node.saleRecord->date : node.refundRecord->date;
        if (dayNumber(stamp) < dayNumber(day)) {
            *link = std::move(node.next);
            --count;
        } else {
            link = &node.next;
        }
    }
}

// Whether giving back `receipt` keeps every volume and the refund total in range.
bool refundFits(const SaleRecord& receipt, const Storage& storage) {
    for (std::size_t i = 0; i < receipt.item.size(); ++i)
        if (!fitsInt(std::int64_t{storage.product[i].volume} + receipt.item[i].count)) return false;
    return fitsInt(std::int64_t{storage.totalRefund} + receipt.amount);
}

template <typename Record>
void push(std::unique_ptr<LedgerNode>& head, int& count, std::unique_ptr<Record> record,
          std::unique_ptr<Record> LedgerNode::*slot) {
    auto node = std::make_unique<LedgerNode>();
    (*node).*slot = std::move(record);
    node->next = std::move(head);
    head = std::move(node);
    ++count;
}

// Unlinks one node at a time so a long ledger never recurses deeply.
void freeList(std::unique_ptr<LedgerNode>& head, int& count) {
    while (head) head = std::move(head->next);
    count = 0;
}

}  // namespace

void sale(int productNumber, int op, int quantity, SaleRecord& cart, Storage& storage) {
    if (productNumber < 1 || productNumber > PRODUCT_COUNT || (op != '+' && op != '-')) {
        key = ERROR;
        return;
    }
    auto index = static_cast<std::size_t>(productNumber - 1);
    SaleItem& line = cart.item[index];
    Product& entry = storage.product[index];
    // A removal is an add of the negated quantity; the test is on what moves.
    int available = op == '+' ? entry.volume : line.count;
    std::int64_t units = op == '+' ? quantity : -std::int64_t{quantity};
    std::int64_t money = units * line.price;
    bool allowed = quantity >= 0 && quantity <= available && fitsInt(line.count + units) &&
                   fitsInt(entry.volume - units) && fitsInt(storage.totalSales + money) &&
                   fitsInt(cart.amount + money);
    if (!allowed) {
        key = ERROR;
        return;
    }
    line.count = static_cast<int>(line.count + units);
    entry.volume = static_cast<int>(entry.volume - units);
    storage.totalSales = static_cast<int>(storage.totalSales + money);
    cart.amount = static_cast<int>(cart.amount + money);
    checkCartAddsUp(cart);
}

bool payment(std::unique_ptr<SaleRecord>& cart, SaleManagement& ledgers, const TickWait& waitForTick) {
    for (;;) {
        cart->money = turnToNumber(nullptr, nullptr);
        if (inputEnded()) return false;
        if (cart->money >= cart->amount) break;
        showMessage("[ERROR] : Insufficient amount");
    }
    checkCartAddsUp(*cart);  // the receipt is filed as it stands
    // money >= amount >= 0, so the difference is in range.
    cart->change = cart->money - cart->amount;
    eraseOneLine(20, 2);
    std::optional<ClockTime> stamp =
        freeStamp([&](const Word& code) { return saleCodeTaken(ledgers, code); }, waitForTick);
    if (!stamp) return false;
    cart->date = *stamp;
    cart->code = stampCode(cart->date);
    pushSale(ledgers, std::move(cart));
    return true;
}

void refund(Word code, std::unique_ptr<RefundRecord>& record, Storage& storage,
            SaleManagement& ledgers, const TickWait& waitForTick) {
    // An open day's receipts are in the ledger; older ones only in the store.
    SaleRecord* receipt = findReceipt(ledgers, code, '0');
    std::optional<SaleRecord> stored;
    if (!receipt && code[0] != '\0' && !findReceipt(ledgers, code, '1') && shopStore()) {
        stored = shopStore()->findReceipt(code);
        if (stored && stored->status == '0') receipt = &*stored;
    }
    if (!receipt || !refundFits(*receipt, storage)) {
        key = ERROR;
        return;
    }
    showRefundToConfirm(*receipt, snapshotPosTime());
    if (Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM) == 0) {
        dropRefund(record);
        return;
    }
    std::optional<ClockTime> stamp =
        freeStamp([&](const Word& taken) { return refundCodeTaken(ledgers, taken); }, waitForTick);
    if (!stamp) {  // shutting down while every minute of the tick was taken: as if declined
        dropRefund(record);
        return;
    }
    for (std::size_t i = 0; i < receipt->item.size(); ++i)
        storage.product[i].volume += receipt->item[i].count;
    receipt->status = '1';
    storage.totalRefund += receipt->amount;
    record->receipt = *receipt;
    record->receipt.status = '1';
    record->date = *stamp;
    record->code = stampCode(record->date);
    pushRefund(ledgers, std::move(record));
}

void stock(Storage& storage) { storage.date = snapshotPosTime(); }

void settle(Storage& storage, SaleManagement& ledgers) {
    checkLedgers(ledgers);  // before anything is stored or written from them
    ClockTime now = snapshotPosTime();
    Storage after = storage;
    restockAfterSettlement(after, ledgers, now);
    after.date = now;
    if (Store* store = shopStore()) {
        StoreEvent event{StoreEvent::SETTLEMENT};
        event.settledAt = now;
        event.report = settlementReportName(now);
        event.stock = storedStock(after);
        if (!store->commit(event)) noteStoreFault();
    }
    Print(nullptr, nullptr, &storage, &ledgers);
    dropSettled(ledgers.saleList, ledgers.saleCount, now);
    dropSettled(ledgers.refundList, ledgers.refundCount, now);
    checkLedgers(ledgers);
    std::erase_if(ledgers.days, [&](const auto& day) { return day.first < dateDigits(now); });
    storage = after;
    SETTLE_SIGN = false;
    key = MENU;
}

void restockAfterSettlement(Storage& storage, const SaleManagement& ledgers, const ClockTime& now) {
    for (Product& entry : storage.product) entry.volume = FULL_STOCK;
    storage.totalSales = 0;
    storage.totalRefund = 0;
    for (const LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get()) {
        const SaleRecord& sale = *node->saleRecord;
        if (dayNumber(sale.date) < dayNumber(now)) continue;
        for (std::size_t i = 0; i < sale.item.size(); ++i) storage.product[i].volume -= sale.item[i].count;
        storage.totalSales += sale.amount;
    }
    for (const LedgerNode* node = ledgers.refundList.get(); node; node = node->next.get()) {
        const RefundRecord& refund = *node->refundRecord;
        if (dayNumber(refund.date) < dayNumber(now)) continue;
        for (std::size_t i = 0; i < refund.receipt.item.size(); ++i)
            storage.product[i].volume += refund.receipt.item[i].count;
        storage.totalRefund += refund.receipt.amount;
    }
}

StoredStock storedStock(const Storage& storage) {
    StoredStock stock{};
    for (std::size_t i = 0; i < storage.product.size(); ++i) stock.volume[i] = storage.product[i].volume;
    stock.totalSales = storage.totalSales;
    stock.totalRefund = storage.totalRefund;
    return stock;
}

void pushSale(SaleManagement& ledgers, std::unique_ptr<SaleRecord> record) {
    noteRecordDay(record->date);
    DayLines& day = ledgers.days[dateDigits(record->date)];
    day.sales.push_back(dayLines(record->code, *record));
    day.totalSales += record->amount;
    push(ledgers.saleList, ledgers.saleCount, std::move(record), &LedgerNode::saleRecord);
    checkLedgers(ledgers);
}

void pushRefund(SaleManagement& ledgers, std::unique_ptr<RefundRecord> record) {
    noteRecordDay(record->date);
    DayLines& day = ledgers.days[dateDigits(record->date)];
    day.refunds.push_back(dayLines(record->code, record->receipt));
    day.totalRefund += record->receipt.amount;
    push(ledgers.refundList, ledgers.refundCount, std::move(record), &LedgerNode::refundRecord);
    checkLedgers(ledgers);
}

void freeLedgers(SaleManagement& ledgers) {
    forgetRecordDays();
    ledgers.days.clear();
    freeList(ledgers.saleList, ledgers.saleCount);
    freeList(ledgers.refundList, ledgers.refundCount);
}

// ---- checks -----------------------------------------------------------------------

#ifdef NDEBUG
void checkLedgers(const SaleManagement&) {}
void checkCartAddsUp(const SaleRecord&) {}
void checkCartAgainstStock(const SaleRecord&, const Storage&, const Storage&) {}
#else
namespace {

// The length of a list whose every node holds exactly the one record `kept`.
template <typename Record>
int wholeListLength(const LedgerNode* node, std::unique_ptr<Record> LedgerNode::*kept) {
    int length = 0;
    for (; node; node = node->next.get(), ++length) {
        assert(node->*kept && "a ledger node without its record");
        assert(!node->saleRecord != !node->refundRecord && "a ledger node holding a sale and a refund");
    }
    return length;
}

std::int64_t linesAmount(const SaleRecord& cart) {
    std::int64_t amount = 0;
    for (const SaleItem& line : cart.item) amount += std::int64_t{line.price} * line.count;
    return amount;
}

}  // namespace

void checkLedgers(const SaleManagement& ledgers) {
    assert(wholeListLength(ledgers.saleList.get(), &LedgerNode::saleRecord) == ledgers.saleCount &&
           "the sale count is not the sale list's length");
    assert(wholeListLength(ledgers.refundList.get(), &LedgerNode::refundRecord) == ledgers.refundCount &&
           "the refund count is not the refund list's length");
}

void checkCartAddsUp(const SaleRecord& cart) {
    assert(linesAmount(cart) == cart.amount && "a cart whose amount is not the sum of its lines");
}

void checkCartAgainstStock(const SaleRecord& cart, const Storage& before, const Storage& now) {
    checkCartAddsUp(cart);
    for (std::size_t i = 0; i < cart.item.size(); ++i)
        assert(std::int64_t{before.product[i].volume} - now.product[i].volume == cart.item[i].count &&
               "a volume that did not move with the cart");
    assert(std::int64_t{now.totalSales} - before.totalSales == cart.amount &&
           "the day's sales did not move with the cart");
}
#endif
