// The record files, byte for byte, and the writer that puts them on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "inventory_file.h"
#include "library.h"
#include "message_line.h"
#include "process.h"
#include "state_files.h"
#include "support.h"

namespace {

// A paid sale of these counts (one per product, catalogue order) stamped `when`.
SaleRecord receiptOf(std::array<int, 7> counts, ClockTime when, int money = 0) {
    // init_SU fills in the prices that the amount below is worked out from, so it has to come
    // before the loop.
    SaleRecord sale{};
    init_SU(&sale);
    for (std::size_t i = 0; i < 7; ++i) {
        sale.item[i].count = counts[i];
        // For the counts {0, 2, 0, 0, 0, 0, 1} this gives 2 * 1500 + 1 * 2000 = 5000.
        sale.amount += counts[i] * sale.item[i].price;
    }
    // A money of 0 stands for exact payment, which leaves no change. With 10000 handed over for
    // 5000 the change is 5000.
    sale.money = money ? money : sale.amount;
    sale.change = sale.money - sale.amount;
    sale.date = when;
    // The code comes from the same time as the date, so the two cannot disagree.
    sale.code = stampCode(when);
    return sale;
}

// The refund holds a copy of the sale, and only that copy is marked '1'. A test that wants the
// sale in the ledger marked as well has to do it itself. The refund's own date and code come from
// `when`, while the copy keeps those of the payment.
RefundRecord refundOf(const SaleRecord& sale, ClockTime when) {
    RefundRecord refund{};
    refund.receipt = sale;
    refund.receipt.status = '1';
    refund.date = when;
    refund.code = stampCode(when);
    return refund;
}

Storage storeWith(std::array<int, 7> volumes, int sales, int refunds) {
    Storage storage{};
    for (std::size_t i = 0; i < 7; ++i) {
        // Three digits and a closing 0, so the code can be read as a C string.
        storage.product[i].code = {CATALOGUE[i].code[0], CATALOGUE[i].code[1], CATALOGUE[i].code[2], 0};
        storage.product[i].name = toWord(CATALOGUE[i].name);
        storage.product[i].price = CATALOGUE[i].price;
        storage.product[i].volume = volumes[i];
    }
    // The totals are simply what the caller says; they are not worked out from any record.
    storage.totalSales = sales;
    storage.totalRefund = refunds;
    return storage;
}

// Ledgers built oldest first, as payments and refunds push them.
struct Ledgers {
    SaleManagement sm{};
    // The ledgers are emptied even when a test leaves early through a failed assertion.
    ~Ledgers() { freeLedgers(sm); }
    // Pushes a copy of the record and returns a pointer to that copy, so a test can still mark it
    // as refunded. The ledger owns it: the pointer must not be deleted, nor used once the ledgers
    // are freed.
    SaleRecord* sale(const SaleRecord& s) {
        auto record = std::make_unique<SaleRecord>(s);
        // Taken before the move, after which `record` is null.
        SaleRecord* raw = record.get();
        pushSale(sm, std::move(record));
        return raw;
    }
    void refund(const RefundRecord& r) { pushRefund(sm, std::make_unique<RefundRecord>(r)); }
};

// Month, day, hour and minute have one digit each, so the expected texts also show the padding
// with zeros.
const ClockTime MARCH_3{2026, 3, 3, 9, 5, 12};

// ---- receipts and refund files ----------------------------------------------------

TEST(ReceiptFile, ListsTheLinesWithCountsAndEndsWithoutANewline) {
    // Products with a count of 0 get no line. The amount is 2 * 1500 + 2000 = 5000.
    EXPECT_EQ(receiptText(receiptOf({0, 2, 0, 0, 0, 0, 1}, MARCH_3)),
              "receipt code : 2026.03.03.09.05\n"
              "date : 2026.03.03\n"
              "sale product list\n"
              "[prdouct name]\t[price]\t[count]\n"
              " ice-cream\t 1500\t 2\n"
              " coffee\t\t 2000\t 1\n"
              "sale amount : 5000");
}

TEST(ReceiptFile, ItsFirstLineIsTheCodeLineTheTouchScreenShows) {
    SaleRecord receipt = receiptOf({0, 2, 0, 0, 0, 0, 1}, MARCH_3);
    EXPECT_EQ(receiptCodeLine(receipt), "receipt code : 2026.03.03.09.05");
    // Compares everything before the first line break, so the file and the screen cannot drift
    // apart in that line.
    EXPECT_EQ(receiptText(receipt).substr(0, receiptText(receipt).find('\n')), receiptCodeLine(receipt));
}

TEST(ReceiptFile, EveryProductLineHasItsTabs) {
    // The ice-cream line has one tab after the name and the other six have two. One of each
    // product costs 10000 in all.
    EXPECT_EQ(receiptText(receiptOf({1, 1, 1, 1, 1, 1, 1}, MARCH_3)),
              "receipt code : 2026.03.03.09.05\n"
              "date : 2026.03.03\n"
              "sale product list\n"
              "[prdouct name]\t[price]\t[count]\n"
              " snack\t\t 1000\t 1\n"
              " ice-cream\t 1500\t 1\n"
              " fruit\t\t 3000\t 1\n"
              " water\t\t 500\t 1\n"
              " ramen\t\t 800\t 1\n"
              " drink\t\t 1200\t 1\n"
              " coffee\t\t 2000\t 1\n"
              "sale amount : 10000");
}

TEST(ReceiptFile, AnEmptyCart) {
    // The headings and the amount are written even when no product line stands between them.
    EXPECT_EQ(receiptText(receiptOf({0, 0, 0, 0, 0, 0, 0}, MARCH_3)),
              "receipt code : 2026.03.03.09.05\n"
              "date : 2026.03.03\n"
              "sale product list\n"
              "[prdouct name]\t[price]\t[count]\n"
              "sale amount : 0");
}

TEST(RefundFile, ShowsThePaymentTimeAndTheRefundDay) {
    // Paid at 23:52 and refunded after midnight, so the two days differ: the code line keeps the
    // payment's 22nd and the date line shows the refund's 23rd.
    SaleRecord sale = receiptOf({0, 0, 0, 2, 0, 0, 0}, {2026, 12, 22, 23, 52, 0});
    EXPECT_EQ(refundText(refundOf(sale, {2026, 12, 23, 0, 12, 0})),
              "receipt code : 2026.12.22.23.52\n"
              "date : 2026.12.23\n"
              "refund product list\n"
              "[prdouct name]\t[price]\t[count]\n"
              " water\t\t 500\t 2\n"
              "refund amount : 1000");
}

// ---- the stock report -------------------------------------------------------------

TEST(StockReport, ListsAllSevenProductsWhateverTheirVolume) {
    // The volumes 0, 97 and 1234 test the column: numbers are set to the right in three places,
    // and a longer one widens its line instead of being cut.
    Storage storage = storeWith({100, 0, 97, 100, 1234, 100, 100}, 0, 0);
    EXPECT_EQ(stockReportText(storage, {2026, 12, 22, 7, 4, 0}),
              "date : 2026.12.22.07.04\n"
              "[product]\t\t[price]\t\t[code]\t\t[volume]\n"
              " snack     \t\t 1000     \t 001\t\t 100\n"
              " ice-cream \t\t 1500     \t 010\t\t   0\n"
              " fruit     \t\t 3000     \t 011\t\t  97\n"
              " water     \t\t 500      \t 100\t\t 100\n"
              " ramen     \t\t 800      \t 101\t\t 1234\n"
              " drink     \t\t 1200     \t 110\t\t 100\n"
              " coffee    \t\t 2000     \t 111\t\t 100\n");
}

// ---- the settlement report --------------------------------------------------------

TEST(SettlementReport, NoRecordAtAllCountsNothing) {
    // With empty ledgers both headings and both totals are still there, and the text ends without
    // a line break.
    Ledgers ledgers;
    EXPECT_EQ(settlementReportText(ledgers.sm, {2026, 12, 23, 0, 4, 0}),
              "date : 2026.12.23.00.04\n"
              "sale list\n"
              "total sales : 0, count : 0\n"
              "\n"
              "refund list\n"
              "total refund : 0, count : 0");
}

// The ledgers hold only records no settlement has closed: every one of an
// earlier day is closed now, the new day's wait, and the totals are those of
// the listed records.
TEST(SettlementReport, ListsTheOpenRecordsOfEarlierDaysAndARefundedSaleTwice) {
    Ledgers ledgers;
    // Listed last, since the report goes from the newest record to the oldest. With the 3000 of
    // the next sale it makes the total of 4000.
    ledgers.sale(receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 21, 23, 0, 0}));  // a day not settled yet
    SaleRecord* refunded = ledgers.sale(receiptOf({0, 2, 0, 0, 0, 0, 0}, {2026, 12, 22, 10, 0, 0}));
    // Marked before refundOf copies it. The mark does not take the sale out of the sale list or
    // its total; the refund is counted separately.
    refunded->status = '1';
    // Stamped exactly at midnight, the first moment that belongs to the new day.
    ledgers.sale(receiptOf({0, 0, 0, 0, 0, 0, 3}, {2026, 12, 23, 0, 0, 0}));  // paid after midnight
    ledgers.refund(refundOf(*refunded, {2026, 12, 22, 15, 20, 0}));
    ledgers.refund(refundOf(*refunded, {2026, 12, 23, 0, 1, 0}));  // the new day's
    EXPECT_EQ(settlementReportText(ledgers.sm, {2026, 12, 23, 0, 4, 0}),
              "date : 2026.12.23.00.04\n"
              "sale list\n"
              "s_code : 202612221000\n"
              "[list] snack(0) ice-cream(2) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n"
              "s_code : 202612212300\n"
              "[list] snack(1) ice-cream(0) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n"
              "total sales : 4000, count : 2\n"
              "\n"
              "refund list\n"
              "r_code : 202612221520\n"
              "[list] snack(0) ice-cream(2) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n"
              "total refund : 3000, count : 1");
}

