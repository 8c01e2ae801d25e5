// The stock stamp and the daily settlement.
#include <gtest/gtest.h>

#include <filesystem>

#include "library.h"
#include "message_line.h"
#include "process.h"
#include "support.h"

namespace {

class Settlement : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 17, 12, 5}); }
    void TearDown() override { freeLedgers(sm); }
};

// A sale of `units` snacks stamped `when`, on the sale ledger.
void paidSnacks(int units, ClockTime when) {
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
    innerStorage.totalRefund = 1500;       // of a refund made before this run: not in the ledgers
    SETTLE_SIGN = true;
    publishPosTime({2026, 12, 23, 0, 4, 5});
    key = SETTLE;
    settle(innerStorage, sm);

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
    EXPECT_EQ(innerStorage.product[0].volume, 95) << "100 less what the new day sold";
    EXPECT_EQ(innerStorage.totalSales, 5000);
    EXPECT_EQ(sm.saleCount, 1) << "the closed record left memory";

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
    EXPECT_NE(readFile("settle_20261222.3.txt").find("sale list\ns_code : 202612210900\n"), std::string::npos);
    EXPECT_EQ(takeDueMessage(), "");
}

TEST_F(Settlement, StockChangesOnlyTheStamp) {
    innerStorage.product[2].volume = 0;
    innerStorage.totalSales = 3000;
    std::string before = productFileText(innerStorage);
    publishPosTime({2026, 12, 22, 18, 40, 5});
    stock(innerStorage);
    EXPECT_EQ(innerStorage.date.hour, 18);
    EXPECT_EQ(innerStorage.date.minute, 40);
    EXPECT_EQ(productFileText(innerStorage), before);
}

}  // namespace
