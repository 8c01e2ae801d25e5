// Copies of a store and its till ids. See store_copy.h.
#include "store_copy.h"

#include <sqlite3.h>

#include "event_log.h"
#include "store_check.h"
#include "store_schema.h"
#include "store_sql.h"

namespace {

// The stock and the newest stamp of a store opened read-only; false when it
// holds no shop or cannot be read.
bool readState(sqlite3* db, StoreSummary& summary) {
    Statement s(db, "SELECT v1, v2, v3, v4, v5, v6, v7, total_sales, total_refund FROM shop WHERE id = 1");
    if (!s || s.step() != SQLITE_ROW) return false;
    for (int i = 0; i < PRODUCT_COUNT; ++i) summary.stock.volume[static_cast<std::size_t>(i)] = s.integer32(i);
    summary.stock.totalSales = s.integer32(7);
    summary.stock.totalRefund = s.integer32(8);
    return readNewestStamp(db, summary.newest);
}

// A copy taken or read for a backup waits out a till's commit or checkpoint.
StoreOpening waitingOpening() {
    StoreOpening how;
    how.busyMilliseconds = STORE_BUSY_WAIT_MS;
    return how;
}

// What SQLite said of the latest failure on `db`: to try again later when
// the store stayed busy.
Problem sqliteProblem(sqlite3* db) {
    return sqliteBusy(db) ? passingProblem(sqliteMessage(db)) : problem(sqliteMessage(db));
}

// What the copies say of a store of a version they do not take.
const VersionWords SUMMARY_VERSIONS{};
const VersionWords COPY_VERSIONS = [] {
    VersionWords words;
    words.anyOther = "it is not a store of this program's schema";
    return words;
}();

}  // namespace

Result<StoreSummary> readStoreSummary(const std::string& path) {
    StoreEntry file = storeEntryAt(path);
    if (!file.present || file.size == 0) return problem(file.present ? "it is empty" : "there is no such file");
    Result<CheckedStore> checked = openCheckedStore(path, waitingOpening());
    if (!checked) return checked.problem();
    sqlite3* db = checked->db.get();
    if (Done taken = checkStoreVersion(checked->version, checked->entries, SUMMARY_VERSIONS); !taken)
        return taken.problem();
    StoreSummary summary;
    summary.version = checked->version;
    const std::pair<const char*, long long*> counts[] = {
        {"SELECT count(*) FROM sale", &summary.sales},
        {"SELECT count(*) FROM refund", &summary.refunds},
        {"SELECT count(*) FROM settlement", &summary.settlements},
    };
    for (const auto& [sql, count] : counts)
        if (!readInteger(db, sql, *count)) return sqliteProblem(db);
    if (!readState(db, summary)) return problem("it holds no shop: a store that was never opened by a till");
    return summary;
}

Done copyStore(const std::string& from, const std::string& to) {
    Result<CheckedStore> source = openCheckedStore(from, waitingOpening());
    if (!source) return source.problem();
    if (Done taken = checkStoreVersion(source->version, source->entries, COPY_VERSIONS); !taken) return taken;
    // One statement, so one read transaction: one state of the store, however
    // a till commits meanwhile. Its output never had a write-ahead log.
    sqlite3* db = source->db.get();
    Statement vacuum(db, "VACUUM INTO ?1");
    if (!vacuum || !vacuum.bind(to).bound() || vacuum.step() != SQLITE_DONE) return sqliteProblem(db);
    return {};
}

Done checkpointStore(const std::string& path) {
    StoreOpening how;
    how.write = true;
    Result<SqliteDatabase> db = openStoreFile(path, how);
    if (!db) return db.problem();
    if (!exec(db->get(), "PRAGMA wal_checkpoint(TRUNCATE)")) return problem(sqliteMessage(db->get()));
    return {};
}

