// The owner's report's builders: the terminal's tables, the CSV and the page,
// built from figures in memory, with no disk and no terminal. Test thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "report_fixture.h"
#include "report_page.h"
#include "report_view.h"

namespace {

// Splitting drops the '\n' but keeps a '\r', so CSV rows read through here still end in "\r".
// Blank lines stay in the list as empty strings, which the table test uses to tell where a table
// ends. A final newline adds no empty line after it.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts the bytes that do not continue a UTF-8 character, those of the form 10xxxxxx being
// skipped. "Café" is 5 bytes, its é being C3 A9; A9 is passed over, which gives 4. Each character
// is taken to fill one column.
std::size_t cells(const std::string& line) {
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The part of the page from `from` up to the next `to`.
std::string between(const std::string& page, const std::string& from, const std::string& to) {
    // The result begins with `from` itself and stops short of `to`. A missing `from` gives an
    // empty string, so a later search in it finds nothing; a missing `to` gives the rest of the
    // page. The search for `to` starts where `from` does, so `to` must not occur inside `from`.
    std::size_t start = page.find(from);
    if (start == std::string::npos) return "";
    std::size_t end = page.find(to, start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- the terminal -------------------------------------------------------------

TEST(ReportText, ShowsASmallStoreDayByDayAndPerProductWithTotals) {
    // The text is compared whole, so a change of column width, order or wording fails here. Days
    // run newest first, and a product without sales keeps its row of zeros. Both tables must reach
    // the same totals: 2 + 4 + 3 units of products 111, 100 and 001 make the 9 that the days give
    // as 5 + 4, with 9000 sold and 1000 refunded in each.
    EXPECT_EQ(reportText(smallTillReport()),
              "Owner's report of ./timer/pos.db: 2 store days, 2026-12-21 to 2026-12-22\n"
              "\n"
              "Per store day\n"
              "            ------ sales -------  -- refunds --\n"
              "day         count  units  amount  count  amount   net\n"
              "----------  -----  -----  ------  -----  ------  ----\n"
              "2026-12-22      2      5    7000      1    1000  6000\n"
              "2026-12-21      1      4    2000      0       0  2000\n"
              "----------  -----  -----  ------  -----  ------  ----\n"
              "total           3      9    9000      1    1000  8000\n"
              "\n"
              "Per product over the period\n"
              "                  --- units ----  --- amount ---\n"
              "code   product    sold  refunded  sold  refunded\n"
              "-----  ---------  ----  --------  ----  --------\n"
              "001    snack         3         1  3000      1000\n"
              "010    ice-cream     0         0     0         0\n"
              "011    fruit         0         0     0         0\n"
              "100    water         4         0  2000         0\n"
              "101    ramen         0         0     0         0\n"
              "110    drink         0         0     0         0\n"
              "111    coffee        2         0  4000         0\n"
              "-----  ---------  ----  --------  ----  --------\n"
              "total                9         1  9000      1000\n");
}

// Checks the layout by measuring rather than by a full copy of the text: titles are found by the
// blank line before them, and each row is measured against the last rule seen in its table.
TEST(ReportText, EveryServerTableLinesUpUnderItsRuleWithATotalsRow) {
    std::string text = reportText(weekOfThreeTills());
    std::vector<std::string> lines = linesOf(text);
    EXPECT_EQ(lines[0], "Owner's report of server shop.example:5432, 3 tills: 7 store days, 2026-12-16 to 2026-12-22");
    std::vector<std::string> titles;
    // A title is a line that follows a blank one. Counting starts at 1 because the line before is
    // read, and the last line is left out.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        if (lines[i - 1].empty()) titles.push_back(lines[i]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Per store day, all tills", "Net per store day and till",
                                                "Per till over the period", "Per product over the period, all tills",
                                                "Stock per till, as last pushed", "Tills and their last push"}));
    // Each table's last column holds numbers, so every row ends where its rule does.
    std::size_t rule = 0, rules = 0;
    for (const std::string& line : lines) {
        // A rule starts with two dashes and holds nothing but dashes and spaces. The line of group
        // headings has dashes too, but its words keep it from being taken for a rule.
        if (line.rfind("--", 0) == 0 && line.find_first_not_of("- ") == std::string::npos) {
            rule = cells(line);
            ++rules;
        } else if (line.empty()) {
            // A blank line ends the table. The width goes back to 0, so the next title and
            // headings are not measured before their own rule is met.
            rule = 0;
        } else if (rule > 0 && line != "total   3 tills") {  // the tills' count, under their names
            EXPECT_EQ(cells(line), rule) << line;
        }
    }
    // Without this count the loop above could pass while checking nothing: if no line were
    // recognised as a rule, no row would be measured.
    EXPECT_EQ(rules, 12u) << "a rule under the headings and one above the totals, in each of six tables";
    // "Café corner" has 12 bytes but 11 characters. Padding by bytes would leave the row one
    // column short.
    EXPECT_NE(text.find("\ntill-2  Café corner      168    389   569700      4    5200   564500\n"), std::string::npos)
        << "a name of more bytes than characters keeps its row in line";
    // The third till refunded more than it sold on this day, so its cell is negative and lowers
    // the day's sum.
    EXPECT_NE(text.find("\n2026-12-18  103800   83300  -11000     176100\n"), std::string::npos);
    EXPECT_NE(text.find("\ntotal   3 tills\n"), std::string::npos);
}

TEST(ReportText, SaysPlainlyWhenThePeriodHasNoDays) {
    OwnerReport store{"./timer/pos.db", {}, {}, {}, false, {}, {}};
    // With no days, one sentence stands in for both tables; even the catalogue's rows of zeros are
    // left out.
    EXPECT_EQ(reportText(store),
              "Owner's report of ./timer/pos.db: no store days with records\n"
              "\n"
              "No store day has records in this period, so there are no sales to show.\n");
    OwnerReport server = weekOfThreeTills();
    // The day and product figures stay in the report and only the list of days is emptied. The
    // sales tables must still vanish, so the period is taken from `days` and not from the figures.
    server.days.clear();
    std::string text = reportText(server);
    EXPECT_NE(text.find("no store days with records\n"), std::string::npos);
    EXPECT_EQ(text.find("Per store day"), std::string::npos);
    EXPECT_NE(text.find("Stock per till"), std::string::npos) << "a server's tills and stock stand without sales";
    EXPECT_NE(text.find("Tills and their last push"), std::string::npos);
}

TEST(ReportText, ListsTheCatalogueInItsOrderThenOtherCodes) {
    OwnerReport report = smallTillReport();
    // 999 is added before 200, yet 200 is expected first: codes outside the catalogue are sorted
    // after it, not shown in the order they came. The second one also has no name and must still
    // get its row.
    report.productFigures.push_back({20261222, "", "999", "gift card", 1, 0, 5000, 0});
    report.productFigures.push_back({20261222, "", "200", "", 1, 0, 100, 0});
    std::vector<std::string> codes;
    // A product row starts with a digit and has a space after its three-character code. A day's
    // row such as "2026-12-22" starts with a digit too, but has '6' in that place and is passed
    // over. The size is tested first so that line[3] exists.
    for (const std::string& line : linesOf(reportText(report)))
        if (line.size() > 3 && line[0] >= '0' && line[0] <= '9' && line[3] == ' ') codes.push_back(line.substr(0, 3));
    EXPECT_EQ(codes, (std::vector<std::string>{"001", "010", "011", "100", "101", "110", "111", "200", "999"}));
}

TEST(ReportText, ShowsControlCharactersInStoreTextAsQuestionMarks) {
    // The names bring an escape sequence that clears a terminal, the control character U+009B in
    // its two-byte UTF-8 form, and a byte that UTF-8 never uses. The second literal is split
    // because the 'e' would otherwise be read as one more hex digit of \x9b.
    OwnerReport report = weekOfThreeTills({"Front\x1b[2J", "Caf\xc2\x9b" "e", "bad \xff byte"});
    report.source = "shop\r\nfaked line";
    std::string text = reportText(report);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    // A line feed cannot be searched for by itself, since the report's own lines end in one. The
    // two question marks side by side show that both '\r' and '\n' were replaced and that the
    // source stays on one line.
    EXPECT_NE(text.find("Owner's report of shop??faked line: "), std::string::npos);
    EXPECT_NE(text.find("Front?[2J"), std::string::npos);
    // The two bytes of U+009B become one question mark, so replacement goes by character and not
    // by byte.
    EXPECT_NE(text.find("Caf?e"), std::string::npos);
    EXPECT_NE(text.find("bad ? byte"), std::string::npos);
}

// ---- the figures -----------------------------------------------------------------

TEST(ReportFigures, AddPastThe32BitRangeAndHoldAtThe64BitEnd) {
    OwnerReport big{"big", {20261222, 20261221}, {}, {}, false, {}, {}};
    // Each day's 3000000000 is already past the 32-bit limit of 2147483647. The totals add to
    // 6000000000, less the single refund of 1, which gives 5999999999.
    big.dayFigures = {{20261222, "", 1000000, 3000000, 3000000000LL, 0, 0},
                      {20261221, "", 1000000, 3000000, 3000000000LL, 1, 1}};
    EXPECT_NE(reportText(big).find("\ntotal       2000000  6000000  6000000000      1       1  5999999999\n"),
              std::string::npos)
        << reportText(big);
    OwnerReport damaged{"damaged", {20261222}, {}, {}, false, {}, {}};
    // Two figures for one day, each at the top of the range, cannot be added, and taking LLONG_MIN
    // away from LLONG_MAX does not fit either. Signed overflow is undefined in C++, so the limit
    // has to be applied before the sum is made. Sales and net both stay at 9223372036854775807.
    damaged.dayFigures = {{20261222, "", 1, 1, LLONG_MAX, 0, LLONG_MIN}, {20261222, "", 1, 1, LLONG_MAX, 0, 0}};
    std::string text = reportText(damaged);
    EXPECT_NE(text.find(" 9223372036854775807  ") , std::string::npos) << "held at the limit: " << text;
    std::string page = reportHtml(damaged);
    // The page must hold the same limit as the text. at(0) throws if the bar is missing, which
    // fails the test instead of reading past the end.
    EXPECT_EQ(tagsOfClass(page, "rect", "bar net").at(0)["data-value"], "9223372036854775807");
}

TEST(ReportFigures, AddRepeatedFiguresAndLeaveOutDaysOutsideThePeriod) {
    OwnerReport report = smallTillReport();
    // A second figure for a day already present is added to it: 2 + 1 sales, 5 + 1 units and 7000
    // + 500 give the row 3, 6, 7500, and a net of 6500 after the 1000 refunded. The next line's
    // day is not in `days`, so its figures must change no row or total.
    report.dayFigures.push_back({20261222, "", 1, 1, 500, 0, 0});
    report.dayFigures.push_back({20261201, "", 9, 9, 9999, 9, 9999});
    // The day table and the product table draw on separate lists. This line takes product 001 from
    // 3 to 4 units and from 3000 to 4000 without touching the day's 7500.
    report.productFigures.push_back({20261222, "", "001", "snack", 1, 0, 1000, 0});
    report.productFigures.push_back({20261201, "", "001", "snack", 50, 0, 50000, 0});
    std::string text = reportText(report);
    EXPECT_NE(text.find("\n2026-12-22      3      6    7500      1    1000  6500\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("2026-12-01"), std::string::npos);
    EXPECT_NE(text.find("\n001    snack         4         1   4000      1000\n"), std::string::npos) << text;
    // The repeated figure is merged in the CSV too, as one row for the day and product rather than
    // two.
    EXPECT_NE(reportCsv(report).find("2026-12-22,,\"001\",snack,4,1,4000,1000\r\n"), std::string::npos);
}

// ---- CSV ----------------------------------------------------------------------------

TEST(ReportCsv, HasTheHeaderThenOneRowPerDayTillAndProductWithCrlf) {
    // The till's cell is empty for a single store, and the code is quoted even though nothing in
    // it calls for quotes. Unlike the terminal's table, the CSV gives no row to a product that has
    // no figures on a day.
    EXPECT_EQ(reportCsv(smallTillReport()),
              "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r\n"
              "2026-12-22,,\"001\",snack,3,1,3000,1000\r\n"
              "2026-12-22,,\"111\",coffee,2,0,4000,0\r\n"
              "2026-12-21,,\"100\",water,4,0,2000,0\r\n");
    std::vector<std::string> rows = linesOf(reportCsv(weekOfThreeTills()));
    EXPECT_EQ(rows.at(1), "2026-12-22,till-1,\"001\",snack,15,0,15000,0\r");
    // Row 0 is the header and rows 1 to 7 are the first till's seven products, so the second till
    // begins at row 8.
    EXPECT_EQ(rows.at(8), "2026-12-22,till-2,\"001\",snack,7,0,7000,0\r") << "a day's tills in turn";
    EXPECT_EQ(rows.back(), "2026-12-16,till-3,\"111\",coffee,1,0,2000,0\r");
    OwnerReport empty{"x", {}, {}, {}, false, {}, {}};
    EXPECT_EQ(reportCsv(empty), "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r\n");
}

TEST(ReportCsv, QuotesWhatNeedsItAndKeepsFormulasFromRunning) {
    struct Case {
        std::string text;
        std::string cell;
    };
    // A comma, a quote, a CR or an LF puts the cell in quotes, and quotes inside are doubled. Text
    // starting with =, +, -, @ or a tab is also given a leading apostrophe, so that a spreadsheet
    // reads it as text. Only the first character decides: "not=formula" passes unchanged. With
    // both rules, =HYPERLINK("x","y") gets the apostrophe, the outer quotes and four doubled
    // quotes.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=SUM(A1:A9)", "\"'=SUM(A1:A9)\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@cmd", "\"'@cmd\""},
        {"\t=1", "\"'\t=1\""},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"not=formula", "not=formula"},
        {"café", "café"},
    };
    for (const Case& c : cases) {
        OwnerReport product{"x", {20261222}, {}, {{20261222, "", "001", c.text, 1, 0, 1000, 0}}, false, {}, {}};
        std::string csv = reportCsv(product);
        std::string name = c.text.empty() ? "snack" : c.cell;  // no name: the catalogue's
        // The first CRLF ends the header, so a line break inside the cell cannot mislead this
        // search. All that follows is compared, which also proves there is exactly one row.
        EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), "2026-12-22,,\"001\"," + name + ",1,0,1000,0\r\n")
            << "product named " << c.text;
        // The same text now serves as the till's id. An empty id stays an empty cell here, with no
        // name from elsewhere to take its place.
        OwnerReport till{"x", {20261222}, {}, {{20261222, c.text, "001", "snack", 1, 0, 1000, 0}}, true, {}, {}};
        csv = reportCsv(till);
        EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), "2026-12-22," + c.cell + ",\"001\",snack,1,0,1000,0\r\n")
            << "till " << c.text;
    }
}