// One sale and one settlement time; `listed` says whether the settlement takes the sale in.
struct WindowCase {
    const char* name;
    ClockTime record;
    ClockTime settlement;
    bool listed;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class SettlementWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SettlementWindow, ClosesEveryEarlierDayButNotTheNewOne) {
    Ledgers ledgers;
    ledgers.sale(receiptOf({1, 0, 0, 0, 0, 0, 0}, GetParam().record));
    std::string report = settlementReportText(ledgers.sm, GetParam().settlement);
    // "s_code : " is written once for each listed sale and in no heading, so finding it means that
    // the one sale was taken in.
    EXPECT_EQ(report.find("s_code : ") != std::string::npos, GetParam().listed) << report;
}

// The whole date has to be compared, not the day of the month alone. A sale of 30 November is
// earlier than a settlement on 1 January although 30 is greater than 1, and one of 15 May is
// earlier than 16 June. The cases at 00:00 on a first of the month or year must stay open, as must
// 1 March after a leap day.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettlementWindow,
    ::testing::Values(WindowCase{"DayBefore", {2026, 6, 15, 23, 0, 0}, {2026, 6, 16, 0, 4, 0}, true},
                      WindowCase{"NewDay", {2026, 6, 16, 0, 0, 0}, {2026, 6, 16, 0, 4, 0}, false},
                      WindowCase{"TwoDaysBefore", {2026, 6, 14, 23, 0, 0}, {2026, 6, 16, 0, 4, 0}, true},
                      WindowCase{"OtherMonth", {2026, 5, 15, 23, 0, 0}, {2026, 6, 16, 0, 4, 0}, true},
                      WindowCase{"MonthEnd", {2026, 5, 31, 23, 59, 0}, {2026, 6, 1, 0, 4, 0}, true},
                      WindowCase{"MonthsFirstDay", {2026, 6, 1, 0, 0, 0}, {2026, 6, 1, 0, 4, 0}, false},
                      WindowCase{"YearEnd", {2026, 12, 31, 23, 59, 0}, {2027, 1, 1, 0, 4, 0}, true},
                      WindowCase{"NewYearsDay", {2027, 1, 1, 0, 0, 0}, {2027, 1, 1, 0, 4, 0}, false},
                      WindowCase{"LaterDayOfAnEarlierMonth", {2026, 11, 30, 10, 0, 0}, {2027, 1, 1, 0, 4, 0}, true},
                      WindowCase{"LeapFebruary", {2024, 2, 29, 23, 0, 0}, {2024, 3, 1, 0, 4, 0}, true},
                      WindowCase{"LeapMarchFirst", {2024, 3, 1, 0, 3, 0}, {2024, 3, 1, 0, 4, 0}, false},
                      WindowCase{"CommonFebruary", {2026, 2, 28, 23, 0, 0}, {2026, 3, 1, 0, 4, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the daily synchronisation files ----------------------------------------------

TEST(ProductFile, HasItsOwnTabsAndBothTotals) {
    // Unlike the stock report, this text has three tabs after the [price] heading and two after
    // each price, has no date line, and ends with the totals taken from the storage.
    EXPECT_EQ(productFileText(storeWith({100, 0, 97, 100, 1234, 100, 100}, 4500, 1500)),
              "[product]\t\t[price]\t\t\t[code]\t\t[volume]\n"
              " snack     \t\t 1000     \t\t 001\t\t 100\n"
              " ice-cream \t\t 1500     \t\t 010\t\t   0\n"
              " fruit     \t\t 3000     \t\t 011\t\t  97\n"
              " water     \t\t 500      \t\t 100\t\t 100\n"
              " ramen     \t\t 800      \t\t 101\t\t 1234\n"
              " drink     \t\t 1200     \t\t 110\t\t 100\n"
              " coffee    \t\t 2000     \t\t 111\t\t 100\n"
              "total sales : 4500\n"
              "total refund : 1500\n");
}

const ClockTime DEC_22{2026, 12, 22, 10, 30, 0};

// The line of column names is missing too: it appears only under a heading that has records of the
// day.
TEST(SaleManagementFile, RightAfterStartUp) {
    Ledgers ledgers;
    EXPECT_EQ(saleManagementText(ledgers.sm, dateDigits(DEC_22)), "[sale record]\n[refund record]\n");
}

TEST(SaleManagementFile, LedgersOfOlderDaysOnlyGiveTheHeadings) {
    Ledgers ledgers;
    // Both records are of the 21st and the text is asked for the 22nd, so neither may show, nor
    // bring in the line of column names.
    SaleRecord* old = ledgers.sale(receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 21, 9, 0, 0}));
    ledgers.refund(refundOf(*old, {2026, 12, 21, 9, 8, 0}));
    EXPECT_EQ(saleManagementText(ledgers.sm, dateDigits(DEC_22)), "[sale record]\n[refund record]\n");
}

// The day's records only: not those of the day before, nor those of the next
// day at the head of the ledger (a cart paid after midnight, not yet settled).
TEST(SaleManagementFile, ListsTheDaysRecordsAndNoneOfAnotherDay) {
    Ledgers ledgers;
    // Paid on the 21st, so it is not in the sale part, yet its refund on the 22nd is in the refund
    // part: 5 * 3000 = 15000, with no change.
    SaleRecord* older = ledgers.sale(receiptOf({0, 0, 5, 0, 0, 0, 0}, {2026, 12, 21, 9, 0, 0}));
    // Pays 10000 for 5000, so that amount, money and change do not all look alike in the expected
    // line.
    ledgers.sale(receiptOf({0, 2, 0, 0, 0, 0, 1}, {2026, 12, 22, 10, 30, 0}, 10000));
    ledgers.refund(refundOf(*older, {2026, 12, 22, 10, 32, 0}));  // today, of an older sale
    // Sits at the head of the sale list, so the search must step over a later day before it meets
    // the day asked for.
    ledgers.sale(receiptOf({0, 0, 0, 0, 1, 0, 0}, {2026, 12, 23, 0, 4, 0}));
    EXPECT_EQ(saleManagementText(ledgers.sm, dateDigits(DEC_22)),
              "[sale record]\n"
              "||    code    ||  amount  ||  money  ||  change  ||\n"
              "  202612221030    5000        10000      5000    \n"
              "[list] snack(0) ice-cream(2) fruit(0) water(0) ramen(0) drink(0) coffee(1)\n\n"
              "[refund record]\n"
              "||    code    ||  amount  ||  money  ||  change  ||\n"
              "  202612221032    15000       15000      0       \n"
              "[list] snack(0) ice-cream(0) fruit(5) water(0) ramen(0) drink(0) coffee(0)\n\n");
}

TEST(SaleManagementFile, AfterASettlementOnlyTheNewDayCounts) {
    Ledgers ledgers;
    ledgers.sale(receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 23, 56, 0}));
    // The sale of the 22nd is still in the ledger; asking for the 23rd is what leaves it out.
    EXPECT_EQ(saleManagementText(ledgers.sm, "20261223"), "[sale record]\n[refund record]\n");
    EXPECT_EQ(productFileText(storeWith({100, 100, 100, 100, 100, 100, 100}, 0, 0)),
              "[product]\t\t[price]\t\t\t[code]\t\t[volume]\n"
              " snack     \t\t 1000     \t\t 001\t\t 100\n"
              " ice-cream \t\t 1500     \t\t 010\t\t 100\n"
              " fruit     \t\t 3000     \t\t 011\t\t 100\n"
              " water     \t\t 500      \t\t 100\t\t 100\n"
              " ramen     \t\t 800      \t\t 101\t\t 100\n"
              " drink     \t\t 1200     \t\t 110\t\t 100\n"
              " coffee    \t\t 2000     \t\t 111\t\t 100\n"
              "total sales : 0\n"
              "total refund : 0\n");
}

