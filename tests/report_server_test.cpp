// `pos report --from` against a real PostgreSQL server holding the schema
// the push makes, filled here with plain SQL from three tills' records;
// each till's store holds the same records, committed through the store's
// own interface. Each till's figures from the server equal its own
// `pos report --store`, and the server's tills, pushes and stock are shown;
// the connection rules are the push's, and a password is never printed. A
// product code holding markup is only ever escaped in the page, and a push
// landing while the report runs (held by a lock between its statements) is
// in none of its figures.
//
// Threads: the test's own; the program runs in processes of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "calendar.h"
#include "pg.h"
#include "pg_support.h"
#include "records.h"
#include "store.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The schema the push makes, as documented for the report.
constexpr const char* SERVER_SCHEMA = R"(
CREATE SCHEMA pos;
CREATE TABLE pos.schema_version(version integer NOT NULL);
INSERT INTO pos.schema_version VALUES (1);
CREATE TABLE pos.till(till_id text PRIMARY KEY, name text NOT NULL DEFAULT '', previous_till_id text,
  first_push timestamptz NOT NULL, last_push timestamptz NOT NULL, last_sequence bigint NOT NULL);
CREATE TABLE pos.event(till_id text NOT NULL REFERENCES pos.till, sequence bigint NOT NULL, kind text NOT NULL,
  store_time timestamp NOT NULL, body text NOT NULL, PRIMARY KEY (till_id, sequence));
CREATE TABLE pos.sale(till_id text, sequence bigint, receipt_code text NOT NULL, store_time timestamp NOT NULL,
  store_day date NOT NULL, amount bigint, money bigint, change bigint, PRIMARY KEY (till_id, sequence));
CREATE TABLE pos.sale_line(till_id text, sequence bigint, product_code text, product text, price bigint,
  count bigint, PRIMARY KEY (till_id, sequence, product_code));
CREATE TABLE pos.refund(till_id text, sequence bigint, refund_code text NOT NULL, receipt_code text NOT NULL,
  store_time timestamp NOT NULL, store_day date NOT NULL, amount bigint, PRIMARY KEY (till_id, sequence));
CREATE TABLE pos.refund_line(till_id text, sequence bigint, product_code text, product text, price bigint,
  count bigint, PRIMARY KEY (till_id, sequence, product_code));
CREATE TABLE pos.settlement(till_id text, sequence bigint, store_time timestamp NOT NULL, closed_day date NOT NULL,
  total_sales bigint, sale_count bigint, total_refund bigint, refund_count bigint, PRIMARY KEY (till_id, sequence));
CREATE TABLE pos.stock_movement(till_id text, sequence bigint, product_code text, product text,
  change bigint NOT NULL, why text NOT NULL, PRIMARY KEY (till_id, sequence, product_code));
)";

// ---- running the program ------------------------------------------------------------

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new directory of the test's own, removed with all in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pos-report-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The program started with `arguments`, `environment` added to this one's,
// its output into files of `dir` named after `name`; killed when it goes
// before it ended.
class Started {
public:
    Started(const TempDir& dir, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment = {}, const std::string& name = "run")
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        std::vector<std::string> words{POS_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> settings;
        for (char** entry = environ; *entry; ++entry) {
            std::string setting = *entry;
            if (!environment.count(setting.substr(0, setting.find('=')))) settings.push_back(setting);
        }
        for (const auto& [key, value] : environment) settings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& setting : settings) envp.push_back(setting.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int spawned = posix_spawn(&child_, POS_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + std::string(POS_BINARY));
    }
    ~Started() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Waits for it to end: its exit status and what it printed.
    Ran wait() {
        int status = 0;
        while (waitpid(child_, &status, 0) < 0)
            if (errno != EINTR) throw std::runtime_error("waitpid failed");
        child_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(out_), readAll(err_)};
    }

private:
    std::string out_;
    std::string err_;
    pid_t child_ = -1;
};

// Runs the program with `arguments`, `environment` added to this one's,
// and waits for it to end.
Ran runPos(const TempDir& dir, const std::vector<std::string>& arguments,
           const std::map<std::string, std::string>& environment = {}) {
    return Started(dir, arguments, environment).wait();
}

// ---- three tills' records, in their stores and on the server -------------------------------

