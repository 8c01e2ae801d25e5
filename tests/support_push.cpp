// Shop directories, tills, pushes and the figures both sides must agree
// on. See support_push.h.
#include "support_push.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pg_support.h"

// Collects one set of figures from three sources, the till's SQLite store, its text record files
// and the PostgreSQL server, so that a test can compare two sides with a single ==. The widest
// check, expectServerHoldsTheTill, first matches the server's events against the till's log row by
// row, then the summed figures, then the movements' names and the sequences. Other helpers run a
// push, stop one behind a table lock and poll until it waits there. ShopRoles turns SQL blocks of
// the README into uniquely named roles and drops them again. Connecting and making roles throw on
// failure, while the comparisons report through gtest.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The first column of the first row. The -1 stays when the statement does not prepare or gives no
// row, and no count can equal it.
long long sqliteNumber(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
    sqlite3_finalize(s);
    return value;
}

// The figures of the till's record files; the stock is not among them.
Figures fileFigures(const ShopDir& shop) {
    Figures files;
    // A receipt's line: " name\t\t price\t count".
    auto readRecord = [&](const std::string& name, const char* amountLabel, long long& count, long long& amount,
                          std::map<std::string, long long>& units) {
        std::string text = readFile(shop.at(name));
        ++count;
        // The last occurrence of the label counts. A file without it subtracts a million, which
        // throws the total far off so that the comparison fails instead of passing over the file.
        std::size_t at = text.rfind(amountLabel);
        amount += at == std::string::npos ? -1000000 : std::stoll(text.substr(at + std::strlen(amountLabel)));
        std::istringstream in(text);
        for (std::string row; std::getline(in, row);) {
            std::size_t tab = row.find('\t');
            // In " tea\t\t 250\t 3" the first tab is at 4, so the product is the three characters
            // from 1, "tea". The last tab with a space after it is at 10, so the count is read
            // from 12, "3".
            std::size_t last = row.rfind("\t ");
            if (row.empty() || row[0] != ' ' || tab == std::string::npos || last == std::string::npos) continue;
            std::string product = row.substr(1, tab - 1);
            // A row whose name is not in the catalogue adds nothing.
            for (const CatalogueEntry& entry : CATALOGUE)
                if (product == entry.name) addUnits(units, entry.code, std::stoll(row.substr(last + 2)));
        }
    };
    for (const std::string& name : filesStartingWith(shop.path(), "sale_"))
        readRecord(name, "sale amount : ", files.sales, files.salesAmount, files.unitsSold);
    for (const std::string& name : filesStartingWith(shop.path(), "refund_"))
        readRecord(name, "refund amount : ", files.refunds, files.refundsAmount, files.unitsRefunded);
    // Settlements are compared by position, so the order in which the file names come back must be
    // the order in which the settlements were made.
    for (const std::string& name : filesStartingWith(shop.path(), "settle_")) {
        std::string text = readFile(shop.at(name));
        auto lineOf = [&](const std::string& start) {
            std::size_t at = text.find(start);
            // On a last line without a newline, the length computed from npos is huge and substr
            // stops at the end of the text.
            return at == std::string::npos ? "<missing>" : text.substr(at, text.find('\n', at) - at);
        };
        // serverFigures builds the same text from columns, for example "total sales : 900, count :
        // 3 / total refund : 100, count : 1", so a change of format has to be made in both.
        files.settlements.push_back(lineOf("total sales : ") + " / " + lineOf("total refund : "));
    }
    return files;
}

}  // namespace

// ---- pushes and the server ----------------------------------------------------------

Ran push(const ShopDir& shop, const std::string& conninfo, std::vector<std::string> more) {
    // The fixed arguments go in front, so whatever the caller passes follows the conninfo.
    more.insert(more.begin(), {"push", "--to", conninfo});
    return Command(shop.path(), more).ran();
}

