// The SQLite store. See store.h.
#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "calendar.h"
#include "file_writer.h"

namespace {

// ---- the schema, version by version ------------------------------------------------

// Each entry brings the schema from its index to the next version; a new
// version appends an entry and never edits an older one.
constexpr const char* MIGRATIONS[] = {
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
};
constexpr int SCHEMA_VERSION = static_cast<int>(std::size(MIGRATIONS));

constexpr const char* SALE_COLUMNS =
    "code, status, amount, money, change_given, year, month, day, hour, minute, second,"
    " c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7";

// ---- statements -----------------------------------------------------------------------

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct DatabaseDeleter {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseDeleter>;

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
               prepare(rollback_, "ROLLBACK", error);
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
        pending_.push_back({event, openDay_, inventoryWritten_});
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
        settled.report = report ? reinterpret_cast<const char*>(report) : "settle_" + dateDigits(settled.at) + ".txt";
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
    };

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
        for (sqlite3_stmt* s : {closeSales_.get(), closeRefunds_.get()})
            if (!run(s, Binder(s).number(id).number(dayNumber(at)).ok())) return false;
        return true;
    }

    bool apply(const Pending& waiting) {
        const StoreEvent& event = waiting.event;
        switch (event.kind) {
            case StoreEvent::PAYMENT: return insertSale(event.sale) && saveShop(waiting);
            case StoreEvent::REFUND: return insertRefund(event.refund) && saveShop(waiting);
            case StoreEvent::SETTLEMENT: return insertSettlement(event.settledAt, event.report) && saveShop(waiting);
            case StoreEvent::STOCK_SET:
            case StoreEvent::STOCK_WRITTEN: return saveShop(waiting);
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
        std::string step = std::string("BEGIN IMMEDIATE;") + MIGRATIONS[v] +
                           "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
        if (!exec(db, step)) {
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

// Opens the database at `path`, never through a link when `noFollow`.
Database openDatabase(const std::string& path, int flags, std::string& error, bool noFollow = true) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | (noFollow ? SQLITE_OPEN_NOFOLLOW : 0), nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return nullptr;
    }
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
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
    if (Database db = openDatabase(*temporary, SQLITE_OPEN_READWRITE, error)) {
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
    Database db = openDatabase(path, SQLITE_OPEN_READWRITE, error);
    if (!db) return nullptr;
    sqlite3_busy_timeout(db.get(), 2000);  // a backup copy being taken
    int version = 0;
    // The version is read before anything is written, so a damaged or newer
    // file is left exactly as it was.
    if (!pragmaInt(db.get(), "PRAGMA user_version", version)) {
        error = sqlite3_errmsg(db.get());
        return nullptr;
    }
    if (version > SCHEMA_VERSION) {
        error = "its schema version " + std::to_string(version) + " is newer than this terminal's " +
                std::to_string(SCHEMA_VERSION);
        return nullptr;
    }
    int tables = 0;
    if (!pragmaInt(db.get(), "SELECT count(*) FROM sqlite_schema", tables)) {
        error = sqlite3_errmsg(db.get());
        return nullptr;
    }
    if (version == 0) {
        error = tables != 0 ? "it holds tables of another program"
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
    int value = 0;
    bool read = pragmaInt(db, (std::string("SELECT count(*) FROM ") + table).c_str(), value);
    count = value;
    return read;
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

std::optional<StoreSummary> readStoreSummary(const std::string& path, bool own, bool thorough, std::string& error) {
    Entry file = entryAt(path);
    if (!file.present) {
        error = "there is no such file";
        return std::nullopt;
    }
    if (file.size == 0) {
        error = "it is empty";
        return std::nullopt;
    }
    Database db = openDatabase(path, SQLITE_OPEN_READONLY, error, own);
    if (!db) return std::nullopt;
    sqlite3_busy_timeout(db.get(), 2000);
    StoreSummary summary;
    if (!pragmaInt(db.get(), "PRAGMA user_version", summary.version)) {
        error = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    if (summary.version > SCHEMA_VERSION) {
        error = "its schema version " + std::to_string(summary.version) + " is newer than this program's " +
                std::to_string(SCHEMA_VERSION);
        return std::nullopt;
    }
    if (summary.version == 0) {
        error = "it is not a store of this program";
        return std::nullopt;
    }
    if (thorough) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr);
        Statement check(raw);
        const unsigned char* verdict = check && sqlite3_step(check.get()) == SQLITE_ROW
                                           ? sqlite3_column_text(check.get(), 0)
                                           : nullptr;
        if (!verdict || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) {
            error = std::string("it is damaged: ") + (verdict ? reinterpret_cast<const char*>(verdict) : sqlite3_errmsg(db.get()));
            return std::nullopt;
        }
    }
    if (!countRows(db.get(), "sale", summary.sales) || !countRows(db.get(), "refund", summary.refunds) ||
        !countRows(db.get(), "settlement", summary.settlements)) {
        error = sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    if (!readState(db.get(), summary)) {
        error = "it holds no shop: a store that was never opened by a till";
        return std::nullopt;
    }
    return summary;
}

bool copyStore(const std::string& from, const std::string& to, bool own, std::string& error) {
    Database source = openDatabase(from, SQLITE_OPEN_READONLY, error, own);
    if (!source) return false;
    sqlite3_busy_timeout(source.get(), 2000);
    Database copy = openDatabase(to, SQLITE_OPEN_READWRITE, error, true);
    if (!copy) return false;
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (!backup) {
        error = sqlite3_errmsg(copy.get());
        return false;
    }
    int rc;
    // All pages in one step, so the copy is one state of the store; a till's
    // commit meanwhile only makes the step wait or start again.
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errstr(rc);
        return false;
    }
    if (!exec(copy.get(), "PRAGMA journal_mode = DELETE")) {
        error = sqlite3_errmsg(copy.get());
        return false;
    }
    return true;
}

bool checkpointStore(const std::string& path) {
    std::string error;
    Database db = openDatabase(path, SQLITE_OPEN_READWRITE, error, true);
    return db && exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

std::string storeReaderProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid == ::geteuid()) return "";
    return path + " belongs to user " + std::to_string(status.st_uid) +
           ": run this as the user who runs the till, so that the files SQLite keeps beside the store stay the till's";
}