// ---- the page -----------------------------------------------------------------------

TEST(ReportHtml, NeedsNothingButItself) {
    for (const OwnerReport& report : {smallTillReport(), weekOfThreeTills()}) {
        std::string page = reportHtml(report);
        EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
        EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
                  std::string::npos);
        // This content policy tells the browser to load nothing by default, so the page must carry
        // its own styles and drawings.
        EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
        for (const char* outside : {"<script", "<link", "src=", "url(", "@import", "https:", "//fonts"})
            EXPECT_EQ(page.find(outside), std::string::npos) << outside;
        std::size_t links = 0;
        // "http:" is counted rather than forbidden, because the SVG namespace's name contains it.
        // One for each of the three charts accounts for them all; a fourth would be a reference to
        // something outside.
        for (std::size_t at = page.find("http:"); at != std::string::npos; at = page.find("http:", at + 1)) ++links;
        EXPECT_EQ(links, tagsNamed(page, "svg").size()) << "only the SVG namespace's name";
        EXPECT_EQ(tagsNamed(page, "svg").size(), 3u);
        // The drawing has a fixed coordinate system of 560 by 320, and the style checked below
        // stretches it to the width of the page with its proportions kept.
        for (const FoundTag& svg : tagsNamed(page, "svg")) EXPECT_EQ(svg["viewBox"], "0 0 560.0 320.0");
        EXPECT_NE(page.find("figure.chart svg{display:block;width:100%;height:auto}"), std::string::npos);
        EXPECT_NE(page.find(".scroll{width:fit-content;max-width:100%;overflow-x:auto"), std::string::npos);
    }
}