// These tests use the program's shared state: key, innerStorage and sm. The files go to relative
// paths, so each test has its own directory, made before SetUp runs.
class PrintFiles : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { freshStore({2026, 12, 22, 10, 30, 0}); }
    // sm outlives the test, so records left in it would turn up in the next test's files.
    void TearDown() override { freeLedgers(sm); }
};

// key chooses which file Print writes, and only the arguments that state needs are given; the
// others are null. Receipts and refunds are named after their own stamp to the minute, here 09:04
// and 10:12, while stock and settlement files carry just the current day.
TEST_F(PrintFiles, TheStateNamesTheFile) {
    SaleRecord sale = receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 9, 4, 0});
    RefundRecord refund = refundOf(sale, {2026, 12, 22, 10, 12, 0});
    key = PAYMENT;
    Print(&sale, nullptr, nullptr, nullptr);
    key = REFUND;
    Print(nullptr, &refund, nullptr, nullptr);
    key = STOCK;
    Print(nullptr, nullptr, &innerStorage, nullptr);
    key = SETTLE;
    Print(nullptr, nullptr, &innerStorage, &sm);
    EXPECT_EQ(readFile("sale_202612220904.txt"), receiptText(sale));
    EXPECT_EQ(readFile("refund_202612221012.txt"), refundText(refund));
    EXPECT_EQ(readFile("stock_20261222.txt"), stockReportText(innerStorage, {2026, 12, 22, 10, 30, 0}));
    EXPECT_EQ(readFile("settle_20261222.txt"),
              settlementReportText(sm, {2026, 12, 22, 10, 30, 0}));
    // No message is due when all the files were written.
    EXPECT_EQ(takeDueMessage(), "");
}

