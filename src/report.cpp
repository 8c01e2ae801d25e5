// The owner's report gathered from a store or a server. See report.h.
#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "calendar.h"
#include "file_writer.h"
#include "pg.h"
#include "records.h"
#include "report_page.h"
#include "report_tables.h"
#include "report_view.h"
#include "shop_lock.h"
#include "stop_signals.h"
#include "store.h"
#include "store_figures.h"

namespace {

// ---- a till's own store ------------------------------------------------------------

// The period's figures as the views take them: a day row for each day, a
// product row for each product that moved on it.
void fillFromTallies(OwnerReport& report, const StoreFigures& tallies) {
    const StoreTally none;
    for (int day : report.days) {
        auto s = tallies.sold.find(day);
        auto r = tallies.refunded.find(day);
        const StoreTally& sales = s == tallies.sold.end() ? none : s->second;
        const StoreTally& refunds = r == tallies.refunded.end() ? none : r->second;
        DayFigures figures{day, "", sales.count, 0, sales.amount, refunds.count, refunds.amount};
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            figures.unitsSold = report::plus(figures.unitsSold, sales.units[i]);
            if (sales.units[i] == 0 && refunds.units[i] == 0 && sales.money[i] == 0 && refunds.money[i] == 0)
                continue;
            report.productFigures.push_back({day, "", CATALOGUE[i].code, CATALOGUE[i].name, sales.units[i],
                                             refunds.units[i], sales.money[i], refunds.money[i]});
        }
        report.dayFigures.push_back(figures);
    }
}

// ---- the server ------------------------------------------------------------------

// What the report reads of the schema the push makes; a server without
// them has had no till pushed to it.
constexpr const char* SERVER_TABLES_SQL =
    "SELECT name FROM unnest(ARRAY['pos.till', 'pos.sale', 'pos.sale_line', 'pos.refund', 'pos.refund_line',"
    " 'pos.stock_movement']) AS name WHERE to_regclass(name) IS NULL";

// Where the figures come from, as the owner is shown it: never the
// connection settings, which may hold a password.
constexpr const char* SERVER_NAME_SQL =
    "SELECT current_database(), coalesce(host(inet_server_addr()) || ':' || inet_server_port(), 'its local socket')";

// Every query of the period reads the rows of its days and no others,
// however long the history: the days are found by a skip down the sale and
// refund indexes on (store_day, till_id), a step per day; each day's
// records are read by that index, one parameterised scan per day (the day
// list is $1, the days SERVER_DAYS_SQL found, as an array); and a period's
// lines by their primary key's (till_id, sequence) prefix, one range per
// till id from its first to its last record of the period (a till's
// sequence numbers grow with its store time), joined with the period's
// records. OFFSET 0 keeps each lookup in its place, so the planner can
// never turn one into a scan of a whole table.

// The newest $1 store days with a sale or a refund at any till, newest first.
constexpr const char* SERVER_DAYS_SQL =
    "WITH RECURSIVE sale_days (day, n) AS ("
    "  SELECT (SELECT max(store_day) FROM pos.sale), 1"
    "  UNION ALL SELECT (SELECT max(store_day) FROM pos.sale WHERE store_day < d.day), d.n + 1"
    "  FROM sale_days d WHERE d.day IS NOT NULL AND d.n < $1),"
    " refund_days (day, n) AS ("
    "  SELECT (SELECT max(store_day) FROM pos.refund), 1"
    "  UNION ALL SELECT (SELECT max(store_day) FROM pos.refund WHERE store_day < d.day), d.n + 1"
    "  FROM refund_days d WHERE d.day IS NOT NULL AND d.n < $1)"
    " SELECT to_char(day, 'YYYYMMDD') FROM"
    " (SELECT day FROM sale_days UNION SELECT day FROM refund_days) AS days"
    " WHERE day IS NOT NULL ORDER BY day DESC LIMIT $1";

// Each store day's receipts at each till, on the days $1 (an array of dates).
constexpr const char* SERVER_SALES_SQL =
    "SELECT to_char(d.day, 'YYYYMMDD'), s.till_id, count(*), coalesce(sum(s.amount), 0)"
    " FROM unnest($1::date[]) AS d (day)"
    " CROSS JOIN LATERAL (SELECT till_id, amount FROM pos.sale WHERE store_day = d.day OFFSET 0) AS s"
    " GROUP BY d.day, s.till_id";

