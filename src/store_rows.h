// The till's tables as the records they hold: each query of the sale,
// refund, settlement, shop, till and event tables that more than one room
// of the store asks (the till's store, the migration that made the log, the
// copies), with its row reader, written once here.
//
// The tables themselves are the schema's steps (store_schema.h).
//
// Threads: those of the connection handed in (store_sql.h); nothing here
// keeps state.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "event_log.h"
#include "records.h"
#include "store_sql.h"

// The stock and the day's totals as a commit leaves them.
struct StoredStock {
    std::array<int, PRODUCT_COUNT> volume;
    int totalSales;
    int totalRefund;
};

// One till id a store has had.
struct TillIdentity {
    std::string id;        // 32 lower-case hex digits
    std::string previous;  // the id it came from by a restore; "" for none
};

// ---- sales and refunds ------------------------------------------------------

// "SELECT <a sale's columns> FROM sale" and then `rest` (an index, a
// condition, an order); read each row with saleRow.
std::string saleSelect(const std::string& rest);
// The columns saleSelect reads, in its order, for an insert of a sale.
std::string saleColumns();
// Reads a row of saleSelect.
SaleRecord saleRow(const Statement& s);

// "SELECT <the refund's and its receipt's columns> FROM refund", then
// `index` (" INDEXED BY ..." or ""), the join of its receipt, `where` and
// the refunds' order, oldest first; read each row with refundRow.
std::string refundSelect(const std::string& index, const std::string& where);
// Reads a row of refundSelect: the refund with its copy of the receipt,
// marked refunded.
RefundRecord refundRow(const Statement& s);

// The latest stamp of any record the store at `db` holds: the newest
// receipt, refund or settlement (the codes are stamps, so their unique
// indexes find the newest at once); none for a store without records.
// False when it cannot be read, SQLite's message then on `db`.
bool readNewestStamp(sqlite3* db, std::optional<ClockTime>& newest);

// ---- the shop's row ---------------------------------------------------------

// The stock and open day of the previous commit, the stock changes of the
// next one are counted from; nothing for a store whose first commit this
// is (its stock counts from zero).
struct ShopBefore {
    bool present = false;
    std::array<int, PRODUCT_COUNT> volume{};
    ClockTime openDay{};
};
// The statement readShopBefore steps.
extern const char* const SHOP_BEFORE_SQL;
// Steps `shopBefore` (prepared from SHOP_BEFORE_SQL) into `before` and
// readies it for reuse; false when it cannot be read.
bool readShopBefore(Statement& shopBefore, ShopBefore& before);

// The stock changes from `before` to `after`.
StockChanges changesFrom(const std::array<int, PRODUCT_COUNT>& before, const std::array<int, PRODUCT_COUNT>& after);

// ---- settlements, till ids and the event log --------------------------------

// Sums up what settlement `id` closed; `closedDay` is left to the caller.
bool readSettlementTotals(sqlite3* db, long long id, SettlementTotals& totals);

// The till id the store logs its events under: the newest it has had.
// False when it has none or it cannot be read.
bool readOwnTillId(sqlite3* db, std::string& till);

// The statement appendEvent steps: one event under ?1 with the next
// sequence number of that id.
extern const char* const APPEND_EVENT_SQL;
// Appends one event of `kind` at `at` under `till` through `append`
// (prepared from APPEND_EVENT_SQL), readied for reuse after.
bool appendEvent(Statement& append, const std::string& till, const char* kind, const ClockTime& at,
                 const std::string& body);