TEST_F(PrintFiles, OtherStatesWriteNothing) {
    for (int state : {SALE, CANCEL, ERROR, TERMINATE, MENU}) {
        key = state;
        Print(nullptr, nullptr, &innerStorage, &sm);
    }
    // The scratch directory is the current one, so a file under whatever name would be noticed.
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(PrintFiles, SynchronizeWritesTheDaysPair) {
    // No record has been pushed, yet both files of the current day are written.
    Synchronize(innerStorage, sm);
    EXPECT_EQ(readFile("20261222_product.txt"), productFileText(innerStorage));
    EXPECT_EQ(readFile("20261222_sale_management.txt"), "[sale record]\n[refund record]\n");
}

// A sale paid at 23:59 whose return to the menu comes after midnight, before
// the day is settled: it lands in its own day's files, not in the new day's.
TEST_F(PrintFiles, ARecordOfTheDayBeforeLandsInItsOwnDaysFiles) {
    auto late = std::make_unique<SaleRecord>(receiptOf({2, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 23, 59, 0}));
    pushSale(sm, std::move(late));
    // The clock passes midnight between the push and Synchronize, so the record's day is no longer
    // the current day.
    publishPosTime({2026, 12, 23, 0, 3, 0});
    // Writes two pairs: one for the 22nd, touched by the push, and one for the 23rd, the current
    // day.
    Synchronize(innerStorage, sm);
    EXPECT_NE(readFile("20261222_sale_management.txt").find("  202612222359    2000"),
              std::string::npos);
    // Two snacks at 1000 give 2000. The new day's file must show 0, so the totals are kept apart
    // by day.
    EXPECT_NE(readFile("20261222_product.txt").find("total sales : 2000\n"), std::string::npos);
    EXPECT_EQ(readFile("20261223_sale_management.txt"), "[sale record]\n[refund record]\n");
    EXPECT_NE(readFile("20261223_product.txt").find("total sales : 0\n"), std::string::npos);
    // Removed so that a second writing would show. Nothing was pushed for the 22nd since the last
    // call, so its file must stay away; readFile returns "<missing>" for it.
    std::filesystem::remove("20261222_sale_management.txt");
    Synchronize(innerStorage, sm);
    EXPECT_EQ(readFile("20261222_sale_management.txt"), "<missing>") << "only days touched since the last call";
}

// The day's lines are kept as records are pushed; the file is joined from
// them, newest first.
TEST_F(PrintFiles, TheKeptLinesGiveTheDaysFileNewestFirst) {
    // The same sale is pushed and then refunded, so it shows in both parts: as a sale at 09:00 and
    // as a refund at 10:16.
    SaleRecord early = receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 9, 0, 0});
    pushSale(sm, std::make_unique<SaleRecord>(early));
    pushSale(sm, std::make_unique<SaleRecord>(receiptOf({0, 3, 0, 0, 0, 0, 1}, {2026, 12, 22, 10, 8, 0}, 9000)));
    pushRefund(sm, std::make_unique<RefundRecord>(refundOf(early, {2026, 12, 22, 10, 16, 0})));
    publishPosTime({2026, 12, 22, 10, 30, 0});
    Synchronize(innerStorage, sm);
    EXPECT_EQ(readFile("20261222_sale_management.txt"),
              "[sale record]\n"
              "||    code    ||  amount  ||  money  ||  change  ||\n"
              "  202612221008    6500        9000       2500    \n"
              "[list] snack(0) ice-cream(3) fruit(0) water(0) ramen(0) drink(0) coffee(1)\n\n"
              "  202612220900    1000        1000       0       \n"
              "[list] snack(1) ice-cream(0) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n"
              "[refund record]\n"
              "||    code    ||  amount  ||  money  ||  change  ||\n"
              "  202612221016    1000        1000       0       \n"
              "[list] snack(1) ice-cream(0) fruit(0) water(0) ramen(0) drink(0) coffee(0)\n\n");
    // The sales are 6500 + 1000 = 7500. The refund of 1000 is not taken off them but has its own
    // line.
    EXPECT_NE(readFile("20261222_product.txt").find("total sales : 7500\ntotal refund : 1000\n"), std::string::npos);
}