// Each store day's refunds at each till, by the refund's own day.
constexpr const char* SERVER_REFUNDS_SQL =
    "SELECT to_char(d.day, 'YYYYMMDD'), r.till_id, count(*), coalesce(sum(r.amount), 0)"
    " FROM unnest($1::date[]) AS d (day)"
    " CROSS JOIN LATERAL (SELECT till_id, amount FROM pos.refund WHERE store_day = d.day OFFSET 0) AS r"
    " GROUP BY d.day, r.till_id";

// Each product's units and amount sold on each store day at each till.
// Amounts are summed as numeric: a product of two bigints may not fit one.
constexpr const char* SERVER_SALE_LINES_SQL =
    "WITH s AS MATERIALIZED (SELECT d.day, s.till_id, s.sequence FROM unnest($1::date[]) AS d (day)"
    "  CROSS JOIN LATERAL (SELECT till_id, sequence FROM pos.sale WHERE store_day = d.day OFFSET 0) AS s),"
    " span AS (SELECT till_id, min(sequence) AS first, max(sequence) AS last FROM s GROUP BY till_id)"
    " SELECT to_char(s.day, 'YYYYMMDD'), s.till_id, l.product_code, coalesce(min(l.product), ''),"
    " coalesce(sum(l.count), 0), coalesce(sum(l.count::numeric * l.price), 0)"
    " FROM span CROSS JOIN LATERAL (SELECT * FROM pos.sale_line l WHERE l.till_id = span.till_id"
    "  AND l.sequence BETWEEN span.first AND span.last OFFSET 0) AS l"
    " JOIN s ON s.till_id = l.till_id AND s.sequence = l.sequence"
    " GROUP BY s.day, s.till_id, l.product_code";

// The same of the refunded receipts' lines, by the refund's own day.
constexpr const char* SERVER_REFUND_LINES_SQL =
    "WITH r AS MATERIALIZED (SELECT d.day, r.till_id, r.sequence FROM unnest($1::date[]) AS d (day)"
    "  CROSS JOIN LATERAL (SELECT till_id, sequence FROM pos.refund WHERE store_day = d.day OFFSET 0) AS r),"
    " span AS (SELECT till_id, min(sequence) AS first, max(sequence) AS last FROM r GROUP BY till_id)"
    " SELECT to_char(r.day, 'YYYYMMDD'), r.till_id, l.product_code, coalesce(min(l.product), ''),"
    " coalesce(sum(l.count), 0), coalesce(sum(l.count::numeric * l.price), 0)"
    " FROM span CROSS JOIN LATERAL (SELECT * FROM pos.refund_line l WHERE l.till_id = span.till_id"
    "  AND l.sequence BETWEEN span.first AND span.last OFFSET 0) AS l"
    " JOIN r ON r.till_id = l.till_id AND r.sequence = l.sequence"
    " GROUP BY r.day, r.till_id, l.product_code";

// Every till id in the order they first pushed, its last push in the
// server's time with its offset from UTC, and the id it was restored from.
constexpr const char* SERVER_TILLS_SQL =
    "SELECT till_id, name, to_char(last_push, 'YYYY-MM-DD HH24:MI:SSOF'), last_sequence, previous_till_id"
    " FROM pos.till ORDER BY first_push, till_id";

// Whether the server keeps each till's stock (schema version 3 on).
constexpr const char* SERVER_KEEPS_STOCK_SQL = "SELECT to_regclass('pos.stock_level') IS NOT NULL";

// Each till's stock of each product: its running total, kept beside its
// movements.
constexpr const char* SERVER_STOCK_SQL =
    "SELECT till_id, product_code, product, units FROM pos.stock_level";

// The same from a server of an older schema: the sum of its movements.
constexpr const char* SERVER_STOCK_OF_MOVEMENTS_SQL =
    "SELECT till_id, product_code, coalesce(min(product), ''), sum(change) FROM pos.stock_movement"
    " GROUP BY till_id, product_code";

// A whole number from the server; a sum beyond 64 bits is held at the
// limit, as the views hold theirs.
long long bigOf(const PgResult& result, int row, int column) {
    if (std::optional<std::int64_t> value = result.integer(row, column)) return *value;
    std::string text = result.text(row, column);
    if (text.empty()) return 0;
    return text[0] == '-' ? LLONG_MIN : LLONG_MAX;
}

int dayOf(const PgResult& result, int row) { return static_cast<int>(result.integer(row, 0).value_or(0)); }

