// The empty cart and the catalogue it is made from.
#include <gtest/gtest.h>

#include <cstring>

#include "records.h"

namespace {

// These tests check that init_SU leaves the same empty cart whatever the memory held before, be it
// filler bytes or an earlier sale, and this helper states that cart once for both cases. Codes and
// prices are written out here instead of being read from CATALOGUE, so a changed price or order
// makes the check fail. Further tests cover the catalogue's codes and the cutting of words.
void expectEmptyCart(const SaleRecord& cart) {
    const char* codes[] = {"001", "010", "011", "100", "101", "110", "111"};
    const int prices[] = {1000, 1500, 3000, 500, 800, 1200, 2000};
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_STREQ(cart.item[k].code.data(), codes[k]) << "line " << k;
        EXPECT_EQ(cart.item[k].price, prices[k]) << "line " << k;
        EXPECT_EQ(cart.item[k].count, 0) << "line " << k;
    }
    EXPECT_EQ(cart.amount, 0);
    EXPECT_EQ(cart.money, 0);
    EXPECT_EQ(cart.change, 0);
    EXPECT_EQ(cart.status, '0');
}

TEST(EmptyCart, HoldsTheCatalogueWithNothingInIt) {
    SaleRecord cart{};
    std::memset(&cart, 0x5a, sizeof cart);  // whatever the memory held before
    init_SU(&cart);
    expectEmptyCart(cart);
}

TEST(EmptyCart, EmptiesACartThatHadCounts) {
    SaleRecord cart{};
    init_SU(&cart);
    // Two units at 1500 make 3000, and 5000 paid leaves 2000 change.
    cart.item[1].count = 2;
    cart.amount = 3000;
    cart.money = 5000;
    cart.change = 2000;
    cart.status = '1';
    init_SU(&cart);
    expectEmptyCart(cart);
}

TEST(Catalogue, CodesAreTheProductNumbersInBaseTwo) {
    for (std::size_t n = 1; n <= CATALOGUE.size(); ++n) {
        // The three bits of n, highest first: 6 gives "110".
        std::string binary{char('0' + ((n >> 2) & 1)), char('0' + ((n >> 1) & 1)), char('0' + (n & 1))};
        EXPECT_EQ(CATALOGUE[n - 1].code, binary);
    }
}

TEST(Words, AreCutAtTwelveCharacters) {
    EXPECT_STREQ(toWord("snack").data(), "snack");
    EXPECT_STREQ(toWord("1234567890123456").data(), "123456789012");
}

}  // namespace