TEST(ReportHtml, EscapesEveryTextFromTheStoreOrServer) {
    const std::string hostile = "<script>alert(1)</script> & \"x\"";
    const std::string shown = "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;";
    OwnerReport report = weekOfThreeTills({"Front counter", hostile, "it's"});
    report.source = "<b>server</b>";
    // Figures and stock name their till by its id, so the new id goes into all four lists. Left
    // out of one, it would no longer match the till there.
    report.tills[2].id = "t'3\"";
    for (auto& figures : report.dayFigures)
        if (figures.till == "till-3") figures.till = "t'3\"";
    for (auto& figures : report.productFigures) {
        if (figures.till == "till-3") figures.till = "t'3\"";
        if (figures.code == "101") figures.name = "<img src=x onerror=alert(2)>";
    }
    for (auto& stock : report.stock)
        if (stock.till == "till-3") stock.till = "t'3\"";
    std::string page = reportHtml(report);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // The closing bracket is part of the search because "<b" alone would also match the page's own
    // "<body".
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find(shown), std::string::npos);
    EXPECT_NE(page.find("it&#39;s"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;server&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    std::size_t tillThree = 0;
    // The attribute is compared as it is written in the page, still escaped. A bare quote in the
    // id would end the attribute early and the comparison would fail. Seven days give this till
    // seven bars.
    for (const FoundTag& bar : tagsOfClass(page, "rect", "bar net")) tillThree += bar["data-till"] == "t&#39;3&quot;";
    EXPECT_EQ(tillThree, 7u) << "the id is escaped inside the attribute and stays whole";
}

TEST(ReportHtml, DrawsOneBarPerDayAndPerProductWithItsValue) {
    OwnerReport report = smallTillReport();
    std::string page = reportHtml(report);
    std::vector<FoundTag> net = tagsOfClass(page, "rect", "bar net");
    // ASSERT leaves the test at once when the count is wrong; with EXPECT the lines below would
    // index past the end.
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(net[0]["data-day"], "2026-12-21") << "oldest on the left, as time runs";
    EXPECT_EQ(net[0]["data-value"], "2000");
    EXPECT_EQ(net[1]["data-day"], "2026-12-22");
    EXPECT_EQ(net[1]["data-value"], "6000");
    std::vector<FoundTag> refunds = tagsOfClass(page, "rect", "bar refunds");
    ASSERT_EQ(refunds.size(), 2u);
    EXPECT_EQ(refunds[0]["data-value"], "0");
    EXPECT_EQ(refunds[1]["data-day"], "2026-12-22");
    EXPECT_EQ(refunds[1]["data-value"], "1000");
    // Each catalogue product has its pair of bars, even at zero, so the bars keep to the
    // catalogue's order and the two lists can be read by the same index.
    std::vector<FoundTag> units = tagsOfClass(page, "rect", "bar units");
    std::vector<FoundTag> refunded = tagsOfClass(page, "rect", "bar units-refunded");
    ASSERT_EQ(units.size(), 7u);
    ASSERT_EQ(refunded.size(), 7u);
    const char* codes[] = {"001", "010", "011", "100", "101", "110", "111"};
    const char* sold[] = {"3", "0", "0", "4", "0", "0", "2"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(units[i]["data-product"], codes[i]);
        EXPECT_EQ(units[i]["data-value"], sold[i]) << codes[i];
        EXPECT_EQ(refunded[i]["data-value"], i == 0 ? "1" : "0") << codes[i];
    }
    EXPECT_NE(page.find("<title>2026-12-22: net 6000 (sales 7000 in 2, refunds 1000 in 1)</title>"),
              std::string::npos)
        << "each bar's figures on hover";
    // The search is kept to this chart, since the same amount also stands in other parts of the
    // page.
    EXPECT_NE(between(page, "id=\"net-chart\"", "</figure>").find(">6000</text>"), std::string::npos)
        << "and written above it";
}

TEST(ReportHtml, StacksEachDaysTillsInOneGroupWithTheDaysNet) {
    OwnerReport report = weekOfThreeTills();
    std::string page = reportHtml(report);
    std::string chart = between(page, "id=\"net-chart\"", "</figure>");
    std::vector<FoundTag> days = tagsOfClass(chart, "g", "day");
    ASSERT_EQ(days.size(), 7u);
    for (std::size_t day = 0; day < 7; ++day) {
        std::string shown = "2026-12-" + std::to_string(16 + day);
        EXPECT_EQ(days[day]["data-day"], shown);
        // The match needs the day directly followed by data-value, as the group's own tag writes
        // them. It runs to the first "</g>", so a group nested inside the day's would cut it
        // short.
        std::string group = between(chart, "data-day=\"" + shown + "\" data-value", "</g>");
        std::vector<FoundTag> bars = tagsOfClass(group, "rect", "bar net");
        ASSERT_EQ(bars.size(), 3u) << shown;
        long long net = 0;
        for (std::size_t till = 0; till < 3; ++till) {
            // The figures run newest day first with three tills to a day, while the chart runs
            // oldest first. Day 0 is 2026-12-16 and reads figures 18 to 20; day 6 is 2026-12-22
            // and reads 0 to 2.
            const DayFigures& figures = report.dayFigures[(6 - day) * 3 + till];
            EXPECT_EQ(bars[till]["data-till"], figures.till);
            EXPECT_EQ(bars[till]["data-value"], std::to_string(figures.sales - figures.refunds));
            net += figures.sales - figures.refunds;
        }
        // The group carries the sum of its tills, negative ones included: for 2026-12-18 that is
        // 103800 + 83300 - 11000 = 176100.
        EXPECT_EQ(days[day]["data-value"], std::to_string(net)) << shown;
    }
    for (const char* legend : {"Front counter (till-1)</li>", "Café corner (till-2)</li>", "Market stall (till-3)</li>"})
        EXPECT_NE(chart.find(legend), std::string::npos) << legend;
}

TEST(ReportHtml, DrawsANegativeNetBelowTheZeroLine) {
    OwnerReport report = smallTillReport();
    report.dayFigures[1].refunds = 3500;  // 2026-12-21: 2000 sold, 3500 refunded
    std::string chart = between(reportHtml(report), "id=\"net-chart\"", "</figure>");
    // SVG's y grows downwards. A bar below zero therefore has its top edge, y, on this line, while
    // a bar above zero has its bottom edge, y plus height, there. The 0.11 allows for a tenth
    // between coordinates rounded to one decimal.
    double zero = std::stod(tagsOfClass(chart, "line", "zero").at(0)["y1"]);
    std::vector<FoundTag> bars = tagsOfClass(chart, "rect", "bar net");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0]["data-value"], "-1500");
    EXPECT_NEAR(std::stod(bars[0]["y"]), zero, 0.11) << "hangs from the zero line";
    EXPECT_GT(std::stod(bars[0]["height"]), 10);
    EXPECT_NEAR(std::stod(bars[1]["y"]) + std::stod(bars[1]["height"]), zero, 0.11) << "stands on it";
    EXPECT_NE(chart.find(">-1500</text>"), std::string::npos);
    // The lowest bar is -1500, so the scale has to reach past it to the mark at -2000.
    EXPECT_NE(chart.find("text-anchor=\"end\">-2000</text>"), std::string::npos) << "the scale goes below zero";
}