// Why a read of the server failed, as a problem, the one place that tells
// the kinds apart: one that may pass by itself, so that the report is worth
// running again later (the caller, cron or a person, is told so by exit 75),
// when no connection could be made (`failure` says why: unreachable, its
// limit passed, a stop signal), the session broke or a wait passed its limit
// on the way, or the server refused for a passing reason (a lock or
// statement timeout, the server shutting down). A statement the server
// refused otherwise, a login it refused, or a schema it lacks, needs a
// person. `server` is the connection (null when none could be made), as the
// failure left it.
Problem serverProblem(const PgConnection* server, PgFailure failure, std::string message) {
    bool mayComeBack =
        server ? server->lastFailure() == PgFailure::STOPPED || server->lastFailureMayPass() || !server->connected()
               : failure == PgFailure::LOST || failure == PgFailure::TIMED_OUT || failure == PgFailure::STOPPED;
    return {mayComeBack ? ProblemKind::TRY_LATER : ProblemKind::FOR_A_PERSON, std::move(message)};
}

using Parameters = std::vector<std::optional<std::string>>;

// Runs `sql` and reads each row of its result with `rowOf`.
template <typename Row>
Result<std::vector<Row>> readRows(PgConnection& server, const char* sql, const Parameters& params,
                                  Row (*rowOf)(const PgResult&, int)) {
    PgResult result = server.query(sql, params);
    if (!result.ok()) return serverProblem(&server, PgFailure::NONE, result.error());
    std::vector<Row> rows;
    for (int row = 0; row < result.rows(); ++row) rows.push_back(rowOf(result, row));
    return rows;
}

// The first column as text: a table SERVER_TABLES_SQL finds missing.
std::string textOf(const PgResult& result, int row) { return result.text(row, 0); }

// A row of SERVER_NAME_SQL.
struct ServerName {
    std::string database;
    std::string place;  // host:port, or its local socket
};
ServerName serverNameOf(const PgResult& result, int row) { return {result.text(row, 0), result.text(row, 1)}; }

// A row of SERVER_SALES_SQL or SERVER_REFUNDS_SQL: a till's receipts or
// refunds of a store day.
struct DayRow {
    int day;
    std::string till;
    long long count;
    long long amount;
};
DayRow dayRowOf(const PgResult& result, int row) {
    return {dayOf(result, row), result.text(row, 1), bigOf(result, row, 2), bigOf(result, row, 3)};
}

// A row of SERVER_SALE_LINES_SQL or SERVER_REFUND_LINES_SQL: a product's
// units and amount at a till on a store day.
struct ProductRow {
    int day;
    std::string till;
    std::string code;
    std::string name;
    long long units;
    long long amount;
};
ProductRow productRowOf(const PgResult& result, int row) {
    return {dayOf(result, row),  result.text(row, 1),    result.text(row, 2),
            result.text(row, 3), bigOf(result, row, 4), bigOf(result, row, 5)};
}

// A row of SERVER_STOCK_SQL: a till id's stock of a product.
StockFigures stockRowOf(const PgResult& result, int row) {
    return {result.text(row, 0), result.text(row, 1), result.text(row, 2), bigOf(result, row, 3)};
}

// One row of pos.till.
struct ServerTillId {
    TillFigures figures;                  // its own: no earlier ids
    std::optional<std::string> previous;  // the id it was restored from
};

// A row of SERVER_TILLS_SQL.
ServerTillId tillIdOf(const PgResult& result, int row) {
    ServerTillId id{{result.text(row, 0), result.text(row, 1), result.text(row, 2), bigOf(result, row, 3), {}},
                    std::nullopt};
    if (!result.isNull(row, 4)) id.previous = result.text(row, 4);
    return id;
}

// The server's till ids joined into the tills the owner knows.
struct ServerTills {
    std::vector<TillFigures> tills;             // one per till, in the order the first of its ids pushed
    std::map<std::string, std::string> tillOf;  // every id -> the till (its newest id) its records count under
    std::set<std::string> newest;               // each till's newest id: the one whose stock is the till's
    // The till the records of `id` count under: `id` itself for an id
    // pos.till does not hold.
    const std::string& of(const std::string& id) const {
        auto at = tillOf.find(id);
        return at == tillOf.end() ? id : at->second;
    }
};

