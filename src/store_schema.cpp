// The store's schema, version by version. See store_schema.h.
#include "store_schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar.h"
#include "event_log.h"
#include "store_rows.h"
#include "store_sql.h"

namespace {

// Step v brings the schema from version v to v + 1. What SQL alone cannot do
// at a step (the records a store held before its event log, logged) is its
// fill, done in the same transaction (FILLS below).
constexpr const char* STEPS[] = {
    "CREATE TABLE shop("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " v1 INTEGER NOT NULL, v2 INTEGER NOT NULL, v3 INTEGER NOT NULL, v4 INTEGER NOT NULL,"
    " v5 INTEGER NOT NULL, v6 INTEGER NOT NULL, v7 INTEGER NOT NULL,"
    " total_sales INTEGER NOT NULL, total_refund INTEGER NOT NULL,"
    " open_year INTEGER NOT NULL, open_month INTEGER NOT NULL, open_day INTEGER NOT NULL,"
    " inventory_written TEXT NOT NULL);"
    "CREATE TABLE settlement("
    " id INTEGER PRIMARY KEY, year INTEGER NOT NULL, month INTEGER NOT NULL, day INTEGER NOT NULL,"
    " hour INTEGER NOT NULL, minute INTEGER NOT NULL, second INTEGER NOT NULL);"
    "CREATE TABLE sale("
    " id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, status TEXT NOT NULL,"
    " amount INTEGER NOT NULL, money INTEGER NOT NULL, change_given INTEGER NOT NULL,"
    " year INTEGER NOT NULL, month INTEGER NOT NULL, day INTEGER NOT NULL,"
    " hour INTEGER NOT NULL, minute INTEGER NOT NULL, second INTEGER NOT NULL,"
    " c1 INTEGER NOT NULL, c2 INTEGER NOT NULL, c3 INTEGER NOT NULL, c4 INTEGER NOT NULL,"
    " c5 INTEGER NOT NULL, c6 INTEGER NOT NULL, c7 INTEGER NOT NULL,"
    " p1 INTEGER NOT NULL, p2 INTEGER NOT NULL, p3 INTEGER NOT NULL, p4 INTEGER NOT NULL,"
    " p5 INTEGER NOT NULL, p6 INTEGER NOT NULL, p7 INTEGER NOT NULL,"
    " day_key INTEGER NOT NULL, settlement INTEGER REFERENCES settlement(id));"
    "CREATE INDEX sale_open ON sale(day_key) WHERE settlement IS NULL;"
    "CREATE TABLE refund("
    " id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, receipt TEXT NOT NULL REFERENCES sale(code),"
    " year INTEGER NOT NULL, month INTEGER NOT NULL, day INTEGER NOT NULL,"
    " hour INTEGER NOT NULL, minute INTEGER NOT NULL, second INTEGER NOT NULL,"
    " day_key INTEGER NOT NULL, settlement INTEGER REFERENCES settlement(id));"
    "CREATE INDEX refund_open ON refund(day_key) WHERE settlement IS NULL;",
    // The settlement's report file by name (none: settle_<date>.txt), and
    // the records of a settlement found without reading every sale.
    "ALTER TABLE settlement ADD COLUMN report TEXT;"
    "CREATE INDEX sale_settled ON sale(settlement) WHERE settlement IS NOT NULL;"
    "CREATE INDEX refund_settled ON refund(settlement) WHERE settlement IS NOT NULL;",
    // The owner's report reads settled days too: each day's sales and
    // refunds found by their store day, and the newest days with records
    // found without reading the rest (the open-records indexes cover only
    // the day not yet settled).
    "CREATE INDEX sale_day ON sale(day_key);"
    "CREATE INDEX refund_day ON refund(day_key);",
    // The event log that `pos push` sends. A till id is made once, at
    // random, so no two stores share one; a restore makes the store a new
    // one, and the table keeps every id the store has had, oldest first (the
    // newest is its own) with the id each came from. Every commit appends
    // its event under the store's own id with the next sequence number, and
    // a logged event is never changed. Events are found by their key alone,
    // so the table is its key's tree: no rowid and no second index to keep.
    "CREATE TABLE till("
    " id INTEGER PRIMARY KEY, till_id TEXT NOT NULL UNIQUE, previous_till_id TEXT);"
    "INSERT INTO till(till_id) VALUES(lower(hex(randomblob(16))));"
    "CREATE TABLE event("
    " till_id TEXT NOT NULL, sequence INTEGER NOT NULL, kind TEXT NOT NULL,"
    " store_time TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (till_id, sequence)) WITHOUT ROWID;",
    // The receipt printer's queue, oldest job first: each job stored in the
    // transaction of its record with the text it prints (the record file's
    // text, a settlement's summary), worked by the printer's thread and
    // deleted once printed. Times are wall milliseconds since 1970; a job
    // whose bytes may have gone out before (sent_partly) is marked COPY when
    // sent again; drawer: it may still open the cash drawer; restored: a
    // job a restore carried over, listed and never printed.
    "CREATE TABLE print_job("
    " job INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('sale', 'refund', 'settlement')),"
    " code TEXT NOT NULL, text TEXT NOT NULL, barcode TEXT NOT NULL, made_at INTEGER NOT NULL,"
    " tries INTEGER NOT NULL DEFAULT 0, first_try INTEGER, last_error TEXT NOT NULL DEFAULT '',"
    " sent_partly INTEGER NOT NULL DEFAULT 0 CHECK (sent_partly IN (0, 1)),"
    " drawer INTEGER NOT NULL DEFAULT 0 CHECK (drawer IN (0, 1)),"
    " restored INTEGER NOT NULL DEFAULT 0 CHECK (restored IN (0, 1)));",
};
static_assert(std::size(STEPS) == STORE_SCHEMA_VERSION);
static_assert(STORE_LOG_VERSION <= STORE_SCHEMA_VERSION);

// ---- the records a store held before its log ---------------------------------------

// The calendar day before `t`'s.
ClockTime dayBefore(ClockTime t) {
    if (--t.day >= 1) return t;
    if (--t.month < 1) {
        t.month = 12;
        --t.year;
    }
    t.day = monthLength(t.month, t.year);
    return t;
}

ClockTime dayOfKey(long long key) {
    return {static_cast<int>(key / 10000), static_cast<int>(key / 100 % 100), static_cast<int>(key % 100), 0, 0, 0};
}

// The records a store held before its log began.
struct EarlierRecords {
    std::vector<SaleRecord> sales;
    std::vector<RefundRecord> refunds;
    std::vector<std::pair<long long, ClockTime>> settlements;  // each one's id and when it ran
};

bool readEarlierRecords(sqlite3* db, EarlierRecords& records) {
    Statement saleRows(db, saleSelect(" ORDER BY id"));
    Statement refundRows(db, refundSelect("", ""));
    Statement settlementRows(db, "SELECT id, year, month, day, hour, minute, second FROM settlement ORDER BY id");
    if (!saleRows || !refundRows || !settlementRows) return false;
    int rc;
    while ((rc = saleRows.step()) == SQLITE_ROW) records.sales.push_back(saleRow(saleRows));
    if (rc != SQLITE_DONE) return false;
    while ((rc = refundRows.step()) == SQLITE_ROW) records.refunds.push_back(refundRow(refundRows));
    if (rc != SQLITE_DONE) return false;
    while ((rc = settlementRows.step()) == SQLITE_ROW)
        records.settlements.emplace_back(settlementRows.integer(0), settlementRows.time(1));
    return rc == SQLITE_DONE;
}

// One record a store held before its log began, in the order they are logged.
struct EarlierRecord {
    long long stamp;
    int rank;           // within one minute: settlements, then sales, then refunds
    std::size_t index;  // into its own list
};

std::vector<EarlierRecord> loggingOrder(const EarlierRecords& records) {
    std::vector<EarlierRecord> order;
    for (std::size_t i = 0; i < records.settlements.size(); ++i)
        order.push_back({stampNumber(records.settlements[i].second), 0, i});
    for (std::size_t i = 0; i < records.sales.size(); ++i) order.push_back({stampNumber(records.sales[i].date), 1, i});
    for (std::size_t i = 0; i < records.refunds.size(); ++i)
        order.push_back({stampNumber(records.refunds[i].date), 2, i});
    std::stable_sort(order.begin(), order.end(), [](const EarlierRecord& a, const EarlierRecord& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.rank < b.rank;
    });
    return order;
}

// The log being written of the records a store held before it, under the
// store's own till id.
struct EarlierLog {
    sqlite3* db;
    std::string till;
    Statement append;
    Statement firstClosed;  // the oldest store day of the records a settlement closed
    std::optional<ClockTime> newest;
    std::optional<ClockTime> lastSettled;
};

// Their stock changes were never kept: the opening stock set after them
// stands for all of them.
const StockChanges NO_CHANGES{};

bool logEarlierSettlement(EarlierLog& log, long long id, const ClockTime& at) {
    SettlementTotals totals;
    if (!readSettlementTotals(log.db, id, totals)) return false;
    // The day it closed was the day the one before it opened; the first
    // closed the store's first day, that of its oldest record.
    Statement& first = log.firstClosed;
    if (!first.bind(id).bound() || first.step() != SQLITE_ROW) return false;
    bool closedAny = !first.isNull(0);
    totals.closedDay = log.lastSettled ? *log.lastSettled : closedAny ? dayOfKey(first.integer(0)) : dayBefore(at);
    first.reset();
    log.lastSettled = at;
    return appendEvent(log.append, log.till, EVENT_SETTLEMENT, at, settlementBody(at, totals, NO_CHANGES));
}

bool logEarlierRecord(EarlierLog& log, const EarlierRecords& records, const EarlierRecord& record) {
    if (record.rank == 1) {
        const SaleRecord& sale = records.sales[record.index];
        log.newest = sale.date;
        return appendEvent(log.append, log.till, EVENT_SALE, sale.date, saleBody(sale, NO_CHANGES));
    }
    if (record.rank == 2) {
        const RefundRecord& refund = records.refunds[record.index];
        log.newest = refund.date;
        return appendEvent(log.append, log.till, EVENT_REFUND, refund.date, refundBody(refund, NO_CHANGES));
    }
    const auto& [id, at] = records.settlements[record.index];
    log.newest = at;
    return logEarlierSettlement(log, id, at);
}

// Logs the records a store held before it had an event log; the fill of
// the step that made the log.
bool logEarlierRecords(sqlite3* db) {
    EarlierLog log{db, "", Statement(db, APPEND_EVENT_SQL),
                   Statement(db,
                             "SELECT min(key) FROM (SELECT min(day_key) AS key FROM sale WHERE settlement = ?1"
                             " UNION ALL SELECT min(day_key) FROM refund WHERE settlement = ?1)"),
                   std::nullopt, std::nullopt};
    Statement shop(db, SHOP_BEFORE_SQL);
    EarlierRecords records;
    if (!readOwnTillId(db, log.till) || !log.append || !log.firstClosed || !shop || !readEarlierRecords(db, records))
        return false;
    for (const EarlierRecord& record : loggingOrder(records))
        if (!logEarlierRecord(log, records, record)) return false;
    // The stock at the migration, from zero: earlier restocks and hand
    // edits were never kept, so the changes of the log add up to the stock.
    ShopBefore stock;
    if (!readShopBefore(shop, stock)) return false;
    if (!stock.present) return true;  // a new store: its first commit logs its stock
    ClockTime at = log.newest && stampNumber(*log.newest) > stampNumber(stock.openDay) ? *log.newest : stock.openDay;
    return appendEvent(log.append, log.till, EVENT_STOCK_SET, at, stockSetBody(at, changesFrom({}, stock.volume)));
}

// What SQL alone cannot do at each step, done in the step's transaction
// after its SQL.
using Fill = bool (*)(sqlite3* db);
constexpr Fill FILLS[STORE_SCHEMA_VERSION] = {nullptr, nullptr, nullptr, logEarlierRecords, nullptr};
static_assert(FILLS[STORE_LOG_VERSION - 1] == logEarlierRecords);

}  // namespace

const char* schemaStep(int from) { return STEPS[from]; }

Done migrateStore(sqlite3* db, int version) {
    for (int v = version; v < STORE_SCHEMA_VERSION; ++v) {
        if (!exec(db, std::string("BEGIN IMMEDIATE;") + STEPS[v]) || (FILLS[v] && !FILLS[v](db)) ||
            !exec(db, "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;")) {
            exec(db, "ROLLBACK");
            return problem(sqliteMessage(db));
        }
    }
    return {};
}
