// The store's schema and the checked opening of a store file. See store_check.h.
#include "store_check.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "calendar.h"

namespace {

// Step v brings the schema from version v to v + 1. What SQL alone cannot do
// at a step (the records a store held before its event log, logged) is done
// in the same transaction by the store itself (store.cpp).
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
};
static_assert(std::size(STEPS) == STORE_SCHEMA_VERSION);
static_assert(STORE_LOG_VERSION <= STORE_SCHEMA_VERSION);

// The one entry a store may hold beyond the program's schema: SQLite's
// statistics for its query planner, made by ANALYZE. Rows, never code.
constexpr const char* STAT1_SQL = "CREATE TABLE sqlite_stat1(tbl,idx,stat)";

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One entry of a schema, by its type and name: its table and its SQL.
using SchemaEntries = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

std::string columnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// The entries of `db`'s schema; false when it cannot be read.
bool readSchema(sqlite3* db, SchemaEntries& entries) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema", -1, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    Statement s(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // An entry without SQL (the index of a UNIQUE constraint) is told
        // apart from one with empty SQL.
        std::string sql = sqlite3_column_type(raw, 3) == SQLITE_NULL ? "(no SQL)" : "SQL " + columnText(raw, 3);
        entries[{columnText(raw, 0), columnText(raw, 1)}] = {columnText(raw, 2), sql};
    }
    return rc == SQLITE_DONE;
}

// The schema the steps make at `version`, built in memory.
bool referenceSchema(int version, SchemaEntries& entries) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDatabase db(raw);
    if (rc != SQLITE_OK) return false;
    for (int step = 0; step < version; ++step)
        if (sqlite3_exec(raw, STEPS[step], nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return readSchema(raw, entries);
}

// "table sale", "index sale_day on sale", "trigger stamp on refund".
std::string entryName(const std::pair<std::string, std::string>& key, const std::string& table) {
    std::string name = key.first + " " + key.second;
    return key.first == "table" || table == key.second ? name : name + " on " + table;
}

// Reads one integer from a statement; false when it cannot be read.
bool readNumber(sqlite3* db, const char* sql, int& value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    Statement s(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return false;
    value = sqlite3_column_int(raw, 0);
    return true;
}

// The URI that opens `path` as it stands: immutable, so SQLite takes no lock
// and reads no journal or log beside it, and so makes none. Every byte but
// the unreserved ones and the slashes is escaped.
std::string immutableUri(const std::string& path) {
    std::string uri = path.starts_with("/") ? "file://" : "file:./";
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri + "?immutable=1";
}

std::string schemaDifference(const SchemaEntries& theirs, int version) {
    SchemaEntries ours;
    if (!referenceSchema(version, ours)) return "cannot build this program's schema of version " + std::to_string(version);
    const std::string at = " of a store of version " + std::to_string(version);
    for (const auto& [key, entry] : theirs) {
        bool statistics = key == std::pair<std::string, std::string>{"table", "sqlite_stat1"} &&
                          entry == std::pair<std::string, std::string>{"sqlite_stat1", std::string("SQL ") + STAT1_SQL};
        if (statistics) continue;
        if (!ours.count(key)) return entryName(key, entry.first) + " is not part" + at;
    }
    for (const auto& [key, entry] : ours) {
        auto found = theirs.find(key);
        if (found == theirs.end()) return entryName(key, entry.first) + at + " is missing";
        if (found->second != entry) return entryName(key, entry.first) + " is not defined as in a store of version " +
                                           std::to_string(version);
    }
    return "";
}

}  // namespace

const char* schemaStep(int from) { return STEPS[from]; }

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

SqliteDatabase openStoreFile(const std::string& path, const StoreOpening& how, std::string& error) {
    int flags = (how.write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | (how.followLink ? 0 : SQLITE_OPEN_NOFOLLOW);
    std::string name = path;
    if (how.asItStands) {
        flags |= SQLITE_OPEN_URI;
        name = immutableUri(path);
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    SqliteDatabase db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, how.busyMilliseconds);
    // What a database defines besides its data never runs here; `trusted_schema`
    // off alone would stop neither a trigger nor a view.
    const std::pair<int, int> settings[] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                            {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                            {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                                            {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}};
    for (const auto& [setting, wanted] : settings) {
        int now = -1;
        if (sqlite3_db_config(raw, setting, wanted, &now) != SQLITE_OK || now != wanted) {
            error = "cannot open it defensively";
            return nullptr;
        }
    }
    return db;
}

CheckedStore openCheckedStore(const std::string& path, const StoreOpening& how, std::string& error) {
    CheckedStore store;
    SqliteDatabase db = openStoreFile(path, how, error);
    if (!db) return store;
    auto unread = [&] {
        int code = sqlite3_errcode(db.get()) & 0xFF;
        store.damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        store.busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        error = sqlite3_errmsg(db.get());
        return std::move(store);
    };
    if (!readNumber(db.get(), "PRAGMA user_version", store.version) ||
        !readNumber(db.get(), "SELECT count(*) FROM main.sqlite_schema", store.entries))
        return unread();
    if (store.version >= 1 && store.version <= STORE_SCHEMA_VERSION) {
        SchemaEntries theirs;
        if (!readSchema(db.get(), theirs)) return unread();
        std::string difference = schemaDifference(theirs, store.version);
        if (!difference.empty()) {
            error = "its schema is not this program's: " + difference;
            store.otherSchema = true;
            return store;
        }
    }
    store.db = std::move(db);
    return store;
}

bool isTillId(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string storeTimeProblem(const std::string& text, ClockTime& t) {
    // "YYYY-MM-DD HH:MM:SS": digits but at the separators.
    constexpr const char* SHAPE = "dddd-dd-dd dd:dd:dd";
    bool shaped = text.size() == std::strlen(SHAPE);
    for (std::size_t i = 0; shaped && i < text.size(); ++i)
        shaped = SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == SHAPE[i];
    if (!shaped) return "is not a store time of the shape 2026-12-22 11:04:00";
    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    t = {number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
    return clockProblem(t);
}

bool isSettlementReportName(const std::string& name, const ClockTime& at) {
    const std::string stem = "settle_" + dateDigits(at);
    if (name == stem + ".txt") return true;
    if (!name.starts_with(stem + ".") || !name.ends_with(".txt")) return false;
    std::string number = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
    return !number.empty() && number.size() <= 9 && number[0] != '0' &&
           number.find_first_not_of("0123456789") == std::string::npos && std::stoi(number) >= 2;
}
