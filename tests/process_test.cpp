// Cart editing: the stock and cart checks and the moves they make.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

struct Edit {
    int product;
    char op;
    int quantity;
    bool accepted;
};

struct SaleCase {
    const char* name;
    std::vector<int> stockBefore;  // the seven volumes, empty for 100 each
    std::vector<Edit> edits;
    int volume;       // of the product named below, after the edits
    int product;
    int count;
    int amount;       // of the cart, and so also of totalSales (which starts at 0)
};
void PrintTo(const SaleCase& c, std::ostream* out) { *out << c.name; }

// Every number an edit may move, as one text.
std::string snapshot(const Storage& storage, const SaleRecord& cart) {
    std::string text;
    for (std::size_t i = 0; i < 7; ++i)
        text += std::to_string(storage.product[i].volume) + "/" + std::to_string(cart.item[i].count) + " ";
    return text + std::to_string(storage.totalSales) + " " + std::to_string(cart.amount);
}

class CartEditing : public ::testing::TestWithParam<SaleCase> {};

TEST_P(CartEditing, MovesStockCartAndTotalsTogether) {
    const SaleCase& c = GetParam();
    Storage storage{};
    for (std::size_t i = 0; i < 7; ++i) {
        storage.product[i].volume = c.stockBefore.empty() ? 100 : c.stockBefore[i];
        storage.product[i].price = CATALOGUE[i].price;
    }
    SaleRecord cart{};
    init_SU(&cart);
    for (const Edit& e : c.edits) {
        std::string before = snapshot(storage, cart);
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
    int sum = 0;
    for (const SaleItem& line : cart.item) sum += line.count * line.price;
    EXPECT_EQ(sum, cart.amount);
}

const std::vector<int> NO_COFFEE{100, 100, 100, 100, 100, 100, 0};
const std::vector<int> NEGATIVE_WATER{100, 100, 100, -5, 100, 100, 100};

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
    EXPECT_EQ(storage.totalSales, INT_MAX);
    EXPECT_EQ(cart.item[3].count, 1);
}

}  // namespace
