// The owner's report's figures of a store. See store_figures.h.
#include "store_figures.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "calendar.h"
#include "file_writer.h"
#include "store_check.h"
#include "store_sql.h"

namespace {

// The newest ?1 store days that have a sale or a refund, newest first. Each
// step asks the two day indexes for the latest day before the one found
// last, so only as many index entries are read as there are days to show,
// however many days the store holds.
constexpr const char* STORE_DAYS_SQL =
    "WITH RECURSIVE period(day_shown, n) AS ("
    " SELECT max(coalesce((SELECT max(day_key) FROM sale), 0),"
    " coalesce((SELECT max(day_key) FROM refund), 0)), 1"
    " UNION ALL"
    " SELECT max(coalesce((SELECT max(day_key) FROM sale WHERE day_key < period.day_shown), 0),"
    " coalesce((SELECT max(day_key) FROM refund WHERE day_key < period.day_shown), 0)), n + 1"
    " FROM period WHERE period.day_shown > 0 AND n < ?1)"
    " SELECT day_shown FROM period WHERE day_shown > 0";

// "sum(T.c1), ..., sum(T.c7), sum(T.c1 * T.p1), ..., sum(T.c7 * T.p7)": a
// receipt's units and amount of each product, in the catalogue's order.
std::string productSums(const std::string& table) {
    std::string sums;
    for (int i = 1; i <= PRODUCT_COUNT; ++i) sums += ", sum(" + table + ".c" + std::to_string(i) + ")";
    for (int i = 1; i <= PRODUCT_COUNT; ++i) {
        std::string n = std::to_string(i);
        sums += ", sum(" + table + ".c" + n + " * " + table + ".p" + n + ")";
    }
    return sums;
}

// Each store day's receipts from ?1 to ?2: count, amount, then each
// product's units and amount. A sale counts on its own store day.
std::string storeSalesSql() {
    return "SELECT day_key, count(*), sum(amount)" + productSums("sale") +
           " FROM sale WHERE day_key BETWEEN ?1 AND ?2 GROUP BY day_key";
}

// Each store day's refunds from ?1 to ?2, by the refund's own day, with
// the lines and amount of the receipts they refunded.
std::string storeRefundsSql() {
    return "SELECT refund.day_key, count(*), sum(sale.amount)" + productSums("sale") +
           " FROM refund LEFT JOIN sale ON sale.code = refund.receipt"
           " WHERE refund.day_key BETWEEN ?1 AND ?2 GROUP BY refund.day_key";
}

// The day's figures from an aggregate row: the day, then a tally's columns.
StoreTally tallyOf(const Statement& row) {
    StoreTally tally;
    tally.count = row.integer(1);
    tally.amount = row.integer(2);
    for (int i = 0; i < PRODUCT_COUNT; ++i) {
        tally.units[static_cast<std::size_t>(i)] = row.integer(3 + i);
        tally.money[static_cast<std::size_t>(i)] = row.integer(3 + PRODUCT_COUNT + i);
    }
    return tally;
}

// What stands at one of the store's names, when it is not a regular file
// (or cannot be looked at); "" for a regular file or nothing.
std::string entryProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? "" : path + ": " + std::strerror(errno);
    if (S_ISREG(status.st_mode)) return "";
    return path + " " + notRegularFileBriefly(status.st_mode) +
           (S_ISLNK(status.st_mode) ? ", and a store is never read through one" : "");
}

// Done when the store at `path` can be opened by this reader; otherwise why
// not, worded to follow the store's name.
Done checkFiles(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return problem(errno == ENOENT ? "there is no store: this is not a shop directory, or its till has never run"
                                       : std::strerror(errno));
    for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
        std::string why = entryProblem(name);
        if (!why.empty()) return problem(why);
    }
    if (status.st_size == 0) return problem("it is empty, and a store is never left empty: it is damaged");
    return checkStoreReader(path);
}

