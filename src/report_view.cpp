// The owner's report's builders: the figures gathered into the order every
// view shows them, the tables the terminal and the page share, the text and
// the CSV. The page and its charts are in report_page.cpp. See report_view.h.
//
// Threads: any thread; nothing here keeps state between calls.
#include "report_view.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "records.h"
#include "report_tables.h"

namespace report {

long long plus(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

long long minus(long long a, long long b) {
    long long difference;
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

std::string dayText(int day) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

std::string periodText(const std::vector<int>& days) {
    if (days.empty()) return "no store days with records";
    if (days.size() == 1) return "1 store day, " + dayText(days.front());
    return std::to_string(days.size()) + " store days, " + dayText(days.back()) + " to " + dayText(days.front());
}

std::vector<GroupSpan> groupSpans(const Table& table) {
    std::vector<GroupSpan> spans;
    for (std::size_t column = 0; column < table.columns.size(); ++column) {
        const std::string& group = table.columns[column].group;
        if (!spans.empty() && !group.empty() && spans.back().label == group)
            spans.back().last = column;
        else
            spans.push_back({group, column, column});
    }
    return spans;
}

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
    if (figures.tillAt.count(id)) return;
    figures.tillAt[id] = figures.tills.size();
    figures.tills.push_back(id);
    figures.tillNames.push_back(name);
}

void placeTills(const OwnerReport& report, Figures& figures) {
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
        std::string& known = named[code];
        if (known.empty()) known = name;
    };
    for (const ProductFigures& product : report.productFigures) note(product.code, product.name);
    for (const StockFigures& stock : report.stock) note(stock.code, stock.name);
    auto place = [&](const std::string& code, const std::string& fallback) {
        figures.productAt[code] = figures.products.size();
        std::string name = named.count(code) && !named[code].empty() ? named[code] : fallback;
        figures.products.push_back({code, name});
    };
    for (const CatalogueEntry& entry : CATALOGUE) place(entry.code, entry.name);
    for (const auto& [code, name] : named)
        if (!figures.productAt.count(code)) place(code, "");
}

void placeDays(const OwnerReport& report, Figures& figures) {
    for (int day : report.days) {
        if (figures.dayAt.count(day)) continue;
        figures.dayAt[day] = figures.days.size();
        figures.days.push_back(day);
    }
}

void addDayFigures(const OwnerReport& report, Figures& figures) {
    for (const DayFigures& day : report.dayFigures) {
        auto at = figures.dayAt.find(day.day);
        if (at == figures.dayAt.end()) continue;
        std::size_t till = figures.tillAt.at(day.till);
        Takings takings{day.saleCount, day.unitsSold, day.sales, day.refundCount, day.refunds};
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
        std::size_t code = figures.productAt.at(product.code);
        Movement moved{product.unitsSold, product.unitsRefunded, product.sales, product.refunds};
        figures.byProduct[code].add(moved);
        figures.byDayTillProduct[{at->second, till, code}].add(moved);
    }
}

void addStock(const OwnerReport& report, Figures& figures) {
    for (const StockFigures& stock : report.stock) {
        long long& units = figures.stock[figures.productAt.at(stock.code)][figures.tillAt.at(stock.till)];
        units = plus(units, stock.units);
    }
}

}  // namespace

namespace report {

Figures gather(const OwnerReport& report) {
    Figures figures;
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

std::string number(long long value) { return std::to_string(value); }

std::vector<Column> takingsColumns() {
    return {{"sales", "count", true},   {"sales", "units", true},    {"sales", "amount", true},
            {"refunds", "count", true}, {"refunds", "amount", true}, {"", "net", true}};
}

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
                {{"", "till", false}, {"", "name", false}, {"", "last push", false}, {"", "last sequence", true}},
                {},
                {}};
    std::map<std::string, const TillFigures*> known;
    for (const TillFigures& till : report.tills) known.emplace(till.id, &till);
    for (std::size_t till = 0; till < figures.tills.size(); ++till) {
        auto at = known.find(figures.tills[till]);
        if (at == known.end()) {
            table.rows.push_back({figures.tills[till], "", "unknown to the server", ""});
            continue;
        }
        const TillFigures& push = *at->second;
        table.rows.push_back({push.id, push.name, push.lastPush.empty() ? "never" : push.lastPush,
                              number(push.lastSequence)});
    }
    std::size_t count = figures.tills.size();
    table.totals = {"total", std::to_string(count) + (count == 1 ? " till" : " tills"), "", ""};
    return table;
}

}  // namespace