TEST_F(PrintFiles, AFileThatCannotBeWrittenIsReportedOnce) {
    // A directory of that name cannot be replaced by a file, so this one write fails without an
    // injected fault.
    std::filesystem::create_directory("20261222_product.txt");  // stands in the way
    Synchronize(innerStorage, sm);
    // The failure of the first file does not keep the other one of the pair from being written.
    EXPECT_EQ(readFile("20261222_sale_management.txt"), "[sale record]\n[refund record]\n");
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write 20261222_product.txt");
    // Taking the message also clears it, so the same failure is not shown twice.
    EXPECT_EQ(takeDueMessage(), "");
}

TEST_F(PrintFiles, TheFirstFailureIsNamedAndTheOthersCounted) {
    InjectedWriteFaults faults;
    // Matches every file the test writes. Synchronize fails with two and Print with one, which
    // gives one name "and 2 more".
    faults.failAt(WriteStep::Write, ".txt", EIO);
    Synchronize(innerStorage, sm);
    key = STOCK;
    Print(nullptr, nullptr, &innerStorage, nullptr);
    std::string fault = takeDueMessage();
    EXPECT_EQ(fault, "[ERROR] cannot write 20261222_product.txt and 2 more");
    // The message must not grow with the number of failures, which is why the later ones are only
    // counted.
    EXPECT_LE(fault.size(), 63u) << "fits the message line";
    EXPECT_EQ(takeDueMessage(), "");
}