TEST(ReportHtml, KeepsEveryBarOfALongPeriodButOnlyTheLabelsThatFit) {
    OwnerReport week = weekOfThreeTills();
    std::string chart = between(reportHtml(week), "id=\"net-chart\"", "</figure>");
    EXPECT_EQ(tagsOfClass(chart, "text", "value").size(), 7u) << "a week: each day's net written above it";
    OwnerReport month{"./timer/pos.db", {}, {}, {}, false, {}, {}};
    // Counting the number down gives real dates only because the loop stays inside one month. The
    // days must be added newest first, as in the other reports.
    for (int day = 20261231; day >= 20261201; --day) {
        month.days.push_back(day);
        // The amount varies with the day of the month: 20261231 gives 250000 + 31 * 1000 = 281000,
        // a net of 280000 once the 1000 refunded is taken off.
        month.dayFigures.push_back({day, "", 40, 90, 250000 + day % 100 * 1000, 1, 1000});
    }
    chart = between(reportHtml(month), "id=\"net-chart\"", "</figure>");
    EXPECT_EQ(tagsOfClass(chart, "rect", "bar net").size(), 31u);
    EXPECT_EQ(tagsOfClass(chart, "text", "value").size(), 0u) << "all or none, and 31 would crowd";
    EXPECT_NE(chart.find(">12-31</tspan>"), std::string::npos) << "the newest day always named";
    EXPECT_EQ(chart.find(">12-30</tspan>"), std::string::npos) << "its neighbour left out";
}

