// The owner's report for the terminal and as CSV. See report_view.h.
#include "report_view.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "report_tables.h"
#include "safe_text.h"
#include "utf8.h"

namespace {

using namespace report;
// safe_text.h's cleaning of a text, beside this file's of a whole table.
using ::terminalSafe;

// ---- the terminal ---------------------------------------------------------

// Cells a terminal gives the (terminal-safe) text: one per character. Wide
// characters (CJK) take two and would push their row out of line.
std::size_t cellsOf(std::string_view text) { return characterCount(text); }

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
    for (const Table& table : reportTables(report, figures)) {
        text += '\n';
        text += drawTable(table);
    }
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
