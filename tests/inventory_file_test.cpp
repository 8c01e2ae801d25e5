// The stock file: loading at start-up and its bytes at shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "inventory_file.h"
#include "main.h"
#include "support.h"

namespace {

struct InventoryCase {
    const char* name;
    const char* text;
    // Must hold seven entries, one per product, because the test indexes it from 0 to 6 without a
    // bounds check.
    std::vector<int> volumes;
};
void PrintTo(const InventoryCase& c, std::ostream* out) { *out << c.name; }

class InventoryText : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(InventoryText, LoadsTheVolumes) {
    // Starts with every volume at 0, so a product the text does not reach is expected to read 0.
    Storage storage{};
    readInventory(GetParam().text, storage);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(storage.product[i].volume, GetParam().volumes[i]) << i;
}

// A word that is no int ends the reading: after "1 2 x" the 4 to 7 are not taken up. 99999999999
// is too large for a 32-bit int, and its product stays at 0 instead of getting the largest int.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryText,
    ::testing::Values(
        InventoryCase{"Tabs", "1\t2\t3\t4\t5\t6\t7\t", {1, 2, 3, 4, 5, 6, 7}},
        InventoryCase{"OnlyTwo", "5\t7\t", {5, 7, 0, 0, 0, 0, 0}},
        InventoryCase{"SeparateLines", "10\n20\n30\n40\n50\n60\n70\n", {10, 20, 30, 40, 50, 60, 70}},
        InventoryCase{"Blanks", "  9 8   7 6 5 4 3", {9, 8, 7, 6, 5, 4, 3}},
        InventoryCase{"Signs", "-3\t+4\t0\t0\t0\t0\t1\t", {-3, 4, 0, 0, 0, 0, 1}},
        InventoryCase{"ALetterStopsAllReads", "1\t2\tx\t4\t5\t6\t7\t", {1, 2, 0, 0, 0, 0, 0}},
        InventoryCase{"OutOfRangeStops", "1\t99999999999\t3\t4\t5\t6\t7\t", {1, 0, 0, 0, 0, 0, 0}},
        InventoryCase{"Empty", "", {0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// An eighth word does no harm, but a bad or missing seventh one makes the result false.
TEST(InventoryWhole, TrueOnlyWhenAllSevenVolumesWereRead) {
    const std::pair<const char*, bool> cases[] = {
        {"1\t2\t3\t4\t5\t6\t7\t", true}, {"1 2 3 4 5 6 7 and more", true}, {"", false},
        {"5\t7\t", false},                {"1\t2\tx\t4\t5\t6\t7\t", false}, {"1 2 3 4 5 6 99999999999", false}};
    for (const auto& [text, whole] : cases) {
        Storage storage{};
        EXPECT_EQ(readInventory(text, storage), whole) << text;
    }
}

// The stock file has a relative path, so each test gets its own ScratchDir, built before SetUp
// runs.
class Init : public ::testing::Test {
protected:
    ScratchDir dir;
    // init takes the store's date from the published time; the minute 30 is checked below.
    void SetUp() override { publishPosTime({2026, 12, 22, 10, 30, 0}); }
};

TEST_F(Init, WithoutAFileEveryProductHas100) {
    Storage storage{};
    SaleManagement ledgers{};
    // A leftover total, to show that init sets it back to 0.
    storage.totalSales = 5;
    init(ledgers, storage);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(storage.product[i].volume, 100);
        EXPECT_STREQ(storage.product[i].name.data(), CATALOGUE[i].name);
        EXPECT_STREQ(storage.product[i].code.data(), CATALOGUE[i].code);
        EXPECT_EQ(storage.product[i].price, CATALOGUE[i].price);
    }
    EXPECT_EQ(storage.totalSales, 0);
    EXPECT_EQ(storage.totalRefund, 0);
    EXPECT_EQ(storage.date.minute, 30);
    EXPECT_EQ(ledgers.saleList, nullptr);
    EXPECT_EQ(ledgers.saleCount, 0);
}

TEST_F(Init, ReadsTheFileAndTakesNamesAndPricesFromTheCatalogue) {
    std::filesystem::create_directory("timer");
    // Two volumes for seven products: the other five become 0, not the 100 used when there is no
    // file.
    writeFile("timer/inventory.txt", "5\t7\t");
    Storage storage{};
    SaleManagement ledgers{};
    init(ledgers, storage);
    EXPECT_EQ(storage.product[0].volume, 5);
    EXPECT_EQ(storage.product[1].volume, 7);
    EXPECT_EQ(storage.product[6].volume, 0);
    EXPECT_EQ(storage.product[6].price, 2000);
}

// The tab also follows the last volume. Negative volumes are written with their sign, which
// readInventory accepts.
TEST(InventoryBytes, EachVolumeThenATabAndNoLineBreak) {
    Storage storage{};
    int volumes[] = {100, 0, 7, -2, 100, 1234, 100};
    for (std::size_t i = 0; i < 7; ++i) storage.product[i].volume = volumes[i];
    EXPECT_EQ(inventoryText(storage), "100\t0\t7\t-2\t100\t1234\t100\t");
}

}  // namespace
