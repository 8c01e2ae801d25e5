// The till's tables as records. See store_rows.h.
#include "store_rows.h"

#include <sqlite3.h>

#include "calendar.h"

namespace {

// Builds the SELECT texts for sales and refunds and turns their result rows back into records by
// column position, so a query's text and its reader must change together. A refund row begins with
// its whole receipt, which lets refundRow hand the same row to saleRow. The other functions read
// stamps, stock, totals and the till id, or append an event, on a connection or prepared statement
// the caller supplies. No state is kept here between calls.
constexpr const char* SALE_COLUMNS =
    "code, status, amount, money, change_given, year, month, day, hour, minute, second,"
    " c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7";

// A refund's receipt (the columns of SALE_COLUMNS, from column 0), then
// the refund's code and stamp (from column 25).
constexpr const char* REFUND_COLUMNS =
    "sale.code, sale.status, sale.amount, sale.money, sale.change_given, sale.year,"
    " sale.month, sale.day, sale.hour, sale.minute, sale.second, sale.c1, sale.c2, sale.c3,"
    " sale.c4, sale.c5, sale.c6, sale.c7, sale.p1, sale.p2, sale.p3, sale.p4, sale.p5, sale.p6,"
    " sale.p7, refund.code, refund.year, refund.month, refund.day, refund.hour, refund.minute,"
    " refund.second";
// The receipt takes columns 0 to 24: 5 leading fields, 6 of the stamp, 7 counts and 7 prices.
// Another sale column would shift this, REFUND_TIME_COLUMN and the offsets in saleRow.
constexpr int REFUND_CODE_COLUMN = 25;
constexpr int REFUND_TIME_COLUMN = 26;

}  // namespace

// `rest` is joined on without a space, so it must bring its own, as in " ORDER BY id".
std::string saleSelect(const std::string& rest) { return std::string("SELECT ") + SALE_COLUMNS + " FROM sale" + rest; }

std::string saleColumns() { return SALE_COLUMNS; }

SaleRecord saleRow(const Statement& s) {
    SaleRecord sale{};
    init_SU(&sale);
    sale.code = s.word(0);
    const std::string status = s.cString(1);
    // Only the first character counts, and an empty text reads as '0' rather than as a null
    // character.
    sale.status = status.empty() ? '0' : status[0];
    sale.amount = s.integer32(2);
    sale.money = s.integer32(3);
    sale.change = s.integer32(4);
    sale.date = s.time(5);
    for (int i = 0; i < PRODUCT_COUNT; ++i) {
        // Counts lie in columns 11 to 17 and prices in 18 to 24: i = 2 reads c3 from 13 and p3
        // from 20.
        sale.item[static_cast<std::size_t>(i)].count = s.integer32(11 + i);
        sale.item[static_cast<std::size_t>(i)].price = s.integer32(18 + i);
    }
    return sale;
}

// The inner join drops a refund whose receipt matches no sale. `where` lands before ORDER BY, so
// it can't carry an order of its own.
std::string refundSelect(const std::string& index, const std::string& where) {
    return std::string("SELECT ") + REFUND_COLUMNS + " FROM refund" + index + " JOIN sale ON sale.code = refund.receipt" +
           where + " ORDER BY refund.id";
}

RefundRecord refundRow(const Statement& s) {
    RefundRecord refund{};
    refund.receipt = saleRow(s);
    refund.receipt.status = '1';
    refund.code = s.word(REFUND_CODE_COLUMN);
    refund.date = s.time(REFUND_TIME_COLUMN);
    return refund;
}

// `newest` isn't cleared first: a stamp passed in stays unless a record's is later. An empty table
// leaves it as it was.
bool readNewestStamp(sqlite3* db, std::optional<ClockTime>& newest) {
    const char* queries[] = {
        "SELECT year, month, day, hour, minute, second FROM sale ORDER BY code DESC LIMIT 1",
        "SELECT year, month, day, hour, minute, second FROM refund ORDER BY code DESC LIMIT 1",
        "SELECT year, month, day, hour, minute, second FROM settlement ORDER BY id DESC LIMIT 1",
    };
    for (const char* sql : queries) {
        Statement s(db, sql);
        if (!s) return false;
        int rc = s.step();
        if (rc == SQLITE_ROW) {
            ClockTime t = s.time(0);
            if (!newest || stampNumber(t) > stampNumber(*newest)) newest = t;
        } else if (rc != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

const char* const SHOP_BEFORE_SQL =
    "SELECT v1, v2, v3, v4, v5, v6, v7, open_year, open_month, open_day FROM shop WHERE id = 1";

bool readShopBefore(Statement& shopBefore, ShopBefore& before) {
    before = ShopBefore{};
    int rc = shopBefore.step();
    if (rc == SQLITE_ROW) {
        before.present = true;
        for (int i = 0; i < PRODUCT_COUNT; ++i) before.volume[static_cast<std::size_t>(i)] = shopBefore.integer32(i);
        before.openDay = {shopBefore.integer32(7), shopBefore.integer32(8), shopBefore.integer32(9), 0, 0, 0};
    }
    shopBefore.reset();
    // No row is still success, so callers must look at `present` to tell a first commit.
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

StockChanges changesFrom(const std::array<int, PRODUCT_COUNT>& before, const std::array<int, PRODUCT_COUNT>& after) {
    StockChanges changes{};
    // Widened before subtracting, since 2000000000 less -2000000000 is 4000000000, too large for
    // an int.
    for (std::size_t i = 0; i < changes.size(); ++i)
        changes[i] = static_cast<long long>(after[i]) - static_cast<long long>(before[i]);
    return changes;
}

// A refund counts at its receipt's full amount, in the settlement that closed the refund: a 3000
// sale closed by settlement 4 and refunded under 5 adds to 4's sales and 5's refunds. coalesce
// turns the NULL sum of no rows into 0.
bool readSettlementTotals(sqlite3* db, long long id, SettlementTotals& totals) {
    Statement sales(db, "SELECT coalesce(sum(amount), 0), count(*) FROM sale WHERE settlement = ?");
    Statement refunds(db,
                      "SELECT coalesce(sum(sale.amount), 0), count(*) FROM refund"
                      " JOIN sale ON sale.code = refund.receipt WHERE refund.settlement = ?");
    if (!sales || !refunds || !sales.bind(id).bound() || !refunds.bind(id).bound() || sales.step() != SQLITE_ROW ||
        refunds.step() != SQLITE_ROW)
        return false;
    totals.totalSales = sales.integer(0);
    totals.saleCount = sales.integer(1);
    totals.totalRefund = refunds.integer(0);
    totals.refundCount = refunds.integer(1);
    return true;
}

bool readOwnTillId(sqlite3* db, std::string& till) {
    Statement s(db, "SELECT till_id FROM till ORDER BY id DESC LIMIT 1");
    if (!s || s.step() != SQLITE_ROW) return false;
    till = s.cString(0);
    return !till.empty();
}

// max without GROUP BY yields one row even when the till has no events, so the first gets sequence
// 1, and one after 7 gets 8.
const char* const APPEND_EVENT_SQL =
    "INSERT INTO event(till_id, sequence, kind, store_time, body)"
    " SELECT ?1, coalesce(max(sequence), 0) + 1, ?2, ?3, ?4 FROM event WHERE till_id = ?1";

bool appendEvent(Statement& append, const std::string& till, const char* kind, const ClockTime& at,
                 const std::string& body) {
    return append.bind(till).bind(kind).bind(storeTimeText(at)).bind(body).run();
}