const std::array<std::string, 3> TILL_IDS = {"7f3a0c5e9b2d4186a0f1c2d3e4b5a697", "0b1c2d3e4f5a69788796a5b4c3d2e1f0",
                                              "c0ffee00c0ffee00c0ffee00c0ffee00"};
const std::array<std::string, 3> TILL_NAMES = {"Front counter", "Café corner", "Market stall"};

// One till's records as its store and the server both hold them.
class Till {
public:
    Till(std::size_t number, const std::string& shop, PgConnection& server)
        : id_(TILL_IDS[number]), server_(server) {
        fs::create_directories(shop + "/timer");
        auto opened = openSqliteStore(shop + "/timer/pos.db");
        if (!opened) throw std::runtime_error("cannot make a till's store: " + opened.problem().message);
        store_ = std::move(*opened);
        stock_.fill(FULL_STOCK);
        // The tills first pushed in their numbers' order, which the report lists them in.
        ask("INSERT INTO pos.till VALUES ($1, $2, NULL, $3, $4, 0)",
            {id_, TILL_NAMES[number], "2026-12-20 08:0" + std::to_string(number) + ":00+00",
             "2026-12-22 21:0" + std::to_string(number * 3) + ":1" + std::to_string(number)});
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) move(CATALOGUE[i], ++sequence_, FULL_STOCK, "stock set");
    }
    // The till's last sequence, as its last push leaves it.
    ~Till() {
        PgResult result = server_.query("UPDATE pos.till SET last_sequence = $2 WHERE till_id = $1",
                                        {id_, std::to_string(sequence_)});
        EXPECT_TRUE(result.ok()) << result.error();
    }
    Till(const Till&) = delete;
    Till& operator=(const Till&) = delete;

    // A receipt paid at `at` with `counts` of each product.
    SaleRecord sell(const ClockTime& at, const std::array<int, PRODUCT_COUNT>& counts) {
        SaleRecord sale{};
        init_SU(&sale);
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            sale.item[i].count = counts[i];
            sale.amount += counts[i] * CATALOGUE[i].price;
            stock_[i] -= counts[i];
        }
        sale.money = sale.amount + 500;
        sale.change = 500;
        sale.date = at;
        sale.code = stampCode(at);
        StoreEvent event{StoreEvent::PAYMENT};
        event.sale = sale;
        event.stock = stored();
        commit(event);
        long long sequence = ++sequence_;
        ask("INSERT INTO pos.sale VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {id_, std::to_string(sequence), sale.code.data(), timeText(at), dayText(at), std::to_string(sale.amount),
             std::to_string(sale.money), std::to_string(sale.change)});
        lines("pos.sale_line", sequence, sale, "sale", -1);
        return sale;
    }

    void refund(SaleRecord sale, const ClockTime& at) {
        sale.status = '1';
        StoreEvent event{StoreEvent::REFUND};
        event.refund.receipt = sale;
        event.refund.date = at;
        event.refund.code = stampCode(at);
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) stock_[i] += sale.item[i].count;
        event.stock = stored();
        commit(event);
        long long sequence = ++sequence_;
        ask("INSERT INTO pos.refund VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {id_, std::to_string(sequence), event.refund.code.data(), sale.code.data(), timeText(at), dayText(at),
             std::to_string(sale.amount)});
        lines("pos.refund_line", sequence, sale, "refund", 1);
    }

    void settle(const ClockTime& at) {
        StoreEvent event{StoreEvent::SETTLEMENT};
        event.settledAt = at;
        event.report = "settle_" + dateDigits(at) + ".txt";
        event.stock = stored();
        commit(event);
        ++sequence_;  // the report reads no settlement from the server
    }

    // The units of each product, as the server's movements sum them.
    const std::array<long long, PRODUCT_COUNT>& stock() const { return stock_; }
    long long lastSequence() const { return sequence_; }

