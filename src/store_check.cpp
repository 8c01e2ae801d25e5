// The checks of a store file and its checked opening. See store_check.h.
#include "store_check.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <utility>

#include "calendar.h"
#include "file_writer.h"
#include "store_schema.h"

namespace {

// The one entry a store may hold beyond the program's schema: SQLite's
// statistics for its query planner, made by ANALYZE. Rows, never code.
constexpr const char* STAT1_SQL = "CREATE TABLE sqlite_stat1(tbl,idx,stat)";

// One entry of a schema, by its type and name: its table and its SQL.
using SchemaEntries = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

// The entries of `db`'s schema; false when it cannot be read.
bool readSchema(sqlite3* db, SchemaEntries& entries) {
    Statement s(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
    if (!s) return false;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        // An entry without SQL (the index of a UNIQUE constraint) is told
        // apart from one with empty SQL.
        std::string sql = s.isNull(3) ? "(no SQL)" : "SQL " + s.text(3);
        entries[{s.text(0), s.text(1)}] = {s.text(2), sql};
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
        if (!exec(raw, schemaStep(step))) return false;
    return readSchema(raw, entries);
}

// "table sale", "index sale_day on sale", "trigger stamp on refund".
std::string entryName(const std::pair<std::string, std::string>& key, const std::string& table) {
    std::string name = key.first + " " + key.second;
    return key.first == "table" || table == key.second ? name : name + " on " + table;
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

// What a database defines besides its data never runs on `db`;
// `trusted_schema` off alone would stop neither a trigger nor a view.
bool makeDefensive(sqlite3* db) {
    const std::pair<int, int> settings[] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                            {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                            {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                                            {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}};
    for (const auto& [setting, wanted] : settings) {
        int now = -1;
        if (sqlite3_db_config(db, setting, wanted, &now) != SQLITE_OK || now != wanted) return false;
    }
    return true;
}

}  // namespace

// ---- the store's names --------------------------------------------------------

StoreEntry storeEntryAt(const std::string& path) {
    struct stat status {};
    StoreEntry entry;
    if (::lstat(path.c_str(), &status) != 0) return entry;
    entry.present = true;
    entry.mode = status.st_mode;
    entry.size = status.st_size;
    return entry;
}

Done checkCompanions(const std::string& path) {
    for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
        StoreEntry entry = storeEntryAt(name);
        if (entry.present && !S_ISREG(entry.mode)) return problem(name + " " + notRegularFileBriefly(entry.mode));
    }
    return {};
}

Done checkStoreReader(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid == ::geteuid()) return {};
    return problem(path + " belongs to user " + std::to_string(status.st_uid) +
                   ": run this as the user who runs the till, so that the files SQLite keeps beside the store stay the till's");
}

// ---- the checked opening --------------------------------------------------------

Result<SqliteDatabase> openStoreFile(const std::string& path, const StoreOpening& how) {
    int flags = (how.write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | (how.followLink ? 0 : SQLITE_OPEN_NOFOLLOW);
    std::string name = path;
    if (how.asItStands) {
        flags |= SQLITE_OPEN_URI;
        name = immutableUri(path);
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    SqliteDatabase db(raw);
    if (rc != SQLITE_OK) return problem(raw ? sqliteMessage(raw) : "out of memory");
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, how.busyMilliseconds);
    if (!makeDefensive(raw)) return problem("cannot open it defensively");
    return db;
}

Result<CheckedStore> openCheckedStore(const std::string& path, const StoreOpening& how) {
    Result<SqliteDatabase> opened = openStoreFile(path, how);
    if (!opened) return problem(how.unreadable + opened.problem().message);
    CheckedStore store{std::move(*opened)};
    sqlite3* db = store.db.get();
    auto unread = [&] {
        std::string why = how.unreadable + std::string(sqliteDamaged(db) ? how.damaged : "") + sqliteMessage(db);
        return sqliteBusy(db) ? passingProblem(why) : problem(why);
    };
    long long version = 0, entries = 0;
    if (!readInteger(db, "PRAGMA user_version", version) || !readInteger(db, "SELECT count(*) FROM main.sqlite_schema", entries))
        return unread();
    store.version = static_cast<int>(version);
    store.entries = static_cast<int>(entries);
    if (store.version >= 1 && store.version <= STORE_SCHEMA_VERSION) {
        SchemaEntries theirs;
        if (!readSchema(db, theirs)) return unread();
        std::string difference = schemaDifference(theirs, store.version);
        if (!difference.empty()) return problem("its schema is not this program's: " + difference);
    }
    return store;
}

Done checkStoreVersion(int version, int entries, const VersionWords& words) {
    const bool taken = version >= words.oldest && version <= STORE_SCHEMA_VERSION;
    if (taken) return {};
    if (words.anyOther) return problem(words.anyOther);
    if (version <= 0) return problem(entries != 0 ? words.otherProgram : words.nothing);
    const std::string itsVersion = "its schema version " + std::to_string(version);
    const std::string ours = std::to_string(STORE_SCHEMA_VERSION);
    if (version > STORE_SCHEMA_VERSION)
        return problem(itsVersion + " is newer than " + words.newerThan + " " + ours + words.newerAdvice);
    return problem(itsVersion + " is older than this program's " + ours + words.olderAdvice);
}

// ---- values in the rows -------------------------------------------------------

bool isTillId(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<ClockTime> readStoreTime(const std::string& text) {
    // "YYYY-MM-DD HH:MM:SS": digits but at the separators.
    constexpr const char* SHAPE = "dddd-dd-dd dd:dd:dd";
    bool shaped = text.size() == std::strlen(SHAPE);
    for (std::size_t i = 0; shaped && i < text.size(); ++i)
        shaped = SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == SHAPE[i];
    if (!shaped) return problem("is not a store time of the shape 2026-12-22 11:04:00");
    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    ClockTime t{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
    std::string why = clockProblem(t);
    if (!why.empty()) return problem(why);
    return t;
}

bool isSettlementReportName(const std::string& name, const ClockTime& at) {
    const std::string stem = "settle_" + dateDigits(at);
    if (name == stem + ".txt") return true;
    if (!name.starts_with(stem + ".") || !name.ends_with(".txt")) return false;
    std::string number = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
    return !number.empty() && number.size() <= 9 && number[0] != '0' &&
           number.find_first_not_of("0123456789") == std::string::npos && std::stoi(number) >= 2;
}