TEST_F(PrintFiles, AFileNotWrittenIsWrittenAgainUntilItIsOnDisk) {
    SaleRecord sale = receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 9, 4, 0});
    InjectedWriteFaults faults;
    // The fault comes when the file is synced, after its bytes were written: a file counts as
    // written only once all the steps have succeeded.
    faults.failAt(WriteStep::SyncFile, "sale_", EIO);
    key = PAYMENT;
    Print(&sale, nullptr, nullptr, nullptr);
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write sale_202612220904.txt");
    EXPECT_EQ(unwrittenFiles(), std::vector<std::string>{"sale_202612220904.txt"});
    // The fault is still set, so this attempt fails too. The file stays in the queue and a new
    // message becomes due.
    writeUnwrittenFiles();
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write sale_202612220904.txt") << "still failing, told again";
    faults.clear();
    writeUnwrittenFiles();
    // Once the file is on disk no message is left over from the earlier attempts.
    EXPECT_EQ(takeDueMessage(), "");
    EXPECT_EQ(readFile("sale_202612220904.txt"), receiptText(sale));
    EXPECT_TRUE(unwrittenFiles().empty());
}

TEST_F(PrintFiles, ANewerVersionWrittenReplacesTheOneWaiting) {
    InjectedWriteFaults faults;
    // The last argument limits the fault to one time: the first Synchronize leaves its product
    // file waiting, and the second one succeeds.
    faults.failAt(WriteStep::Rename, "product", EIO, 1);
    Synchronize(innerStorage, sm);
    EXPECT_EQ(unwrittenFiles(), std::vector<std::string>{"20261222_product.txt"});
    // Makes the second version differ from the one waiting, so the file shows which of them was
    // written last.
    innerStorage.product[0].volume = 99;
    Synchronize(innerStorage, sm);
    EXPECT_TRUE(unwrittenFiles().empty());
    // Has nothing left to do. If the older version were still waiting, this call would put it over
    // the newer file.
    writeUnwrittenFiles();
    EXPECT_EQ(readFile("20261222_product.txt"), productFileText(innerStorage)) << "the old bytes never come back";
}