// Ids joined by previous_till_id are one till, named by its newest id (one
// that no other id names as its previous). Walking back from each newest id
// in the order they first pushed, an id's records go to the first walk that
// meets it, so an id two restores share counts once, under the earlier.
// Ids no walk meets lie on a cycle (a damaged server): each cycle is one
// till under the id of it whose first push came last. A walk ends at an id
// it met before or at a previous id the server does not hold, so none runs
// for ever. The name is the first non-empty one along the walk, shared ids
// and all.
ServerTills joinRestoredTills(const std::vector<ServerTillId>& ids) {
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i].figures.id, i);
    auto previousOf = [&](std::size_t i) -> std::optional<std::size_t> {
        if (!ids[i].previous) return std::nullopt;
        auto found = at.find(*ids[i].previous);
        return found == at.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    };
    std::vector<bool> named(ids.size(), false);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (std::optional<std::size_t> previous = previousOf(i)) named[*previous] = true;

    std::vector<std::optional<std::size_t>> tillAt(ids.size());  // index into `joined`
    std::vector<std::pair<std::size_t, TillFigures>> joined;     // (its first pushing id, the till)
    auto walkFrom = [&](std::size_t newest) {
        TillFigures till = ids[newest].figures;
        std::size_t first = newest;
        std::set<std::size_t> met;
        for (std::optional<std::size_t> i = newest; i && met.insert(*i).second; i = previousOf(*i)) {
            if (till.name.empty()) till.name = ids[*i].figures.name;
            if (tillAt[*i]) continue;
            tillAt[*i] = joined.size();
            first = std::min(first, *i);
            if (*i != newest) till.earlier.push_back(ids[*i].figures.id);
        }
        joined.emplace_back(first, std::move(till));
    };
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!named[i]) walkFrom(i);
    for (std::size_t i = ids.size(); i-- > 0;)
        if (!tillAt[i]) walkFrom(i);

    std::stable_sort(joined.begin(), joined.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ServerTills tills;
    for (auto& [first, till] : joined) {
        tills.newest.insert(till.id);
        tills.tillOf[till.id] = till.id;
        for (const std::string& earlier : till.earlier) tills.tillOf[earlier] = till.id;
        tills.tills.push_back(std::move(till));
    }
    return tills;
}

using TillDay = std::pair<int, std::string>;                               // day, till
using TillDayProduct = std::tuple<int, std::string, std::string>;           // day, till, code

// The period's figures as the server's rows add up, each row's under its
// till: the rows of a restored till's ids add up.
class PeriodFigures {
public:
    explicit PeriodFigures(const ServerTills& tills) : tills_(tills) {}

    void addSales(const std::vector<DayRow>& rows) {
        for (const DayRow& row : rows) {
            DayFigures& figures = day(row.day, row.till);
            figures.saleCount = report::plus(figures.saleCount, row.count);
            figures.sales = report::plus(figures.sales, row.amount);
        }
    }
    void addRefunds(const std::vector<DayRow>& rows) {
        for (const DayRow& row : rows) {
            DayFigures& figures = day(row.day, row.till);
            figures.refundCount = report::plus(figures.refundCount, row.count);
            figures.refunds = report::plus(figures.refunds, row.amount);
        }
    }
    // The units sold count on their day too.
    void addSold(const std::vector<ProductRow>& rows) {
        for (const ProductRow& row : rows) {
            ProductFigures& figures = product(row);
            figures.unitsSold = report::plus(figures.unitsSold, row.units);
            figures.sales = report::plus(figures.sales, row.amount);
            DayFigures& onDay = day(figures.day, figures.till);
            onDay.unitsSold = report::plus(onDay.unitsSold, row.units);
        }
    }
    void addRefunded(const std::vector<ProductRow>& rows) {
        for (const ProductRow& row : rows) {
            ProductFigures& figures = product(row);
            figures.unitsRefunded = report::plus(figures.unitsRefunded, row.units);
            figures.refunds = report::plus(figures.refunds, row.amount);
        }
    }
    // Newest day first, as the views show them.
    void into(OwnerReport& report) const {
        for (auto at = byDay_.rbegin(); at != byDay_.rend(); ++at) report.dayFigures.push_back(at->second);
        for (auto at = byProduct_.rbegin(); at != byProduct_.rend(); ++at) report.productFigures.push_back(at->second);
    }

private:
    DayFigures& day(int day, const std::string& id) {
        const std::string& till = tills_.of(id);
        auto [at, made] = byDay_.try_emplace({day, till}, DayFigures{day, till, 0, 0, 0, 0, 0});
        return at->second;
    }
    // A product named by the first row that names it.
    ProductFigures& product(const ProductRow& row) {
        const std::string& till = tills_.of(row.till);
        auto [at, made] = byProduct_.try_emplace({row.day, till, row.code},
                                                 ProductFigures{row.day, till, row.code, "", 0, 0, 0, 0});
        if (at->second.name.empty()) at->second.name = row.name;
        return at->second;
    }