private:
    static std::string timeText(const ClockTime& t) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        return text;
    }
    static std::string dayText(const ClockTime& t) { return timeText(t).substr(0, 10); }

    void ask(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
        PgResult result = server_.query(sql, params);
        if (!result.ok()) throw std::runtime_error(result.error());
    }
    void move(const CatalogueEntry& product, long long sequence, long long change, const std::string& why) {
        ask("INSERT INTO pos.stock_movement VALUES ($1, $2, $3, $4, $5, $6)",
            {id_, std::to_string(sequence), product.code, product.name, std::to_string(change), why});
    }
    void lines(const std::string& table, long long sequence, const SaleRecord& sale, const std::string& why,
               int direction) {
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            if (sale.item[i].count == 0) continue;
            ask("INSERT INTO " + table + " VALUES ($1, $2, $3, $4, $5, $6)",
                {id_, std::to_string(sequence), CATALOGUE[i].code, CATALOGUE[i].name,
                 std::to_string(CATALOGUE[i].price), std::to_string(sale.item[i].count)});
            move(CATALOGUE[i], sequence, direction * sale.item[i].count, why);
        }
    }
    StoredStock stored() const {
        StoredStock stock{};
        for (std::size_t i = 0; i < stock.volume.size(); ++i) stock.volume[i] = static_cast<int>(stock_[i]);
        return stock;
    }
    void commit(const StoreEvent& event) {
        if (!store_->commit(event)) throw std::runtime_error("a till's store refused a commit");
    }

    std::string id_;
    PgConnection& server_;
    std::unique_ptr<Store> store_;
    std::array<long long, PRODUCT_COUNT> stock_{};
    long long sequence_ = 0;
};

// Three store days at each till, 2026-12-20 to 2026-12-22, every till's
// different: receipts of a few products, a refund of the day before's
// first receipt, and at the second till a refund on the receipt's own day.
std::vector<std::unique_ptr<Till>> fillThreeTills(const TempDir& dir, PgConnection& server) {
    std::vector<std::unique_ptr<Till>> tills;
    for (std::size_t t = 0; t < 3; ++t) {
        tills.push_back(std::make_unique<Till>(t, dir / ("till-" + std::to_string(t)), server));
        Till& till = *tills.back();
        SaleRecord first{};
        for (int day = 20; day <= 22; ++day) {
            if (day > 20) till.settle({2026, 12, day, 0, 0, 0});
            SaleRecord earlier = first;
            for (int k = 0; k < 2 + static_cast<int>(t) + (day == 21 ? 2 : 0); ++k) {
                std::array<int, PRODUCT_COUNT> counts{};
                for (int p = 0; p < PRODUCT_COUNT; ++p)
                    if ((static_cast<int>(t) + day + k + p) % 4 == 0) counts[static_cast<std::size_t>(p)] = 1 + (k + p) % 3;
                counts[(t + static_cast<std::size_t>(k)) % PRODUCT_COUNT] += 1;
                SaleRecord sale = till.sell({2026, 12, day, 9 + k, 7 * static_cast<int>(t), 0}, counts);
                if (k == 0) first = sale;
                if (t == 1 && k == 1) till.refund(sale, {2026, 12, day, 15, 30, 0});
            }
            if (day > 20) till.refund(earlier, {2026, 12, day, 17, static_cast<int>(t), 0});
        }
    }
    return tills;
}

// ---- reading what the report printed ---------------------------------------------------------

// The second CSV cell of a row: its till.
std::string tillOf(const std::string& row) {
    std::size_t first = row.find(',');
    return row.substr(first + 1, row.find(',', first + 1) - first - 1);
}

// The rows of a till's own CSV with its till cell filled in, header dropped.
std::vector<std::string> asTill(const std::string& csv, const std::string& till) {
    std::vector<std::string> rows = linesOf(csv);
    rows.erase(rows.begin());
    for (std::string& row : rows) row.insert(row.find(',') + 1, till);
    return rows;
}

// The text's rows under the heading rule of the table titled `title`, as words.
std::vector<std::vector<std::string>> tableRows(const std::string& text, const std::string& title) {
    std::vector<std::string> lines = linesOf(text);
    std::vector<std::vector<std::string>> rows;
    auto at = std::find(lines.begin(), lines.end(), title);
    if (at == lines.end()) return rows;
    at = std::find_if(at, lines.end(), [](const std::string& line) { return line.rfind("--", 0) == 0; });
    for (++at; at != lines.end() && at->rfind("--", 0) != 0; ++at) rows.push_back(wordsOf(*at));
    return rows;
}

