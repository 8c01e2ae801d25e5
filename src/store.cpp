// The till's store. See store.h.
#include "store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "calendar.h"
#include "event_log.h"
#include "file_writer.h"
#include "store_check.h"
#include "store_schema.h"
#include "store_sql.h"

namespace {

// ---- the SQLite store -----------------------------------------------------------------

class SqliteStore final : public Store {
public:
    SqliteStore(SqliteDatabase db, StoreFault fault) : db_(std::move(db)), fault_(std::move(fault)) {}

    Done prepareAll() {
        const bool ready =
            prepare(insertSale_, "INSERT INTO sale(" + saleColumns() +
                                     ", day_key) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)") &&
            prepare(insertRefund_,
                    "INSERT INTO refund(code, receipt, year, month, day, hour, minute, second, day_key)"
                    " VALUES(?,?,?,?,?,?,?,?,?)") &&
            prepare(markRefunded_, "UPDATE sale SET status = '1' WHERE code = ?") &&
            prepare(insertSettlement_,
                    "INSERT INTO settlement(year, month, day, hour, minute, second, report) VALUES(?,?,?,?,?,?,?)") &&
            prepare(closeSales_, "UPDATE sale SET settlement = ? WHERE settlement IS NULL AND day_key < ?") &&
            prepare(closeRefunds_, "UPDATE refund SET settlement = ? WHERE settlement IS NULL AND day_key < ?") &&
            prepare(saveShop_,
                    "INSERT OR REPLACE INTO shop(id, v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund,"
                    " open_year, open_month, open_day, inventory_written)"
                    " VALUES(1,?,?,?,?,?,?,?,?,?,?,?,?,?)") &&
            prepare(findSale_, saleSelect(" WHERE code = ?")) &&
            prepare(refundTaken_, "SELECT 1 FROM refund WHERE code = ?") && prepare(begin_, "BEGIN IMMEDIATE") &&
            prepare(commit_, "COMMIT") && prepare(rollback_, "ROLLBACK") && prepare(shopBefore_, SHOP_BEFORE_SQL) &&
            prepare(appendEvent_, APPEND_EVENT_SQL) && prepare(insertPrintJob_, INSERT_PRINT_JOB_SQL) &&
            readOwnTillId(db_.get(), tillId_);
        if (ready) return {};
        return failure();
    }

    Result<StoreContents> load() override {
        StoreContents contents;
        Statement shop(db_.get(),
                       "SELECT v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund,"
                       " open_year, open_month, open_day, inventory_written FROM shop WHERE id = 1");
        if (!shop) return failure();
        int rc = shop.step();
        if (rc == SQLITE_DONE) return contents;  // a new store
        if (rc != SQLITE_ROW) return failure();
        contents.empty = false;
        for (int i = 0; i < PRODUCT_COUNT; ++i) contents.stock.volume[static_cast<std::size_t>(i)] = shop.integer32(i);
        contents.stock.totalSales = shop.integer32(7);
        contents.stock.totalRefund = shop.integer32(8);
        contents.openDay = {shop.integer32(9), shop.integer32(10), shop.integer32(11), 0, 0, 0};
        contents.inventoryWritten = shop.cString(12);
        openDay_ = contents.openDay;
        inventoryWritten_ = contents.inventoryWritten;
        // Start-up never reads a settled day: only the records still open.
        if (Done sales = loadSales(0, contents.sales); !sales) return sales.problem();
        if (Done refunds = loadRefunds(0, contents.refunds); !refunds) return refunds.problem();
        if (!readNewestStamp(db_.get(), contents.newest)) return failure();
        if (Done settled = loadLastSettlement(contents); !settled) return settled.problem();
        return contents;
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
        if (findSale_.bind(code.data()).bound() && findSale_.step() == SQLITE_ROW) found = saleRow(findSale_);
        findSale_.reset();
        return found;
    }

    bool receiptCodeTaken(const Word& code) override { return findReceipt(code).has_value(); }

    bool refundCodeTaken(const Word& code) override {
        for (const Pending& waiting : pending_)
            if (waiting.event.kind == StoreEvent::REFUND && waiting.event.refund.code == code) return true;
        bool taken = refundTaken_.bind(code.data()).bound() && refundTaken_.step() == SQLITE_ROW;
        refundTaken_.reset();
        return taken;
    }

private:
    bool prepare(Statement& statement, const std::string& sql) {
        statement = Statement(db_.get(), sql);
        return static_cast<bool>(statement);
    }

    // SQLite's latest message on the store.
    Problem failure() const { return problem(sqliteMessage(db_.get())); }

    // The sales a settlement closed (`settlement`), or none has yet (0),
    // oldest first, through the index that holds only those.
    Done loadSales(long long settlement, std::vector<SaleRecord>& sales) {
        Statement s(db_.get(), saleSelect(settlement == 0 ? " INDEXED BY sale_open WHERE settlement IS NULL ORDER BY id"
                                                          : " INDEXED BY sale_settled WHERE settlement = ? ORDER BY id"));
        if (!s || (settlement != 0 && !s.bind(settlement).bound())) return failure();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) sales.push_back(saleRow(s));
        if (rc != SQLITE_DONE) return failure();
        return {};
    }

