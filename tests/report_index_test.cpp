// The owner's report from the server reads the rows of its period and its
// tills, whatever the length of the history: every statement of
// `pos report --from`, run under EXPLAIN (ANALYZE, BUFFERS) over a history
// of 5 000 sales and over one of 50 000 whose last 30 store days hold the
// same records, reads the same rows from the tables and about the same
// pages, and answers the same (but for the stock, the sum over all of
// it). And the stock it reads, each till's running
// total kept beside its movements, is their sum: made by the migration from
// the movements already there, and kept by every insert, change and delete
// of them, a till's role's insert included.
//
// Threads: the test's own; the server is the fixture's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pg.h"
#include "pg_support.h"
#include "report.h"
#include "server_schema.h"

namespace {

std::unique_ptr<PgConnection> connect(const std::string& conninfo) {
    std::string error;
    std::unique_ptr<PgConnection> server = PgConnection::open(conninfo, error);
    if (!server) throw std::runtime_error("cannot connect: " + error);
    return server;
}

void run(PgConnection& server, const std::string& sql) {
    std::string error;
    ASSERT_TRUE(server.exec(sql, error)) << error << "\n" << sql;
}

// Two tills' records: `history` sales in all, of which each till's last 30
// store days (2026-11-23 to 2026-12-22) hold 5 sales a day and every fifth
// sale refunded on its day; the sales before them 50 a store day from
// 2020-01-01 on. Each sale has two lines and two stock movements, each
// refund one line. Sequence numbers grow with the store day, as a till's do.
constexpr const char* FILL = R"(
INSERT INTO pos.till (till_id, name, first_push, last_push, last_sequence)
  SELECT id, '', now(), now(), 0 FROM unnest(ARRAY[repeat('a', 32), repeat('b', 32)]) AS id;
CREATE TEMPORARY TABLE made AS
  SELECT id AS till_id, g,
         CASE WHEN g <= OLD THEN date '2020-01-01' + (g - 1) / 50
              ELSE date '2026-11-23' + (g - OLD - 1) / 5 END AS day
  FROM unnest(ARRAY[repeat('a', 32), repeat('b', 32)]) AS id, generate_series(1, OLD + 150) AS g;
INSERT INTO pos.sale SELECT till_id, 2 * g, lpad(g::text, 12, '0'), day + time '10:00', day, 300, 500, 200 FROM made;
INSERT INTO pos.sale_line SELECT till_id, 2 * g, code, 'product ' || code, 100, n
  FROM made, (VALUES ('001', 1), ('010', 2)) AS l (code, n);
INSERT INTO pos.stock_movement SELECT till_id, 2 * g, code, 'product ' || code, -n, 'sale'
  FROM made, (VALUES ('001', 1), ('010', 2)) AS l (code, n);
INSERT INTO pos.refund SELECT till_id, 2 * g + 1, lpad((g + 1)::text, 12, '0'), lpad(g::text, 12, '0'),
  day + time '11:00', day, 300 FROM made WHERE g % 5 = 0;
INSERT INTO pos.refund_line SELECT till_id, 2 * g + 1, '001', 'product 001', 100, 1 FROM made WHERE g % 5 = 0;
)";

// What a plan read: the rows its scans of tables and indexes took (those
// they returned and those their filters threw away, over every loop), and
// the pages it touched.
struct PlanReads {
    long long rows = 0;
    long long pages = 0;
    std::string plan;
};

