// The owner's report from the server (`pos report --from`) counts a
// restored till once: the ids a restore joined (pos.till's
// previous_till_id) are one till under its newest id, with its earlier ids
// listed, the newest id's stock and every id's sales once. Shown through the
// real tills, backups, restores and pushes in pseudo-terminals and shop
// directories of their own; then server states made by SQL (chains, forks,
// cycles, ids the server lacks); then the report's exit statuses.
//
// Threads: the test's own; the program runs in processes of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pg.h"
#include "pg_support.h"
#include "records.h"
#include "server_schema.h"
#include "shop_lock.h"
#include "support_push.h"
#include "support_shop.h"

namespace {

const std::map<std::string, std::string> UTC{{"PGTZ", "UTC"}};

std::unique_ptr<PgConnection> connect(const std::string& conninfo) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// A fresh database holding the schema the push makes.
std::string serverWithSchema(const PgServerPlace& place = sharedServer()) {
    std::string conninfo = freshDatabase(place);
    std::string error;
    int found = 0;
    if (ensureServerSchema(*connect(conninfo), found, error) != SchemaResult::READY) throw std::runtime_error(error);
    return conninfo;
}

// ---- reading what the report printed ---------------------------------------------------

// The rows between the heading rule and the totals rule of the table
// titled `title`, as words.
std::vector<std::vector<std::string>> tableRows(const std::string& text, const std::string& title) {
    std::vector<std::string> lines = linesOf(text);
    std::vector<std::vector<std::string>> rows;
    auto at = std::find(lines.begin(), lines.end(), title);
    if (at == lines.end()) return rows;
    at = std::find_if(at, lines.end(), [](const std::string& line) { return line.rfind("--", 0) == 0; });
    for (++at; at != lines.end() && at->rfind("--", 0) != 0; ++at) rows.push_back(wordsOf(*at));
    return rows;
}

// The row of the table that begins with `first`; empty when none does.
std::vector<std::string> rowOf(const std::vector<std::vector<std::string>>& rows, const std::string& first) {
    for (const auto& row : rows)
        if (!row.empty() && row[0] == first) return row;
    return {};
}

// The CSV's cells, header dropped.
std::vector<std::vector<std::string>> csvRows(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : linesOf(csv)) {
        if (line.starts_with("day,")) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(0, line.find('\r')));
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// What the CSV says one till sold: units and amount per product code.
struct Sold {
    std::map<std::string, long long> units;
    long long amount = 0;
    bool operator==(const Sold&) const = default;
};

void PrintTo(const Sold& sold, std::ostream* out) {
    *out << "amount " << sold.amount << ", units";
    for (const auto& [code, units] : sold.units) *out << " " << code << ":" << units;
}

std::map<std::string, Sold> soldPerTill(const std::string& csv) {
    std::map<std::string, Sold> sold;
    for (const auto& cells : csvRows(csv)) {
        Sold& till = sold[cells.at(1)];
        std::string code = cells.at(2).substr(1, cells.at(2).size() - 2);  // "001"
        if (long long units = std::stoll(cells.at(4))) till.units[code] += units;
        till.amount += std::stoll(cells.at(6));
    }
    return sold;
}

// What the receipt files of `shop` add up to, less those `except` has too.
Sold soldBy(const ShopDir& shop, const ShopDir* except = nullptr) {
    ReceiptFiles receipts = receiptFiles(shop, except);
    return {receipts.units, receipts.amount};
}

// "1 till", "2 tills".
std::string counted(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The server's row of `till`: its last push as the report shows it and its last sequence.
std::vector<std::string> pushOf(PgConnection& server, const std::string& till) {
    PgResult row = server.query(
        "SELECT to_char(last_push AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || '+00', last_sequence"
        " FROM pos.till WHERE till_id = $1", {till});
    EXPECT_TRUE(row.ok() && row.rows() == 1) << row.error();
    std::vector<std::string> words = wordsOf(row.text(0, 0));
    words.push_back(row.text(0, 1));
    return words;
}

// The stock table's row of each product: its code, name, units per till, all tills.
void expectStock(const std::string& text, const std::vector<std::map<std::string, long long>>& perTill) {
    std::vector<std::vector<std::string>> rows = tableRows(text, "Stock per till, as last pushed");
    ASSERT_EQ(rows.size(), CATALOGUE.size()) << text;
    for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
        std::vector<std::string> expected{CATALOGUE[p].code, CATALOGUE[p].name};
        long long all = 0;
        for (const auto& stock : perTill) {
            expected.push_back(std::to_string(stock.at(CATALOGUE[p].code)));
            all += stock.at(CATALOGUE[p].code);
        }
        expected.push_back(std::to_string(all));
        EXPECT_EQ(rows[p], expected);
    }
}

// ---- the real tills ------------------------------------------------------------------------

// Backup, sell, push, restore, sell, push: the till's two ids are one till,
// with its stock as its store has it and every receipt on disk once.
TEST(RestoredTill, IsOneTillUnderItsNewestIdWithItsStockAndEverySaleOnce) {
    ShopDir shop;
    Till till(shop);
    ASSERT_NO_FATAL_FAILURE(till.start("2026 12 22 09 00 00"));
    till.sell("001", 1, "1000");
    till.sell("111", 2, "5000");
    ASSERT_NO_FATAL_FAILURE(till.terminate());
    Ran backup = runPosIn(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    ASSERT_NO_FATAL_FAILURE(till.start());
    till.sell("010", 3, "5000");  // after the backup: on disk and on the server under the first id only
    ASSERT_NO_FATAL_FAILURE(till.terminate());
    std::string conninfo = serverWithSchema();
    Ran first = push(shop, conninfo, {"--name", "front till"});
    ASSERT_EQ(first.status, 0) << first.err;

    Ran restore = runPosIn(shop.path(), {"restore", "shop.backup"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    ASSERT_NO_FATAL_FAILURE(till.start());
    till.sell("001", 1, "1000");
    till.sell("100", 4, "2000");
    ASSERT_NO_FATAL_FAILURE(till.terminate());
    Ran second = push(shop, conninfo);
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<std::string> ids = tillIds(shop);
    ASSERT_EQ(ids.size(), 2u);
    const std::string& earlier = ids[0];
    const std::string& newest = ids[1];

    Ran text = runPosIn(shop.path(), {"report", "--from", conninfo}, UTC);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(linesOf(text.out).at(0).find(", 1 till: "), std::string::npos) << text.out;
    std::vector<std::string> pushed{newest, "front", "till", earlier};
    for (const std::string& word : pushOf(*connect(conninfo), newest)) pushed.push_back(word);
    EXPECT_EQ(tableRows(text.out, "Tills and their last push"), std::vector<std::vector<std::string>>{pushed})
        << "named by the newest id, the earlier id listed, the first id's name kept:\n" << text.out;
    ASSERT_NO_FATAL_FAILURE(expectStock(text.out, {storeStock(shop)}));
    ReceiptFiles receipts = receiptFiles(shop);
    ASSERT_EQ(receipts.count, 5);
    long long units = 0;
    for (const auto& [code, sold] : receipts.units) units += sold;
    std::vector<std::string> perTill{newest,           "front", "till", std::to_string(receipts.count),
                                     std::to_string(units), std::to_string(receipts.amount), "0", "0",
                                     std::to_string(receipts.amount)};
    EXPECT_EQ(tableRows(text.out, "Per till over the period"), std::vector<std::vector<std::string>>{perTill})
        << text.out;

    Ran csv = runPosIn(shop.path(), {"report", "--from", conninfo, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::map<std::string, Sold> sold = soldPerTill(csv.out);
    EXPECT_EQ(sold.size(), 1u) << csv.out;
    EXPECT_EQ(sold[newest], soldBy(shop)) << "every receipt on disk, each once:\n" << csv.out;
}

// One backup put back in two shops, both pushed: two tills, the backup's
// records counted once, under the till that pushed first.
TEST(RestoredTill, OneBackupRestoredInTwoShopsIsTwoTillsThatShareItsRecordsOnce) {
    ShopDir original;
    Till till(original);
    ASSERT_NO_FATAL_FAILURE(till.start("2026 12 22 09 00 00"));
    till.sell("011", 2, "6000");
    ASSERT_NO_FATAL_FAILURE(till.terminate());
    std::string conninfo = serverWithSchema();
    ASSERT_EQ(push(original, conninfo, {"--name", "counter"}).status, 0);
    Ran backup = runPosIn(original.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.status, 0) << backup.err;

    ShopDir shops[2];
    const char* barcodes[] = {"101", "110"};
    for (int s = 0; s < 2; ++s) {
        Ran restore = runPosIn(shops[s].path(), {"restore", original.at("shop.backup")});
        ASSERT_EQ(restore.status, 0) << restore.err;
        Till restored(shops[s]);
        ASSERT_NO_FATAL_FAILURE(restored.start());
        restored.sell(barcodes[s], 1 + s, "5000");
        ASSERT_NO_FATAL_FAILURE(restored.terminate());
        Ran pushed = push(shops[s], conninfo);
        ASSERT_EQ(pushed.status, 0) << pushed.err;
    }
    const std::string shared = tillIds(original).back();
    const std::string first = tillIds(shops[0]).back(), second = tillIds(shops[1]).back();
    ASSERT_EQ(tillIds(shops[0]).front(), shared);
    ASSERT_EQ(tillIds(shops[1]).front(), shared);

    Ran text = runPosIn(original.path(), {"report", "--from", conninfo}, UTC);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(linesOf(text.out).at(0).find(", 2 tills: "), std::string::npos) << text.out;
    std::vector<std::vector<std::string>> tills = tableRows(text.out, "Tills and their last push");
    ASSERT_EQ(tills.size(), 2u) << text.out;
    auto server = connect(conninfo);
    std::vector<std::string> expected{first, "counter", shared};
    for (const std::string& word : pushOf(*server, first)) expected.push_back(word);
    EXPECT_EQ(tills[0], expected) << text.out;
    expected = {second, "counter"};
    for (const std::string& word : pushOf(*server, second)) expected.push_back(word);
    EXPECT_EQ(tills[1], expected) << "the shared id listed once, under the till that pushed first:\n" << text.out;
    ASSERT_NO_FATAL_FAILURE(expectStock(text.out, {storeStock(shops[0]), storeStock(shops[1])}));

    Ran csv = runPosIn(original.path(), {"report", "--from", conninfo, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::map<std::string, Sold> sold = soldPerTill(csv.out);
    EXPECT_EQ(sold.size(), 2u) << csv.out;
    // Each restored till writes the backup's receipt again in its own shop.
    EXPECT_EQ(sold[first], soldBy(shops[0])) << csv.out;
    EXPECT_EQ(sold[second], soldBy(shops[1], &original)) << "its own receipts only:\n" << csv.out;
    EXPECT_NE(soldBy(shops[1]), soldBy(shops[1], &original)) << "the backup's receipt on disk there too";
}

// ---- server states made by SQL -------------------------------------------------------------

// One id in pos.till, in the order they first pushed: one sale of `units`
// snacks, and a stock of ten times as many.
struct TillId {
    std::string id;
    std::string name;
    std::optional<std::string> previous;
    long long units;
};

// A till the report shows: its earlier ids as the text shows them.
struct ShownTill {
    std::string id;
    std::string name;
    std::vector<std::string> earlier;
    long long units;  // sold: the sum over its ids
    long long stock;  // of snacks: its newest id's
};

struct ServerState {
    std::string what;
    std::vector<TillId> ids;
    std::vector<ShownTill> tills;
};

void fill(PgConnection& server, const std::vector<TillId>& ids) {
    auto ask = [&](const std::string& sql, const std::vector<std::optional<std::string>>& params) {
        PgResult result = server.query(sql, params);
        ASSERT_TRUE(result.ok()) << result.error();
    };
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const TillId& till = ids[k];
        std::string n = std::to_string(k);
        ask("INSERT INTO pos.till VALUES ($1, $2, $3, $4, $5, $6)",
            {till.id, till.name, till.previous, "2026-12-20 08:00:0" + n + "+00", "2026-12-22 21:00:0" + n + "+00",
             std::to_string(10 + k)});
        ask("INSERT INTO pos.stock_movement VALUES ($1, 1, '001', 'snack', $2, 'stock set')",
            {till.id, std::to_string(10 * till.units)});
        ask("INSERT INTO pos.sale VALUES ($1, 2, $2, '2026-12-22 10:00:00', '2026-12-22', $3, $3, 0)",
            {till.id, "20261222100" + n, std::to_string(1000 * till.units)});
        ask("INSERT INTO pos.sale_line VALUES ($1, 2, '001', 'snack', 1000, $2)",
            {till.id, std::to_string(till.units)});
    }
}

TEST(RestoredTill, IdsJoinedByTheirPreviousIdAreOneTillWhateverShapeTheServerHolds) {
    const ServerState states[] = {
        {"a chain of three, named by the newest name given",
         {{"a1", "Front counter", std::nullopt, 1}, {"b2", "Back room", "a1", 2}, {"c3", "", "b2", 4}},
         {{"c3", "Back room", {"b2", "a1"}, 7, 40}}},
        {"a fork: the shared id under the one that first pushed, whatever its id",
         {{"a1", "Front counter", std::nullopt, 1}, {"z9", "", "a1", 2}, {"b2", "", "a1", 4}},
         {{"z9", "Front counter", {"a1"}, 3, 20}, {"b2", "Front counter", {}, 4, 40}}},
        {"a previous id the server does not hold",
         {{"a1", "Front counter", "gone", 1}, {"b2", "", std::nullopt, 2}},
         {{"a1", "Front counter", {}, 1, 10}, {"b2", "", {}, 2, 20}}},
        {"two ids naming each other: one till, under the one that pushed last",
         {{"a1", "Front counter", "b2", 1}, {"b2", "", "a1", 2}, {"d4", "Market", std::nullopt, 4}},
         {{"b2", "Front counter", {"a1"}, 3, 20}, {"d4", "Market", {}, 4, 40}}},
        {"an id its own previous", {{"a1", "Solo", "a1", 1}}, {{"a1", "Solo", {}, 1, 10}}},
        {"an earlier id holding control characters, shown with '?'",
         {{"old\x1b[2J\x07", "", std::nullopt, 1}, {"n2", "Front", "old\x1b[2J\x07", 2}},
         {{"n2", "Front", {"old?[2J?"}, 3, 20}}},
    };
    ShopDir dir;
    for (const ServerState& state : states) {
        SCOPED_TRACE(state.what);
        std::string conninfo = serverWithSchema();
        auto server = connect(conninfo);
        ASSERT_NO_FATAL_FAILURE(fill(*server, state.ids));
        Ran text = runPosIn(dir.path(), {"report", "--from", conninfo}, UTC, 20);
        ASSERT_EQ(text.status, 0) << text.err;  // -1 for a report that did not end
        EXPECT_NE(linesOf(text.out).at(0).find(", " + counted(state.tills.size(), "till") + ": "), std::string::npos)
            << text.out;

        std::vector<std::vector<std::string>> pushes, perTill, stock;
        std::map<std::string, Sold> sold;
        for (const ShownTill& till : state.tills) {
            std::vector<std::string> name = wordsOf(till.name);
            std::vector<std::string> row{till.id};
            row.insert(row.end(), name.begin(), name.end());
            std::string earlier;
            for (const std::string& id : till.earlier) earlier += (earlier.empty() ? "" : ", ") + id;
            for (const std::string& word : wordsOf(earlier)) row.push_back(word);
            for (const std::string& word : pushOf(*server, till.id)) row.push_back(word);
            pushes.push_back(row);

            std::string amount = std::to_string(1000 * till.units);
            row = {till.id};
            row.insert(row.end(), name.begin(), name.end());
            for (const std::string& cell :
                 {std::to_string(till.earlier.size() + 1), std::to_string(till.units), amount, std::string("0"),
                  std::string("0"), amount})
                row.push_back(cell);
            perTill.push_back(row);
            sold[till.id] = {{{"001", till.units}}, 1000 * till.units};
        }
        EXPECT_EQ(tableRows(text.out, "Tills and their last push"), pushes) << text.out;
        EXPECT_EQ(tableRows(text.out, "Per till over the period"), perTill) << text.out;
        std::vector<std::string> snacks{"001", "snack"};
        long long all = 0;
        for (const ShownTill& till : state.tills) snacks.push_back(std::to_string(till.stock)), all += till.stock;
        snacks.push_back(std::to_string(all));
        EXPECT_EQ(rowOf(tableRows(text.out, "Stock per till, as last pushed"), "001"), snacks) << text.out;

        Ran csv = runPosIn(dir.path(), {"report", "--from", conninfo, "--csv"}, {}, 20);
        ASSERT_EQ(csv.status, 0) << csv.err;
        EXPECT_EQ(soldPerTill(csv.out), sold) << csv.out;
    }
}

// ---- exit statuses ---------------------------------------------------------------------------

// 75 (try again later) for what passes by itself: a server down, a
// connection that broke, a restore holding the shop; 1 for what needs a
// person; 2 for a wrong command line.
TEST(ReportExitStatus, SaysWhetherToTryAgainLater) {
    ShopDir dir;
    {
        PrivateServer stopped;
        std::string conninfo = serverWithSchema(stopped.place());
        ASSERT_EQ(runPosIn(dir.path(), {"report", "--from", conninfo}).status, 0);
        stopped.stopImmediately();
        Ran down = runPosIn(dir.path(), {"report", "--from", conninfo});
        EXPECT_EQ(down.status, 75) << down.err;
        EXPECT_EQ(down.out, "");
        EXPECT_EQ(down.err.rfind("pos: cannot report from the server: cannot connect", 0), 0u) << down.err;
    }

    // The report's session ended by the server while it waits for a lock.
    std::string conninfo = serverWithSchema();
    auto locker = connect(conninfo);
    std::string error;
    ASSERT_TRUE(locker->exec("BEGIN; LOCK TABLE pos.till IN ACCESS EXCLUSIVE MODE", error)) << error;
    Command waiting(dir.path(), {"report", "--from", conninfo});
    auto watcher = connect(conninfo);  // outside the locker's transaction, which sees one snapshot of the activity
    std::string backend;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         backend.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        PgResult found = watcher->query(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (found.ok() && found.rows() > 0) backend = found.text(0, 0);
    }
    ASSERT_FALSE(backend.empty()) << "the report never waited for the lock";
    ASSERT_TRUE(watcher->query("SELECT pg_terminate_backend($1::int)", {backend}).ok());
    Ran broken = waiting.ran();
    EXPECT_EQ(broken.status, 75) << broken.err;
    EXPECT_EQ(broken.err.rfind("pos: cannot report from the server: ", 0), 0u) << broken.err;
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
    EXPECT_EQ(runPosIn(dir.path(), {"report", "--from", conninfo}).status, 0);

    Ran noSchema = runPosIn(dir.path(), {"report", "--from", freshDatabase()});
    EXPECT_EQ(noSchema.status, 1) << noSchema.err;
    EXPECT_NE(noSchema.err.find("no till has pushed to it yet"), std::string::npos) << noSchema.err;
    Ran wrong = runPosIn(dir.path(), {"report", "--bogus"});
    EXPECT_EQ(wrong.status, 2) << wrong.err;
    EXPECT_EQ(wrong.err.rfind("usage: pos report", 0), 0u) << wrong.err;

    {
        ShopLock restoring;  // as pos restore holds the shop
        ASSERT_TRUE(restoring.take(ShopUse::Restore, dir.path(), error)) << error;
        Ran held = runPosIn(dir.path(), {"report"});
        EXPECT_EQ(held.status, 75) << held.err;
        EXPECT_EQ(held.err, "pos: cannot report on ./timer/pos.db: a restore is running in this directory\n");
    }
    Ran noStore = runPosIn(dir.path(), {"report"});
    EXPECT_EQ(noStore.status, 1) << "the restore gone, a shop without a store needs a person: " << noStore.err;
    Ran noShop = runPosIn(dir.path(), {"report", "--store", dir.at("no-such-shop")});
    EXPECT_EQ(noShop.status, 1) << "a shop directory whose lock cannot be taken at all: " << noShop.err;
    EXPECT_NE(noShop.err.find("cannot open the shop directory"), std::string::npos) << noShop.err;
}

}  // namespace