namespace {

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
    VersionWords withLog;
    withLog.oldest = STORE_LOG_VERSION;
    Result<CheckedStore> checked = openCheckedStore(replaced, StoreOpening{});
    if (!checked || !checkStoreVersion(checked->version, checked->entries, withLog)) return shared;
    sqlite3* old = checked->db.get();
    Statement first(old, "SELECT till_id, coalesce(previous_till_id, '') FROM till ORDER BY id LIMIT 1");
    if (!first || first.step() != SQLITE_ROW) return shared;
    const std::string theirTill = first.text(0);
    const std::string theirPrevious = first.text(1);
    // Its ids go into the copy: only ids of the shape a store makes.
    if (!isTillId(theirTill) || (!theirPrevious.empty() && !isTillId(theirPrevious))) return shared;
    const char* const EVENTS = "SELECT kind, store_time, body FROM event WHERE till_id = ? ORDER BY sequence";
    Statement ours(db, EVENTS);
    Statement theirs(old, EVENTS);
    if (!ours || !theirs || !ours.bind(till).bound() || !theirs.bind(theirTill).bound()) return shared;
    auto same = [&] {
        for (int column = 0; column < 3; ++column)
            if (ours.text(column) != theirs.text(column)) return false;
        return true;
    };
    while (ours.step() == SQLITE_ROW && theirs.step() == SQLITE_ROW && same()) ++shared.events;
    if (shared.events > 0) shared = {theirTill, theirPrevious, shared.events};
    return shared;
}

// Runs one statement with `values` bound in order.
template <typename... Values>
bool runBound(sqlite3* db, const char* sql, const Values&... values) {
    Statement s(db, sql);
    if (!s) return false;
    (s.bind(values), ...);
    return s.run();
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
    Statement rest(db,
                   "SELECT count(*), coalesce(sum(kind = ?2), 0) FROM event"
                   " WHERE till_id = ?1 AND sequence > ?3");
    if (!rest || !rest.bind(till).bind(EVENT_STOCK_SET).bind(shared.events).bound() || rest.step() != SQLITE_ROW)
        return false;
    const long long left = rest.integer(0);
    const bool onlyItsStock = left == 0 || (left == 1 && rest.integer(1) == 1);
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

// Inside the caller's transaction: a new till id noted after the store's
// own, and the store's stock logged as its first event, at `at`. Which step
// failed, or none.
const char* addTillId(sqlite3* db, const ClockTime& at, TillIdentity& made) {
    std::string previous, till;
    Statement add(db, "INSERT INTO till(till_id, previous_till_id) VALUES(lower(hex(randomblob(16))), ?)");
    if (!readOwnTillId(db, previous) || !add || !add.bind(previous).run() || !readOwnTillId(db, till))
        return "cannot give it a new till id";
    ShopBefore stock;
    Statement shop(db, SHOP_BEFORE_SQL);
    if (!shop || !readShopBefore(shop, stock) || !stock.present) return "cannot read its stock";
    Statement append(db, APPEND_EVENT_SQL);
    if (!append || !appendEvent(append, till, EVENT_STOCK_SET, at, stockSetBody(at, changesFrom({}, stock.volume))))
        return "cannot log its stock";
    made = {till, previous};
    return nullptr;
}

}  // namespace

Result<TillIdentity> renewTillId(const std::string& path, const std::string& replacing, const ClockTime& at) {
    StoreOpening how;
    how.write = true;
    Result<SqliteDatabase> opened = openStoreFile(path, how);
    if (!opened) return opened.problem();
    sqlite3* db = opened->get();
    long long version = 0;
    if (!readInteger(db, "PRAGMA user_version", version) || !checkStoreVersion(static_cast<int>(version), 0, COPY_VERSIONS))
        return problem(COPY_VERSIONS.anyOther);
    if (!exec(db, "PRAGMA synchronous = FULL"))
        return problem(std::string("cannot bring its schema up to date: ") + sqliteMessage(db));
    if (Done migrated = migrateStore(db, static_cast<int>(version)); !migrated)
        return problem("cannot bring its schema up to date: " + migrated.problem().message);
    auto failed = [&](const std::string& why) {
        Problem told = problem(why + ": " + sqliteMessage(db));
        exec(db, "ROLLBACK");
        return told;
    };
    if (!exec(db, "BEGIN IMMEDIATE")) return failed("cannot change it");
    if (version < STORE_LOG_VERSION && !keepSharedRecords(db, replacing))
        return failed("cannot keep the till id of its records the replaced store logged");
    TillIdentity made;
    if (const char* failure = addTillId(db, at, made)) return failed(failure);
    if (!exec(db, "COMMIT")) return failed("cannot commit its new till id");
    return made;
}