    const ServerTills& tills_;
    std::map<TillDay, DayFigures> byDay_;
    std::map<TillDayProduct, ProductFigures> byProduct_;
};

// The figures of the period `report.days` (not empty).
Done readServerPeriod(PgConnection& server, const ServerTills& tills, OwnerReport& report) {
    std::string dates;
    for (int day : report.days) {
        dates += dates.empty() ? '{' : ',';
        dates += report::dayText(day);
    }
    const Parameters period{dates + "}"};
    PeriodFigures figures(tills);
    Result<std::vector<DayRow>> sales = readRows(server, SERVER_SALES_SQL, period, dayRowOf);
    if (!sales) return sales.problem();
    figures.addSales(*sales);
    Result<std::vector<DayRow>> refunds = readRows(server, SERVER_REFUNDS_SQL, period, dayRowOf);
    if (!refunds) return refunds.problem();
    figures.addRefunds(*refunds);
    Result<std::vector<ProductRow>> sold = readRows(server, SERVER_SALE_LINES_SQL, period, productRowOf);
    if (!sold) return sold.problem();
    figures.addSold(*sold);
    Result<std::vector<ProductRow>> refunded = readRows(server, SERVER_REFUND_LINES_SQL, period, productRowOf);
    if (!refunded) return refunded.problem();
    figures.addRefunded(*refunded);
    figures.into(report);
    return {};
}

// The server's tables the report reads: none missing, or which.
Done checkServerTables(PgConnection& server) {
    Result<std::vector<std::string>> missing = readRows(server, SERVER_TABLES_SQL, {}, textOf);
    if (!missing) return missing.problem();
    if (missing->empty()) return {};
    const std::string& table = missing->front();
    return problem("it holds no " + table +
                   (table == "pos.till" ? ": no till has pushed to it yet (pos push makes its tables)"
                                        : ": its schema pos is not one the push makes"));
}

// Everything the report shows of the server, read into `report`.
Done readServerFigures(PgConnection& server, int days, OwnerReport& report) {
    if (Done tables = checkServerTables(server); !tables) return tables;
    Result<std::vector<ServerTillId>> ids = readRows(server, SERVER_TILLS_SQL, {}, tillIdOf);
    if (!ids) return ids.problem();
    const ServerTills tills = joinRestoredTills(*ids);
    Result<std::vector<ServerName>> name = readRows(server, SERVER_NAME_SQL, {}, serverNameOf);
    if (!name) return name.problem();
    const ServerName shown = name->empty() ? ServerName{} : name->front();
    std::size_t count = tills.tills.size();
    report.source = "server " + shown.database + " on " + shown.place + ", " + std::to_string(count) +
                    (count == 1 ? " till" : " tills");
    Result<std::vector<int>> found = readRows(server, SERVER_DAYS_SQL, {std::to_string(days)}, dayOf);
    if (!found) return found.problem();
    report.days.insert(report.days.end(), found->begin(), found->end());
    if (!report.days.empty())
        if (Done period = readServerPeriod(server, tills, report); !period) return period;

    report.tills = tills.tills;
    // A till's stock is its newest id's: an earlier id's stock is the one the restore replaced.
    Result<std::vector<std::string>> keeps = readRows(server, SERVER_KEEPS_STOCK_SQL, {}, textOf);
    if (!keeps) return keeps.problem();
    bool kept = !keeps->empty() && keeps->front() == "t";
    Result<std::vector<StockFigures>> stock =
        readRows(server, kept ? SERVER_STOCK_SQL : SERVER_STOCK_OF_MOVEMENTS_SQL, {}, stockRowOf);
    if (!stock) return stock.problem();
    for (const StockFigures& row : *stock)
        if (!tills.tillOf.count(row.till) || tills.newest.count(row.till)) report.stock.push_back(row);
    return {};
}

// ---- running it ------------------------------------------------------------------

