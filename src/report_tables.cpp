// The owner's report's figures gathered, and its tables. See report_tables.h.
#include "report_tables.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "records.h"

namespace report {

// Sums of counts and amounts in this file go through here, so an overflow holds at a limit instead
// of being undefined behaviour. Once a sum has been held, the exact value is lost, and the order
// of further additions can change the result.
long long plus(long long a, long long b) {
    long long sum;
    // Addition can only overflow when both operands have the same sign, so the sign of b alone
    // tells which limit was passed: LLONG_MAX + 1 has b > 0 and gives LLONG_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

long long minus(long long a, long long b) {
    long long difference;
    // Subtracting a negative number moves upwards, so the test is the reverse of the one in plus:
    // 0 - LLONG_MIN has b < 0 and gives LLONG_MAX.
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? LLONG_MAX : LLONG_MIN;
    return difference;
}

void Takings::add(const Takings& more) {
    saleCount = plus(saleCount, more.saleCount);
    unitsSold = plus(unitsSold, more.unitsSold);
    sales = plus(sales, more.sales);
    refundCount = plus(refundCount, more.refundCount);
    refunds = plus(refunds, more.refunds);
}

void Movement::add(const Movement& more) {
    unitsSold = plus(unitsSold, more.unitsSold);
    unitsRefunded = plus(unitsRefunded, more.unitsRefunded);
    sales = plus(sales, more.sales);
    refunds = plus(refunds, more.refunds);
}

std::string number(long long value) { return std::to_string(value); }

std::string dayText(int day) {
    char text[32];
    // The day is split by its decimal places: 20261222 / 10000 is 2026, 20261222 / 100 % 100 is 12
    // and 20261222 % 100 is 22. Nothing here checks that the number is a real calendar day.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

std::string periodText(const std::vector<int>& days) {
    if (days.empty()) return "no store days with records";
    if (days.size() == 1) return "1 store day, " + dayText(days.front());
    // The days run newest first, so back() is the start of the period and front() its end. A list
    // in another order would show a wrong range.
    return std::to_string(days.size()) + " store days, " + dayText(days.back()) + " to " + dayText(days.front());
}

std::vector<GroupSpan> groupSpans(const Table& table) {
    std::vector<GroupSpan> spans;
    for (std::size_t column = 0; column < table.columns.size(); ++column) {
        const std::string& group = table.columns[column].group;
        // Columns without a group are never merged, even side by side, so each gets a span of its
        // own. For the columns day, three of "sales", two of "refunds" and net, the spans are 0-0,
        // 1-3, 4-5 and 6-6.
        if (!spans.empty() && !group.empty() && spans.back().label == group)
            spans.back().last = column;
        else
            spans.push_back({group, column, column});
    }
    return spans;
}

// The index must be a position in figures.tills, for instance one taken from tillAt; it is not
// checked against the size.
std::string tillLabel(const Figures& figures, std::size_t till) {
    const std::string& id = figures.tills[till];
    const std::string& name = figures.tillNames[till];
    if (name.empty() || name == id) return id.empty() ? "(no id)" : id;
    return name + " (" + id + ")";
}

}  // namespace report

namespace {

using namespace report;

// ---- gathering ------------------------------------------------------------

void placeTill(Figures& figures, const std::string& id, const std::string& name) {
    // The first placing of an id fixes both its position and its name; later ones are ignored,
    // even if they carry a name.
    if (figures.tillAt.count(id)) return;
    // The size before the push is the index the new till is about to get. tills and tillNames must
    // grow together, as one index serves both.
    figures.tillAt[id] = figures.tills.size();
    figures.tills.push_back(id);
    figures.tillNames.push_back(name);
}

void placeTills(const OwnerReport& report, Figures& figures) {
    // The listed tills go first because they alone bring names. The other three passes then give
    // an index to every id met in the figures or stock, which the at() lookups on tillAt rely on.
    // These passes do not look at the day, so a till whose figures all fall outside the period
    // still gets a place.
    for (const TillFigures& till : report.tills) placeTill(figures, till.id, till.name);
    for (const DayFigures& day : report.dayFigures) placeTill(figures, day.till, "");
    for (const ProductFigures& product : report.productFigures) placeTill(figures, product.till, "");
    for (const StockFigures& stock : report.stock) placeTill(figures, stock.till, "");
}

// The catalogue first, in its order, then every other code met, by code; a
// name as the store gave it, else the catalogue's.
void placeProducts(const OwnerReport& report, Figures& figures) {
    std::map<std::string, std::string> named;
    auto note = [&](const std::string& code, const std::string& name) {
        // operator[] creates the entry even when the name is empty, so a code that nobody named
        // still gets a row later.
        std::string& known = named[code];
        if (known.empty()) known = name;
    };
    // The first name that isn't empty is kept, so a name from the product figures wins over one
    // from the stock.
    for (const ProductFigures& product : report.productFigures) note(product.code, product.name);
    for (const StockFigures& stock : report.stock) note(stock.code, stock.name);
    auto place = [&](const std::string& code, const std::string& fallback) {
        figures.productAt[code] = figures.products.size();
        // count() comes first so that asking for a catalogue code the store never mentioned
        // doesn't add it to the map.
        std::string name = named.count(code) && !named[code].empty() ? named[code] : fallback;
        figures.products.push_back({code, name});
    };
    for (const CatalogueEntry& entry : CATALOGUE) place(entry.code, entry.name);
    // The map iterates by code, which gives the codes outside the catalogue their order. With ""
    // as the fallback, such a code may end up with an empty name.
    for (const auto& [code, name] : named)
        if (!figures.productAt.count(code)) place(code, "");
}

void placeDays(const OwnerReport& report, Figures& figures) {
    for (int day : report.days) {
        // A repeated day keeps its first position; a second entry would show the same takings in
        // two rows. The order is otherwise that of report.days, with no sorting here.
        if (figures.dayAt.count(day)) continue;
        figures.dayAt[day] = figures.days.size();
        figures.days.push_back(day);
    }
}

void addDayFigures(const OwnerReport& report, Figures& figures) {
    for (const DayFigures& day : report.dayFigures) {
        auto at = figures.dayAt.find(day.day);
        // Figures of a day outside the period are dropped before they reach any sum, so the totals
        // match the rows shown.
        if (at == figures.dayAt.end()) continue;
        std::size_t till = figures.tillAt.at(day.till);
        Takings takings{day.saleCount, day.unitsSold, day.sales, day.refundCount, day.refunds};
        // The same takings go into all four sums, which keeps the day, till and period totals in
        // step. Several entries for one day and till add up.
        figures.byDay[at->second].add(takings);
        figures.byDayAndTill[at->second][till].add(takings);
        figures.byTill[till].add(takings);
        figures.period.add(takings);
    }
}

void addProductFigures(const OwnerReport& report, Figures& figures) {
    for (const ProductFigures& product : report.productFigures) {
        auto at = figures.dayAt.find(product.day);
        if (at == figures.dayAt.end()) continue;
        std::size_t till = figures.tillAt.at(product.till);
        // at() throws on an unknown key; placeProducts has already given each code in the product
        // figures an index.
        std::size_t code = figures.productAt.at(product.code);
        Movement moved{product.unitsSold, product.unitsRefunded, product.sales, product.refunds};
        figures.byProduct[code].add(moved);
        // The entry is created on first use, starting from zeros. The key holds indices rather
        // than ids, so walking the map follows the showing order by day, then till, then product.
        figures.byDayTillProduct[{at->second, till, code}].add(moved);
    }
}

void addStock(const OwnerReport& report, Figures& figures) {
    for (const StockFigures& stock : report.stock) {
        // Stock has no day to filter on, so it is counted whatever the period. Taking a reference
        // lets repeated entries for one product and till add up in place.
        long long& units = figures.stock[figures.productAt.at(stock.code)][figures.tillAt.at(stock.till)];
        units = plus(units, stock.units);
    }
}

}  // namespace

namespace report {

Figures gather(const OwnerReport& report) {
    Figures figures;
    // The three placing steps must come before the sizing below, which needs the final counts, and
    // the sizing before the add steps, which index the vectors without checking bounds.
    placeDays(report, figures);
    placeTills(report, figures);
    placeProducts(report, figures);
    std::size_t tills = figures.tills.size();
    figures.byDay.resize(figures.days.size());
    figures.byDayAndTill.assign(figures.days.size(), std::vector<Takings>(tills));
    figures.byTill.resize(tills);
    figures.byProduct.resize(figures.products.size());
    figures.stock.assign(figures.products.size(), std::vector<long long>(tills, 0));
    addDayFigures(report, figures);
    addProductFigures(report, figures);
    addStock(report, figures);
    return figures;
}

}  // namespace report

namespace {

// ---- the tables -----------------------------------------------------------

std::vector<Column> takingsColumns() {
    // The order here must match that of the values in takingsCells, since cells are paired with
    // columns by position alone.
    return {{"sales", "count", true},   {"sales", "units", true},    {"sales", "amount", true},
            {"refunds", "count", true}, {"refunds", "amount", true}, {"", "net", true}};
}

// lead holds the cells of the columns before the takings, so it needs one cell for each of them;
// six more follow.
std::vector<std::string> takingsCells(std::vector<std::string> lead, const Takings& takings) {
    for (long long value : {takings.saleCount, takings.unitsSold, takings.sales, takings.refundCount,
                            takings.refunds, takings.net()})
        lead.push_back(number(value));
    return lead;
}

Table dayTable(const Figures& figures, bool fromServer) {
    Table table{fromServer ? "Per store day, all tills" : "Per store day", {{"", "day", false}}, {}, {}};
    for (const Column& column : takingsColumns()) table.columns.push_back(column);
    for (std::size_t day = 0; day < figures.days.size(); ++day)
        table.rows.push_back(takingsCells({dayText(figures.days[day])}, figures.byDay[day]));
    // The totals come from the period sum that addDayFigures built, not from adding up the rows.
    table.totals = takingsCells({"total"}, figures.period);
    return table;
}

Table netByDayAndTillTable(const Figures& figures) {
    Table table{"Net per store day and till", {{"", "day", false}}, {}, {"total"}};
    for (const std::string& till : figures.tills) table.columns.push_back({"net per till", till, true});
    table.columns.push_back({"", "all tills", true});
    for (std::size_t day = 0; day < figures.days.size(); ++day) {
        std::vector<std::string> row{dayText(figures.days[day])};
        for (const Takings& takings : figures.byDayAndTill[day]) row.push_back(number(takings.net()));
        // This net comes from the day's summed sales and refunds. With sales of 500 and refunds of
        // 200 at one till, and 0 and 100 at another, the cells read 300, -100 and 200.
        row.push_back(number(figures.byDay[day].net()));
        table.rows.push_back(row);
    }
    for (const Takings& takings : figures.byTill) table.totals.push_back(number(takings.net()));
    table.totals.push_back(number(figures.period.net()));
    return table;
}

Table tillTable(const Figures& figures) {
    Table table{"Per till over the period", {{"", "till", false}, {"", "name", false}}, {}, {}};
    for (const Column& column : takingsColumns()) table.columns.push_back(column);
    for (std::size_t till = 0; till < figures.tills.size(); ++till)
        table.rows.push_back(takingsCells({figures.tills[till], figures.tillNames[till]}, figures.byTill[till]));
    // The empty cell stands under the name column, keeping the totals aligned with the rows.
    table.totals = takingsCells({"total", ""}, figures.period);
    return table;
}

Table productTable(const Figures& figures, bool fromServer) {
    Table table{fromServer ? "Per product over the period, all tills" : "Per product over the period",
                {{"", "code", false},
                 {"", "product", false},
                 {"units", "sold", true},
                 {"units", "refunded", true},
                 {"amount", "sold", true},
                 {"amount", "refunded", true}},
                {},
                {}};
    // Figures holds no sum over all products, so it is built up while the rows are made.
    Movement all;
    for (std::size_t product = 0; product < figures.products.size(); ++product) {
        const Movement& moved = figures.byProduct[product];
        table.rows.push_back({figures.products[product].code, figures.products[product].name,
                              number(moved.unitsSold), number(moved.unitsRefunded), number(moved.sales),
                              number(moved.refunds)});
        all.add(moved);
    }
    table.totals = {"total", "", number(all.unitsSold), number(all.unitsRefunded), number(all.sales),
                    number(all.refunds)};
    return table;
}

Table stockTable(const Figures& figures) {
    Table table{"Stock per till, as last pushed", {{"", "code", false}, {"", "product", false}}, {}, {"total", ""}};
    for (const std::string& till : figures.tills) table.columns.push_back({"units per till", till, true});
    table.columns.push_back({"", "all tills", true});
    // One pass fills both directions: everywhere sums a row across the tills, perTill sums each
    // column down the products, and all adds up the row sums for the corner cell.
    std::vector<long long> perTill(figures.tills.size(), 0);
    long long all = 0;
    for (std::size_t product = 0; product < figures.products.size(); ++product) {
        std::vector<std::string> row{figures.products[product].code, figures.products[product].name};
        long long everywhere = 0;
        for (std::size_t till = 0; till < figures.tills.size(); ++till) {
            long long units = figures.stock[product][till];
            row.push_back(number(units));
            everywhere = plus(everywhere, units);
            perTill[till] = plus(perTill[till], units);
        }
        row.push_back(number(everywhere));
        all = plus(all, everywhere);
        table.rows.push_back(row);
    }
    for (long long units : perTill) table.totals.push_back(number(units));
    table.totals.push_back(number(all));
    return table;
}

Table pushTable(const OwnerReport& report, const Figures& figures) {
    Table table{"Tills and their last push",
                {{"", "till", false},
                 {"", "name", false},
                 {"", "earlier ids", false},
                 {"", "last push", false},
                 {"", "last sequence", true}},
                {},
                {}};
    std::map<std::string, const TillFigures*> known;
    // emplace keeps the first entry for a repeated id, the same one whose name placeTill kept. The
    // pointers refer into report.tills, which stays unchanged during the call.
    for (const TillFigures& till : report.tills) known.emplace(till.id, &till);
    for (std::size_t till = 0; till < figures.tills.size(); ++till) {
        auto at = known.find(figures.tills[till]);
        // A till known only from figures or stock has no push details, but keeps its row so that
        // the rows match the count in the totals.
        if (at == known.end()) {
            table.rows.push_back({figures.tills[till], "", "", "unknown to the server", ""});
            continue;
        }
        const TillFigures& push = *at->second;
        std::string earlier;
        // The separator is put before each id except the first, so "a" and "b" become "a, b" and
        // an empty list leaves the cell blank.
        for (const std::string& id : push.earlier) earlier += (earlier.empty() ? "" : ", ") + id;
        table.rows.push_back({push.id, push.name, earlier, push.lastPush.empty() ? "never" : push.lastPush,
                              number(push.lastSequence)});
    }
    std::size_t count = figures.tills.size();
    table.totals = {"total", std::to_string(count) + (count == 1 ? " till" : " tills"), "", "", ""};
    return table;
}

}  // namespace

namespace report {

// figures must have been gathered from this same report, as the tables combine the two. Without
// days the takings and product tables are left out, while a server's report still shows stock and
// pushes, which don't depend on the period.
std::vector<Table> reportTables(const OwnerReport& report, const Figures& figures) {
    std::vector<Table> tables;
    if (!figures.days.empty()) {
        tables.push_back(dayTable(figures, report.fromServer));
        if (report.fromServer) {
            tables.push_back(netByDayAndTillTable(figures));
            tables.push_back(tillTable(figures));
        }
        tables.push_back(productTable(figures, report.fromServer));
    }
    if (report.fromServer) {
        tables.push_back(stockTable(figures));
        tables.push_back(pushTable(report, figures));
    }
    return tables;
}

}  // namespace report

