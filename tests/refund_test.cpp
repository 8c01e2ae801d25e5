// Refunds by receipt code.
#include <gtest/gtest.h>

#include "library.h"
#include "process.h"
#include "support.h"

namespace {

// The fixture drives refunds by receipt code and checks the stock, the totals, the receipt's
// status and the resulting `key`. A test files a sale with paid, then calls attempt with that code
// and a scripted answer. The state is shared through the globals `key`, `innerStorage` and `sm`,
// so each test starts from a fresh store and frees the ledgers at its end. A receipt moves from
// status '0' to '1' when refunded and then no longer matches.
class Refund : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 10, 30, 0}); }
    void TearDown() override { freeLedgers(sm); }

    // A paid sale of these counts (product number -> units), stamped `when`.
    SaleRecord* paid(std::initializer_list<std::pair<int, int>> lines, ClockTime when) {
        auto cart = std::make_unique<SaleRecord>();
        init_SU(cart.get());
        key = SALE;
        // Each call adds to the cart's amount: {2, 2} and {4, 1} give 2 * 1500 + 500 = 3500.
        for (auto [product, units] : lines) sale(product, '+', units, *cart, innerStorage);
        cart->money = cart->amount;
        cart->date = when;
        cart->code = stampCode(when);
        // Taken before the move, since `cart` is null afterwards. The sale list owns the record,
        // so the pointer is good only while the sale stays in that list.
        SaleRecord* record = cart.get();
        pushSale(sm, std::move(cart));
        return record;
    }

    // Runs one refund attempt as the loop does; returns `key` after it.
    int attempt(const char* code, const char* answer, RefundRecord** filed = nullptr) {
        ScriptedTerminal terminal(std::string("\n") + answer + "\n");
        key = REFUND;
        auto record = std::make_unique<RefundRecord>();
        // Kept because `record` is null after a successful refund. After a declined one this
        // pointer dangles, so it is handed out only when `key` is REFUND.
        RefundRecord* raw = record.get();
        refund(toWord(code), record, innerStorage, sm);
        if (key == REFUND) {
            EXPECT_EQ(record, nullptr) << "the refund ledger took the record over";
            if (filed) *filed = raw;
        }
        if (key == MENU) {
            EXPECT_EQ(record, nullptr) << "a declined refund frees its record";
        }
        if (key == ERROR) {
            EXPECT_NE(record, nullptr) << "no match leaves the record to the caller";
        }
        return key;
    }
};

const ClockTime MORNING{2026, 12, 22, 9, 4, 0};

TEST_F(Refund, PutsTheUnitsBackAndCountsTheAmount) {
    SaleRecord* receipt = paid({{2, 2}, {4, 1}}, MORNING);
    int before[7];
    // Read after the sale has taken its units, so the differences below come from the refund
    // alone.
    for (int i = 0; i < 7; ++i) before[i] = innerStorage.product[i].volume;
    RefundRecord* filed = nullptr;
    ASSERT_EQ(attempt("202612220904", "y", &filed), REFUND);
    EXPECT_EQ(innerStorage.product[1].volume, before[1] + 2);
    EXPECT_EQ(innerStorage.product[3].volume, before[3] + 1);
    EXPECT_EQ(innerStorage.product[0].volume, before[0]);
    EXPECT_EQ(innerStorage.totalRefund, 3500);
    EXPECT_EQ(innerStorage.totalSales, 3500) << "refunds are counted apart";
    EXPECT_EQ(receipt->status, '1');
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->receipt.status, '1');
    EXPECT_STREQ(filed->receipt.code.data(), "202612220904");
    EXPECT_STREQ(filed->code.data(), "202612221030") << "the refund's own code is its own time";
    EXPECT_EQ(sm.refundCount, 1);
    EXPECT_EQ(sm.refundList->refundRecord.get(), filed);
}

