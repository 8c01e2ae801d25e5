// The transactions (process): cart editing, payment, refunds, the stock stamp
// and the daily settlement, and the invariants whose breaking aborts.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "library.h"
#include "message_line.h"
#include "process.h"
#include "support.h"

// ==== cart editing ===========================================================

// Cart editing: the stock and cart checks and the moves they make.
namespace {

// One call of `sale` and its expected outcome. `op` is '+' to move units from stock to cart or '-'
// to move them back, and `accepted` says whether the edit goes through. `product` counts from 1,
// so product 4 is index 3 in the arrays; values such as 0 and 8 are allowed here to test the
// refusal.
struct Edit {
    int product;
    char op;
    int quantity;
    bool accepted;
};

// A list of edits with the state expected after the last of them. The expected values describe a
// single product, while the test's own checks cover the rest: a refused edit must leave all seven
// products as they were.
struct SaleCase {
    const char* name;
    std::vector<int> stockBefore;  // the seven volumes, empty for 100 each
    std::vector<Edit> edits;
    int volume;       // of the product named below, after the edits
    // Must be 1 to 7, because the test indexes with `product - 1`. The ProductZero and
    // ProductEight cases therefore name product 1 here and put the bad number in the edit only.
    int product;
    int count;
    int amount;       // of the cart, and so also of totalSales (which starts at 0)
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `SaleCase`. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const SaleCase& c, std::ostream* out) { *out << c.name; }

// Every number an edit may move, as one text.
std::string snapshot(const Storage& storage, const SaleRecord& cart) {
    // Each product gives "volume/count", followed by the day's sales and the cart's amount. Two
    // equal texts mean that no unit and no money moved, which is how a refused edit is checked in
    // one comparison.
    std::string text;
    for (std::size_t i = 0; i < 7; ++i)
        text += std::to_string(storage.product[i].volume) + "/" + std::to_string(cart.item[i].count) + " ";
    return text + std::to_string(storage.totalSales) + " " + std::to_string(cart.amount);
}

class CartEditing : public ::testing::TestWithParam<SaleCase> {};

// Replays the edits of one case on a local Storage and cart, checking after each whether it was
// accepted, then compares the final numbers. Stock, cart lines, cart amount and day's sales have
// to move as one, since a half-done edit would leave the sums disagreeing.
TEST_P(CartEditing, MovesStockCartAndTotalsTogether) {
    const SaleCase& c = GetParam();
    Storage storage{};
    for (std::size_t i = 0; i < 7; ++i) {
        // A list that is not empty must hold all seven volumes, because it is indexed without a
        // size check.
        storage.product[i].volume = c.stockBefore.empty() ? 100 : c.stockBefore[i];
        storage.product[i].price = CATALOGUE[i].price;
    }
    SaleRecord cart{};
    init_SU(&cart);
    for (const Edit& e : c.edits) {
        std::string before = snapshot(storage, cart);
        // `sale` returns nothing: it signals a refusal by changing the global `key`. Setting it
        // again before each edit keeps a refusal from counting against the next one, as in
        // FailedEditMidCart, where the third edit is accepted after the second failed.
        key = SALE;
        sale(e.product, e.op, e.quantity, cart, storage);
        EXPECT_EQ(key == SALE, e.accepted) << e.product << e.op << e.quantity;
        if (!e.accepted) {
            EXPECT_EQ(snapshot(storage, cart), before) << "a refused edit changes nothing";
        }
    }
    std::size_t i = static_cast<std::size_t>(c.product - 1);
    EXPECT_EQ(storage.product[i].volume, c.volume);
    EXPECT_EQ(cart.item[i].count, c.count);
    EXPECT_EQ(cart.amount, c.amount);
    EXPECT_EQ(storage.totalSales, c.amount);
    // The amount is computed again from the lines, independently of the running total that `sale`
    // keeps. For two units of product 3 that is 2 * 3000 = 6000.
    int sum = 0;
    for (const SaleItem& line : cart.item) sum += line.count * line.price;
    EXPECT_EQ(sum, cart.amount);
}

const std::vector<int> NO_COFFEE{100, 100, 100, 100, 100, 100, 0};
const std::vector<int> NEGATIVE_WATER{100, 100, 100, -5, 100, 100, 100};

// The stock starts at 100 unless a list is given. FailedEditMidCart takes one unit of product 1,
// is refused 101 of product 2, then takes another of product 1: 98 left and 2 * 1000 = 2000 due.
// Zero units are accepted from an empty stock but not from a negative one. In
// HugeQuantityIsRefused the stock covers the quantity, so the refusal has to come from some check
// other than the stock.
INSTANTIATE_TEST_SUITE_P(
    Cases, CartEditing,
    ::testing::Values(
        SaleCase{"AllTheWaterInStock", {}, {{4, '+', 100, true}, {4, '+', 1, false}}, 0, 4, 100, 50000},
        SaleCase{"RemoveWhatIsNotInTheCart", {}, {{3, '-', 1, false}}, 100, 3, 0, 0},
        SaleCase{"RemoveMoreThanTheCartHolds", {}, {{3, '+', 2, true}, {3, '-', 3, false}}, 98, 3, 2, 6000},
        SaleCase{"RemoveExactlyTheCartsUnits", {}, {{3, '+', 2, true}, {3, '-', 2, true}}, 100, 3, 0, 0},
        SaleCase{"ZeroFromEmptyStock", NO_COFFEE, {{7, '+', 0, true}}, 0, 7, 0, 0},
        SaleCase{"NegativeQuantityAdd", {}, {{1, '+', -1, false}}, 100, 1, 0, 0},
        SaleCase{"NegativeQuantityRemove", {}, {{1, '+', 3, true}, {1, '-', -1, false}}, 97, 1, 3, 3000},
        SaleCase{"ProductZero", {}, {{0, '+', 1, false}, {0, '-', 1, false}}, 100, 1, 0, 0},
        SaleCase{"ProductEight", {}, {{8, '+', 1, false}}, 100, 1, 0, 0},
        SaleCase{"IceCreamPrices", {}, {{2, '+', 2, true}, {2, '-', 1, true}}, 99, 2, 1, 1500},
        SaleCase{"FailedEditMidCart", {}, {{1, '+', 1, true}, {2, '+', 101, false}, {1, '+', 1, true}}, 98, 1, 2, 2000},
        SaleCase{"NegativeStockSellsNothing", NEGATIVE_WATER, {{4, '+', 0, false}}, -5, 4, 0, 0},
        SaleCase{"HugeQuantityIsRefused", std::vector<int>(7, INT_MAX), {{7, '+', INT_MAX, false}}, INT_MAX, 7, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The stock is ample and the cart small, so only the day's total can cause the refusal. The prices
// in `storage` stay zero here, yet the total rises by 500: the price that `sale` charges does not
// come from there.
TEST(CartEditingTotals, AnEditThatWouldOverflowTheDaysSalesIsRefused) {
    Storage storage{};
    for (Product& p : storage.product) p.volume = 100;
    storage.totalSales = INT_MAX - 500;
    SaleRecord cart{};
    init_SU(&cart);
    key = SALE;
    sale(4, '+', 1, cart, storage);  // 500: just fits
    EXPECT_EQ(key, SALE);
    sale(4, '+', 1, cart, storage);
    EXPECT_EQ(key, ERROR);
    // INT_MAX - 500 + 500 lands exactly on the limit, which is still allowed. The second unit
    // would pass it, and signed overflow is undefined in C++, so the edit has to be refused before
    // the addition.
    EXPECT_EQ(storage.totalSales, INT_MAX);
    EXPECT_EQ(cart.item[3].count, 1);
}

}  // namespace

// ==== payment ================================================================

// Payment: taking the money, the change, the stamp, the code and the ledger.
namespace {

// Runs `payment` on the global ledgers `sm` with typed amounts from a script. The clock stands at
// 09:05:41 on 3 March 2026 until a test moves it, so the expected codes are fixed.
class Payment : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override {
        freshStore({2026, 3, 3, 9, 5, 41});
        key = PAYMENT;
    }
    // `sm` is global and outlives the fixture, so receipts left in it would be counted by the next
    // test.
    void TearDown() override { freeLedgers(sm); }

    // Fills the cart through `sale`, so the stock and the day's sales have moved before payment
    // starts; `payment` is given no Storage. `key` is SALE just for the edit and PAYMENT on
    // return, the state the tests call `payment` in. A count of 0 gives an empty cart.
    static std::unique_ptr<SaleRecord> cartOf(int product, int count) {
        auto cart = std::make_unique<SaleRecord>();
        init_SU(cart.get());
        key = SALE;
        if (count) sale(product, '+', count, *cart, innerStorage);
        key = PAYMENT;
        return cart;
    }
};

TEST_F(Payment, ExactMoneyGivesNoChangeAndFilesTheReceipt) {
    ScriptedTerminal terminal("3000\n");
    auto cart = cartOf(3, 1);
    // Taken before the call, because `payment` moves the record out of `cart`. The pointer stays
    // good afterwards: the ledger owns the same object rather than a copy, as the last check
    // shows.
    SaleRecord* receipt = cart.get();
    ASSERT_TRUE(payment(cart, sm));
    EXPECT_EQ(cart, nullptr) << "the ledger took the cart over";
    EXPECT_EQ(receipt->money, 3000);
    EXPECT_EQ(receipt->change, 0);
    EXPECT_EQ(receipt->status, '0');
    EXPECT_STREQ(receipt->code.data(), "202603030905") << "zero-padded, no seconds";
    EXPECT_EQ(receipt->date.second, 41);
    EXPECT_EQ(sm.saleCount, 1);
    EXPECT_EQ(sm.saleList->saleRecord.get(), receipt);
}

// 2999 is one short of the 3000 due, so a second amount is read; 5000 then leaves 2000 as change.
TEST_F(Payment, TooLittleIsRefusedUntilEnoughThenTheMessageGoes) {
    ScriptedTerminal terminal("2999\n5000\n");
    auto cart = cartOf(3, 1);
    SaleRecord* receipt = cart.get();
    ASSERT_TRUE(payment(cart, sm));
    EXPECT_EQ(receipt->money, 5000);
    EXPECT_EQ(receipt->change, 2000);
    EXPECT_NE(terminal.output().find("[ERROR] : Insufficient amount"), std::string::npos);
    // The raw output keeps the refusal's text even after it is wiped from the terminal. Replaying
    // the output on a screen model shows what the cashier sees at the end.
    ScreenModel screen;
    terminal.showOn(screen);
    EXPECT_EQ(screen.text(20, 2, 63), std::string(63, ' ')) << "row 20 cleared after the accepted amount";
    EXPECT_EQ(screen.text(19, 2, 8), "money : ");
}

// With nothing in the cart the amount due is 0, so 0 is enough and -1 is the first amount that
// falls short.
TEST_F(Payment, AnEmptyCartTakesAnyAmountFromZero) {
    ScriptedTerminal terminal("-1\n0\n");
    auto cart = cartOf(1, 0);
    SaleRecord* receipt = cart.get();
    ASSERT_TRUE(payment(cart, sm));
    EXPECT_EQ(receipt->amount, 0);
    EXPECT_EQ(receipt->money, 0);
    EXPECT_NE(terminal.output().find("Insufficient amount"), std::string::npos) << "-1 refused";
}

// The clock stands still between the two payments, so both would be stamped 09:05. The second one
// moves on to 09:06, in its date as well as in its code.
TEST_F(Payment, TwoPaymentsInOneStoreMinuteGetTwoCodesNewestFirst) {
    ScriptedTerminal terminal("1000\n500\n");
    auto first = cartOf(1, 1);
    SaleRecord* older = first.get();
    ASSERT_TRUE(payment(first, sm));
    auto second = cartOf(4, 1);
    SaleRecord* newer = second.get();
    ASSERT_TRUE(payment(second, sm));
    EXPECT_EQ(sm.saleCount, 2);
    // New records go to the head of the list. A search from the head therefore meets the latest
    // receipt first, which the refund of a shared code relies on.
    EXPECT_EQ(sm.saleList->saleRecord.get(), newer);
    EXPECT_EQ(sm.saleList->next->saleRecord.get(), older);
    EXPECT_EQ(sm.saleList->next->next, nullptr);
    EXPECT_STREQ(older->code.data(), "202603030905");
    EXPECT_STREQ(newer->code.data(), "202603030906") << "the next free minute of the tick";
    EXPECT_EQ(newer->date.minute, 6) << "the receipt's date agrees with its code";
}

// A tick moves the clock eight minutes: eight payments fit in it, and a
// ninth waits for the next tick. Near midnight fewer fit, none past it.
TEST_F(Payment, ManyPaymentsInOneTickGetDistinctCodesAndNoneCrossesMidnight) {
    // `fit` is the number of free minutes from `tick` up to `next` or midnight, whichever comes
    // first. From 09:55 these are 09:55 to 10:02, eight codes; from 23:56 they are 23:56 to 23:59,
    // four. `waited` is the code of the payment after those, stamped with `next`.
    struct Case {
        ClockTime tick;
        int fit;
        ClockTime next;
        const char* waited;
    };
    for (const Case& c : {Case{{2026, 3, 3, 9, 55, 0}, 8, {2026, 3, 3, 10, 3, 0}, "202603031003"},
                          Case{{2026, 12, 31, 23, 56, 0}, 4, {2027, 1, 1, 0, 4, 0}, "202701010004"}}) {
        // Replaces the clock that SetUp started, so that each case begins at its own tick.
        freshStore(c.tick);
        key = PAYMENT;
        std::string typed;
        // One amount for each payment, including the one that waits, hence `<=`. With a line too
        // few the last payment would meet the end of the input and fail instead of waiting for the
        // clock.
        for (int i = 0; i <= c.fit; ++i) typed += "0\n";
        ScriptedTerminal terminal(typed);
        std::set<std::string> codes;
        for (int i = 0; i < c.fit; ++i) {
            auto cart = cartOf(1, 0);
            SaleRecord* receipt = cart.get();
            ASSERT_TRUE(payment(cart, sm));
            // A code moved past midnight would put the sale on the wrong day, so the date must
            // stay that of the tick. The next check ties the code to that same date.
            EXPECT_EQ(dateDigits(receipt->date), dateDigits(c.tick)) << receipt->code.data();
            EXPECT_EQ(stampCode(receipt->date), receipt->code);
            codes.insert(receipt->code.data());
        }
        // The set drops duplicates, so its size equals the number of payments only if no code was
        // given twice.
        EXPECT_EQ(codes.size(), static_cast<std::size_t>(c.fit));
        // Atomic because the clock thread writes it while the test's thread may be reading it.
        std::atomic<bool> ticked{false};
        // The clock moves from another thread because `payment` blocks the test's own while no
        // minute is free. The 50 ms delay gives it time to start waiting; had it returned without
        // waiting, `ticked` would most likely still be false.
        std::thread clock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ticked = true;  // before the new time is published, so a payment that saw it sees this too
            publishPosTime(c.next);
        });
        auto cart = cartOf(1, 0);
        SaleRecord* waited = cart.get();
        ASSERT_TRUE(payment(cart, sm));
        EXPECT_TRUE(ticked) << "the ninth payment returned before the clock moved";
        clock.join();
        EXPECT_STREQ(waited->code.data(), c.waited);
        // The next case runs in the same test, before TearDown, and needs empty ledgers too.
        freeLedgers(sm);
    }
}

// 10 is less than the 3000 due and no further line follows. `payment` then returns false without
// moving the cart or filing anything, so the caller still owns the sale.
TEST_F(Payment, EndOfInputPaysNothing) {
    ScriptedTerminal terminal("10\n");
    auto cart = cartOf(3, 1);
    EXPECT_FALSE(payment(cart, sm));
    ASSERT_NE(cart, nullptr) << "the cart stays with the caller";
    EXPECT_EQ(sm.saleCount, 0);
    EXPECT_EQ(sm.saleList, nullptr);
}

}  // namespace