TEST_F(PrintFiles, AReceiptHeldBackGoesToDiskWithTheDaysFilesAndFailsFirst) {
    SaleRecord sale = receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 9, 4, 0});
    key = PAYMENT;
    {
        // While this object lives, Print and Synchronize queue their files instead of writing
        // them. The end of the scope does not write them either; that takes writeUnwrittenFiles.
        HeldRecordFiles together;
        Print(&sale, nullptr, nullptr, nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists("sale_202612220904.txt")) << "held back";
    EXPECT_EQ(unwrittenFiles(), std::vector<std::string>{"sale_202612220904.txt"});
    EXPECT_EQ(takeDueMessage(), "") << "held back is not failed";
    {
        // Adds the day's two files to the receipt already waiting, which makes the three counted
        // below.
        HeldRecordFiles together;
        Synchronize(innerStorage, sm);
    }
    EXPECT_EQ(unwrittenFiles().size(), 3u);
    InjectedWriteFaults faults;
    // All three fail at their first step, and the one named in the message is the one queued
    // first.
    faults.failAt(WriteStep::Create, ".txt", ENOSPC);
    writeUnwrittenFiles();
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write sale_202612220904.txt and 2 more") << "the receipt first";
    faults.clear();
    writeUnwrittenFiles();
    using S = WriteStep;
    std::vector<S> steps = faults.steps();
    // Stops the test here if there are too few steps, since end() - 15 would otherwise point
    // before the start of the vector.
    ASSERT_GE(steps.size(), 15u);
    // The earlier failed attempt is recorded as well, so only the tail is compared. Three files
    // take five steps each: create, write, sync, rename and sync the directory, 15 in all.
    std::vector<S> last(steps.end() - 15, steps.end());
    EXPECT_EQ(last, (std::vector<S>{S::Create, S::Write, S::Create, S::Write, S::Create, S::Write, S::SyncFile,
                                    S::SyncFile, S::SyncFile, S::Rename, S::Rename, S::Rename, S::SyncDirectory,
                                    S::SyncDirectory, S::SyncDirectory}))
        << "every file synced before any is renamed";
    EXPECT_EQ(readFile("sale_202612220904.txt"), receiptText(sale));
    EXPECT_EQ(readFile("20261222_product.txt"), productFileText(innerStorage));
    EXPECT_TRUE(unwrittenFiles().empty());
}