// The `data-` attributes of every bar (or other `tag`) of class `kind` in
// the page, in order.
std::vector<std::map<std::string, std::string>> bars(const std::string& page, const std::string& kind,
                                                     const std::string& tag = "rect") {
    std::vector<std::map<std::string, std::string>> found;
    std::string opening = "<" + tag + " class=\"" + kind + "\"";
    for (std::size_t at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1)) {
        std::string tag = page.substr(at, page.find('>', at) - at);
        std::map<std::string, std::string> attributes;
        for (std::size_t name = tag.find(" data-"); name != std::string::npos; name = tag.find(" data-", name + 1)) {
            std::size_t equals = tag.find("=\"", name);
            attributes[tag.substr(name + 1, equals - name - 1)] =
                tag.substr(equals + 2, tag.find('"', equals + 2) - equals - 2);
        }
        found.push_back(attributes);
    }
    return found;
}

// The net of each day in a till's own CSV: its sales less its refunds.
std::map<std::string, long long> netByDay(const std::string& csv) {
    std::map<std::string, long long> net;
    std::vector<std::string> rows = linesOf(csv);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> cells;
        std::istringstream row(rows[i]);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        net[cells[0]] += std::stoll(cells[6]) - std::stoll(cells[7]);
    }
    return net;
}

// The words of the totals row of the text's table titled `title`.
std::vector<std::string> totalsOf(const std::string& text, const std::string& title) {
    std::vector<std::string> lines = linesOf(text);
    for (auto at = std::find(lines.begin(), lines.end(), title); at != lines.end(); ++at)
        if (at->rfind("total ", 0) == 0) return wordsOf(*at);
    return {};
}

// The text's day totals (from the receipts and refunds) agree with its
// product lines (from their lines): units, amount sold, amount refunded.
void expectDaysAgreeWithProducts(const std::string& text) {
    std::vector<std::string> days = totalsOf(text, "Per store day, all tills");
    std::vector<std::string> products = totalsOf(text, "Per product over the period, all tills");
    ASSERT_EQ(days.size(), 7u) << text;
    ASSERT_EQ(products.size(), 5u) << text;
    EXPECT_EQ(days[2], products[1]) << "units sold\n" << text;
    EXPECT_EQ(days[3], products[3]) << "the receipts' amount and their lines'\n" << text;
    EXPECT_EQ(days[5], products[4]) << "the refunds' amount and their lines'\n" << text;
}

// Runs one statement on `server`; a failure fails the test.
void run(PgConnection& server, const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    PgResult result = server.query(sql, params);
    EXPECT_TRUE(result.ok()) << result.error() << "\n" << sql;
}