// ==== refunds ================================================================

// Refunds by receipt code.
namespace {

// Refunds receipts by code on the global stock and ledgers. `paid` files a finished sale and
// `attempt` runs one refund with a scripted answer; the clock at 10:30 stamps the refunds
// themselves.
class Refund : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 10, 30, 0}); }
    void TearDown() override { freeLedgers(sm); }

    // A paid sale of these counts (product number -> units), stamped `when`.
    SaleRecord* paid(std::initializer_list<std::pair<int, int>> lines, ClockTime when) {
        // Builds the paid record without `payment`, which would pick a free code by itself. That
        // lets a test choose any time, and even give two receipts the same code. The lines still
        // go through `sale`, so stock and totals agree with the record.
        auto cart = std::make_unique<SaleRecord>();
        init_SU(cart.get());
        key = SALE;
        for (auto [product, units] : lines) sale(product, '+', units, *cart, innerStorage);
        cart->money = cart->amount;
        cart->date = when;
        cart->code = stampCode(when);
        // Read before the move below empties `cart`. It stays valid for as long as the record is
        // in the ledger; a settlement that closes its day ends that.
        SaleRecord* record = cart.get();
        pushSale(sm, std::move(cart));
        return record;
    }

    // Runs one refund attempt as the loop does; returns `key` after it.
    int attempt(const char* code, const char* answer, RefundRecord** filed = nullptr) {
        // `refund` tells its outcome through `key`, and the record's owner follows from it: with
        // REFUND the ledger has it, with MENU it is already freed, with ERROR the caller keeps it.
        // The checks below hold every attempt to this, whatever the test is about.
        ScriptedTerminal terminal(std::string("\n") + answer + "\n");
        key = REFUND;
        auto record = std::make_unique<RefundRecord>();
        // Kept because `record` is null after a success. It is handed out through `filed` only
        // then, when the ledger keeps the object alive.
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

// Gives the code 202612220904 that the tests below ask for, earlier on the same day as the
// fixture's clock.
const ClockTime MORNING{2026, 12, 22, 9, 4, 0};

// Two units at 1500 and one at 500 make 3500. The volumes are noted after the sale, so the refund
// must raise them by exactly the units sold, and product 1, which was not on the receipt, must not
// move.
TEST_F(Refund, PutsTheUnitsBackAndCountsTheAmount) {
    SaleRecord* receipt = paid({{2, 2}, {4, 1}}, MORNING);
    int before[7];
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

// The first refund sets the receipt's status to '1', and a receipt in that state no longer matches
// its code. The amount stays at 1000, so the refused attempt added nothing.
TEST_F(Refund, ASecondRefundOfTheSameReceiptIsRefused) {
    paid({{1, 1}}, MORNING);
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(attempt("202612220904", "y"), ERROR);
    EXPECT_EQ(innerStorage.totalRefund, 1000);
    EXPECT_EQ(sm.refundCount, 1);
}

// The search starts at the newest record and passes over those already refunded. The same code
// therefore finds the newer receipt first and the older one on the second attempt.
TEST_F(Refund, SharedCodesTakeTheNewerFirst) {
    SaleRecord* older = paid({{1, 1}}, MORNING);
    SaleRecord* newer = paid({{7, 1}}, MORNING);
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(newer->status, '1');
    EXPECT_EQ(older->status, '0');
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(older->status, '1');
}

// A receipt without lines can be refunded like any other and is filed, but with no units and an
// amount of 0 the stock file's text stays the same.
TEST_F(Refund, AnEmptyReceiptRefundsNothing) {
    paid({}, MORNING);
    std::string before = productFileText(innerStorage);
    ASSERT_EQ(attempt("202612220904", "y"), REFUND);
    EXPECT_EQ(productFileText(innerStorage), before);
}

// Answering "n" must leave no trace: status, total and refund count stay as they were, and the
// last attempt proves that the receipt can still be found and refunded.
TEST_F(Refund, DecliningLeavesTheReceiptRefundable) {
    SaleRecord* receipt = paid({{3, 1}}, MORNING);
    EXPECT_EQ(attempt("202612220904", "n"), MENU);
    EXPECT_EQ(receipt->status, '0');
    EXPECT_EQ(innerStorage.totalRefund, 0);
    EXPECT_EQ(sm.refundCount, 0);
    EXPECT_EQ(attempt("202612220904", "y"), REFUND);
}

// The three codes are one digit short, one minute off and empty. Part of a code never matches,
// even when its digits agree with the start of a real one.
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
    // The store gets a copy of the record, and it must be committed before `settle`, which drops
    // the closed day from the ledgers. After that the store is where the receipt can still be
    // found.
    paidEvent.sale = *paid({{5, 3}}, MORNING);
    ASSERT_TRUE(store->commit(paidEvent));
    key = SETTLE;
    publishPosTime({2026, 12, 23, 0, 4, 0});
    settle(innerStorage, sm);
    EXPECT_EQ(sm.saleCount, 0) << "the closed day left memory";
    RefundRecord* filed = nullptr;
    ASSERT_EQ(attempt("202612220904", "y", &filed), REFUND);
    EXPECT_EQ(filed->receipt.status, '1');
    EXPECT_EQ(filed->receipt.item[4].count, 3);
    // The settlement has already restocked to 100, so the three units returned make 103. The stock
    // may thus stand above 100 until the next settlement. Their amount is 3 * 800 = 2400.
    EXPECT_EQ(innerStorage.product[4].volume, 103);
    EXPECT_EQ(innerStorage.totalRefund, 2400);
    EXPECT_EQ(innerStorage.totalSales, 0);
    // `refund` changes the ledgers and the stock; the commit records it in the store, where
    // `findReceipt` then reports the status '1'.
    StoreEvent refunded{StoreEvent::REFUND};
    refunded.refund = *filed;
    ASSERT_TRUE(store->commit(refunded));
    EXPECT_EQ(attempt("202612220904", "y"), ERROR) << "refunded once, ever";
    EXPECT_EQ(store->findReceipt(toWord("202612220904"))->status, '1');
}

}  // namespace