// The whole number after `key` in `line` (0 when it is not there).
long long numberAfter(const std::string& line, const std::string& key) {
    std::size_t at = line.find(key);
    if (at == std::string::npos) return 0;
    at += key.size();
    std::size_t end = line.find_first_not_of("0123456789", at);
    return std::stoll(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

PlanReads readsOf(const PgResult& explained) {
    PlanReads reads;
    long long loops = 1;  // of the latest scan node
    bool inScan = false, pagesRead = false;
    for (int row = 0; row < explained.rows(); ++row) {
        std::string line = explained.text(row, 0);
        reads.plan += line + "\n";
        std::size_t actual = line.find("(actual time=");
        if (actual != std::string::npos) {
            std::string counts = line.substr(actual);
            // A bitmap's index finds what its heap scan reads: counted once, at the heap.
            bool bitmapIndex = line.find("Bitmap Index Scan") != std::string::npos;
            inScan = !bitmapIndex && (line.find("Seq Scan") != std::string::npos ||
                                      line.find("Index Scan") != std::string::npos ||
                                      line.find("Index Only Scan") != std::string::npos ||
                                      line.find("Bitmap Heap Scan") != std::string::npos);
            loops = numberAfter(counts, " loops=");
            if (inScan) reads.rows += numberAfter(counts, " rows=") * loops;
        } else if (inScan && line.find("Rows Removed by ") != std::string::npos) {
            reads.rows += numberAfter(line, ": ") * loops;
        } else if (!pagesRead && line.find("Buffers: shared") != std::string::npos) {
            // The top node's buffers hold all of its children's.
            reads.pages = numberAfter(line, " hit=") + numberAfter(line, " read=");
            pagesRead = true;
        }
    }
    return reads;
}

std::optional<std::string> bindingOf(const ServerReportQuery& query) {
    switch (query.binds) {
        case ServerReportQuery::DAY_COUNT: return "30";
        case ServerReportQuery::DAY_LIST: {
            std::string days;
            for (int d = 23; d <= 52; ++d)
                days += (days.empty() ? "{" : ",") + std::string(d <= 30 ? "2026-11-" : "2026-12-") +
                        std::to_string(d <= 30 ? d : d - 30);
            return days + "}";
        }
        case ServerReportQuery::NOTHING: break;
    }
    return std::nullopt;
}

// Every statement's reads and answer over a server of `history` sales.
struct Measured {
    std::map<std::string, PlanReads> reads;
    std::map<std::string, std::string> answers;
};

Measured measure(int history) {
    Measured measured;
    std::string conninfo = freshDatabase();
    auto server = connect(conninfo);
    std::string error;
    int found = 0;
    if (ensureServerSchema(*server, found, error) != SchemaResult::READY) throw std::runtime_error(error);
    std::string fill = FILL;
    std::string old = std::to_string(history / 2 - 150);
    for (std::size_t at = fill.find("OLD"); at != std::string::npos; at = fill.find("OLD", at)) fill.replace(at, 3, old);
    if (!server->exec(fill, error) || !server->exec("VACUUM ANALYZE", error)) throw std::runtime_error(error);
    for (const ServerReportQuery& query : serverReportQueries()) {
        std::vector<std::optional<std::string>> params;
        if (std::optional<std::string> binding = bindingOf(query)) params.push_back(binding);
        PgResult explained = server->query(std::string("EXPLAIN (ANALYZE, BUFFERS) ") + query.sql, params);
        if (!explained.ok()) throw std::runtime_error(query.name + std::string(": ") + explained.error());
        measured.reads[query.name] = readsOf(explained);
        PgResult answer = server->query(query.sql, params);
        if (!answer.ok()) throw std::runtime_error(query.name + std::string(": ") + answer.error());
        // In order, without the tills' push times.
        std::vector<std::string> lines;
        for (int r = 0; r < answer.rows(); ++r) {
            std::string line;
            for (int c = 0; c < answer.columns(); ++c)
                if (std::string(query.name) != "tills" || c != 2) line += (c > 0 ? "|" : "") + answer.text(r, c);
            lines.push_back(line + "\n");
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines) measured.answers[query.name] += line;
    }
    return measured;
}

TEST(ReportServerIndex, EveryStatementReadsThePeriodsRowsWhateverTheHistory) {
    Measured small = measure(5000), large = measure(50000);
    ASSERT_EQ(small.reads.size(), serverReportQueries().size());
    for (const auto& [name, reads] : small.reads) {
        const PlanReads& more = large.reads.at(name);
        SCOPED_TRACE(name + "\nover 5 000 sales:\n" + reads.plan + "over 50 000 sales:\n" + more.plan);
        EXPECT_GT(reads.rows, 0);
        EXPECT_EQ(more.rows, reads.rows) << "the rows its scans read";
        // An index one level deeper costs a page more a lookup; a scan of
        // the history would cost ten times the pages.
        EXPECT_LE(more.pages, reads.pages * 3 / 2 + 40) << "the pages it touched: " << reads.pages << " and "
                                                          << more.pages;
        // The stock is the whole history's, the sum over every movement.
        if (name != "stock") {
            EXPECT_EQ(large.answers.at(name), small.answers.at(name));
        }
    }
    // What the period holds: each till's 30 days of 5 sales and a refund.
    EXPECT_EQ(std::count(small.answers.at("days").begin(), small.answers.at("days").end(), '\n'), 30);
    EXPECT_NE(small.answers.at("sales").find("20261222|" + std::string(32, 'a') + "|5|1500\n"), std::string::npos)
        << small.answers.at("sales");
    EXPECT_NE(small.answers.at("sale lines").find("20261222|" + std::string(32, 'b') + "|010|product 010|10|1000\n"),
              std::string::npos)
        << small.answers.at("sale lines");
    EXPECT_NE(small.answers.at("refund lines").find("20261123|" + std::string(32, 'a') + "|001|product 001|1|100\n"),
              std::string::npos)
        << small.answers.at("refund lines");
}

// Each till's kept stock against the sum of its movements, row by row.
void expectStockIsItsMovements(PgConnection& server, const std::string& when) {
    PgResult differs = server.query(
        "SELECT count(*) FROM (SELECT till_id, product_code, min(product) AS product, sum(change) AS units"
        " FROM pos.stock_movement GROUP BY 1, 2) AS m FULL JOIN pos.stock_level k USING (till_id, product_code)"
        " WHERE m.units IS DISTINCT FROM k.units AND (m.units IS NOT NULL OR k.units <> 0)"
        " OR m.product IS DISTINCT FROM k.product AND m.units IS NOT NULL");
    ASSERT_TRUE(differs.ok()) << differs.error();
    EXPECT_EQ(differs.integer(0, 0), 0) << when;
    PgResult kept = server.query("SELECT count(*) FROM pos.stock_level");
    EXPECT_GT(kept.integer(0, 0).value_or(0), 0) << when;
}

TEST(ReportServerIndex, TheKeptStockIsTheSumOfTheMovementsFromTheMigrationOn) {
    std::string conninfo = freshDatabase();
    auto server = connect(conninfo);
    std::string error;
    int found = 0;
    ASSERT_EQ(ensureServerSchema(*server, found, error, 2), SchemaResult::READY) << error;
    std::string fill = FILL;
    for (std::size_t at = fill.find("OLD"); at != std::string::npos; at = fill.find("OLD", at)) fill.replace(at, 3, "100");
    ASSERT_NO_FATAL_FAILURE(run(*server, fill));
    ASSERT_EQ(ensureServerSchema(*server, found, error), SchemaResult::READY) << error;
    ASSERT_EQ(found, 2);
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "made by the migration"));
    PgResult level = server->query("SELECT units FROM pos.stock_level WHERE till_id = repeat('a', 32) AND product_code = '010'");
    EXPECT_EQ(level.text(0, 0), "-500") << "250 sales of 2 units";

    // Inserted in one statement of many tills and products, a new product
    // among them; changed and deleted by the owner's own SQL.
    ASSERT_NO_FATAL_FAILURE(run(*server,
        "INSERT INTO pos.stock_movement VALUES (repeat('a', 32), 9001, '001', 'product 001', 40, 'restock'),"
        " (repeat('a', 32), 9001, '111', 'coffee', 7, 'restock'), (repeat('b', 32), 9001, '001', 'a new name', 3, 'restock')"));
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "after an insert"));
    ASSERT_NO_FATAL_FAILURE(run(*server, "UPDATE pos.stock_movement SET change = change - 1 WHERE sequence % 7 = 0"));
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "after an update"));
    ASSERT_NO_FATAL_FAILURE(run(*server, "DELETE FROM pos.stock_movement WHERE sequence % 3 = 0"));
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "after a delete"));
    // A till's role, which may not write the kept stock itself, moves it by its own movements.
    std::string role = "pos_index_till_" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(run(*server, "CREATE ROLE " + role + "; GRANT USAGE ON SCHEMA pos TO " + role +
                                             "; GRANT SELECT, INSERT ON pos.till, pos.stock_movement TO " + role +
                                             "; UPDATE pos.till SET owner_role = '" + role +
                                             "' WHERE till_id = repeat('b', 32)"));
    bool added = server->exec("SET ROLE " + role + "; INSERT INTO pos.stock_movement VALUES (repeat('b', 32), 9003,"
                              " '010', 'product 010', 11, 'restock'); RESET ROLE", error);
    std::string refusal;
    bool written = server->exec("SET ROLE " + role + "; INSERT INTO pos.stock_level VALUES (repeat('b', 32), '100',"
                                " 'water', 1)", refusal);
    ASSERT_NO_FATAL_FAILURE(run(*server, "RESET ROLE; DROP OWNED BY " + role + "; DROP ROLE " + role));
    EXPECT_TRUE(added) << error;
    EXPECT_FALSE(written) << "a till's role writes no stock of its own";
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "after a till's role's insert"));
    // A statement that fails keeps nothing of its rows in the stock either.
    EXPECT_FALSE(server->exec("INSERT INTO pos.stock_movement VALUES (repeat('a', 32), 9002, '001', 'x', 5, 'sale'),"
                              " (repeat('a', 32), 9001, '001', 'x', 5, 'sale')", error));
    ASSERT_NO_FATAL_FAILURE(expectStockIsItsMovements(*server, "after a refused insert"));
}

}  // namespace
