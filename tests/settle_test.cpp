// The stock stamp and the daily settlement.
#include <gtest/gtest.h>

#include <filesystem>

#include "library.h"
#include "process.h"
#include "support.h"

namespace {

class Settlement : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 17, 12, 5}); }
    void TearDown() override { freeLedgers(sm); }
};

TEST_F(Settlement, ReportsTheDayThenRestocksAndClears) {
    innerStorage.product[0].volume = 3;
    innerStorage.product[3].volume = 250;  // above 100 after refunds
    innerStorage.totalSales = 97000;
    innerStorage.totalRefund = 1500;
    SETTLE_SIGN = true;
    publishPosTime({2026, 12, 23, 0, 4, 5});
    key = SETTLE;
    settle(innerStorage, sm);

    std::string report = readFile("settle_20261223.txt");
    EXPECT_NE(report.find("total sales : 97000, count : 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("total refund : 1500, count : 0"), std::string::npos) << report;
    for (const Product& entry : innerStorage.product) EXPECT_EQ(entry.volume, 100);
    EXPECT_EQ(innerStorage.totalSales, 0);
    EXPECT_EQ(innerStorage.totalRefund, 0);
    EXPECT_EQ(innerStorage.date.day, 23);
    EXPECT_EQ(innerStorage.date.minute, 4);
    EXPECT_FALSE(SETTLE_SIGN);
    EXPECT_EQ(key, MENU);
    EXPECT_EQ(takeFileFault(), "");
}

TEST_F(Settlement, LeavesTheLedgersAsTheyAre) {
    auto cart = std::make_unique<SaleRecord>();
    init_SU(cart.get());
    pushSale(sm, std::move(cart));
    key = SETTLE;
    settle(innerStorage, sm);
    EXPECT_EQ(sm.saleCount, 1);
    EXPECT_NE(sm.saleList, nullptr);
}

TEST_F(Settlement, AReportThatCannotBeWrittenIsRecordedAndNothingIsLost) {
    std::filesystem::create_directory("settle_20261222.txt");  // a directory stands in the way
    innerStorage.totalSales = 4000;
    key = SETTLE;
    settle(innerStorage, sm);
    EXPECT_EQ(takeFileFault(), "[ERROR] cannot write settle_20261222.txt");
    EXPECT_EQ(key, MENU);
    EXPECT_EQ(innerStorage.product[0].volume, 100);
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