// SQLite's latest message on `db`, marked as damage where it is one.
Problem sqliteProblem(sqlite3* db) {
    std::string message = sqliteMessage(db);
    return problem(sqliteDamaged(db) ? "it is damaged: " + message : message);
}

// Runs `sql` with `numbers` bound from ?1 and hands each row to `row`.
template <typename Row>
Done select(sqlite3* db, const std::string& sql, std::initializer_list<long long> numbers, Row row) {
    Statement s(db, sql);
    if (!s) return sqliteProblem(db);
    for (long long number : numbers) s.bind(number);
    if (!s.bound()) return sqliteProblem(db);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) row(s);
    if (rc != SQLITE_DONE) return sqliteProblem(db);
    return {};
}

// Reads the period's days and their tallies in one read transaction.
Done readTallies(sqlite3* db, int days, StoreFigures& figures, std::vector<long long>& found) {
    // One read transaction: a till committing meanwhile changes none of the figures.
    if (!exec(db, "BEGIN")) return sqliteProblem(db);
    if (Done read = select(db, STORE_DAYS_SQL, {days}, [&](const Statement& row) { found.push_back(row.integer(0)); });
        !read)
        return read;
    if (!found.empty()) {
        long long oldest = found.back(), newest = found.front();
        auto into = [](std::map<int, StoreTally>& tallies) {
            return [&tallies](const Statement& row) { tallies[row.integer32(0)] = tallyOf(row); };
        };
        if (Done sold = select(db, storeSalesSql(), {oldest, newest}, into(figures.sold)); !sold) return sold;
        if (Done refunded = select(db, storeRefundsSql(), {oldest, newest}, into(figures.refunded)); !refunded)
            return refunded;
    }
    if (!exec(db, "COMMIT")) return sqliteProblem(db);
    return {};
}

// Done when a store day the report read is a day of the calendar and its
// figures are none below zero, as the till makes them; otherwise what is wrong.
Done checkDay(long long day, const StoreFigures& figures) {
    ClockTime date{static_cast<int>(day / 10000), static_cast<int>(day / 100 % 100), static_cast<int>(day % 100), 0, 0, 0};
    if (day < 10000101 || day > 99991231 || !clockProblem(date).empty())
        return problem("its records hold the store day " + std::to_string(day) + ", which is no day of the calendar");
    for (const auto* tallies : {&figures.sold, &figures.refunded}) {
        auto found = tallies->find(static_cast<int>(day));
        if (found == tallies->end()) continue;
        const StoreTally& tally = found->second;
        bool negative = tally.count < 0 || tally.amount < 0;
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) negative = negative || tally.units[i] < 0 || tally.money[i] < 0;
        if (negative)
            return problem("its records of store day " + std::to_string(day) +
                           " hold amounts or units below zero, which the till never makes");
    }
    return {};
}

// What the report says of a store whose version it does not take.
const VersionWords REPORT_VERSIONS = [] {
    VersionWords words;
    words.newerAdvice = ": report with the pos that runs the till";
    words.nothing = "it holds no schema: it is damaged";
    return words;
}();

}  // namespace

Result<StoreFigures> readStoreFigures(const std::string& path, int days) {
    if (Done files = checkFiles(path); !files) return files.problem();
    // Defensive, its schema compared with the program's before any query,
    // waiting out a till's checkpoint or a backup copy being taken.
    StoreOpening how;
    how.damaged = "it is damaged: ";
    Result<CheckedStore> store = openCheckedStore(path, how);
    if (!store) return store.problem();
    if (Done taken = checkStoreVersion(store->version, store->entries, REPORT_VERSIONS); !taken) return taken.problem();
    StoreFigures figures;
    std::vector<long long> found;
    if (Done read = readTallies(store->db.get(), days, figures, found); !read) return read.problem();
    for (long long day : found) {
        if (Done fine = checkDay(day, figures); !fine) return fine.problem();
        figures.days.push_back(static_cast<int>(day));
    }
    return figures;
}
