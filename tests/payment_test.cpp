// Payment: taking the money, the change, the stamp, the code and the ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "library.h"
#include "process.h"
#include "support.h"

namespace {

class Payment : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override {
        freshStore({2026, 3, 3, 9, 5, 41});
        key = PAYMENT;
    }
    void TearDown() override { freeLedgers(sm); }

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

TEST_F(Payment, TooLittleIsRefusedUntilEnoughThenTheMessageGoes) {
    ScriptedTerminal terminal("2999\n5000\n");
    auto cart = cartOf(3, 1);
    SaleRecord* receipt = cart.get();
    ASSERT_TRUE(payment(cart, sm));
    EXPECT_EQ(receipt->money, 5000);
    EXPECT_EQ(receipt->change, 2000);
    EXPECT_NE(terminal.output().find("[ERROR] : Insufficient amount"), std::string::npos);
    ScreenModel screen;
    terminal.showOn(screen);
    EXPECT_EQ(screen.text(20, 2, 63), std::string(63, ' ')) << "row 20 cleared after the accepted amount";
    EXPECT_EQ(screen.text(19, 2, 8), "money : ");
}

TEST_F(Payment, AnEmptyCartTakesAnyAmountFromZero) {
    ScriptedTerminal terminal("-1\n0\n");
    auto cart = cartOf(1, 0);
    SaleRecord* receipt = cart.get();
    ASSERT_TRUE(payment(cart, sm));
    EXPECT_EQ(receipt->amount, 0);
    EXPECT_EQ(receipt->money, 0);
    EXPECT_NE(terminal.output().find("Insufficient amount"), std::string::npos) << "-1 refused";
}

TEST_F(Payment, TwoPaymentsInOneStoreMinuteGetTwoCodesNewestFirst) {
    ScriptedTerminal terminal("1000\n500\n");
    auto first = cartOf(1, 1);
    SaleRecord* older = first.get();
    ASSERT_TRUE(payment(first, sm));
    auto second = cartOf(4, 1);
    SaleRecord* newer = second.get();
    ASSERT_TRUE(payment(second, sm));
    EXPECT_EQ(sm.saleCount, 2);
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
    struct Case {
        ClockTime tick;
        int fit;
        ClockTime next;
        const char* waited;
    };
    for (const Case& c : {Case{{2026, 3, 3, 9, 55, 0}, 8, {2026, 3, 3, 10, 3, 0}, "202603031003"},
                          Case{{2026, 12, 31, 23, 56, 0}, 4, {2027, 1, 1, 0, 4, 0}, "202701010004"}}) {
        freshStore(c.tick);
        key = PAYMENT;
        std::string typed;
        for (int i = 0; i <= c.fit; ++i) typed += "0\n";
        ScriptedTerminal terminal(typed);
        std::set<std::string> codes;
        for (int i = 0; i < c.fit; ++i) {
            auto cart = cartOf(1, 0);
            SaleRecord* receipt = cart.get();
            ASSERT_TRUE(payment(cart, sm));
            EXPECT_EQ(dateDigits(receipt->date), dateDigits(c.tick)) << receipt->code.data();
            EXPECT_EQ(stampCode(receipt->date), receipt->code);
            codes.insert(receipt->code.data());
        }
        EXPECT_EQ(codes.size(), static_cast<std::size_t>(c.fit));
        std::atomic<bool> ticked{false};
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
        freeLedgers(sm);
    }
}

TEST_F(Payment, EndOfInputPaysNothing) {
    ScriptedTerminal terminal("10\n");
    auto cart = cartOf(3, 1);
    EXPECT_FALSE(payment(cart, sm));
    ASSERT_NE(cart, nullptr) << "the cart stays with the caller";
    EXPECT_EQ(sm.saleCount, 0);
    EXPECT_EQ(sm.saleList, nullptr);
}

}  // namespace