// ==== the stock stamp and the settlement =====================================

// The stock stamp and the daily settlement.
namespace {

// Runs `settle` and `stock` on the global stock and ledgers. A record belongs to the closed day
// when its date is before the clock's, so the tests steer the outcome by the stamps of their
// records and by `publishPosTime`.
class Settlement : public ::testing::Test {
protected:
    // Built before SetUp and destroyed after TearDown, so it is there for the whole test,
    // including the reports read back by their bare file names.
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 17, 12, 5}); }
    void TearDown() override { freeLedgers(sm); }
};

// A sale of `units` snacks stamped `when`, on the sale ledger.
void paidSnacks(int units, ClockTime when) {
    // Sets the fields by hand instead of calling `sale`, so it has to keep them consistent itself:
    // the amount is units * 1000, the stock drops by the units and the day's sales rise by the
    // amount. Unlike `sale` it checks no stock, so the caller must not ask for more than there is.
    auto cart = std::make_unique<SaleRecord>();
    init_SU(cart.get());
    cart->item[0].count = units;
    cart->amount = cart->money = units * 1000;
    cart->date = when;
    cart->code = stampCode(when);
    innerStorage.product[0].volume -= units;
    innerStorage.totalSales += cart->amount;
    pushSale(sm, std::move(cart));
}