TEST(ReportHtml, DrawsAnEmptyPeriodAndZerosWithoutDividingByZero) {
    OwnerReport empty{"./timer/pos.db", {}, {}, {}, false, {}, {}};
    // Two ways for the largest value to be zero: no days at all, and one day whose figures are all
    // zero. Scaling a bar by that maximum would divide by zero.
    OwnerReport zeros{"./timer/pos.db", {20261222}, {{20261222, "", 0, 0, 0, 0, 0}}, {}, false, {}, {}};
    for (const OwnerReport& report : {empty, zeros}) {
        std::string page = reportHtml(report);
        // These are the texts that a failed division leaves in a coordinate. The search covers the
        // whole page, so its wording may not contain those letters either; a word such as "info"
        // would fail here.
        for (const char* broken : {"nan", "inf", "NaN"}) EXPECT_EQ(page.find(broken), std::string::npos) << broken;
        EXPECT_EQ(tagsNamed(page, "svg").size(), 3u);
        EXPECT_EQ(tagsOfClass(page, "rect", "bar net").size(), report.days.size());
        // This takes in each rect on the page and not just the bars, so a background or a legend
        // drawn as a rect with a height would fail it.
        for (const FoundTag& bar : tagsNamed(page, "rect")) EXPECT_EQ(bar["height"], "0.0");
    }
    std::string page = reportHtml(empty);
    EXPECT_NE(page.find("No store day has records in this period"), std::string::npos);
    EXPECT_NE(page.find("no store days with records</text>"), std::string::npos);
    // As on the terminal, an empty period leaves out the tables, but the three charts remain and
    // say that there are no days.
    EXPECT_EQ(page.find("<table"), std::string::npos);
}

TEST(ReportHtml, ShowsTheSameTablesAsTheTerminal) {
    std::string page = reportHtml(weekOfThreeTills());
    std::vector<std::string> titles;
    // The heading's text starts 4 characters after `at`, past "<h2>", and its length is the
    // distance to "</h2>" less those 4.
    for (std::size_t at = page.find("<h2>"); at != std::string::npos; at = page.find("<h2>", at + 1))
        titles.push_back(page.substr(at + 4, page.find("</h2>", at) - at - 4));
    EXPECT_EQ(titles, (std::vector<std::string>{"Per store day, all tills", "Net per store day and till",
                                                "Per till over the period", "Per product over the period, all tills",
                                                "Stock per till, as last pushed", "Tills and their last push"}));
    EXPECT_NE(page.find("<tfoot>\n<tr><td>total</td><td class=\"n\">485</td><td class=\"n\">1115</td>"),
              std::string::npos);
    // The group headings must span the same columns as on the terminal: one empty cell over the
    // day, then "sales" over count, units and amount. A column added to the table changes these
    // numbers.
    EXPECT_NE(page.find("<tr class=\"groups\"><th colspan=\"1\"></th><th colspan=\"3\" class=\"group\">sales</th>"),
              std::string::npos);
}

}  // namespace
