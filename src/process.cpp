// The transactions. See process.h.
#include "process.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "library.h"
#include "timer.h"

namespace {

bool fitsInt(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// The first receipt on the sale list, newest first, that is still sold and
// whose code the typed word spells out in full.
SaleRecord* findSoldReceipt(const SaleManagement& ledgers, const Word& code) {
    for (LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get()) {
        SaleRecord* receipt = node->saleRecord.get();
        if (receipt && receipt->status == '0' && std::strncmp(code.data(), receipt->code.data(), 12) == 0)
            return receipt;
    }
    return nullptr;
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
}

bool payment(std::unique_ptr<SaleRecord>& cart, SaleManagement& ledgers) {
    for (;;) {
        cart->money = turnToNumber(nullptr, nullptr);
        if (inputEnded()) return false;
        if (cart->money >= cart->amount) break;
        showMessage("[ERROR] : Insufficient amount");
    }
    // money >= amount >= 0, so the difference is in range.
    cart->change = cart->money - cart->amount;
    eraseOneLine(20, 2);
    cart->date = snapshotPosTime();
    cart->code = stampCode(cart->date);
    pushSale(ledgers, std::move(cart));
    return true;
}

void refund(Word code, std::unique_ptr<RefundRecord>& record, Storage& storage,
            SaleManagement& ledgers) {
    SaleRecord* receipt = findSoldReceipt(ledgers, code);
    if (!receipt || !refundFits(*receipt, storage)) {
        key = ERROR;
        return;
    }
    if (Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM) == 0) {
        key = CANCEL;
        Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
        key = MENU;
        record.reset();
        return;
    }
    for (std::size_t i = 0; i < receipt->item.size(); ++i)
        storage.product[i].volume += receipt->item[i].count;
    receipt->status = '1';
    storage.totalRefund += receipt->amount;
    record->receipt = *receipt;
    record->date = snapshotPosTime();
    record->code = stampCode(record->date);
    pushRefund(ledgers, std::move(record));
}

void stock(Storage& storage) { storage.date = snapshotPosTime(); }

void settle(Storage& storage, SaleManagement& ledgers) {
    Print(nullptr, nullptr, &storage, &ledgers);
    for (Product& entry : storage.product) entry.volume = FULL_STOCK;
    storage.totalSales = 0;
    storage.totalRefund = 0;
    storage.date = snapshotPosTime();
    SETTLE_SIGN = false;
    key = MENU;
}

void pushSale(SaleManagement& ledgers, std::unique_ptr<SaleRecord> record) {
    push(ledgers.saleList, ledgers.saleCount, std::move(record), &LedgerNode::saleRecord);
}

void pushRefund(SaleManagement& ledgers, std::unique_ptr<RefundRecord> record) {
    push(ledgers.refundList, ledgers.refundCount, std::move(record), &LedgerNode::refundRecord);
}

void freeLedgers(SaleManagement& ledgers) {
    freeList(ledgers.saleList, ledgers.saleCount);
    freeList(ledgers.refundList, ledgers.refundCount);
}