// Whether `file` may take the page: nothing there, or a regular file, in a
// directory that is no link (the writer follows neither).
Done pagePlace(const std::string& file) {
    struct stat status {};
    std::string parent = std::filesystem::path(file).parent_path().string();
    if (!parent.empty() && ::lstat(parent.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return problem("its directory " + parent + " is a symbolic link, and the page is never written through one");
    if (::lstat(file.c_str(), &status) != 0) return {};
    std::string kind = notRegularFile(status.st_mode, FifoWords::AS_ANY_OTHER);
    if (kind.empty()) return {};
    return problem("it " + kind + (S_ISLNK(status.st_mode) ? ", and the page is never written through one" : ""));
}

// The report's page written whole to `file`.
Done writePage(const std::string& file, const OwnerReport& report) {
    if (Done place = pagePlace(file); !place) return place;
    return writeFileWhole(file, reportHtml(report));
}

bool printAll(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

std::vector<ServerReportQuery> serverReportQueries() {
    using Q = ServerReportQuery;
    return {{"days", SERVER_DAYS_SQL, Q::DAY_COUNT},          {"sales", SERVER_SALES_SQL, Q::DAY_LIST},
            {"refunds", SERVER_REFUNDS_SQL, Q::DAY_LIST},      {"sale lines", SERVER_SALE_LINES_SQL, Q::DAY_LIST},
            {"refund lines", SERVER_REFUND_LINES_SQL, Q::DAY_LIST}, {"tills", SERVER_TILLS_SQL, Q::NOTHING},
            {"stock", SERVER_STOCK_SQL, Q::NOTHING}};
}

Result<OwnerReport> readStoreReport(const std::string& shop, int days) {
    const std::string path = shop + "/" + STORE_FILE;
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, shop, error)) return problem(error);
    Result<StoreFigures> figures = readStoreFigures(path, days);
    if (!figures) return figures.problem();
    OwnerReport report;
    report.source = path;
    report.days = figures->days;
    fillFromTallies(report, *figures);
    return report;
}

Result<OwnerReport> readServerReport(const std::string& conninfo, int days, const PgWaits& waits) {
    std::string error;
    PgFailure failure = PgFailure::NONE;
    std::unique_ptr<PgConnection> server = PgConnection::open(conninfo, error, waits, &failure);
    if (!server) return serverProblem(nullptr, failure, error);
    // One snapshot: a push landing meanwhile changes none of the figures.
    std::unique_ptr<PgTransaction> transaction = PgTransaction::begin(*server, error);
    if (!transaction || !server->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", error))
        return serverProblem(server.get(), failure, error);
    // Each statement reads a period's rows by index, in milliseconds; over
    // a long history the planner's costs pass the server's JIT thresholds,
    // and compiling the plan then takes 30-500 ms more than running it.
    if (!server->exec("SET LOCAL jit = off", error)) return serverProblem(server.get(), failure, error);
    OwnerReport report;
    report.fromServer = true;
    if (Done read = readServerFigures(*server, days, report); !read) return read.problem();
    if (!transaction->commit(error)) return serverProblem(server.get(), failure, error);
    return report;
}

int runReport(const ReportRequest& request) {
    std::optional<OwnerReport> report;
    std::string error;
    if (request.from) {
        // Before anything else, so a signal ends the report through its
        // waits on the server.
        StopSignals stop;
        Result<OwnerReport> read = readServerReport(chooseServer(request.from, "--from"), request.days,
                                                    PgWaits{REPORT_CONNECT_SECONDS, request.timeoutSeconds, stop.fd()});
        if (!read) return tellProblem("cannot report from the server", read.problem());
        report = std::move(*read);
    } else {
        std::string shop = request.store.value_or(".");
        std::string what = "cannot report on " + shop + "/" + STORE_FILE;
        // Held while the store is read, so no restore begins meanwhile; one
        // that holds the shop already is waited out by trying again later.
        ShopLock lock;
        if (!lock.take(ShopUse::Reader, shop, error)) {
            ProblemKind kind = restoreHoldsShop(shop) ? ProblemKind::TRY_LATER : ProblemKind::FOR_A_PERSON;
            return tellProblem(what, {kind, error});
        }
        Result<OwnerReport> read = readStoreReport(shop, request.days);
        if (!read) return tellProblem(what, read.problem());
        report = std::move(*read);
    }
    if (request.html)
        if (Done written = writePage(*request.html, *report); !written)
            return tellProblem("cannot write the page " + *request.html, written.problem());
    std::string out;
    if (request.csv)
        out = reportCsv(*report);
    else if (request.html)
        out = "wrote the report's page to " + *request.html + ": " + report::periodText(report->days) + "\n";
    else
        out = reportText(*report);
    if (!printAll(out)) return tellProblem("cannot write the report", problem("standard output refused it"));
    return 0;
}