    // The refunds a settlement closed, or none has yet (0), oldest first.
    Done loadRefunds(long long settlement, std::vector<RefundRecord>& refunds) {
        Statement s(db_.get(), settlement == 0
                                   ? refundSelect(" INDEXED BY refund_open", " WHERE refund.settlement IS NULL")
                                   : refundSelect(" INDEXED BY refund_settled", " WHERE refund.settlement = ?"));
        if (!s || (settlement != 0 && !s.bind(settlement).bound())) return failure();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) refunds.push_back(refundRow(s));
        if (rc != SQLITE_DONE) return failure();
        return {};
    }

    // The newest settlement and the records it closed, for its report.
    Done loadLastSettlement(StoreContents& contents) {
        Statement s(db_.get(),
                    "SELECT id, year, month, day, hour, minute, second, report FROM settlement"
                    " ORDER BY id DESC LIMIT 1");
        if (!s) return failure();
        int rc = s.step();
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return failure();
        SettledRecords settled;
        const long long id = s.integer(0);
        settled.at = s.time(1);
        const std::string report = s.cString(7);
        settled.report = !report.empty() ? report : "settle_" + dateDigits(settled.at) + ".txt";
        // Its report is written again at start when missing: a name edited
        // into the store must never make the till write anywhere else.
        if (!isSettlementReportName(settled.report, settled.at))
            return problem("its newest settlement's report name " + settled.report + " is not one the till gives");
        if (Done sales = loadSales(id, settled.sales); !sales) return sales;
        if (Done refunds = loadRefunds(id, settled.refunds); !refunds) return refunds;
        contents.lastSettlement = std::move(settled);
        return {};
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
        for (int volume : event.stock.volume) saveShop_.bind(volume);
        saveShop_.bind(event.stock.totalSales).bind(event.stock.totalRefund);
        saveShop_.bind(waiting.openDay.year).bind(waiting.openDay.month).bind(waiting.openDay.day);
        return saveShop_.bind(waiting.inventoryWritten).run();
    }

    bool insertSale(const SaleRecord& sale) {
        const char status[2] = {sale.status, 0};
        Statement& s = insertSale_;
        s.bind(sale.code.data()).bind(status).bind(sale.amount).bind(sale.money).bind(sale.change);
        s.bindTime(sale.date);
        for (const SaleItem& line : sale.item) s.bind(line.count);
        for (const SaleItem& line : sale.item) s.bind(line.price);
        return s.bind(dayNumber(sale.date)).run();
    }

    bool insertRefund(const RefundRecord& refund) {
        insertRefund_.bind(refund.code.data()).bind(refund.receipt.code.data()).bindTime(refund.date);
        if (!insertRefund_.bind(dayNumber(refund.date)).run()) return false;
        return markRefunded_.bind(refund.receipt.code.data()).run() && sqlite3_changes(db_.get()) == 1;
    }

    bool insertSettlement(const ClockTime& at, const std::string& report) {
        if (!insertSettlement_.bindTime(at).bind(report).run()) return false;
        const long long id = sqlite3_last_insert_rowid(db_.get());
        settlementId_ = id;
        for (Statement* s : {&closeSales_, &closeRefunds_})
            if (!s->bind(id).bind(dayNumber(at)).run()) return false;
        return true;
    }

    bool apply(const Pending& waiting) {
        const StoreEvent& event = waiting.event;
        ShopBefore before;
        if (!readShopBefore(shopBefore_, before)) return false;
        bool applied = false;
        switch (event.kind) {
            case StoreEvent::PAYMENT: applied = insertSale(event.sale); break;
            case StoreEvent::REFUND: applied = insertRefund(event.refund); break;
            case StoreEvent::SETTLEMENT: applied = insertSettlement(event.settledAt, event.report); break;
            case StoreEvent::STOCK_SET:
            case StoreEvent::STOCK_WRITTEN: applied = true; break;
        }
        return applied && saveShop(waiting) && logEvent(waiting, before) && queuePrint(waiting, before);
    }

    // Stores the event's job for the receipt printer, in its transaction: a
    // payment's or refund's as the loop made it, a settlement's summary when
    // the till prints settlements.
    bool queuePrint(const Pending& waiting, const ShopBefore& before) {
        const StoreEvent& event = waiting.event;
        if (event.print) {
            queuedPrint_ = true;
            return insertPrintJob(insertPrintJob_, *event.print);
        }
        if (event.kind != StoreEvent::SETTLEMENT || !printQueueing().on || !printQueueing().settlements) return true;
        SettlementTotals totals;
        if (!readSettlementTotals(db_.get(), settlementId_, totals)) return false;
        const ClockTime closed = before.present ? before.openDay : event.settledAt;
        NewPrintJob job;
        job.kind = PrintKind::SETTLEMENT;
        job.code = dateDigits(event.settledAt);  // the date its report is named by
        job.text = settlementSummaryText(dateDigits(closed), dottedStamp(event.settledAt), event.report,
                                         totals.totalSales, totals.saleCount, totals.totalRefund, totals.refundCount);
        job.madeAt = wallMilliseconds();
        queuedPrint_ = true;
        return insertPrintJob(insertPrintJob_, job);
    }

    // Appends the event to the log, in the transaction that commits it, with
    // the stock changes from the commit before it.
    bool logEvent(const Pending& waiting, const ShopBefore& before) {
        const StoreEvent& event = waiting.event;
        StockChanges stock = changesFrom(before.volume, event.stock.volume);
        Statement& append = appendEvent_;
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
        if (!begin_.run()) return false;
        queuedPrint_ = false;
        if (apply(waiting) && commit_.run()) {
            if (queuedPrint_) notePrintJobQueued();
            return true;
        }
        rollback_.run();  // may fail when SQLite has rolled back already
        return false;
    }

    SqliteDatabase db_;
    StoreFault fault_;
    std::deque<Pending> pending_;
    ClockTime openDay_{};
    std::string inventoryWritten_;
    Statement insertSale_, insertRefund_, markRefunded_, insertSettlement_, closeSales_, closeRefunds_;
    Statement saveShop_, findSale_, refundTaken_, begin_, commit_, rollback_;
    Statement shopBefore_, appendEvent_, insertPrintJob_;
    bool queuedPrint_ = false;    // the running commit stored a job for the printer
    std::string tillId_;          // the id this store logs its events under
    long long settlementId_ = 0;  // the settlement the running commit inserted
};