namespace report {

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

namespace {

// ---- the terminal ---------------------------------------------------------

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 0;
}

// The UTF-8 sequence at the start of `text` and its code point; length 0
// for bytes that are not a whole, shortest, valid sequence.
std::size_t sequenceAt(std::string_view text, char32_t& point) {
    unsigned char lead = static_cast<unsigned char>(text[0]);
    std::size_t length = sequenceLength(lead);
    if (length == 0 || length > text.size()) return 0;
    point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// The text with every control character (C0, DEL, C1) and every byte that
// is not UTF-8 shown as '?': names come from stores and servers, and a
// terminal takes an escape sequence in them as a command.
std::string terminalSafe(std::string_view text) {
    std::string safe;
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t length = sequenceAt(text, point);
        bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
        if (length == 0 || control) {
            safe += '?';
            length = length == 0 ? 1 : length;
        } else {
            safe += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return safe;
}

// Cells a terminal gives the (terminal-safe) text: one per character. Wide
// characters (CJK) take two and would push their row out of line.
std::size_t cellsOf(std::string_view text) {
    std::size_t cells = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++cells;
    return cells;
}

std::string padded(const std::string& text, std::size_t width, bool right) {
    std::size_t cells = cellsOf(text);
    std::string gap(width > cells ? width - cells : 0, ' ');
    return right ? gap + text : text + gap;
}

const std::string COLUMN_GAP = "  ";

std::size_t spanWidth(const std::vector<std::size_t>& widths, std::size_t first, std::size_t last) {
    std::size_t width = 0;
    for (std::size_t column = first; column <= last; ++column) width += widths[column];
    return width + COLUMN_GAP.size() * (last - first);
}

// The columns' widths, each wide enough for its heading and every cell, and
// each group's last column widened until the group's label fits above it.
std::vector<std::size_t> columnWidths(const Table& table) {
    std::vector<std::size_t> widths(table.columns.size(), 0);
    auto fit = [&](const std::vector<std::string>& cells) {
        for (std::size_t column = 0; column < cells.size() && column < widths.size(); ++column)
            widths[column] = std::max(widths[column], cellsOf(cells[column]));
    };
    for (std::size_t column = 0; column < widths.size(); ++column) widths[column] = cellsOf(table.columns[column].heading);
    for (const auto& row : table.rows) fit(row);
    fit(table.totals);
    for (const GroupSpan& span : groupSpans(table)) {
        std::size_t needed = cellsOf(span.label) + 4;  // "- label -"
        std::size_t width = spanWidth(widths, span.first, span.last);
        if (!span.label.empty() && width < needed) widths[span.last] += needed - width;
    }
    return widths;
}

std::string trimmed(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

// One row of cells: text to the left, numbers to the right.
std::string rowLine(const Table& table, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t column = 0; column < widths.size(); ++column) {
        if (column > 0) line += COLUMN_GAP;
        line += padded(column < cells.size() ? cells[column] : "", widths[column], table.columns[column].number);
    }
    return trimmed(line);
}

// The groups' labels centred in dashes over their columns: "-- refunds --".
std::string groupLine(const Table& table, const std::vector<std::size_t>& widths) {
    std::string line;
    for (const GroupSpan& span : groupSpans(table)) {
        if (span.first > 0) line += COLUMN_GAP;
        std::size_t width = spanWidth(widths, span.first, span.last);
        if (span.label.empty()) {
            line += std::string(width, ' ');
            continue;
        }
        std::size_t dashes = width - cellsOf(span.label) - 2;
        line += std::string(dashes / 2, '-') + " " + span.label + " " + std::string(dashes - dashes / 2, '-');
    }
    return trimmed(line);
}

std::string ruleLine(const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t column = 0; column < widths.size(); ++column)
        line += (column > 0 ? COLUMN_GAP : "") + std::string(widths[column], '-');
    return line + "\n";
}

Table terminalSafe(const Table& table) {
    Table safe = table;
    safe.title = terminalSafe(table.title);
    for (Column& column : safe.columns) column.heading = terminalSafe(column.heading);
    for (auto& row : safe.rows)
        for (std::string& cell : row) cell = terminalSafe(cell);
    for (std::string& cell : safe.totals) cell = terminalSafe(cell);
    return safe;
}

std::string drawTable(const Table& unsafe) {
    Table table = terminalSafe(unsafe);
    std::vector<std::size_t> widths = columnWidths(table);
    std::string text = table.title + "\n";
    bool grouped = false;
    for (const Column& column : table.columns) grouped = grouped || !column.group.empty();
    if (grouped) text += groupLine(table, widths);
    std::vector<std::string> headings;
    for (const Column& column : table.columns) headings.push_back(column.heading);
    text += rowLine(table, headings, widths) + ruleLine(widths);
    for (const auto& row : table.rows) text += rowLine(table, row, widths);
    if (!table.totals.empty()) text += ruleLine(widths) + rowLine(table, table.totals, widths);
    return text;
}

// ---- CSV --------------------------------------------------------------------

// RFC 4180 ends every line with CRLF, and spreadsheets and CSV readers
// (Python's csv among them) all take it; a script that splits on LF alone
// sees a CR at each line's end, which is the price of opening cleanly in
// every spreadsheet.
const std::string CSV_LINE_END = "\r\n";

// A cell a spreadsheet would run as a formula (a tab or CR first is
// stripped by some before they look).
bool looksLikeFormula(std::string_view text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// A text cell: a formula-looking one behind a quote mark, which
// spreadsheets take as "this is text"; quoted with doubled quotes when it
// holds a comma, quote, CR or LF, when guarded, or when `alwaysQuoted`.
std::string csvCell(std::string_view text, bool alwaysQuoted = false) {
    bool guarded = looksLikeFormula(text);
    bool quoted = alwaysQuoted || guarded || text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quoted) return std::string(text);
    std::string cell = guarded ? "\"'" : "\"";
    for (char c : text) cell += c == '"' ? std::string("\"\"") : std::string(1, c);
    return cell + "\"";
}

}  // namespace

std::string reportText(const OwnerReport& report) {
    Figures figures = gather(report);
    std::string named = report.source.empty() ? "" : " of " + terminalSafe(report.source);
    std::string text = "Owner's report" + named + ": " + periodText(figures.days) + "\n";
    if (figures.days.empty()) text += "\nNo store day has records in this period, so there are no sales to show.\n";
    for (const Table& table : reportTables(report, figures)) text += "\n" + drawTable(table);
    return text;
}

std::string reportCsv(const OwnerReport& report) {
    Figures figures = gather(report);
    std::string csv = "day,till,product_code,product,units_sold,units_refunded,sales,refunds" + CSV_LINE_END;
    for (const auto& [at, moved] : figures.byDayTillProduct) {
        const auto& [day, till, product] = at;
        // The code is quoted so readers that keep quoted cells as text keep
        // its leading zeros; Excel and LibreOffice still read "001" as the
        // number 1 unless the column is imported as text.
        csv += dayText(figures.days[day]) + "," + csvCell(figures.tills[till]) + "," +
               csvCell(figures.products[product].code, true) + "," + csvCell(figures.products[product].name) + "," +
               number(moved.unitsSold) + "," + number(moved.unitsRefunded) + "," + number(moved.sales) + "," +
               number(moved.refunds) + CSV_LINE_END;
    }
    return csv;
}
