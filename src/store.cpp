// The SQLite store. See store.h.
#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "calendar.h"
#include "event_log.h"
#include "file_writer.h"
#include "store_check.h"

namespace {

// ---- the schema, version by version ------------------------------------------------

// Logs the records a store held before it had an event log; the last step
// of the migration that made the log (defined with the log below).
bool logEarlierRecords(sqlite3* db);

// What SQL alone cannot do at a step of the schema (store_check.h), done in
// the step's transaction after its SQL: the step that made the log logs the
// records the store held before it.
using Fill = bool (*)(sqlite3* db);
constexpr Fill FILLS[STORE_SCHEMA_VERSION] = {nullptr, nullptr, nullptr, logEarlierRecords};
static_assert(FILLS[STORE_LOG_VERSION - 1] == logEarlierRecords);
constexpr int SCHEMA_VERSION = STORE_SCHEMA_VERSION;
constexpr int LOG_VERSION = STORE_LOG_VERSION;

constexpr const char* SALE_COLUMNS =
    "code, status, amount, money, change_given, year, month, day, hour, minute, second,"
    " c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7";

// ---- statements -----------------------------------------------------------------------

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

using Database = SqliteDatabase;

// Binds a statement's parameters in order from the first, and tells whether
// every one was bound.
class Binder {
public:
    explicit Binder(sqlite3_stmt* statement) : s_(statement) {}
    Binder& number(long long value) {
        ok_ = ok_ && sqlite3_bind_int64(s_, ++at_, value) == SQLITE_OK;
        return *this;
    }
    Binder& text(const char* value) {
        ok_ = ok_ && sqlite3_bind_text(s_, ++at_, value, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Binder& time(const ClockTime& t) {
        return number(t.year).number(t.month).number(t.day).number(t.hour).number(t.minute).number(t.second);
    }
    bool ok() const { return ok_; }

private:
    sqlite3_stmt* s_;
    int at_ = 0;
    bool ok_ = true;
};

ClockTime columnTime(sqlite3_stmt* s, int first) {
    return {sqlite3_column_int(s, first), sqlite3_column_int(s, first + 1), sqlite3_column_int(s, first + 2),
            sqlite3_column_int(s, first + 3), sqlite3_column_int(s, first + 4), sqlite3_column_int(s, first + 5)};
}

Word columnWord(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return toWord(text ? reinterpret_cast<const char*>(text) : "");
}

// Reads a sale row selected with SALE_COLUMNS from column 0.
SaleRecord columnSale(sqlite3_stmt* s) {
    SaleRecord sale{};
    init_SU(&sale);
    sale.code = columnWord(s, 0);
    const unsigned char* status = sqlite3_column_text(s, 1);
    sale.status = status && status[0] ? static_cast<char>(status[0]) : '0';
    sale.amount = sqlite3_column_int(s, 2);
    sale.money = sqlite3_column_int(s, 3);
    sale.change = sqlite3_column_int(s, 4);
    sale.date = columnTime(s, 5);
    for (int i = 0; i < PRODUCT_COUNT; ++i) {
        sale.item[static_cast<std::size_t>(i)].count = sqlite3_column_int(s, 11 + i);
        sale.item[static_cast<std::size_t>(i)].price = sqlite3_column_int(s, 18 + i);
    }
    return sale;
}

bool later(const ClockTime& a, const ClockTime& b) { return stampNumber(a) > stampNumber(b); }

// ---- the event log ----------------------------------------------------------------------

// Appends one event under `?1` with the next sequence number of that id.
constexpr const char* APPEND_EVENT =
    "INSERT INTO event(till_id, sequence, kind, store_time, body)"
    " SELECT ?1, coalesce(max(sequence), 0) + 1, ?2, ?3, ?4 FROM event WHERE till_id = ?1";

// The stock and open day of the previous commit, the stock changes of the
// next one are counted from.
constexpr const char* SHOP_BEFORE = "SELECT v1, v2, v3, v4, v5, v6, v7, open_year, open_month, open_day FROM shop WHERE id = 1";

// The till id the store logs its events under: the newest it has had.
constexpr const char* OWN_TILL_ID = "SELECT till_id FROM till ORDER BY id DESC LIMIT 1";

Statement prepared(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

// Steps a statement that returns no rows and readies it for reuse.
bool stepDone(sqlite3_stmt* s) {
    bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return done;
}

// What the shop's row held before a commit; nothing for a store whose
// first commit this is (its stock counts from zero).
struct ShopBefore {
    bool present = false;
    std::array<int, PRODUCT_COUNT> volume{};
    ClockTime openDay{};
};

bool readShopBefore(sqlite3_stmt* s, ShopBefore& before) {
    before = ShopBefore{};
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        before.present = true;
        for (int i = 0; i < PRODUCT_COUNT; ++i) before.volume[static_cast<std::size_t>(i)] = sqlite3_column_int(s, i);
        before.openDay = {sqlite3_column_int(s, 7), sqlite3_column_int(s, 8), sqlite3_column_int(s, 9), 0, 0, 0};
    }
    sqlite3_reset(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

StockChanges changesFrom(const std::array<int, PRODUCT_COUNT>& before, const std::array<int, PRODUCT_COUNT>& after) {
    StockChanges changes{};
    for (std::size_t i = 0; i < changes.size(); ++i)
        changes[i] = static_cast<long long>(after[i]) - static_cast<long long>(before[i]);
    return changes;
}

bool appendEvent(sqlite3_stmt* append, const std::string& till, const char* kind, const ClockTime& at,
                 const std::string& body) {
    std::string time = storeTimeText(at);
    bool bound = Binder(append).text(till.c_str()).text(kind).text(time.c_str()).text(body.c_str()).ok();
    if (!bound) {
        sqlite3_reset(append);
        sqlite3_clear_bindings(append);
        return false;
    }
    return stepDone(append);
}

// Sums up what settlement `id` closed; `closedDay` is left to the caller.
bool readSettlementTotals(sqlite3* db, sqlite3_int64 id, SettlementTotals& totals) {
    Statement sales = prepared(db, "SELECT coalesce(sum(amount), 0), count(*) FROM sale WHERE settlement = ?");
    Statement refunds = prepared(db,
                                 "SELECT coalesce(sum(sale.amount), 0), count(*) FROM refund"
                                 " JOIN sale ON sale.code = refund.receipt WHERE refund.settlement = ?");
    if (!sales || !refunds || !Binder(sales.get()).number(id).ok() || !Binder(refunds.get()).number(id).ok() ||
        sqlite3_step(sales.get()) != SQLITE_ROW || sqlite3_step(refunds.get()) != SQLITE_ROW)
        return false;
    totals.totalSales = sqlite3_column_int64(sales.get(), 0);
    totals.saleCount = sqlite3_column_int64(sales.get(), 1);
    totals.totalRefund = sqlite3_column_int64(refunds.get(), 0);
    totals.refundCount = sqlite3_column_int64(refunds.get(), 1);
    return true;
}

bool readOwnTillId(sqlite3* db, std::string& till) {
    Statement s = prepared(db, OWN_TILL_ID);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return false;
    const unsigned char* text = sqlite3_column_text(s.get(), 0);
    till = text ? reinterpret_cast<const char*>(text) : "";
    return !till.empty();
}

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

// One record a store held before its log began, in the order they are logged.
struct EarlierRecord {
    long long stamp;
    int rank;           // within one minute: settlements, then sales, then refunds
    std::size_t index;  // into its own list
};

bool logEarlierRecords(sqlite3* db) {
    std::string till;
    if (!readOwnTillId(db, till)) return false;
    Statement append = prepared(db, APPEND_EVENT);
    Statement saleRows = prepared(db, (std::string("SELECT ") + SALE_COLUMNS + " FROM sale ORDER BY id").c_str());
    Statement refundRows = prepared(
        db,
        "SELECT sale.code, sale.status, sale.amount, sale.money, sale.change_given, sale.year,"
        " sale.month, sale.day, sale.hour, sale.minute, sale.second, sale.c1, sale.c2, sale.c3,"
        " sale.c4, sale.c5, sale.c6, sale.c7, sale.p1, sale.p2, sale.p3, sale.p4, sale.p5, sale.p6,"
        " sale.p7, refund.code, refund.year, refund.month, refund.day, refund.hour, refund.minute,"
        " refund.second FROM refund JOIN sale ON sale.code = refund.receipt ORDER BY refund.id");
    Statement settlementRows =
        prepared(db, "SELECT id, year, month, day, hour, minute, second FROM settlement ORDER BY id");
    Statement firstClosed = prepared(db,
                                     "SELECT min(key) FROM (SELECT min(day_key) AS key FROM sale WHERE settlement = ?1"
                                     " UNION ALL SELECT min(day_key) FROM refund WHERE settlement = ?1)");
    Statement shop = prepared(db, SHOP_BEFORE);
    if (!append || !saleRows || !refundRows || !settlementRows || !firstClosed || !shop) return false;

    std::vector<SaleRecord> sales;
    std::vector<RefundRecord> refunds;
    std::vector<std::pair<sqlite3_int64, ClockTime>> settlements;
    int rc;
    while ((rc = sqlite3_step(saleRows.get())) == SQLITE_ROW) sales.push_back(columnSale(saleRows.get()));
    if (rc != SQLITE_DONE) return false;
    while ((rc = sqlite3_step(refundRows.get())) == SQLITE_ROW) {
        RefundRecord refund{};
        refund.receipt = columnSale(refundRows.get());
        refund.receipt.status = '1';
        refund.code = columnWord(refundRows.get(), 25);
        refund.date = columnTime(refundRows.get(), 26);
        refunds.push_back(refund);
    }
    if (rc != SQLITE_DONE) return false;
    while ((rc = sqlite3_step(settlementRows.get())) == SQLITE_ROW)
        settlements.emplace_back(sqlite3_column_int64(settlementRows.get(), 0), columnTime(settlementRows.get(), 1));
    if (rc != SQLITE_DONE) return false;

    std::vector<EarlierRecord> order;
    for (std::size_t i = 0; i < settlements.size(); ++i) order.push_back({stampNumber(settlements[i].second), 0, i});
    for (std::size_t i = 0; i < sales.size(); ++i) order.push_back({stampNumber(sales[i].date), 1, i});
    for (std::size_t i = 0; i < refunds.size(); ++i) order.push_back({stampNumber(refunds[i].date), 2, i});
    std::stable_sort(order.begin(), order.end(), [](const EarlierRecord& a, const EarlierRecord& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.rank < b.rank;
    });

    // Their stock changes were never kept: the opening stock set below
    // stands for all of them.
    const StockChanges none{};
    std::optional<ClockTime> newest;
    std::optional<ClockTime> lastSettled;
    for (const EarlierRecord& record : order) {
        bool logged = false;
        if (record.rank == 1) {
            const SaleRecord& sale = sales[record.index];
            logged = appendEvent(append.get(), till, EVENT_SALE, sale.date, saleBody(sale, none));
            newest = sale.date;
        } else if (record.rank == 2) {
            const RefundRecord& refund = refunds[record.index];
            logged = appendEvent(append.get(), till, EVENT_REFUND, refund.date, refundBody(refund, none));
            newest = refund.date;
        } else {
            const auto& [id, at] = settlements[record.index];
            SettlementTotals totals;
            if (!readSettlementTotals(db, id, totals)) return false;
            // The day it closed was the day the one before it opened; the
            // first closed the store's first day, that of its oldest record.
            sqlite3_stmt* first = firstClosed.get();
            if (!Binder(first).number(id).ok() || sqlite3_step(first) != SQLITE_ROW) return false;
            bool closedAny = sqlite3_column_type(first, 0) != SQLITE_NULL;
            totals.closedDay = lastSettled ? *lastSettled : closedAny ? dayOfKey(sqlite3_column_int64(first, 0)) : dayBefore(at);
            sqlite3_reset(first);
            logged = appendEvent(append.get(), till, EVENT_SETTLEMENT, at, settlementBody(at, totals, none));
            lastSettled = at;
            newest = at;
        }
        if (!logged) return false;
    }

    // The stock at the migration, from zero: earlier restocks and hand
    // edits were never kept, so the changes of the log add up to the stock.
    ShopBefore stock;
    if (!readShopBefore(shop.get(), stock)) return false;
    if (!stock.present) return true;  // a new store: its first commit logs its stock
    ClockTime at = newest && stampNumber(*newest) > stampNumber(stock.openDay) ? *newest : stock.openDay;
    return appendEvent(append.get(), till, EVENT_STOCK_SET, at, stockSetBody(at, changesFrom({}, stock.volume)));
}

// ---- the SQLite store -----------------------------------------------------------------

class SqliteStore final : public Store {
public:
    SqliteStore(Database db, StoreFault fault) : db_(std::move(db)), fault_(std::move(fault)) {}

    bool prepareAll(std::string& error) {
        std::string columns = SALE_COLUMNS;
        return prepare(insertSale_,
                       "INSERT INTO sale(" + columns +
                           ", day_key) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       error) &&
               prepare(insertRefund_,
                       "INSERT INTO refund(code, receipt, year, month, day, hour, minute, second, day_key)"
                       " VALUES(?,?,?,?,?,?,?,?,?)",
                       error) &&
               prepare(markRefunded_, "UPDATE sale SET status = '1' WHERE code = ?", error) &&
               prepare(insertSettlement_,
                       "INSERT INTO settlement(year, month, day, hour, minute, second, report) VALUES(?,?,?,?,?,?,?)",
                       error) &&
               prepare(closeSales_, "UPDATE sale SET settlement = ? WHERE settlement IS NULL AND day_key < ?",
                       error) &&
               prepare(closeRefunds_,
                       "UPDATE refund SET settlement = ? WHERE settlement IS NULL AND day_key < ?", error) &&
               prepare(saveShop_,
                       "INSERT OR REPLACE INTO shop(id, v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund,"
                       " open_year, open_month, open_day, inventory_written)"
                       " VALUES(1,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       error) &&
               prepare(findSale_, "SELECT " + columns + " FROM sale WHERE code = ?", error) &&
               prepare(refundTaken_, "SELECT 1 FROM refund WHERE code = ?", error) &&
               prepare(begin_, "BEGIN IMMEDIATE", error) && prepare(commit_, "COMMIT", error) &&
               prepare(rollback_, "ROLLBACK", error) && prepare(shopBefore_, SHOP_BEFORE, error) &&
               prepare(appendEvent_, APPEND_EVENT, error) && (readOwnTillId(db_.get(), tillId_) || fail(error));
    }

    bool load(StoreContents& contents, std::string& error) override {
        contents = StoreContents{};
        Statement shop;
        if (!prepare(shop,
                     "SELECT v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund,"
                     " open_year, open_month, open_day, inventory_written FROM shop WHERE id = 1",
                     error))
            return false;
        int rc = sqlite3_step(shop.get());
        if (rc == SQLITE_DONE) return true;  // a new store
        if (rc != SQLITE_ROW) return fail(error);
        contents.empty = false;
        for (int i = 0; i < PRODUCT_COUNT; ++i)
            contents.stock.volume[static_cast<std::size_t>(i)] = sqlite3_column_int(shop.get(), i);
        contents.stock.totalSales = sqlite3_column_int(shop.get(), 7);
        contents.stock.totalRefund = sqlite3_column_int(shop.get(), 8);
        contents.openDay = {sqlite3_column_int(shop.get(), 9), sqlite3_column_int(shop.get(), 10),
                            sqlite3_column_int(shop.get(), 11), 0, 0, 0};
        const unsigned char* written = sqlite3_column_text(shop.get(), 12);
        contents.inventoryWritten = written ? reinterpret_cast<const char*>(written) : "";
        openDay_ = contents.openDay;
        inventoryWritten_ = contents.inventoryWritten;
        return loadOpenSales(contents, error) && loadOpenRefunds(contents, error) && loadNewest(contents, error) &&
               loadLastSettlement(contents, error);
    }

    bool commit(const StoreEvent& event) override {
        if (event.kind == StoreEvent::SETTLEMENT) openDay_ = event.settledAt;
        if (event.kind == StoreEvent::STOCK_SET) openDay_ = event.openDay;
        pending_.push_back({event, openDay_, inventoryWritten_, stockSetTime(event)});
        return catchUp();
    }

    void noteInventoryWritten(const std::string& bytes) override { inventoryWritten_ = bytes; }

    bool catchUp() override {
        while (!pending_.empty()) {
            if (!commitOne(pending_.front())) return false;
            pending_.pop_front();
        }
        return true;
    }

    bool pending() const override { return !pending_.empty(); }

    std::optional<SaleRecord> findReceipt(const Word& code) override {
        std::optional<SaleRecord> found;
        for (const Pending& waiting : pending_) {
            const StoreEvent& event = waiting.event;
            if (event.kind == StoreEvent::PAYMENT && event.sale.code == code) found = event.sale;
            if (event.kind == StoreEvent::REFUND && event.refund.receipt.code == code) found = event.refund.receipt;
        }
        if (found) return found;
        sqlite3_stmt* s = findSale_.get();
        if (Binder(s).text(code.data()).ok() && sqlite3_step(s) == SQLITE_ROW) found = columnSale(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return found;
    }

    bool receiptCodeTaken(const Word& code) override { return findReceipt(code).has_value(); }

    bool refundCodeTaken(const Word& code) override {
        for (const Pending& waiting : pending_)
            if (waiting.event.kind == StoreEvent::REFUND && waiting.event.refund.code == code) return true;
        sqlite3_stmt* s = refundTaken_.get();
        bool taken = Binder(s).text(code.data()).ok() && sqlite3_step(s) == SQLITE_ROW;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return taken;
    }

private:
    bool prepare(Statement& statement, const std::string& sql, std::string& error) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return fail(error);
        }
        statement.reset(raw);
        return true;
    }

    bool fail(std::string& error) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }

    // Steps a statement that returns no rows, then readies it for reuse.
    // Nothing is run when its parameters could not all be bound.
    static bool run(sqlite3_stmt* s, bool bound = true) {
        bool done = bound && sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return done;
    }

    // The sales a settlement closed (`settlement`), or none has yet (0),
    // oldest first, through the index that holds only those.
    bool loadSales(sqlite3_int64 settlement, std::vector<SaleRecord>& sales, std::string& error) {
        Statement s;
        std::string sql = std::string("SELECT ") + SALE_COLUMNS +
                          (settlement == 0 ? " FROM sale INDEXED BY sale_open WHERE settlement IS NULL"
                                           : " FROM sale INDEXED BY sale_settled WHERE settlement = ?") +
                          " ORDER BY id";
        if (!prepare(s, sql, error)) return false;
        if (settlement != 0 && !Binder(s.get()).number(settlement).ok()) return fail(error);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) sales.push_back(columnSale(s.get()));
        return rc == SQLITE_DONE || fail(error);
    }

    // The refunds a settlement closed, or none has yet (0), oldest first.
    bool loadRefunds(sqlite3_int64 settlement, std::vector<RefundRecord>& refunds, std::string& error) {
        Statement s;
        std::string sql =
            "SELECT sale.code, sale.status, sale.amount, sale.money, sale.change_given, sale.year,"
            " sale.month, sale.day, sale.hour, sale.minute, sale.second, sale.c1, sale.c2, sale.c3,"
            " sale.c4, sale.c5, sale.c6, sale.c7, sale.p1, sale.p2, sale.p3, sale.p4, sale.p5, sale.p6,"
            " sale.p7, refund.code, refund.year, refund.month, refund.day, refund.hour, refund.minute,"
            " refund.second FROM refund INDEXED BY " +
            std::string(settlement == 0 ? "refund_open JOIN sale ON sale.code = refund.receipt"
                                          " WHERE refund.settlement IS NULL"
                                        : "refund_settled JOIN sale ON sale.code = refund.receipt"
                                          " WHERE refund.settlement = ?") +
            " ORDER BY refund.id";
        if (!prepare(s, sql, error)) return false;
        if (settlement != 0 && !Binder(s.get()).number(settlement).ok()) return fail(error);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            RefundRecord refund{};
            refund.receipt = columnSale(s.get());
            refund.receipt.status = '1';
            refund.code = columnWord(s.get(), 25);
            refund.date = columnTime(s.get(), 26);
            refunds.push_back(refund);
        }
        return rc == SQLITE_DONE || fail(error);
    }

    // Start-up never reads a settled day: only the records still open.
    bool loadOpenSales(StoreContents& contents, std::string& error) { return loadSales(0, contents.sales, error); }
    bool loadOpenRefunds(StoreContents& contents, std::string& error) {
        return loadRefunds(0, contents.refunds, error);
    }

    // The newest settlement and the records it closed, for its report.
    bool loadLastSettlement(StoreContents& contents, std::string& error) {
        Statement s;
        if (!prepare(s,
                     "SELECT id, year, month, day, hour, minute, second, report FROM settlement"
                     " ORDER BY id DESC LIMIT 1",
                     error))
            return false;
        int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return fail(error);
        SettledRecords settled;
        sqlite3_int64 id = sqlite3_column_int64(s.get(), 0);
        settled.at = columnTime(s.get(), 1);
        const unsigned char* report = sqlite3_column_text(s.get(), 7);
        settled.report = report && report[0] ? reinterpret_cast<const char*>(report)
                                             : "settle_" + dateDigits(settled.at) + ".txt";
        // Its report is written again at start when missing: a name edited
        // into the store must never make the till write anywhere else.
        if (!isSettlementReportName(settled.report, settled.at)) {
            error = "its newest settlement's report name " + settled.report + " is not one the till gives";
            return false;
        }
        if (!loadSales(id, settled.sales, error) || !loadRefunds(id, settled.refunds, error)) return false;
        contents.lastSettlement = std::move(settled);
        return true;
    }

    // The latest stamp: the newest receipt, refund or settlement. The codes
    // are stamps, so their unique indexes find the newest at once.
    bool loadNewest(StoreContents& contents, std::string& error) {
        const char* queries[] = {
            "SELECT year, month, day, hour, minute, second FROM sale ORDER BY code DESC LIMIT 1",
            "SELECT year, month, day, hour, minute, second FROM refund ORDER BY code DESC LIMIT 1",
            "SELECT year, month, day, hour, minute, second FROM settlement ORDER BY id DESC LIMIT 1",
        };
        for (const char* sql : queries) {
            Statement s;
            if (!prepare(s, sql, error)) return false;
            int rc = sqlite3_step(s.get());
            if (rc == SQLITE_ROW) {
                ClockTime t = columnTime(s.get(), 0);
                if (!contents.newest || later(t, *contents.newest)) contents.newest = t;
            } else if (rc != SQLITE_DONE) {
                return fail(error);
            }
        }
        return true;
    }

    // An event waiting for its commit, with the shop's state as of the event.
    struct Pending {
        StoreEvent event;
        ClockTime openDay;
        std::string inventoryWritten;
        ClockTime at;  // when a change of the stock alone was made, for its event
    };

    // A stock set carries no time of its own: it is made now, by the store
    // clock when it runs (also while the event waits for its commit), else
    // at the open day it sets.
    static ClockTime stockSetTime(const StoreEvent& event) {
        ClockTime now = snapshotPosTime();
        if (clockProblem(now).empty()) return now;
        if (clockProblem(event.openDay).empty()) return event.openDay;
        return {2000, 1, 1, 0, 0, 0};
    }

    bool saveShop(const Pending& waiting) {
        const StoreEvent& event = waiting.event;
        Binder bind(saveShop_.get());
        for (int volume : event.stock.volume) bind.number(volume);
        bind.number(event.stock.totalSales).number(event.stock.totalRefund);
        bind.number(waiting.openDay.year).number(waiting.openDay.month).number(waiting.openDay.day);
        bind.text(waiting.inventoryWritten.c_str());
        return run(saveShop_.get(), bind.ok());
    }

    bool insertSale(const SaleRecord& sale) {
        const char status[2] = {sale.status, 0};
        Binder bind(insertSale_.get());
        bind.text(sale.code.data()).text(status).number(sale.amount).number(sale.money).number(sale.change);
        bind.time(sale.date);
        for (const SaleItem& line : sale.item) bind.number(line.count);
        for (const SaleItem& line : sale.item) bind.number(line.price);
        bind.number(dayNumber(sale.date));
        return run(insertSale_.get(), bind.ok());
    }

    bool insertRefund(const RefundRecord& refund) {
        Binder bind(insertRefund_.get());
        bind.text(refund.code.data()).text(refund.receipt.code.data()).time(refund.date).number(dayNumber(refund.date));
        if (!run(insertRefund_.get(), bind.ok())) return false;
        bool bound = Binder(markRefunded_.get()).text(refund.receipt.code.data()).ok();
        return run(markRefunded_.get(), bound) && sqlite3_changes(db_.get()) == 1;
    }

    bool insertSettlement(const ClockTime& at, const std::string& report) {
        if (!run(insertSettlement_.get(), Binder(insertSettlement_.get()).time(at).text(report.c_str()).ok()))
            return false;
        sqlite3_int64 id = sqlite3_last_insert_rowid(db_.get());
        settlementId_ = id;
        for (sqlite3_stmt* s : {closeSales_.get(), closeRefunds_.get()})
            if (!run(s, Binder(s).number(id).number(dayNumber(at)).ok())) return false;
        return true;
    }

    bool apply(const Pending& waiting) {
        const StoreEvent& event = waiting.event;
        ShopBefore before;
        if (!readShopBefore(shopBefore_.get(), before)) return false;
        bool applied = false;
        switch (event.kind) {
            case StoreEvent::PAYMENT: applied = insertSale(event.sale); break;
            case StoreEvent::REFUND: applied = insertRefund(event.refund); break;
            case StoreEvent::SETTLEMENT: applied = insertSettlement(event.settledAt, event.report); break;
            case StoreEvent::STOCK_SET:
            case StoreEvent::STOCK_WRITTEN: applied = true; break;
        }
        return applied && saveShop(waiting) && logEvent(waiting, before);
    }

    // Appends the event to the log, in the transaction that commits it, with
    // the stock changes from the commit before it.
    bool logEvent(const Pending& waiting, const ShopBefore& before) {
        const StoreEvent& event = waiting.event;
        StockChanges stock = changesFrom(before.volume, event.stock.volume);
        sqlite3_stmt* append = appendEvent_.get();
        switch (event.kind) {
            case StoreEvent::PAYMENT:
                return appendEvent(append, tillId_, EVENT_SALE, event.sale.date, saleBody(event.sale, stock));
            case StoreEvent::REFUND:
                return appendEvent(append, tillId_, EVENT_REFUND, event.refund.date, refundBody(event.refund, stock));
            case StoreEvent::SETTLEMENT: {
                SettlementTotals totals;
                if (!readSettlementTotals(db_.get(), settlementId_, totals)) return false;
                totals.closedDay = before.present ? before.openDay : event.settledAt;
                return appendEvent(append, tillId_, EVENT_SETTLEMENT, event.settledAt,
                                   settlementBody(event.settledAt, totals, stock));
            }
            case StoreEvent::STOCK_WRITTEN:
                // Writing the stock file changes no stock; should the stock
                // differ all the same, the change is logged, so the log
                // always adds up to the stock.
                if (stock == StockChanges{}) return true;
                [[fallthrough]];
            case StoreEvent::STOCK_SET:
                return appendEvent(append, tillId_, EVENT_STOCK_SET, waiting.at, stockSetBody(waiting.at, stock));
        }
        return false;
    }

    // One event, one transaction: all of it or, on any failure, none.
    bool commitOne(const Pending& waiting) {
        if (fault_ && fault_()) return false;
        if (!run(begin_.get())) return false;
        if (apply(waiting) && run(commit_.get())) return true;
        run(rollback_.get());  // may fail when SQLite has rolled back already
        return false;
    }

    Database db_;
    StoreFault fault_;
    std::deque<Pending> pending_;
    ClockTime openDay_{};
    std::string inventoryWritten_;
    Statement insertSale_, insertRefund_, markRefunded_, insertSettlement_, closeSales_, closeRefunds_;
    Statement saveShop_, findSale_, refundTaken_, begin_, commit_, rollback_;
    Statement shopBefore_, appendEvent_;
    std::string tillId_;              // the id this store logs its events under
    sqlite3_int64 settlementId_ = 0;  // the settlement the running commit inserted
};

// Reads one integer from a pragma; false when the database cannot be read.
bool pragmaInt(sqlite3* db, const char* sql, int& value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    value = sqlite3_column_int(s.get(), 0);
    return true;
}

// Switches to the write-ahead log; false when SQLite kept another journal.
bool useWal(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    const unsigned char* mode = sqlite3_column_text(s.get(), 0);
    return mode && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs the migrations from `version` up, each with its version stamp in one transaction.
bool migrate(sqlite3* db, int version) {
    for (int v = version; v < SCHEMA_VERSION; ++v) {
        if (!exec(db, std::string("BEGIN IMMEDIATE;") + schemaStep(v)) || (FILLS[v] && !FILLS[v](db)) ||
            !exec(db, "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;")) {
            exec(db, "ROLLBACK");
            return false;
        }
    }
    return true;
}

Store* activeStore = nullptr;

}  // namespace

namespace {

// What stands at one of the store's names: nothing, a regular file of some
// size, or anything else (a link, a directory, a FIFO), which is never used.
struct Entry {
    bool present = false;
    bool regular = false;
    off_t size = 0;
};

Entry entryAt(const std::string& path) {
    struct stat status {};
    Entry entry;
    if (::lstat(path.c_str(), &status) != 0) return entry;
    entry.present = true;
    entry.regular = S_ISREG(status.st_mode);
    entry.size = status.st_size;
    return entry;
}

std::string kindOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    if (S_ISLNK(status.st_mode)) return path + " is a symbolic link";
    if (S_ISDIR(status.st_mode)) return path + " is a directory";
    return path + " is not a regular file";
}

// "" when the store's file and its two companions are regular files or
// missing; otherwise which one is not.
std::string companionsProblem(const std::string& path) {
    for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
        Entry entry = entryAt(name);
        if (entry.present && !entry.regular) return kindOf(name);
    }
    return "";
}

// Opens the database at `path` defensively (store_check.h), never through a
// link.
Database openDatabase(const std::string& path, bool write, std::string& error) {
    StoreOpening how;
    how.write = write;
    return openStoreFile(path, how, error);
}

// Makes a new store at `path` whole: its schema committed under a temporary
// name with a rollback journal and synced, then renamed into place and the
// directory synced. An existing store is therefore never legitimately empty.
bool createStore(const std::string& path, std::string& error) {
    std::optional<std::string> temporary = newTemporaryFile(path);
    if (!temporary) {
        error = std::string("cannot make a new store beside it: ") + std::strerror(errno);
        return false;
    }
    bool made = false;
    if (Database db = openDatabase(*temporary, true, error)) {
        made = exec(db.get(), "PRAGMA journal_mode = DELETE") && exec(db.get(), "PRAGMA synchronous = FULL") &&
               migrate(db.get(), 0);
        if (!made) error = sqlite3_errmsg(db.get());
    }
    // Stale companions belong to a store that is gone; they must not meet the new one.
    for (const std::string& companion : {path + "-wal", path + "-shm"}) ::unlink(companion.c_str());
    if (made && putInPlace(*temporary, path, false)) return true;
    if (made) error = std::string("cannot put the new store in place: ") + std::strerror(errno);
    ::unlink(temporary->c_str());
    ::unlink((*temporary + "-journal").c_str());
    return false;
}

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string& error, StoreFault fault) {
    error = companionsProblem(path);
    if (!error.empty()) return nullptr;
    Entry file = entryAt(path);
    if (file.present && file.size == 0) {
        error = "it is empty, and a store is never left empty: it is damaged";
        return nullptr;
    }
    if (!file.present && !createStore(path, error)) return nullptr;
    StoreOpening how;
    how.write = true;  // waits up to its busy time while a backup copy is being taken
    // The version and the schema are read before anything is written, so a
    // damaged, newer or strange file is left exactly as it was.
    CheckedStore checked = openCheckedStore(path, how, error);
    if (!checked.db) return nullptr;
    Database db = std::move(checked.db);
    const int version = checked.version;
    if (version > SCHEMA_VERSION) {
        error = "its schema version " + std::to_string(version) + " is newer than this terminal's " +
                std::to_string(SCHEMA_VERSION);
        return nullptr;
    }
    if (version <= 0) {
        error = checked.entries != 0 ? "it holds tables of another program"
                                     : "it is empty, and a store is never left empty: it is damaged";
        return nullptr;
    }
    if (!useWal(db.get())) {
        error = "cannot use a write-ahead log beside it";
        return nullptr;
    }
    if (!exec(db.get(), "PRAGMA synchronous = FULL") || !migrate(db.get(), version)) {
        error = sqlite3_errmsg(db.get());
        return nullptr;
    }
    auto store = std::make_unique<SqliteStore>(std::move(db), std::move(fault));
    if (!store->prepareAll(error)) return nullptr;
    return store;
}

Store* shopStore() { return activeStore; }
void useStore(Store* store) { activeStore = store; }

// ---- copies of a store -------------------------------------------------------

namespace {

// Counts one table's rows into `count`.
bool countRows(sqlite3* db, const char* table, long long& count) {
    Statement s = prepared(db, (std::string("SELECT count(*) FROM ") + table).c_str());
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return false;
    count = sqlite3_column_int64(s.get(), 0);
    return true;
}

// The newest stamp and the stock of a store opened read-only.
bool readState(sqlite3* db, StoreSummary& summary) {
    Statement s;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund FROM shop WHERE id = 1", -1,
                           &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    s.reset(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    for (int i = 0; i < PRODUCT_COUNT; ++i)
        summary.stock.volume[static_cast<std::size_t>(i)] = sqlite3_column_int(s.get(), i);
    summary.stock.totalSales = sqlite3_column_int(s.get(), 7);
    summary.stock.totalRefund = sqlite3_column_int(s.get(), 8);
    const char* queries[] = {
        "SELECT year, month, day, hour, minute, second FROM sale ORDER BY code DESC LIMIT 1",
        "SELECT year, month, day, hour, minute, second FROM refund ORDER BY code DESC LIMIT 1",
        "SELECT year, month, day, hour, minute, second FROM settlement ORDER BY id DESC LIMIT 1",
    };
    for (const char* sql : queries) {
        raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return false;
        }
        Statement newest(raw);
        int rc = sqlite3_step(newest.get());
        if (rc == SQLITE_ROW) {
            ClockTime t = columnTime(newest.get(), 0);
            if (!summary.newest || later(t, *summary.newest)) summary.newest = t;
        } else if (rc != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

}  // namespace

int storeSchemaVersion() { return SCHEMA_VERSION; }

std::optional<StoreSummary> readStoreSummary(const std::string& path, StoreProblem& problem) {
    problem = StoreProblem{};
    Entry file = entryAt(path);
    if (!file.present || file.size == 0) {
        problem.text = file.present ? "it is empty" : "there is no such file";
        return std::nullopt;
    }
    StoreOpening how;
    how.busyMilliseconds = STORE_BUSY_WAIT_MS;
    CheckedStore checked = openCheckedStore(path, how, problem.text);
    problem.busy = checked.busy;
    if (!checked.db) return std::nullopt;
    sqlite3* db = checked.db.get();
    StoreSummary summary;
    summary.version = checked.version;
    if (summary.version > SCHEMA_VERSION) {
        problem.text = "its schema version " + std::to_string(summary.version) + " is newer than this program's " +
                       std::to_string(SCHEMA_VERSION);
        return std::nullopt;
    }
    if (summary.version <= 0) {
        problem.text = "it is not a store of this program";
        return std::nullopt;
    }
    if (!countRows(db, "sale", summary.sales) || !countRows(db, "refund", summary.refunds) ||
        !countRows(db, "settlement", summary.settlements)) {
        problem = {sqlite3_errmsg(db), (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY};
        return std::nullopt;
    }
    if (!readState(db, summary)) {
        problem.text = "it holds no shop: a store that was never opened by a till";
        return std::nullopt;
    }
    return summary;
}

bool copyStore(const std::string& from, const std::string& to, StoreProblem& problem) {
    problem = StoreProblem{};
    StoreOpening how;
    how.busyMilliseconds = STORE_BUSY_WAIT_MS;
    CheckedStore source = openCheckedStore(from, how, problem.text);
    problem.busy = source.busy;
    if (!source.db) return false;
    if (source.version < 1 || source.version > SCHEMA_VERSION) {
        problem.text = "it is not a store of this program's schema";
        return false;
    }
    // One statement, so one read transaction: one state of the store, however
    // a till commits meanwhile. Its output never had a write-ahead log.
    Statement vacuum = prepared(source.db.get(), "VACUUM INTO ?1");
    bool copied = vacuum && Binder(vacuum.get()).text(to.c_str()).ok() && sqlite3_step(vacuum.get()) == SQLITE_DONE;
    if (!copied) {
        int code = sqlite3_errcode(source.db.get()) & 0xFF;
        problem = {sqlite3_errmsg(source.db.get()), code == SQLITE_BUSY || code == SQLITE_LOCKED};
    }
    return copied;
}

bool checkpointStore(const std::string& path) {
    std::string error;
    Database db = openDatabase(path, true, error);
    return db && exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

namespace {

std::string columnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// The first till id of a replaced store, and how many events at the start
// of its log a copy logged too, byte for byte and in the same order.
struct SharedStart {
    std::string till;
    std::string previous;
    long long events = 0;
};

// How the log of `till` in the copy `db` starts as the first till's log of
// the store at `replaced` does. What cannot be read counts as not shared.
SharedStart sharedStart(sqlite3* db, const std::string& till, const std::string& replaced) {
    SharedStart shared;
    std::string error;
    CheckedStore checked = openCheckedStore(replaced, StoreOpening{}, error);
    if (!checked.db || checked.version < LOG_VERSION || checked.version > SCHEMA_VERSION) return shared;
    Database old = std::move(checked.db);
    Statement first = prepared(old.get(), "SELECT till_id, coalesce(previous_till_id, '') FROM till ORDER BY id LIMIT 1");
    if (!first || sqlite3_step(first.get()) != SQLITE_ROW) return shared;
    const std::string theirTill = columnText(first.get(), 0);
    const std::string theirPrevious = columnText(first.get(), 1);
    // Its ids go into the copy: only ids of the shape a store makes.
    if (!isTillId(theirTill) || (!theirPrevious.empty() && !isTillId(theirPrevious))) return shared;
    const char* const EVENTS = "SELECT kind, store_time, body FROM event WHERE till_id = ? ORDER BY sequence";
    Statement ours = prepared(db, EVENTS);
    Statement theirs = prepared(old.get(), EVENTS);
    if (!ours || !theirs || !Binder(ours.get()).text(till.c_str()).ok() ||
        !Binder(theirs.get()).text(theirTill.c_str()).ok())
        return shared;
    auto same = [&] {
        for (int column = 0; column < 3; ++column)
            if (columnText(ours.get(), column) != columnText(theirs.get(), column)) return false;
        return true;
    };
    while (sqlite3_step(ours.get()) == SQLITE_ROW && sqlite3_step(theirs.get()) == SQLITE_ROW && same())
        ++shared.events;
    if (shared.events > 0) shared = {theirTill, theirPrevious, shared.events};
    return shared;
}

void bindValue(Binder& binder, const std::string& value) { binder.text(value.c_str()); }
void bindValue(Binder& binder, long long value) { binder.number(value); }

// Runs one statement with `values` bound in order.
template <typename... Values>
bool runBound(sqlite3* db, const char* sql, const Values&... values) {
    Statement s = prepared(db, sql);
    if (!s) return false;
    Binder binder(s.get());
    (bindValue(binder, values), ...);
    return binder.ok() && stepDone(s.get());
}

// A store made before its log began logs its records, when it is brought
// up to date, under a till id made at random. The replaced store, if it was
// the same shop brought up to date before, logged the same records under its
// own first id, and may have pushed them: those the two logs start with are
// moved to that id and its numbers, so the server never holds them twice.
// The copy's opening stock set goes with them when nothing else is left
// (the restored stock is logged next, under the new id). Inside the
// caller's transaction.
bool keepSharedRecords(sqlite3* db, const std::string& replaced) {
    std::string till;
    if (!readOwnTillId(db, till)) return false;
    const SharedStart shared = sharedStart(db, till, replaced);
    if (shared.events == 0) return true;
    Statement rest = prepared(db,
                              "SELECT count(*), coalesce(sum(kind = ?2), 0) FROM event"
                              " WHERE till_id = ?1 AND sequence > ?3");
    if (!rest || !Binder(rest.get()).text(till.c_str()).text(EVENT_STOCK_SET).number(shared.events).ok() ||
        sqlite3_step(rest.get()) != SQLITE_ROW)
        return false;
    const long long left = sqlite3_column_int64(rest.get(), 0);
    const bool onlyItsStock = left == 0 || (left == 1 && sqlite3_column_int64(rest.get(), 1) == 1);
    if (!runBound(db, "INSERT INTO till(id, till_id, previous_till_id) SELECT min(id) - 1, ?, nullif(?, '') FROM till",
                  shared.till, shared.previous) ||
        !runBound(db, "UPDATE event SET till_id = ? WHERE till_id = ? AND sequence <= ?", shared.till, till,
                  shared.events))
        return false;
    if (onlyItsStock)
        return runBound(db, "DELETE FROM event WHERE till_id = ?", till) &&
               runBound(db, "DELETE FROM till WHERE till_id = ?", till);
    // What is left keeps its order from 1 on, in two steps so that no number
    // is ever held twice.
    return runBound(db, "UPDATE event SET sequence = -sequence WHERE till_id = ?", till) &&
           runBound(db, "UPDATE event SET sequence = -sequence - ? WHERE till_id = ?", shared.events, till);
}

}  // namespace

bool renewTillId(const std::string& path, const std::string& replacing, const ClockTime& at, TillIdentity& made,
                 std::string& error) {
    Database db = openDatabase(path, true, error);
    if (!db) return false;
    int version = 0;
    if (!pragmaInt(db.get(), "PRAGMA user_version", version) || version < 1 || version > SCHEMA_VERSION) {
        error = "it is not a store of this program's schema";
        return false;
    }
    if (!exec(db.get(), "PRAGMA synchronous = FULL") || !migrate(db.get(), version)) {
        error = std::string("cannot bring its schema up to date: ") + sqlite3_errmsg(db.get());
        return false;
    }
    auto failed = [&](const std::string& why) {
        error = why + ": " + sqlite3_errmsg(db.get());
        exec(db.get(), "ROLLBACK");
        return false;
    };
    if (!exec(db.get(), "BEGIN IMMEDIATE")) return failed("cannot change it");
    if (version < LOG_VERSION && !keepSharedRecords(db.get(), replacing))
        return failed("cannot keep the till id of its records the replaced store logged");
    std::string previous, till;
    Statement add =
        prepared(db.get(), "INSERT INTO till(till_id, previous_till_id) VALUES(lower(hex(randomblob(16))), ?)");
    if (!readOwnTillId(db.get(), previous) || !add || !Binder(add.get()).text(previous.c_str()).ok() ||
        !stepDone(add.get()) || !readOwnTillId(db.get(), till))
        return failed("cannot give it a new till id");
    ShopBefore stock;
    Statement shop = prepared(db.get(), SHOP_BEFORE);
    if (!shop || !readShopBefore(shop.get(), stock) || !stock.present) return failed("cannot read its stock");
    Statement append = prepared(db.get(), APPEND_EVENT);
    if (!append || !appendEvent(append.get(), till, EVENT_STOCK_SET, at, stockSetBody(at, changesFrom({}, stock.volume))))
        return failed("cannot log its stock");
    if (!exec(db.get(), "COMMIT")) return failed("cannot commit its new till id");
    made = {till, previous};
    return true;
}

namespace {

// The event log through a read-only connection; see EventLogReader.
class SqliteEventLog final : public EventLogReader {
public:
    explicit SqliteEventLog(Database db) : db_(std::move(db)) {}

    bool prepareAll(std::string& error) {
        tills_ = prepared(db_.get(), "SELECT till_id, previous_till_id, id FROM till ORDER BY id");
        newest_ = prepared(db_.get(), "SELECT coalesce(max(sequence), 0) FROM event WHERE till_id = ?");
        count_ = prepared(db_.get(), "SELECT count(*) FROM event WHERE till_id = ? AND sequence > ?");
        read_ = prepared(db_.get(),
                         "SELECT till_id, sequence, kind, store_time, body FROM event"
                         " WHERE till_id = ? AND sequence > ? ORDER BY sequence LIMIT ?");
        if (tills_ && newest_ && count_ && read_) return true;
        error = sqlite3_errmsg(db_.get());
        return false;
    }

    bool tills(std::vector<TillIdentity>& ids, std::string& error) override {
        ids.clear();
        sqlite3_stmt* s = tills_.get();
        Reading reading{s};
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            TillIdentity till{text(s, 0), text(s, 1)};
            // The push sends these ids to the server as they are.
            bool nullPrevious = sqlite3_column_type(s, 1) == SQLITE_NULL;
            if (sqlite3_column_type(s, 0) != SQLITE_TEXT || !isTillId(till.id) ||
                (!nullPrevious && (sqlite3_column_type(s, 1) != SQLITE_TEXT || !isTillId(till.previous))))
                return badRow("till", "id " + std::to_string(sqlite3_column_int64(s, 2)),
                              "its till ids are not 32 lower-case hex digits", error);
            ids.push_back(till);
        }
        return done(rc, error);
    }

    bool newest(const std::string& till, long long& sequence, std::string& error) override {
        Reading reading{newest_.get()};
        if (!Binder(newest_.get()).text(till.c_str()).ok()) return done(SQLITE_ERROR, error);
        int rc = sqlite3_step(newest_.get());
        sequence = rc == SQLITE_ROW ? sqlite3_column_int64(newest_.get(), 0) : 0;
        return done(rc == SQLITE_ROW ? SQLITE_DONE : rc, error);
    }

    bool countAfter(const std::string& till, long long after, long long& count, std::string& error) override {
        Reading reading{count_.get()};
        if (!Binder(count_.get()).text(till.c_str()).number(after).ok()) return done(SQLITE_ERROR, error);
        int rc = sqlite3_step(count_.get());
        count = rc == SQLITE_ROW ? sqlite3_column_int64(count_.get(), 0) : 0;
        return done(rc == SQLITE_ROW ? SQLITE_DONE : rc, error);
    }

    bool read(const std::string& till, long long after, int limit, std::vector<LoggedEvent>& events,
              std::string& error) override {
        events.clear();
        sqlite3_stmt* s = read_.get();
        Reading reading{s};
        if (!Binder(s).text(till.c_str()).number(after).number(limit).ok()) return done(SQLITE_ERROR, error);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            LoggedEvent event{text(s, 0), sqlite3_column_int64(s, 1), text(s, 2), text(s, 3), text(s, 4)};
            std::string problem = eventProblem(s, event);
            if (!problem.empty())
                return badRow("event", "of till " + event.tillId + " sequence " + std::to_string(event.sequence),
                              problem, error);
            events.push_back(std::move(event));
        }
        return done(rc, error);
    }

private:
    // Ends a statement's read transaction when the call returns, however.
    struct Reading {
        sqlite3_stmt* s;
        ~Reading() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    };

    // "" when a row of the log read by `s` holds what the till logs: text
    // where it logs text, a kind it logs and a store time of the calendar
    // (the body is read by the push, which refuses one it cannot read).
    static std::string eventProblem(sqlite3_stmt* s, const LoggedEvent& event) {
        for (int column : {0, 2, 3, 4})
            if (sqlite3_column_type(s, column) != SQLITE_TEXT) return "it holds something else than text where text belongs";
        if (sqlite3_column_type(s, 1) != SQLITE_INTEGER) return "its sequence is not a whole number";
        const std::string& kind = event.kind;
        if (kind != EVENT_SALE && kind != EVENT_REFUND && kind != EVENT_SETTLEMENT && kind != EVENT_STOCK_SET)
            return "its kind is not one the till logs";
        ClockTime at{};
        std::string problem = storeTimeProblem(event.storeTime, at);
        return problem.empty() ? "" : "its store time " + problem;
    }

    bool badRow(const char* table, const std::string& row, const std::string& why, std::string& error) {
        error = std::string("cannot read the event log: table ") + table + ", row " + row + ": " + why;
        return false;
    }

    static std::string text(sqlite3_stmt* s, int column) {
        const unsigned char* value = sqlite3_column_text(s, column);
        return value ? std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : "";
    }

    bool done(int rc, std::string& error) {
        if (rc == SQLITE_DONE) return true;
        error = std::string("cannot read the event log: ") + sqlite3_errmsg(db_.get());
        return false;
    }

    Database db_;
    Statement tills_, newest_, count_, read_;
};

}  // namespace

std::unique_ptr<EventLogReader> openEventLog(const std::string& path, std::string& error) {
    error = companionsProblem(path);
    if (!error.empty()) return nullptr;
    Entry file = entryAt(path);
    if (!file.present || file.size == 0) {
        error = file.present ? "it is empty" : "there is no store: the till has never run here";
        return nullptr;
    }
    CheckedStore checked = openCheckedStore(path, StoreOpening{}, error);
    if (!checked.db) return nullptr;
    Database db = std::move(checked.db);
    const int version = checked.version;
    if (version <= 0) {
        error = "it is not a store of this program";
        return nullptr;
    }
    if (version != SCHEMA_VERSION) {
        error = "its schema version " + std::to_string(version) + (version < SCHEMA_VERSION ? " is older" : " is newer") +
                " than this program's " + std::to_string(SCHEMA_VERSION) +
                (version < SCHEMA_VERSION ? ": start the till once, and it brings the store up to date" : "");
        return nullptr;
    }
    auto log = std::make_unique<SqliteEventLog>(std::move(db));
    if (!log->prepareAll(error)) return nullptr;
    return log;
}

std::string storeReaderProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid == ::geteuid()) return "";
    return path + " belongs to user " + std::to_string(status.st_uid) +
           ": run this as the user who runs the till, so that the files SQLite keeps beside the store stay the till's";
}