// ---- opening it -----------------------------------------------------------------------

// Switches to the write-ahead log; false when SQLite kept another journal.
bool useWal(sqlite3* db) {
    Statement s(db, "PRAGMA journal_mode = WAL");
    return s && s.step() == SQLITE_ROW && s.cString(0) == "wal";
}

// Makes a new store at `path` whole: its schema committed under a temporary
// name with a rollback journal and synced, then renamed into place and the
// directory synced. An existing store is therefore never legitimately empty.
Done createStore(const std::string& path) {
    std::optional<std::string> temporary = newTemporaryFile(path);
    if (!temporary) return problem(std::string("cannot make a new store beside it: ") + std::strerror(errno));
    bool made = false;
    Problem why;
    {
        StoreOpening how;
        how.write = true;
        Result<SqliteDatabase> db = openStoreFile(*temporary, how);
        if (db) {
            made = exec(db->get(), "PRAGMA journal_mode = DELETE") && exec(db->get(), "PRAGMA synchronous = FULL") &&
                   migrateStore(db->get(), 0).ok();
            if (!made) why = problem(sqliteMessage(db->get()));
        } else {
            why = db.problem();
        }
    }  // closed before it is put in place
    // Stale companions belong to a store that is gone; they must not meet the new one.
    for (const std::string& companion : {path + "-wal", path + "-shm"}) ::unlink(companion.c_str());
    if (made && putInPlace(*temporary, path, false)) return {};
    if (made) why = problem(std::string("cannot put the new store in place: ") + std::strerror(errno));
    ::unlink(temporary->c_str());
    ::unlink((*temporary + "-journal").c_str());
    return why;
}

// What the till says of a store whose version it does not take.
const VersionWords TILL_VERSIONS = [] {
    VersionWords words;
    words.newerThan = "this terminal's";
    words.otherProgram = "it holds tables of another program";
    words.nothing = "it is empty, and a store is never left empty: it is damaged";
    return words;
}();

Store* activeStore = nullptr;

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, StoreFault fault) {
    if (Done files = checkCompanions(path); !files) return files.problem();
    StoreEntry file = storeEntryAt(path);
    if (file.present && file.size == 0) return problem("it is empty, and a store is never left empty: it is damaged");
    if (!file.present)
        if (Done made = createStore(path); !made) return made.problem();
    StoreOpening how;
    how.write = true;  // waits up to its busy time while a backup copy is being taken
    // The version and the schema are read before anything is written, so a
    // damaged, newer or strange file is left exactly as it was.
    Result<CheckedStore> checked = openCheckedStore(path, how);
    if (!checked) return checked.problem();
    if (Done taken = checkStoreVersion(checked->version, checked->entries, TILL_VERSIONS); !taken)
        return taken.problem();
    SqliteDatabase db = std::move(checked->db);
    if (!useWal(db.get())) return problem("cannot use a write-ahead log beside it");
    if (!exec(db.get(), "PRAGMA synchronous = FULL")) return problem(sqliteMessage(db.get()));
    if (Done migrated = migrateStore(db.get(), checked->version); !migrated) return migrated.problem();
    auto store = std::make_unique<SqliteStore>(std::move(db), std::move(fault));
    if (Done ready = store->prepareAll(); !ready) return ready.problem();
    return std::unique_ptr<Store>(std::move(store));
}

Store* shopStore() { return activeStore; }

ScopedStore::ScopedStore(Store* store) : previous_(activeStore) { activeStore = store; }

ScopedStore::~ScopedStore() { activeStore = previous_; }