// Waits until a session of the test's database waits for a lock; the
// deadline is a net for a report that never gets there, not a measure.
bool aSessionWaitsForALock(PgConnection& db) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        PgResult waiting = db.query(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (waiting.integer(0, 0).value_or(0) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<PgConnection> connect(const std::string& conninfo) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// The server's tables made, as the push makes them.
std::string serverWithSchema() {
    std::string conninfo = freshDatabase();
    std::string error;
    if (!connect(conninfo)->exec(SERVER_SCHEMA, error)) throw std::runtime_error(error);
    return conninfo;
}

// ---- the tests ---------------------------------------------------------------------------------

TEST(ReportFromServer, EachTillsFiguresEqualItsOwnReportWithItsPushAndStock) {
    TempDir dir;
    std::string conninfo = serverWithSchema();
    auto server = connect(conninfo);
    std::vector<std::unique_ptr<Till>> tills = fillThreeTills(dir, *server);
    std::vector<long long> sequences;
    for (const auto& till : tills) sequences.push_back(till->lastSequence());
    std::vector<std::array<long long, PRODUCT_COUNT>> stock;
    for (const auto& till : tills) stock.push_back(till->stock());
    tills.clear();  // the stores closed, the tills' last sequences on the server
    const std::map<std::string, std::string> utc{{"PGTZ", "UTC"}};

    Ran csv = runPos(dir, {"report", "--from", conninfo, "--csv"}, utc);
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    std::vector<std::string> rows = linesOf(csv.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r");
    Ran wrote = runPos(dir, {"report", "--from", conninfo, "--html", dir / "page.html"}, utc);
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const std::string page = readAll(dir / "page.html");
    std::size_t matched = 1;
    for (std::size_t t = 0; t < 3; ++t) {
        Ran own = runPos(dir, {"report", "--store", dir / ("till-" + std::to_string(t)), "--csv"});
        ASSERT_EQ(own.status, 0) << own.err;
        std::vector<std::string> ofTill;
        for (const std::string& row : rows)
            if (tillOf(row) == TILL_IDS[t]) ofTill.push_back(row);
        EXPECT_EQ(ofTill, asTill(own.out, TILL_IDS[t])) << TILL_NAMES[t];
        EXPECT_GT(ofTill.size(), 6u);
        matched += ofTill.size();

        // The page stacks each day's bar per till, each till's part its own net.
        std::map<std::string, long long> net = netByDay(own.out);
        std::size_t found = 0;
        for (const auto& bar : bars(page, "bar net")) {
            if (bar.at("data-till") != TILL_IDS[t]) continue;
            ++found;
            EXPECT_EQ(bar.at("data-value"), std::to_string(net.at(bar.at("data-day")))) << bar.at("data-day");
        }
        EXPECT_EQ(found, 3u) << "one part of each day's bar";
    }
    EXPECT_EQ(matched, rows.size()) << "no row of any other till";

    Ran text = runPos(dir, {"report", "--from", conninfo}, utc);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(": 3 store days, 2026-12-20 to 2026-12-22\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("3 tills"), std::string::npos) << text.out;
    std::vector<std::vector<std::string>> pushes = tableRows(text.out, "Tills and their last push");
    ASSERT_EQ(pushes.size(), 3u) << text.out;
    for (std::size_t t = 0; t < 3; ++t) {
        std::vector<std::string> expected{TILL_IDS[t]};
        for (const std::string& word : wordsOf(TILL_NAMES[t])) expected.push_back(word);
        expected.push_back("2026-12-22");
        expected.push_back("21:0" + std::to_string(t * 3) + ":1" + std::to_string(t) + "+00");
        expected.push_back(std::to_string(sequences[t]));
        EXPECT_EQ(pushes[t], expected);
    }
    std::vector<std::vector<std::string>> stocked = tableRows(text.out, "Stock per till, as last pushed");
    ASSERT_EQ(stocked.size(), CATALOGUE.size()) << text.out;
    for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
        long long all = stock[0][p] + stock[1][p] + stock[2][p];
        EXPECT_EQ(stocked[p], (std::vector<std::string>{CATALOGUE[p].code, CATALOGUE[p].name,
                                                        std::to_string(stock[0][p]), std::to_string(stock[1][p]),
                                                        std::to_string(stock[2][p]), std::to_string(all)}));
    }
}

TEST(ReportFromServer, TakesThePushsConnectionRulesAndNeverPrintsAPassword) {
    TempDir dir;
    std::string conninfo = serverWithSchema();
    auto server = connect(conninfo);
    { Till till(0, dir / "till", *server); till.sell({2026, 12, 22, 10, 4, 0}, {1, 0, 0, 0, 0, 0, 2}); }
    Ran given = runPos(dir, {"report", "--from", conninfo, "--csv"});
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_NE(given.out.find("2026-12-22," + TILL_IDS[0] + ",\"111\",coffee,2,0,4000,0\r\n"), std::string::npos)
        << given.out;

    Ran fromEnvironment = runPos(dir, {"report", "--from", "", "--csv"}, {{"POS_SERVER", conninfo}});
    EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
    EXPECT_EQ(fromEnvironment.out, given.out) << "POS_SERVER when --from names none";

    const PgServerPlace& place = sharedServer();
    std::string database = conninfo.substr(conninfo.rfind("dbname=") + 7);
    Ran fromLibpq = runPos(dir, {"report", "--from=", "--csv"},
                           {{"PGHOST", place.socket}, {"PGPORT", place.port}, {"PGUSER", place.user},
                            {"PGDATABASE", database}});
    EXPECT_EQ(fromLibpq.status, 0) << fromLibpq.err;
    EXPECT_EQ(fromLibpq.out, given.out) << "libpq's environment when neither names one";

    std::string socket;
    for (char c : place.socket) socket += c == '/' ? std::string("%2F") : std::string(1, c);
    const std::string password = "Sekr3t-pw";
    std::string url = "postgresql://" + place.user + ":" + password + "@" + socket + ":" + place.port + "/" + database;
    Ran withPassword = runPos(dir, {"report", "--from", url, "--csv"});
    EXPECT_EQ(withPassword.status, 0) << withPassword.err;
    EXPECT_EQ(withPassword.out, given.out);
    EXPECT_NE(withPassword.err.find("pos: warning: the password in --from can be read by other users"),
              std::string::npos)
        << withPassword.err;
    EXPECT_NE(withPassword.err.find("~/.pgpass or PGPASSWORD"), std::string::npos);

    std::string nowhere = "postgresql://" + place.user + ":" + password + "@" + socket + ":1/" + database;
    Ran refused = runPos(dir, {"report", "--from", nowhere});
    EXPECT_EQ(refused.status, 75) << "no server there: try again later";
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("pos: cannot report from the server: cannot connect"), std::string::npos)
        << refused.err;
    for (const Ran& ran : {given, fromEnvironment, fromLibpq, withPassword, refused}) {
        EXPECT_EQ(ran.out.find(password), std::string::npos);
        EXPECT_EQ(ran.err.find(password), std::string::npos) << ran.err;
    }
}

TEST(ReportFromServer, AServerNoTillHasPushedToIsRefusedWithAClearLine) {
    TempDir dir;
    Ran empty = runPos(dir, {"report", "--from", freshDatabase()});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err,
              "pos: cannot report from the server: it holds no pos.till: no till has pushed to it yet (pos push makes "
              "its tables)\n");

    std::string conninfo = serverWithSchema();
    Ran none = runPos(dir, {"report", "--from", conninfo});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("no store days with records"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("0 tills"), std::string::npos) << none.out;
}

// Product codes come from the server as text, so one may hold markup: the
// page holds each code only escaped, in the bars' attributes as in the
// tables' and the hovers' text, and nowhere as it came.
TEST(ReportFromServer, AProductCodeHoldingMarkupIsOnlyEverEscapedInThePage) {
    struct Hostile {
        std::string code, name, escaped;
    };
    const std::vector<Hostile> hostile = {
        {"\"><b>x</b><", "", "&quot;&gt;&lt;b&gt;x&lt;/b&gt;&lt;"},
        {"a&b", "ampersand", "a&amp;b"},
        {"<i>", "", "&lt;i&gt;"},
        {"it's", "quote", "it&#39;s"},
    };
    TempDir dir;
    std::string conninfo = serverWithSchema();
    auto server = connect(conninfo);
    long long sequence = 0;
    {
        Till till(0, dir / "till", *server);
        till.sell({2026, 12, 22, 10, 4, 0}, {1, 0, 0, 0, 0, 0, 2});
        sequence = till.lastSequence();
    }
    // A receipt of the hostile codes and its refund, with their movements.
    const std::string till = TILL_IDS[0], sold = std::to_string(++sequence), refunded = std::to_string(++sequence);
    long long amount = 0;
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        std::string count = std::to_string(2 + i);
        amount += static_cast<long long>(2 + i) * 100;
        for (const auto& [table, seq, change] :
             {std::tuple{"pos.sale_line", sold, "-" + count}, std::tuple{"pos.refund_line", refunded, count}}) {
            run(*server, std::string("INSERT INTO ") + table + " VALUES ($1, $2, $3, $4, 100, $5)",
                {till, seq, hostile[i].code, hostile[i].name, count});
            run(*server, "INSERT INTO pos.stock_movement VALUES ($1, $2, $3, $4, $5, $6)",
                {till, seq, hostile[i].code, hostile[i].name, change, seq == sold ? "sale" : "refund"});
        }
    }
    run(*server, "INSERT INTO pos.sale VALUES ($1, $2, '202612221130', '2026-12-22 11:30:00', '2026-12-22', $3, $3, 0)",
        {till, sold, std::to_string(amount)});
    run(*server, "INSERT INTO pos.refund VALUES ($1, $2, '202612221200', '202612221130', '2026-12-22 12:00:00',"
                 " '2026-12-22', $3)",
        {till, refunded, std::to_string(amount)});
    ASSERT_FALSE(::testing::Test::HasFailure());

    Ran wrote = runPos(dir, {"report", "--from", conninfo, "--html", dir / "page.html"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const std::string page = readAll(dir / "page.html");
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    const std::size_t products = CATALOGUE.size() + hostile.size();
    EXPECT_EQ(bars(page, "bar units").size(), products) << "no bar lost to markup";
    EXPECT_EQ(bars(page, "bar units-refunded").size(), products);
    EXPECT_EQ(bars(page, "product", "g").size(), products);
    auto count = [&](const std::string& text) {
        std::size_t found = 0;
        for (std::size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++found;
        return found;
    };
    for (const Hostile& product : hostile) {
        EXPECT_EQ(page.find(product.code), std::string::npos) << "as it came: " << product.code;
        for (const auto& [kind, tag] : {std::pair{"bar units", "rect"}, std::pair{"bar units-refunded", "rect"},
                                        std::pair{"product", "g"}}) {
            std::size_t tagged = 0;
            for (const auto& attributes : bars(page, kind, tag))
                tagged += attributes.at("data-product") == product.escaped;
            EXPECT_EQ(tagged, 1u) << kind << " of " << product.code;
        }
        EXPECT_EQ(count("<td>" + product.escaped + "</td>"), 2u) << "the product and stock tables: " << product.code;
        EXPECT_EQ(count("<title>" + product.escaped + " " + product.name + ": "), 2u)
            << "the hovers of its two bars: " << product.code;
    }
}

// The report reads its figures in one snapshot. A push lands while it runs,
// held between the report's statement of the day totals and that of the
// sale lines (the push holds the lines' table until the report waits for
// it, then commits a sale of a day in the period): the sale is in neither
// the day totals nor the product lines.
TEST(ReportFromServer, APushLandingWhileTheReportRunsIsInNeitherItsDayTotalsNorItsProductLines) {
    TempDir dir;
    std::string conninfo = serverWithSchema();
    auto server = connect(conninfo);
    long long sequence = 0;
    {
        Till till(0, dir / "till", *server);
        till.sell({2026, 12, 21, 10, 4, 0}, {1, 0, 2, 0, 0, 0, 1});
        SaleRecord refunded = till.sell({2026, 12, 22, 9, 30, 0}, {0, 3, 0, 1, 0, 0, 0});
        till.refund(refunded, {2026, 12, 22, 11, 0, 0});
        till.sell({2026, 12, 22, 12, 15, 0}, {2, 0, 0, 0, 0, 1, 0});
        sequence = till.lastSequence();
    }
    Ran before = runPos(dir, {"report", "--from", conninfo});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_NO_FATAL_FAILURE(expectDaysAgreeWithProducts(before.out));

    auto pusher = connect(conninfo);
    std::string error;
    ASSERT_TRUE(pusher->exec("BEGIN; LOCK TABLE pos.sale_line IN ACCESS EXCLUSIVE MODE", error)) << error;
    Started during(dir, {"report", "--from", conninfo}, {}, "during");
    ASSERT_TRUE(aSessionWaitsForALock(*connect(conninfo))) << "the report never reached the sale lines";
    // The push's sale of 2026-12-22: a snack and two coffees.
    const std::string till = TILL_IDS[0], sold = std::to_string(++sequence);
    run(*pusher, "INSERT INTO pos.sale VALUES ($1, $2, $3, '2026-12-22 13:40:00', '2026-12-22', 5000, 5000, 0)",
        {till, sold, "202612221340"});
    for (const auto& [code, name, price, count] :
         {std::tuple{"001", "snack", "1000", "1"}, std::tuple{"111", "coffee", "2000", "2"}}) {
        run(*pusher, "INSERT INTO pos.sale_line VALUES ($1, $2, $3, $4, $5, $6)",
            {till, sold, code, name, price, count});
        run(*pusher, "INSERT INTO pos.stock_movement VALUES ($1, $2, $3, $4, -$5::bigint, 'sale')",
            {till, sold, code, name, count});
    }
    run(*pusher, "UPDATE pos.till SET last_push = now(), last_sequence = $2 WHERE till_id = $1", {till, sold});
    ASSERT_TRUE(pusher->exec("COMMIT", error)) << error;
    Ran report = during.wait();
    ASSERT_EQ(report.status, 0) << report.err;
    ASSERT_NO_FATAL_FAILURE(expectDaysAgreeWithProducts(report.out));
    EXPECT_EQ(report.out, before.out) << "the server as it stood when the report began";

    Ran after = runPos(dir, {"report", "--from", conninfo});
    ASSERT_EQ(after.status, 0) << after.err;
    ASSERT_NO_FATAL_FAILURE(expectDaysAgreeWithProducts(after.out));
    EXPECT_EQ(std::stoll(totalsOf(after.out, "Per store day, all tills")[3]),
              std::stoll(totalsOf(before.out, "Per store day, all tills")[3]) + 5000)
        << "the push landed\n" << after.out;
}

}  // namespace