TEST_F(PrintFiles, TheStockFileGoesWithTheFilesNotYetWrittenLastAndIsNotKept) {
    // The stock file lies in this directory, which has to exist before the file can be created
    // there.
    std::filesystem::create_directory("timer");
    SaleRecord sale = receiptOf({1, 0, 0, 0, 0, 0, 0}, {2026, 12, 22, 9, 4, 0});
    key = PAYMENT;
    {
        HeldRecordFiles together;
        Print(&sale, nullptr, nullptr, nullptr);
    }
    InjectedWriteFaults faults;
    // Matches the stock file's name as well, so both the receipt and the stock file fail: one is
    // named and one counted.
    faults.failAt(WriteStep::Create, ".txt", ENOSPC);
    EXPECT_FALSE(saveInventoryWithUnwrittenFiles(innerStorage));
    EXPECT_EQ(takeDueMessage(), "[ERROR] cannot write sale_202612220904.txt and 1 more") << "the receipt first";
    // Only the receipt stays in the queue. A kept copy of the stock file could be out of date by
    // the next attempt, so the caller has to save the stock again.
    EXPECT_EQ(unwrittenFiles(), std::vector<std::string>{"sale_202612220904.txt"})
        << "the stock file is written again from the shop's stock, not kept";
    faults.clear();
    // Changed between the two attempts, so the comparison below shows that the second one wrote
    // the current stock.
    innerStorage.product[0].volume = 17;
    EXPECT_TRUE(saveInventoryWithUnwrittenFiles(innerStorage));
    using S = WriteStep;
    std::vector<S> steps = faults.steps();
    ASSERT_GE(steps.size(), 10u);
    // Two files with five steps each. Both are synced before either is renamed, and the receipt
    // and the stock file lie in different directories, which are synced in turn.
    EXPECT_EQ(std::vector<S>(steps.end() - 10, steps.end()),
              (std::vector<S>{S::Create, S::Write, S::Create, S::Write, S::SyncFile, S::SyncFile, S::Rename,
                              S::Rename, S::SyncDirectory, S::SyncDirectory}))
        << "synced together, one directory after the other";
    EXPECT_EQ(readFile("sale_202612220904.txt"), receiptText(sale));
    EXPECT_EQ(readFile(INVENTORY_FILE), inventoryText(innerStorage));
    EXPECT_TRUE(unwrittenFiles().empty());
    EXPECT_EQ(takeDueMessage(), "");
}

}  // namespace