TEST_F(Refund, ASecondRefundOfTheSameReceiptIsRefused) {
    paid({{1, 1}}, MORNING);
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    // The receipt now has status '1', so the code ends in ERROR just as an unknown one does.
    EXPECT_EQ(attempt("202612220904", "y"), ERROR);
    EXPECT_EQ(innerStorage.totalRefund, 1000);
    EXPECT_EQ(sm.refundCount, 1);
}

TEST_F(Refund, SharedCodesTakeTheNewerFirst) {
    SaleRecord* older = paid({{1, 1}}, MORNING);
    // Both sales carry the same minute and so the same code. The one pushed last is found first;
    // once its status is '1', the next attempt passes over it and reaches the older.
    SaleRecord* newer = paid({{7, 1}}, MORNING);
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(newer->status, '1');
    EXPECT_EQ(older->status, '0');
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(older->status, '1');
}

TEST_F(Refund, AnEmptyReceiptRefundsNothing) {
    paid({}, MORNING);
    std::string before = productFileText(innerStorage);
    // A receipt without units still counts as a match and ends in REFUND, not ERROR.
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(productFileText(innerStorage), before);
}

TEST_F(Refund, DecliningLeavesTheReceiptRefundable) {
    SaleRecord* receipt = paid({{3, 1}}, MORNING);
    EXPECT_EQ(attempt("202612220904", "n"), MENU);
    EXPECT_EQ(receipt->status, '0');
    EXPECT_EQ(innerStorage.totalRefund, 0);
    EXPECT_EQ(sm.refundCount, 0);
    EXPECT_EQ(attempt("202612220904", "y"), REFUND);
}

TEST_F(Refund, CodesThatMatchNoSoldReceipt) {
    paid({{3, 1}}, MORNING);
    EXPECT_EQ(attempt("20261222090", "y"), ERROR) << "shorter than 12";
    EXPECT_EQ(attempt("202612220905", "y"), ERROR);
    EXPECT_EQ(attempt("", "y"), ERROR);
    EXPECT_EQ(innerStorage.totalRefund, 0);
}

// A settled day's receipts leave memory; the store still finds them.
TEST_F(Refund, AfterASettlementTheStoreFindsTheReceiptAndTheUnitsGoOnTopOf100) {
    ScratchStore store;
    StoreEvent paidEvent{StoreEvent::PAYMENT};
    // The event holds its own copy of the sale. It must be committed before settle, which empties
    // the sale list and leaves the store as the only place to find the receipt.
    paidEvent.sale = *paid({{5, 3}}, MORNING);
    ASSERT_TRUE(store->commit(paidEvent));
    key = SETTLE;
    // Four minutes past midnight on the next day, so the sale of the 22nd belongs to a day that is
    // over.
    publishPosTime({2026, 12, 23, 0, 4, 0});
    settle(innerStorage, sm);
    EXPECT_EQ(sm.saleCount, 0) << "the closed day left memory";
    RefundRecord* filed = nullptr;
    ASSERT_EQ(attempt("202612220904", "y", &filed), REFUND);
    EXPECT_EQ(filed->receipt.status, '1');
    EXPECT_EQ(filed->receipt.item[4].count, 3);
    // The settlement put the stock back to 100 and the day's sales to 0, so three returned units
    // make 103, and 3 * 800 = 2400 is refunded.
    EXPECT_EQ(innerStorage.product[4].volume, 103);
    EXPECT_EQ(innerStorage.totalRefund, 2400);
    EXPECT_EQ(innerStorage.totalSales, 0);
    StoreEvent refunded{StoreEvent::REFUND};
    // Copied from the ledger's record. With this event committed, the stored receipt reads '1' and
    // the same code finds no match again.
    refunded.refund = *filed;
    ASSERT_TRUE(store->commit(refunded));
    EXPECT_EQ(attempt("202612220904", "y"), ERROR) << "refunded once, ever";
    EXPECT_EQ(store->findReceipt(toWord("202612220904"))->status, '1');
}

}  // namespace
