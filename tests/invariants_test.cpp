// The invariants whose breaking would corrupt the records abort the program
// where the checks are on (builds without NDEBUG: the sanitizer builds).
#include <gtest/gtest.h>

#include <functional>

#include "process.h"
#include "support.h"

namespace {

// Each case builds its own ledgers or cart, so no case relies on what another left behind.
struct BrokenCase {
    const char* name;
    std::function<void()> breakAndGoOn;  // breaks an invariant, then does what the program does next
    // Matched as a regular expression against what the dying process wrote to stderr.
    const char* told;                    // what the failed check says
};
// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

// A paid snack, stamped `minute` past 10:00 on 22 December.
std::unique_ptr<SaleRecord> snackAt(int minute) {
    auto sale = std::make_unique<SaleRecord>();
    init_SU(sale.get());
    sale->item[0].count = 1;
    // One snack costs 1000, so the amount agrees with the line and the record is sound until a
    // case spoils it.
    sale->amount = sale->money = 1000;
    sale->date = {2026, 12, 22, 10, minute, 0};
    sale->code = stampCode(sale->date);
    return sale;
}

class BrokenInvariant : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenInvariant, Aborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "the checks are off in this build (NDEBUG)";
#endif
    // This style runs the test binary afresh for the child, so threads of the parent cannot leave
    // it with a held lock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambda runs in the child process alone, so the value it gives to key does not reach
    // later tests.
    EXPECT_DEATH(GetParam().breakAndGoOn(), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenInvariant,
    ::testing::Values(
        BrokenCase{"ALedgerNodeHoldingASaleAndARefund",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       // The node now holds both kinds of record; the next push has to notice it.
                       ledgers.saleList->refundRecord = std::make_unique<RefundRecord>();
                       pushSale(ledgers, snackAt(8));
                   },
                   "a ledger node holding a sale and a refund"},
        BrokenCase{"ARefundNodeWithoutItsRecord",
                   [] {
                       SaleManagement ledgers{};
                       ledgers.refundList = std::make_unique<LedgerNode>();
                       // The count agrees with the one-node list, so only the missing record is
                       // wrong. Pushing a sale must find it in the refund list.
                       ledgers.refundCount = 1;
                       pushSale(ledgers, snackAt(0));
                   },
                   "a ledger node without its record"},
        BrokenCase{"ASaleCountThatIsNotTheListsLength",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       // The count now says 2 for a list of one sale.
                       ++ledgers.saleCount;
                       pushSale(ledgers, snackAt(8));
                   },
                   "the sale count is not the sale list's length"},
        BrokenCase{"ASettlementOfLedgersWhoseRefundCountIsOff",
                   [] {
                       SaleManagement ledgers{};
                       pushSale(ledgers, snackAt(0));
                       // The refund list is still empty, so its length is 0.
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
                       // The catalogue prices are multiples of 100, so no set of lines could add
                       // up to 999.
                       cart.amount = 999;
                       Storage storage{};
                       storage.product[0].volume = 100;
                       key = SALE;
                       sale(1, '+', 1, cart, storage);
                   },
                   "a cart whose amount is not the sum of its lines"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