TEST_F(Settlement, ReportsTheClosedDayThenRestocksAndClears) {
    paidSnacks(97, {2026, 12, 22, 17, 12, 5});
    innerStorage.product[3].volume = 250;  // above 100 after refunds
    // The report still shows a total refund of 0, because it adds up the records in the ledgers
    // and not this running total. The settlement resets the total all the same.
    innerStorage.totalRefund = 1500;       // of a refund made before this run: not in the ledgers
    SETTLE_SIGN = true;
    publishPosTime({2026, 12, 23, 0, 4, 5});
    key = SETTLE;
    settle(innerStorage, sm);

    // The file is named after the day on which the settlement runs, the 23rd, while the sale it
    // lists is from the 22nd.
    std::string report = readFile("settle_20261223.txt");
    EXPECT_NE(report.find("s_code : 202612221712\n"), std::string::npos) << report;
    EXPECT_NE(report.find("total sales : 97000, count : 1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("total refund : 0, count : 0"), std::string::npos) << report;
    for (const Product& entry : innerStorage.product) EXPECT_EQ(entry.volume, 100);
    EXPECT_EQ(innerStorage.totalSales, 0);
    EXPECT_EQ(innerStorage.totalRefund, 0);
    EXPECT_EQ(innerStorage.date.day, 23);
    EXPECT_EQ(innerStorage.date.minute, 4);
    EXPECT_FALSE(SETTLE_SIGN);
    EXPECT_EQ(key, MENU);
    EXPECT_EQ(takeDueMessage(), "");
}

// A cart open across midnight is paid on the new day: the settlement that
// closes the old day leaves it, the restock does not hand its units back, and
// the next settlement closes it. Each record is settled exactly once.
TEST_F(Settlement, ARecordOfTheNewDayWaitsForTheNextSettlement) {
    paidSnacks(2, {2026, 12, 31, 23, 59, 0});
    paidSnacks(5, {2027, 1, 1, 0, 2, 0});
    publishPosTime({2027, 1, 1, 0, 4, 0});
    key = SETTLE;
    settle(innerStorage, sm);
    std::string first = readFile("settle_20270101.txt");
    EXPECT_NE(first.find("s_code : 202612312359\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("202701010002"), std::string::npos) << first;
    EXPECT_NE(first.find("total sales : 2000, count : 1\n"), std::string::npos) << first;
    // Every product goes back to 100, then the sales that stay in the ledger are taken off again:
    // 100 - 5 = 95. The day's sales are rebuilt in the same way, 5 * 1000 = 5000.
    EXPECT_EQ(innerStorage.product[0].volume, 95) << "100 less what the new day sold";
    EXPECT_EQ(innerStorage.totalSales, 5000);
    EXPECT_EQ(sm.saleCount, 1) << "the closed record left memory";

    // A day later the remaining sale is old as well. It appears in this report only, and with
    // nothing left in the ledger the stock returns to the full 100.
    publishPosTime({2027, 1, 2, 0, 4, 0});
    key = SETTLE;
    settle(innerStorage, sm);
    std::string second = readFile("settle_20270102.txt");
    EXPECT_NE(second.find("s_code : 202701010002\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("202612312359"), std::string::npos) << second;
    EXPECT_NE(second.find("total sales : 5000, count : 1\n"), std::string::npos) << second;
    EXPECT_EQ(innerStorage.product[0].volume, 100);
    EXPECT_EQ(sm.saleCount, 0);
}

// The test pushes the refund without touching the stock or the refund total. The 103 units and the
// 3000 therefore come from `settle`, which works both out from the refund that stays in the
// ledger: 100 + 3 units and 3 * 1000.
TEST_F(Settlement, ARefundOfTheNewDayPutsItsUnitsOnTopOfTheRestock) {
    paidSnacks(3, {2026, 12, 22, 9, 0, 0});
    auto refund = std::make_unique<RefundRecord>();
    refund->receipt = *sm.saleList->saleRecord;
    refund->date = {2026, 12, 23, 0, 1, 0};
    refund->code = stampCode(refund->date);
    pushRefund(sm, std::move(refund));
    publishPosTime({2026, 12, 23, 0, 4, 0});
    key = SETTLE;
    settle(innerStorage, sm);
    EXPECT_EQ(innerStorage.product[0].volume, 103);
    EXPECT_EQ(innerStorage.totalRefund, 3000);
    EXPECT_EQ(sm.refundCount, 1);
}

// The sale is dated the 21st and the clock stands at the 22nd, so there is a day to close without
// moving the clock. The report fails when its file is created, yet the restock goes on and `key`
// returns to MENU; the failure is kept as a message for the till to show.
TEST_F(Settlement, AReportThatCannotBeWrittenIsRecordedAndNothingIsLost) {
    InjectedWriteFaults faults;
    faults.failAt(WriteStep::Create, "settle_");  // a full disk
    paidSnacks(4, {2026, 12, 21, 9, 0, 0});
    key = SETTLE;
    settle(innerStorage, sm);
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write settle_20261222.txt");
    EXPECT_EQ(key, MENU);
    EXPECT_EQ(innerStorage.product[0].volume, 100);
}

// Only a store restored from a backup settles a day whose report exists:
// the report then takes the next free number, and no report is replaced.
TEST_F(Settlement, AReportOfTheSameDayAlreadyOnDiskIsNeverReplaced) {
    writeFile("settle_20261222.txt", "the report before the restore");
    std::filesystem::create_directory("settle_20261222.2.txt");  // whatever stands there is taken too
    paidSnacks(1, {2026, 12, 21, 9, 0, 0});
    key = SETTLE;
    settle(innerStorage, sm);
    EXPECT_EQ(readFile("settle_20261222.txt"), "the report before the restore");
    // The plain name and number 2 are both taken, so the report gets number 3. A name counts as
    // taken if anything at all exists under it, a directory included.
    EXPECT_NE(readFile("settle_20261222.3.txt").find("sale list\ns_code : 202612210900\n"), std::string::npos);
    EXPECT_EQ(takeDueMessage(), "");
}

TEST_F(Settlement, StockChangesOnlyTheStamp) {
    // An empty stock and a nonzero total are values that a settlement would reset, so a restock
    // done by mistake would show up in the comparison.
    innerStorage.product[2].volume = 0;
    innerStorage.totalSales = 3000;
    std::string before = productFileText(innerStorage);
    publishPosTime({2026, 12, 22, 18, 40, 5});
    stock(innerStorage);
    EXPECT_EQ(innerStorage.date.hour, 18);
    EXPECT_EQ(innerStorage.date.minute, 40);
    // The stamp has just changed and the text is still equal, so `productFileText` covers the
    // products and totals but not the stamp.
    EXPECT_EQ(productFileText(innerStorage), before);
}

}  // namespace

// ==== broken invariants ======================================================

// The invariants whose breaking would corrupt the records abort the program
// where the checks are on (builds without NDEBUG: the sanitizer builds).
namespace {

// `breakAndGoOn` runs in a child process that is expected to die. `told` is matched as a regular
// expression against what the child writes to stderr, so characters special to one would need
// escaping.
struct BrokenCase {
    const char* name;
    std::function<void()> breakAndGoOn;  // breaks an invariant, then does what the program does next
    const char* told;                    // what the failed check says
};
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

// A paid snack, stamped `minute` past 10:00 on 22 December.
std::unique_ptr<SaleRecord> snackAt(int minute) {
    // Leaves the global stock and totals alone, unlike `paidSnacks`, because the cases use ledgers
    // of their own. The record itself is consistent, one unit for 1000, so the only fault in a
    // case is the one it makes on purpose.
    auto sale = std::make_unique<SaleRecord>();
    init_SU(sale.get());
    sale->item[0].count = 1;
    sale->amount = sale->money = 1000;
    sale->date = {2026, 12, 22, 10, minute, 0};
    sale->code = stampCode(sale->date);
    return sale;
}

class BrokenInvariant : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenInvariant, Aborts) {
#ifdef NDEBUG
    // GTEST_SKIP returns from the test, so the death check below is not run where nothing would
    // abort.
    GTEST_SKIP() << "the checks are off in this build (NDEBUG)";
#endif
    // This style starts the test program anew for the child instead of only forking it, which
    // matters when other threads may be running: a fork copies just the calling thread and can
    // leave locks held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().breakAndGoOn(), GetParam().told);
}

// Each case makes one thing wrong and then calls `pushSale`, `settle` or `sale`, which has to
// notice it. The ledgers, carts and stock are local to the case, and the change to `key` dies with
// the child process.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenInvariant,
    ::testing::Values(
        BrokenCase{"ALedgerNodeHoldingASaleAndARefund",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       // The first push was sound; now the node owns two records. The second push
                       // is there to run the check over the list that holds it.
                       ledgers.saleList->refundRecord = std::make_unique<RefundRecord>();
                       pushSale(ledgers, snackAt(8));
                   },
                   "a ledger node holding a sale and a refund"},
        BrokenCase{"ARefundNodeWithoutItsRecord",
                   [] {
                       SaleManagement ledgers{};
                       ledgers.refundList = std::make_unique<LedgerNode>();
                       // The count agrees with the one node in the list, so the missing record is
                       // the only thing wrong. The push is of a sale, which shows that `pushSale`
                       // checks the refund list too.
                       ledgers.refundCount = 1;
                       pushSale(ledgers, snackAt(0));
                   },
                   "a ledger node without its record"},
        BrokenCase{"ASaleCountThatIsNotTheListsLength",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       // The count says 2 while the list holds one node.
                       ++ledgers.saleCount;
                       pushSale(ledgers, snackAt(8));
                   },
                   "the sale count is not the sale list's length"},
        BrokenCase{"ASettlementOfLedgersWhoseRefundCountIsOff",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       ledgers.refundCount = 1;
                       Storage storage{};
                       key = SETTLE;
                       settle(storage, ledgers);
                   },
                   "the refund count is not the refund list's length"},
        BrokenCase{"ACartWhoseAmountIsNotItsLines",
                   [] {
                       SaleRecord cart{};
                       init_SU(&cart);
                       // The cart has no units, so its lines add up to 0, not 999. Product 1 gets
                       // stock below so that the edit would otherwise be an ordinary one.
                       cart.amount = 999;
                       Storage storage{};
                       storage.product[0].volume = 100;
                       key = SALE;
                       sale(1, '+', 1, cart, storage);
                   },
                   "a cart whose amount is not the sum of its lines"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