std::unique_ptr<PgConnection> connectTo(const std::string& conninfo) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// The condition is asked before the clock is read, so it runs at least once even with zero
// seconds. The steady clock keeps the deadline unmoved when the system time is set.
bool eventually(const std::function<bool()>& holds, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- what the till holds -------------------------------------------------------------

void PrintTo(const Figures& f, std::ostream* out) {
    *out << "sales " << f.sales << " (" << f.salesAmount << "), refunds " << f.refunds << " (" << f.refundsAmount
         << "), units sold";
    for (const auto& [code, units] : f.unitsSold) *out << " " << code << ":" << units;
    *out << ", refunded";
    for (const auto& [code, units] : f.unitsRefunded) *out << " " << code << ":" << units;
    *out << ", stock";
    for (const auto& [code, units] : f.stock) *out << " " << code << ":" << units;
    for (const std::string& settlement : f.settlements) *out << ", [" << settlement << "]";
}

void addUnits(std::map<std::string, long long>& units, const std::string& code, long long count) {
    // A map holding a code with 0 is not equal to a map without that code, so a zero entry on one
    // side alone would fail the comparison of two equal tills.
    if (count != 0) units[code] += count;
}

// Leaves the settlements empty; tillFigures fills them in from the files.
Figures storeFigures(const ShopDir& shop) {
    Figures store;
    sqlite3* db = nullptr;
    // Opened read-only, a missing store is an error and is not created by the check itself.
    EXPECT_EQ(sqlite3_open_v2(shop.at("timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    store.sales = sqliteNumber(db, "SELECT count(*) FROM sale");
    store.salesAmount = sqliteNumber(db, "SELECT coalesce(sum(amount), 0) FROM sale");
    store.refunds = sqliteNumber(db, "SELECT count(*) FROM refund");
    // The amount of a refund is that of the sale its receipt names. A refund whose receipt matches
    // no sale still counts in refunds but adds nothing here, so the two figures can disagree with
    // the files separately.
    store.refundsAmount =
        sqliteNumber(db, "SELECT coalesce(sum(sale.amount), 0) FROM refund JOIN sale ON sale.code = refund.receipt");
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        // Products are tied to columns by position: index 0 of the catalogue is c1 in the sale
        // table and v1 in the shop table. The catalogue's order must therefore follow the store's
        // columns.
        std::string column = "c" + std::to_string(i + 1);
        addUnits(store.unitsSold, CATALOGUE[i].code, sqliteNumber(db, "SELECT coalesce(sum(" + column + "), 0) FROM sale"));
        addUnits(store.unitsRefunded, CATALOGUE[i].code,
                 sqliteNumber(db, "SELECT coalesce(sum(sale." + column +
                                      "), 0) FROM refund JOIN sale ON sale.code = refund.receipt"));
        addUnits(store.stock, CATALOGUE[i].code, sqliteNumber(db, "SELECT v" + std::to_string(i + 1) + " FROM shop"));
    }
    sqlite3_close(db);
    return store;
}

Figures tillFigures(const ShopDir& shop) {
    Figures store = storeFigures(shop);
    Figures files = fileFigures(shop);
    // Each side borrows the field it lacks before the comparison. The stock and the settlements
    // are thus equal by construction here, and are put to the test only when the result is
    // compared with the server's figures.
    files.stock = store.stock;              // the files keep no stock
    store.settlements = files.settlements;  // the store keeps no settlement totals
    EXPECT_EQ(store, files) << "the store and the files of " << shop.path();
    return store;
}

std::vector<LoggedEvent> tillEvents(const ShopDir& shop, std::string& till) {
    Result<std::unique_ptr<EventLogReader>> log = openEventLog(shop.at("timer/pos.db"));
    EXPECT_TRUE(log) << log.problem().message;
    // A problem in opening the log is handed on as the result of this step and of the read below,
    // so a failed log is never dereferenced and the caller gets an empty list beside the recorded
    // failures.
    Result<std::vector<TillIdentity>> tills = log ? (*log)->tills() : log.problem();
    EXPECT_TRUE(log && tills) << tills.problem().message;
    // The last identity listed is taken as the store's own; the id is empty when there is none.
    till = !tills || tills->empty() ? "" : tills->back().id;
    Result<std::vector<LoggedEvent>> events = log ? (*log)->read(till, 0, 1000000) : log.problem();
    EXPECT_TRUE(log && events) << events.problem().message;
    return events ? *events : std::vector<LoggedEvent>{};
}

// ---- what the server holds ---------------------------------------------------------

Figures serverFigures(PgConnection& db, const std::string& till) {
    Figures f;
    // Each query takes the till's id as its one parameter, which keeps other tills on the same
    // server out of the figures.
    auto rows = [&](const std::string& sql) {
        PgResult result = db.query(sql, {till});
        EXPECT_TRUE(result.ok()) << result.error();
        return result;
    };
    PgResult sales = rows("SELECT count(*), coalesce(sum(amount), 0) FROM pos.sale WHERE till_id = $1");
    // A figure that cannot be read becomes -1, which no count equals.
    f.sales = sales.integer(0, 0).value_or(-1);
    f.salesAmount = sales.integer(0, 1).value_or(-1);
    PgResult refunds = rows("SELECT count(*), coalesce(sum(amount), 0) FROM pos.refund WHERE till_id = $1");
    f.refunds = refunds.integer(0, 0).value_or(-1);
    f.refundsAmount = refunds.integer(0, 1).value_or(-1);
    auto byProduct = [&](const std::string& sql, std::map<std::string, long long>& into) {
        PgResult result = rows(sql);
        for (int r = 0; r < result.rows(); ++r) addUnits(into, result.text(r, 0), result.integer(r, 1).value_or(0));
    };
    byProduct("SELECT product_code, sum(count) FROM pos.sale_line WHERE till_id = $1 GROUP BY 1", f.unitsSold);
    byProduct("SELECT product_code, sum(count) FROM pos.refund_line WHERE till_id = $1 GROUP BY 1", f.unitsRefunded);
    // The server's stock is the sum of signed changes: 10 in and 3 out give 7, which must equal
    // the till's stock column. One lost or doubled movement shows up here.
    byProduct("SELECT product_code, sum(change) FROM pos.stock_movement WHERE till_id = $1 GROUP BY 1", f.stock);
    PgResult settled = rows(
        "SELECT total_sales, sale_count, total_refund, refund_count FROM pos.settlement WHERE till_id = $1"
        " ORDER BY sequence");
    for (int r = 0; r < settled.rows(); ++r)
        f.settlements.push_back("total sales : " + settled.text(r, 0) + ", count : " + settled.text(r, 1) +
                                " / total refund : " + settled.text(r, 2) + ", count : " + settled.text(r, 3));
    return f;
}

void expectServerHoldsTheTill(const std::string& conninfo, const ShopDir& shop) {
    std::string till;
    std::vector<LoggedEvent> events = tillEvents(shop, till);
    auto db = connectTo(conninfo);
    PgResult held = db->query("SELECT sequence, kind, store_time, body FROM pos.event WHERE till_id = $1 ORDER BY sequence", {till});
    ASSERT_TRUE(held.ok()) << held.error();
    // Stops the check on a difference, because the loop below uses the server's row number as an
    // index into the till's events.
    ASSERT_EQ(held.rows(), static_cast<int>(events.size())) << "till " << till;
    for (int r = 0; r < held.rows(); ++r) {
        const LoggedEvent& event = events[static_cast<std::size_t>(r)];
        EXPECT_EQ(held.integer(r, 0), event.sequence);
        EXPECT_EQ(held.text(r, 1), event.kind);
        EXPECT_EQ(held.text(r, 2), event.storeTime);
        EXPECT_EQ(held.text(r, 3), event.body) << "sequence " << event.sequence;
    }
    PgResult row = db->query("SELECT last_sequence FROM pos.till WHERE till_id = $1", {till});
    // The newest sequence equals the number of events because sequences start at 1 and leave no
    // gap: 12 events end at 12.
    EXPECT_EQ(row.integer(0, 0), static_cast<long long>(events.size()));
    EXPECT_EQ(serverFigures(*db, till), tillFigures(shop)) << "server (left) and till (right) of " << shop.path();
    expectMovementsNamedByTheirEvents(*db, till);
    expectEveryTillAtItsNewestEvent(*db);
}

void expectEveryTillAtItsNewestEvent(PgConnection& db) {
    // The left join keeps a till row that has no events. Its count is then 0, since
    // count(e.sequence) skips nulls, and the check for more than 0 catches it.
    PgResult tills = db.query(
        "SELECT t.till_id, t.last_sequence, count(e.sequence), coalesce(min(e.sequence), 0),"
        " coalesce(max(e.sequence), 0)"
        " FROM pos.till t LEFT JOIN pos.event e USING (till_id) GROUP BY 1, 2 ORDER BY 1");
    ASSERT_TRUE(tills.ok()) << tills.error();
    for (int r = 0; r < tills.rows(); ++r) {
        SCOPED_TRACE("till " + tills.text(r, 0));
        long long events = tills.integer(r, 2).value_or(-1);
        long long newest = tills.integer(r, 4).value_or(-1);
        EXPECT_GT(events, 0) << "a till row comes with the events of its first push";
        EXPECT_EQ(tills.integer(r, 1), newest) << "its last_sequence";
        EXPECT_EQ(tills.integer(r, 3), 1) << "its oldest event";
        // With the oldest at 1 and no sequence repeated, a count equal to the newest leaves no
        // room for a gap: 1, 2, 4 would give 3 events against a newest of 4.
        EXPECT_EQ(events, newest) << "its events, from 1 without a gap";
    }
}

void expectMovementsNamedByTheirEvents(PgConnection& db, const std::string& till) {
    // Event kind to the reason its movements must carry; only the settlement's differs from its
    // kind.
    const std::map<std::string, std::string> whyOf = {
        {"sale", "sale"}, {"refund", "refund"}, {"settlement", "restock"}, {"stock set", "stock set"}};
    // One row comes back for each pair of kind and reason, so a single wrongly named movement
    // forms a row of its own. A movement without an event appears as '<no event>', which the map
    // lacks, and fails too.
    PgResult named = db.query(
        "SELECT coalesce(e.kind, '<no event>'), m.why, count(*) FROM pos.stock_movement m"
        " LEFT JOIN pos.event e USING (till_id, sequence) WHERE m.till_id = $1 GROUP BY 1, 2 ORDER BY 1, 2",
        {till});
    ASSERT_TRUE(named.ok()) << named.error();
    for (int r = 0; r < named.rows(); ++r) {
        auto expected = whyOf.find(named.text(r, 0));
        EXPECT_EQ(named.text(r, 1), expected == whyOf.end() ? "<none>" : expected->second)
            << named.text(r, 2) << " movements of " << named.text(r, 0) << " events of till " << till;
    }
}

// The connection is a temporary that closes as soon as the query has returned.
long long serverEvents(const std::string& conninfo) {
    PgResult count = connectTo(conninfo)->query("SELECT count(*) FROM pos.event");
    return count.ok() ? count.integer(0, 0).value_or(-1) : -1;
}

bool pushWaitsForALock(PgConnection& db) {
    // 3000 rounds with pauses of 10 milliseconds give up after at least 30 seconds. Any session of
    // this database that waits for a lock counts, so the test should have no other one waiting.
    for (int i = 0; i < 3000; ++i) {
        PgResult waiting = db.query(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (waiting.integer(0, 0).value_or(0) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<PgConnection> holdBatchesUp(const std::string& conninfo) {
    auto locker = connectTo(conninfo);
    std::string error;
    // SHARE mode conflicts with the lock an INSERT takes but lets plain reads through. It lasts as
    // long as the open transaction, so the caller must keep the returned connection for as long as
    // the push is to stand still.
    EXPECT_TRUE(locker->exec("BEGIN; LOCK TABLE pos.stock_movement IN SHARE MODE", error)) << error;
    return locker;
}

void aFewSales(Till& till, int sales, int from) {
    const char* barcodes[] = {"001", "010", "011", "100", "101", "110", "111"};
    // Everything follows from i, so a later call with a higher `from` carries the series on: sale
    // 7 is barcode "001" again, now with 1 + 7 % 3 = 2 units. The 7 must stay the length of the
    // array.
    for (int i = from; i < from + sales; ++i) till.sell(barcodes[i % 7], 1 + i % 3, "10000");
}

// Reads the whole log for the id alone, so trouble with the log is recorded as a test failure here
// as well.
std::string tillIdOf(const ShopDir& shop) {
    std::string till;
    tillEvents(shop, till);
    return till;
}

void expectTheServersReportHoldsEachTill(const std::string& conninfo, const std::vector<const ShopDir*>& shops) {
    Command fromServer(shops.front()->path(), {"report", "--from", conninfo, "--csv"});
    ASSERT_EQ(fromServer.wait(), 0) << fromServer.err();
    std::istringstream serverRows(fromServer.out());
    std::map<std::string, std::string> perTill;  // till id -> its rows, the till column emptied
    for (std::string line; std::getline(serverRows, line);) {
        std::size_t first = line.find(','), second = line.find(',', first + 1);
        if (line.starts_with("day,")) continue;
        // "D1,T1,3,900" is filed under T1 as "D1,,3,900". Both commas stay, since the row has to
        // match a shop's own report with its till column empty.
        perTill[line.substr(first + 1, second - first - 1)] += line.substr(0, first + 1) + line.substr(second) + "\n";
    }
    for (const ShopDir* shop : shops) {
        Command own(shop->path(), {"report", "--csv"});
        ASSERT_EQ(own.wait(), 0) << own.err();
        // Drops the header line, as the loop above does for the server's rows.
        std::string rows = own.out().substr(own.out().find('\n') + 1);
        // Looking up a till the server did not report adds an empty entry, which differs from a
        // shop that has rows.
        EXPECT_EQ(perTill[tillIdOf(*shop)], rows) << "till " << tillIdOf(*shop);
    }
    // By now each shop's till has an entry, so a larger size means that the server reported a till
    // of no listed shop.
    EXPECT_EQ(perTill.size(), shops.size());
}

// Takes everything after the last "dbname=", 7 characters long, so the name must be present and
// stand at the end: "host=h dbname=sales" gives "sales".
std::string databaseOf(const std::string& conninfo) { return conninfo.substr(conninfo.rfind("dbname=") + 7); }

// ---- the README's roles ----------------------------------------------------------------

ShopRoles::ShopRoles(const std::string& conninfo, const std::vector<std::string>& extra) : conninfo_(conninfo) {
    static std::atomic<int> made{0};
    // PostgreSQL roles belong to the whole server and not to one database. The process id
    // separates parallel test processes, and the counter separates objects within one process, as
    // in "_4711_2".
    suffix_ = "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    auto admin = connectTo(conninfo_);
    std::string sql = block("-- the database administrator");
    std::string quoted = admin->quoteIdentifier(databaseOf(conninfo_));
    std::size_t database = sql.find("DATABASE sales");
    if (database == std::string::npos) throw std::runtime_error("the README's administrator grants no database");
    // "DATABASE " is 9 characters and "sales" is 5, so the README's database name alone gives way
    // to the quoted name of the test's database.
    sql.replace(database + 9, 5, quoted);
    // Appended before the scan below, so the extra roles are recorded and dropped like the others.
    for (const std::string& role : extra) sql += "CREATE ROLE " + name(role) + " LOGIN;\n";
    // Every role the block makes, so that the destructor drops them.
    for (std::size_t at = sql.find("CREATE ROLE "); at != std::string::npos; at = sql.find("CREATE ROLE ", at + 1)) {
        // "CREATE ROLE " is 12 characters long; the name ends at the next space or semicolon.
        std::size_t start = at + 12;
        made_.push_back(sql.substr(start, sql.find_first_of(" ;", start) - start));
    }
    std::string error;
    if (!admin->exec(sql, error)) throw std::runtime_error("the README's administrator's SQL fails: " + error);
}

ShopRoles::~ShopRoles() {
    std::string names;
    for (const std::string& role : made_) names += (names.empty() ? "" : ", ") + role;
    std::string error;
    // An exception leaving a destructor would end the test program, so a failed clean-up is
    // reported as a test failure instead.
    try {
        auto admin = connectTo(conninfo_);
        // PostgreSQL refuses to drop a role that still owns objects or holds privileges, so those
        // go first. DROP OWNED reaches into the connected database only, hence the connection to
        // the one the roles were made for.
        if (!admin->exec("DROP OWNED BY " + names + "; DROP ROLE " + names, error)) ADD_FAILURE() << error;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

// Must give the same name as unique() does, so that callers reach the roles the README's blocks
// create.
std::string ShopRoles::name(const std::string& role) const { return role + suffix_; }

std::string ShopRoles::as(const std::string& role) const {
    const PgServerPlace& server = sharedServer();
    return conninfoFor({server.socket, server.port, name(role)}, databaseOf(conninfo_));
}

void ShopRoles::grantTheTills() const {
    std::string error;
    // Connects as the owner and not as the superuser, so the block succeeds only if the owner's
    // own rights are enough for it.
    if (!connectTo(as("pos_owner"))->exec(block("-- the owner, after pos push --init"), error))
        throw std::runtime_error("the README's owner's grants fail: " + error);
}

std::string ShopRoles::block(const std::string& firstLine) const {
    std::ifstream readme(std::string(POS_SOURCE_DIR) + "/README.md");
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    // The fence and its newline are 7 characters. Skipping them leaves a block that starts with
    // `firstLine` and runs up to the closing fence.
    std::size_t start = text.find("```sql\n" + firstLine);
    if (start == std::string::npos) throw std::runtime_error("no README block begins with " + firstLine);
    start += 7;
    return unique(text.substr(start, text.find("```", start) - start));
}

// Each `pos_` word (a role's name: the schema is `pos.`) with this
// process's suffix.
std::string ShopRoles::unique(std::string sql) const {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = sql.find("pos_"); at != std::string::npos; at = sql.find("pos_", at + 1)) {
        // Only the start of a word counts, so the "pos_" inside "my_pos_x" is left alone.
        if (at > 0 && word(sql[at - 1])) continue;
        std::size_t end = at;
        while (end < sql.size() && word(sql[end])) ++end;
        sql.insert(end, suffix_);
        // "pos_owner" becomes "pos_owner_4711_1", and the search goes on behind the old end of the
        // word, so no word gets the suffix twice.
        at = end;
    }
    return sql;
}
