// `pos report` on a till's own store: a shop run through the real program
// (sales, refunds, a declined sale, two day changes reached by restarting
// with the saved clock just before midnight), whose text, CSV and page show
// exactly the sums over its receipt, refund and settlement files, the page
// also in a real browser; a store the till made, filled by SQL past the
// 32-bit range; and the stores and pages it refuses. The days are those the
// files name, never assumed from the clock the test set.
//
// Threads: the test's own; the program runs in processes of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include "browser_support.h"
#include "records.h"
#include "report_fixture.h"
#include "store.h"
#include "store_schema.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;


// ---- what the shop's files say ------------------------------------------------------

// A store day's takings.
struct DaySums {
    long long saleCount = 0, unitsSold = 0, sales = 0, refundCount = 0, refunds = 0;
    bool operator==(const DaySums&) const = default;
};

// A product's movement, on a day or over the period.
struct ProductSums {
    long long unitsSold = 0, unitsRefunded = 0, sales = 0, refunds = 0;
    bool operator==(const ProductSums&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProductSums& s) {
    return out << "{sold " << s.unitsSold << " for " << s.sales << ", refunded " << s.unitsRefunded << " for "
               << s.refunds << "}";
}

using DayAndCode = std::pair<int, std::string>;

// The sums over the shop's receipt and refund files, by store day.
struct FileSums {
    std::map<int, DaySums> days;
    std::map<DayAndCode, ProductSums> products;  // only what moved

    // Over the days of `period`.
    ProductSums product(const std::string& code, const std::set<int>& period) const {
        ProductSums sums;
        for (const auto& [at, moved] : products) {
            if (at.second != code || !period.count(at.first)) continue;
            sums.unitsSold += moved.unitsSold;
            sums.unitsRefunded += moved.unitsRefunded;
            sums.sales += moved.sales;
            sums.refunds += moved.refunds;
        }
        return sums;
    }
};

// "2026.12.20..." as 20261220.
int dayOfDotted(const std::string& dotted) {
    return std::stoi(dotted.substr(0, 4)) * 10000 + std::stoi(dotted.substr(5, 2)) * 100 +
           std::stoi(dotted.substr(8, 2));
}

// "2026-12-20" as 20261220.
int dayOfDashed(const std::string& dashed) { return dayOfDotted(dashed); }

std::string codeOfName(const std::string& name) {
    for (const CatalogueEntry& entry : CATALOGUE)
        if (name == entry.name) return entry.code;
    ADD_FAILURE() << "no product named " << name;
    return "";
}

// A receipt or refund file: its `date :` day, its lines and its amount.
struct RecordFile {
    int day = 0;
    struct Line {
        std::string code;
        long long price, count;
    };
    std::vector<Line> lines;
    long long amount = -1;
};

RecordFile readRecordFile(const std::string& text, const std::string& amountLabel) {
    RecordFile file;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("date : ", 0) == 0) {
            file.day = dayOfDotted(line.substr(7));
        } else if (line.rfind(amountLabel, 0) == 0) {
            file.amount = std::stoll(line.substr(amountLabel.size()));
        } else if (line.size() > 1 && line[0] == ' ') {
            std::istringstream words(line);
            std::string name;
            RecordFile::Line item;
            words >> name >> item.price >> item.count;
            item.code = codeOfName(name);
            file.lines.push_back(item);
        }
    }
    return file;
}

FileSums sumFiles(const std::string& dir) {
    FileSums sums;
    for (const std::string& name : filesStartingWith(dir, "sale_")) {
        RecordFile receipt = readRecordFile(readFile(dir + "/" + name), "sale amount : ");
        DaySums& day = sums.days[receipt.day];
        ++day.saleCount;
        day.sales += receipt.amount;
        for (const RecordFile::Line& line : receipt.lines) {
            day.unitsSold += line.count;
            ProductSums& moved = sums.products[{receipt.day, line.code}];
            moved.unitsSold += line.count;
            moved.sales += line.count * line.price;
        }
    }
    for (const std::string& name : filesStartingWith(dir, "refund_")) {
        RecordFile refund = readRecordFile(readFile(dir + "/" + name), "refund amount : ");
        DaySums& day = sums.days[refund.day];
        ++day.refundCount;
        day.refunds += refund.amount;
        for (const RecordFile::Line& line : refund.lines) {
            ProductSums& moved = sums.products[{refund.day, line.code}];
            moved.unitsRefunded += line.count;
            moved.refunds += line.count * line.price;
        }
    }
    return sums;
}

// Each settlement report's totals equal the sums over the receipt and
// refund files of the days it closed: those after the settlement before it.
void expectSettlementsAgree(const std::string& dir, const FileSums& sums) {
    int after = 0;
    std::vector<std::string> reports = filesStartingWith(dir, "settle_");
    ASSERT_GE(reports.size(), 2u) << "the shop crossed two midnights";
    for (const std::string& name : reports) {
        int ran = std::stoi(name.substr(7, 8));
        DaySums closed;
        for (const auto& [day, figures] : sums.days) {
            if (day <= after || day >= ran) continue;
            closed.saleCount += figures.saleCount;
            closed.sales += figures.sales;
            closed.refundCount += figures.refundCount;
            closed.refunds += figures.refunds;
        }
        std::string text = readFile(dir + "/" + name);
        long long sales = -1, saleCount = -1, refunds = -1, refundCount = -1;
        std::size_t salesAt = text.find("total sales : "), refundAt = text.find("total refund : ");
        ASSERT_NE(salesAt, std::string::npos) << text;
        ASSERT_NE(refundAt, std::string::npos) << text;
        std::sscanf(text.c_str() + salesAt, "total sales : %lld, count : %lld", &sales, &saleCount);
        std::sscanf(text.c_str() + refundAt, "total refund : %lld, count : %lld", &refunds, &refundCount);
        EXPECT_EQ(sales, closed.sales) << name;
        EXPECT_EQ(saleCount, closed.saleCount) << name;
        EXPECT_EQ(refunds, closed.refunds) << name;
        EXPECT_EQ(refundCount, closed.refundCount) << name;
        after = ran - 1;
    }
}

// ---- what the report says -------------------------------------------------------------

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool isRule(const std::string& line) {
    return line.rfind("--", 0) == 0 && line.find_first_not_of("- ") == std::string::npos;
}

// The rows of the text's table titled `title`, as words, and its totals row.
std::vector<std::vector<std::string>> tableRows(const std::string& text, const std::string& title,
                                                std::vector<std::string>& totals) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && line != title) {
    }
    while (std::getline(in, line) && !isRule(line)) {
    }
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line) && !isRule(line)) rows.push_back(wordsOf(line));
    std::getline(in, line);
    totals = wordsOf(line);
    return rows;
}

std::string n(long long value) { return std::to_string(value); }

// The text's two tables hold the files' sums for the days of `period`.
void expectText(const std::string& text, const FileSums& sums, const std::set<int>& period) {
    std::vector<std::string> totals;
    std::vector<std::vector<std::string>> rows = tableRows(text, "Per store day", totals);
    ASSERT_EQ(rows.size(), period.size()) << text;
    DaySums all;
    for (const std::vector<std::string>& row : rows) {
        ASSERT_EQ(row.size(), 7u) << text;
        int day = dayOfDashed(row[0]);
        EXPECT_TRUE(period.count(day)) << row[0];
        const DaySums& figures = sums.days.at(day);
        EXPECT_EQ(row, (std::vector<std::string>{row[0], n(figures.saleCount), n(figures.unitsSold), n(figures.sales),
                                                 n(figures.refundCount), n(figures.refunds),
                                                 n(figures.sales - figures.refunds)}));
        all.saleCount += figures.saleCount, all.unitsSold += figures.unitsSold, all.sales += figures.sales;
        all.refundCount += figures.refundCount, all.refunds += figures.refunds;
    }
    EXPECT_GT(rows.front()[0], rows.back()[0]) << "newest first";
    EXPECT_EQ(totals, (std::vector<std::string>{"total", n(all.saleCount), n(all.unitsSold), n(all.sales),
                                                n(all.refundCount), n(all.refunds), n(all.sales - all.refunds)}));

    rows = tableRows(text, "Per product over the period", totals);
    ASSERT_EQ(rows.size(), CATALOGUE.size()) << text;
    ProductSums every;
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        ProductSums moved = sums.product(CATALOGUE[i].code, period);
        EXPECT_EQ(rows[i], (std::vector<std::string>{CATALOGUE[i].code, CATALOGUE[i].name, n(moved.unitsSold),
                                                     n(moved.unitsRefunded), n(moved.sales), n(moved.refunds)}));
        every.unitsSold += moved.unitsSold, every.unitsRefunded += moved.unitsRefunded;
        every.sales += moved.sales, every.refunds += moved.refunds;
    }
    EXPECT_EQ(totals, (std::vector<std::string>{"total", n(every.unitsSold), n(every.unitsRefunded), n(every.sales),
                                                n(every.refunds)}));
    EXPECT_EQ(every.sales, all.sales) << "a receipt's amount is the sum of its lines";
}

// The CSV's rows, by day and product code; every till cell is empty.
std::map<DayAndCode, ProductSums> csvRows(const std::string& csv) {
    std::map<DayAndCode, ProductSums> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r");
    while (std::getline(in, line)) {
        EXPECT_EQ(line.back(), '\r') << "RFC 4180 ends a line with CRLF";
        line.pop_back();
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() != 8) {
            ADD_FAILURE() << "a row of " << cells.size() << " cells: " << line;
            continue;
        }
        EXPECT_EQ(cells[1], "") << "no till in a till's own store";
        std::string code = cells[2].substr(1, 3);
        EXPECT_EQ(cells[2], "\"" + code + "\"");
        EXPECT_EQ(codeOfName(cells[3]), code) << "the product's name beside its code";
        rows[{dayOfDashed(cells[0]), code}] = {std::stoll(cells[4]), std::stoll(cells[5]), std::stoll(cells[6]),
                                               std::stoll(cells[7])};
    }
    return rows;
}

// The files' product sums of the days of `period`.
std::map<DayAndCode, ProductSums> productsIn(const FileSums& sums, const std::set<int>& period) {
    std::map<DayAndCode, ProductSums> shown;
    for (const auto& [at, moved] : sums.products)
        if (period.count(at.first)) shown[at] = moved;
    return shown;
}

// The store days the files' records were stamped on.
std::set<int> daysOf(const FileSums& sums) {
    std::set<int> days;
    for (const auto& [day, figures] : sums.days) days.insert(day);
    return days;
}

std::string dashed(int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

// The page's bars, as built or as a browser's DOM holds them: one per day
// of each day chart, one pair per product, each with the files' figure.
void expectBars(const std::string& html, const FileSums& sums, const std::set<int>& period) {
    std::vector<FoundTag> days = tagsOfClass(html, "g", "day");
    std::vector<FoundTag> net = tagsOfClass(html, "rect", "bar net");
    std::vector<FoundTag> refunds = tagsOfClass(html, "rect", "bar refunds");
    ASSERT_EQ(days.size(), period.size());
    ASSERT_EQ(net.size(), period.size()) << "one bar a day: one till";
    ASSERT_EQ(refunds.size(), period.size());
    std::set<std::string> shown;
    for (std::size_t i = 0; i < period.size(); ++i) {
        int day = dayOfDashed(days[i]["data-day"]);
        ASSERT_TRUE(period.count(day)) << days[i]["data-day"];
        shown.insert(days[i]["data-day"]);
        const DaySums& figures = sums.days.at(day);
        EXPECT_EQ(days[i]["data-value"], n(figures.sales - figures.refunds)) << dashed(day);
        EXPECT_EQ(net[i]["data-day"], dashed(day));
        EXPECT_EQ(net[i]["data-value"], n(figures.sales - figures.refunds)) << dashed(day);
        EXPECT_EQ(refunds[i]["data-day"], dashed(day));
        EXPECT_EQ(refunds[i]["data-value"], n(figures.refunds)) << dashed(day);
    }
    EXPECT_EQ(shown.size(), period.size()) << "each day once";
    std::vector<FoundTag> units = tagsOfClass(html, "rect", "bar units");
    std::vector<FoundTag> unitsRefunded = tagsOfClass(html, "rect", "bar units-refunded");
    ASSERT_EQ(units.size(), CATALOGUE.size());
    ASSERT_EQ(unitsRefunded.size(), CATALOGUE.size());
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        ProductSums moved = sums.product(CATALOGUE[i].code, period);
        EXPECT_EQ(units[i]["data-product"], CATALOGUE[i].code);
        EXPECT_EQ(units[i]["data-value"], n(moved.unitsSold)) << CATALOGUE[i].name;
        EXPECT_EQ(unitsRefunded[i]["data-product"], CATALOGUE[i].code);
        EXPECT_EQ(unitsRefunded[i]["data-value"], n(moved.unitsRefunded)) << CATALOGUE[i].name;
    }
}

// ---- rows added to a store by SQL -----------------------------------------------------

// Rows added to a store the till made, in the shapes the till writes them
// (as bench/report_figures.py fills its large stores), each one's sums
// added to `sums` as its file would add them: figures no till reaches in a
// test's time. Every value is bound.
class StoreRows {
public:
    using Counts = std::array<long long, PRODUCT_COUNT>;

    StoreRows(const std::string& path, FileSums& sums) : sums_(sums) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    ~StoreRows() { sqlite3_close(db_); }
    StoreRows(const StoreRows&) = delete;
    StoreRows& operator=(const StoreRows&) = delete;

    // A settlement run at `at`, as its report names it; returns its id.
    long long settle(const ClockTime& at) {
        insert("INSERT INTO settlement(year, month, day, hour, minute, second, report) VALUES(?, ?, ?, ?, ?, ?, ?)",
               {at.year, at.month, at.day, at.hour, at.minute, at.second, "settle_" + n(dayKey(at)) + ".txt"});
        return sqlite3_last_insert_rowid(db_);
    }
    // A receipt of `counts` at the catalogue's prices, paid at `at` with the
    // amount exactly, closed by `settlement`; returns its code.
    std::string sell(const ClockTime& at, const Counts& counts, long long settlement) {
        std::string code = codeOf(at);
        long long amount = 0;
        std::vector<Value> values{code, "0", 0LL, 0LL, 0LL, at.year, at.month, at.day, at.hour, at.minute, at.second};
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            values.push_back(counts[i]);
            amount += counts[i] * CATALOGUE[i].price;
            if (counts[i] == 0) continue;
            ProductSums& moved = sums_.products[{dayKey(at), CATALOGUE[i].code}];
            moved.unitsSold += counts[i];
            moved.sales += counts[i] * CATALOGUE[i].price;
        }
        values[2] = values[3] = amount;
        for (const CatalogueEntry& entry : CATALOGUE) values.push_back(static_cast<long long>(entry.price));
        values.push_back(dayKey(at));
        values.push_back(settlement);
        insert("INSERT INTO sale(code, status, amount, money, change_given, year, month, day, hour, minute, second,"
               " c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7, day_key, settlement)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               values);
        DaySums& day = sums_.days[dayKey(at)];
        ++day.saleCount;
        day.sales += amount;
        for (long long count : counts) day.unitsSold += count;
        receipts_[code] = {counts, amount};
        return code;
    }
    // The refund at `at` of the receipt `code`, closed by `settlement`.
    void refund(const std::string& code, const ClockTime& at, long long settlement) {
        insert("UPDATE sale SET status = '1' WHERE code = ?", {code});
        insert("INSERT INTO refund(code, receipt, year, month, day, hour, minute, second, day_key, settlement)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {codeOf(at), code, at.year, at.month, at.day, at.hour, at.minute, at.second, dayKey(at), settlement});
        const auto& [counts, amount] = receipts_.at(code);
        DaySums& day = sums_.days[dayKey(at)];
        ++day.refundCount;
        day.refunds += amount;
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            if (counts[i] == 0) continue;
            ProductSums& moved = sums_.products[{dayKey(at), CATALOGUE[i].code}];
            moved.unitsRefunded += counts[i];
            moved.refunds += counts[i] * CATALOGUE[i].price;
        }
    }

private:
    using Value = std::variant<long long, std::string>;

    static long long dayKey(const ClockTime& at) { return at.year * 10000LL + at.month * 100 + at.day; }
    static std::string codeOf(const ClockTime& at) {
        char code[16];
        std::snprintf(code, sizeof code, "%04d%02d%02d%02d%02d", at.year, at.month, at.day, at.hour, at.minute);
        return code;
    }
    void insert(const char* sql, const std::vector<Value>& values) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
            return;
        }
        int at = 0;
        for (const Value& value : values) {
            if (const long long* number = std::get_if<long long>(&value))
                sqlite3_bind_int64(statement, ++at, *number);
            else
                sqlite3_bind_text(statement, ++at, std::get<std::string>(value).c_str(), -1, SQLITE_TRANSIENT);
        }
        if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
        sqlite3_finalize(statement);
    }

    FileSums& sums_;
    sqlite3* db_ = nullptr;
    std::map<std::string, std::pair<Counts, long long>> receipts_;
};

// ---- the shop -------------------------------------------------------------------------

class ShopReport : public ShopSessionTest {
protected:
    // Starts the till with the saved clock at `clock`.
    void start(const std::string& clock) {
        saveClock(clock);
        pos = std::make_unique<TerminalSession>(dir.path());
        ASSERT_TRUE(atMenu()) << pos->transcript();
    }
    // Starts the till just before midnight and waits for the day change's settlement.
    void startBeforeMidnight(const std::string& clock, const std::string& settlement) {
        ASSERT_NO_FATAL_FAILURE(start(clock));
        ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return file(settlement) != "<missing>"; }, 60));
        ASSERT_TRUE(atMenu());
    }
    // A cart of `edits` (barcodes, or "+ 010 2"), then `answer` to the question.
    void cart(const std::vector<std::string>& edits, const std::string& answer) {
        ASSERT_NO_FATAL_FAILURE(openCartAt(*pos, edits));
        closeCartAt(*pos, answer);
    }
    // A paid sale; returns its receipt code.
    std::string sell(const std::vector<std::string>& edits, const std::string& money) {
        return sellAt(*pos, dir.path(), edits, money);
    }
    void decline(const std::vector<std::string>& edits) {
        cart(edits, "n");
        EXPECT_TRUE(atMenu());
    }
    void refund(const std::string& code) {
        std::size_t before = files("refund_").size();
        ASSERT_NO_FATAL_FAILURE(refundAt(*pos, code));
        EXPECT_EQ(files("refund_").size(), before + 1);
    }

    // Three store days: 2026-12-20 and 2026-12-21 settled, 2026-12-22 open.
    void runTheShop() {
        ASSERT_NO_FATAL_FAILURE(start("2026 12 20 10 00 00"));
        std::string first = sell({"001", "+ 010 2"}, "5000");
        std::string coffee = sell({"111"}, "2000");
        decline({"011", "011"});
        sell({"+ 100 3", "101"}, "3000");
        refund(coffee);
        terminate();

        ASSERT_NO_FATAL_FAILURE(startBeforeMidnight("2026 12 20 23 52 00", "settle_20261221.txt"));
        std::string fruit = sell({"011", "101"}, "4000");
        refund(first);  // a receipt of the day before, refunded on this day
        sell({"+ 110 2"}, "2400");
        terminate();

        ASSERT_NO_FATAL_FAILURE(startBeforeMidnight("2026 12 21 23 52 00", "settle_20261222.txt"));
        sell({"001", "111", "111"}, "5000");
        decline({"110"});
        refund(fruit);
        // Beside the running till, the report reads the store as it stands:
        // every record on file so far, whatever day the clock stamped it.
        FileSums sums = sumFiles(dir.path());
        Ran beside = runPosCommand({"report", "--csv"});
        EXPECT_EQ(beside.status, 0) << beside.err;
        EXPECT_EQ(csvRows(beside.out), productsIn(sums, daysOf(sums))) << beside.out;
        terminate();
    }
};

TEST_F(ShopReport, EveryFigureOfTheTextTheCsvAndThePageIsTheSumOverTheShopsFiles) {
    ASSERT_NO_FATAL_FAILURE(runTheShop());
    FileSums sums = sumFiles(dir.path());
    ASSERT_NO_FATAL_FAILURE(expectSettlementsAgree(dir.path(), sums));
    // The days the store clock stamped: 2026-12-20 to 2026-12-22 unless a
    // session outlasted its store day.
    const std::set<int> all = daysOf(sums);
    ASSERT_GE(all.size(), 3u);
    const std::string period =
        std::to_string(all.size()) + " store days, " + dashed(*all.begin()) + " to " + dashed(*all.rbegin());
    std::string store = readFile(at("timer/pos.db"));

    Ran text = runPosCommand({"report"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "Owner's report of ./timer/pos.db: " + period);
    expectText(text.out, sums, all);

    Ran csv = runPosCommand({"report", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csvRows(csv.out), productsIn(sums, all));

    Ran html = runPosCommand({"report", "--html", "page.html"});
    ASSERT_EQ(html.status, 0) << html.err;
    EXPECT_EQ(html.out, "wrote the report's page to page.html: " + period + "\n");
    std::string page = file("page.html");
    expectBars(page, sums, all);
    EXPECT_TRUE(files(".pos-").empty()) << "no temporary left";

    // The last two days only; and the same store read from elsewhere.
    const std::set<int> two{*std::next(all.rbegin()), *all.rbegin()};
    Ran days = runPosCommand({"report", "--days", "2"});
    ASSERT_EQ(days.status, 0) << days.err;
    expectText(days.out, sums, two);
    fs::create_directory(at("elsewhere"));
    fs::current_path(at("elsewhere"));
    Ran there = runPosCommand({"report", "--store", "..", "--days=2", "--csv"});
    Ran here = runPosCommand({"report"});
    fs::current_path(dir.path());
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(csvRows(there.out), productsIn(sums, two));
    EXPECT_EQ(here.status, 1) << "no store in a directory that is no shop";
    EXPECT_EQ(readFile(at("timer/pos.db")), store) << "the report never writes the store";

    std::string chromium = chromiumPath();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH or at /usr/bin/chromium: the page's DOM left unchecked";
    BrowserDir browser;
    BrowserRun dom = runChromium(chromium, browser, at("page.html"), {"--dump-dom"});
    ASSERT_TRUE(dom.ended) << tail(dom.err);
    ASSERT_NE(dom.out.find("</html>"), std::string::npos) << tail(dom.out) << tail(dom.err);
    expectBars(dom.out, sums, all);
    BrowserRun shot = runChromium(chromium, browser, at("page.html"),
                                  {"--screenshot=" + (browser / "shot.png"), "--window-size=800,900"});
    ASSERT_TRUE(shot.ended) << tail(shot.err);
    Picture picture;
    ASSERT_EQ(decodePng(readFile(browser / "shot.png"), picture), "");
    std::map<std::uint32_t, std::size_t> colours;
    for (std::uint32_t pixel : picture.pixels) ++colours[pixel];
    std::size_t commonest = 0;
    for (const auto& [colour, count] : colours) commonest = std::max(commonest, count);
    EXPECT_GT(colours.size(), 50u) << "text and charts, not a blank page";
    EXPECT_LT(commonest, picture.pixels.size() * 95 / 100);
}

// A store's figures past the 32-bit range are shown exactly. The till makes
// the store and a sale of its own; then two settled days are added by SQL:
// one whose receipts, each below 2^31, sum past it, and one whose receipt
// and refunds move units and amounts of a product past it.
TEST_F(ShopReport, FiguresPastThe32BitRangeAreShownExactlyInTheTextAndTheCsv) {
    ASSERT_NO_FATAL_FAILURE(start("2026 12 20 10 00 00"));
    sell({"001"}, "1000");
    terminate();
    FileSums sums = sumFiles(dir.path());
    {
        StoreRows rows(at("timer/pos.db"), sums);
        long long first = rows.settle({2026, 12, 19, 0, 0, 0}), second = rows.settle({2026, 12, 20, 0, 0, 0});
        std::vector<std::string> snacks;
        for (int k = 0; k < 3; ++k) snacks.push_back(rows.sell({2026, 12, 18, 9, k, 0}, {1'000'000}, first));
        std::string water = rows.sell({2026, 12, 19, 10, 0, 0}, {0, 0, 0, 2'500'000'000}, second);
        rows.refund(snacks[1], {2026, 12, 19, 11, 0, 0}, second);
        rows.refund(water, {2026, 12, 19, 12, 0, 0}, second);
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(sums.days.at(20261218).sales, INT32_MAX);
    ASSERT_GT(sums.days.at(20261219).refunds, INT32_MAX);
    const std::set<int> period = daysOf(sums);
    ASSERT_EQ(period.size(), 3u) << "the till's day and the two added";

    Ran text = runPosCommand({"report"});
    ASSERT_EQ(text.status, 0) << text.err;
    expectText(text.out, sums, period);
    Ran csv = runPosCommand({"report", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csvRows(csv.out), productsIn(sums, period));
}

// ---- stores made here: older, refused ------------------------------------------------

class StoreReport : public ::testing::Test {
protected:
    ScratchDir dir;
    // A store as the till makes it, with one sale.
    void makeStore() {
        fs::create_directories("timer");
        auto opened = openSqliteStore("./timer/pos.db");
        ASSERT_TRUE(opened) << opened.problem().message;
        std::unique_ptr<Store> store = std::move(*opened);
        StoreEvent paid{StoreEvent::PAYMENT};
        init_SU(&paid.sale);
        paid.sale.item[0].count = 2;
        paid.sale.amount = paid.sale.money = 2000;
        paid.sale.date = {2026, 12, 22, 10, 4, 0};
        paid.sale.code = toWord("202612221004");
        paid.stock = {{98, 100, 100, 100, 100, 100, 100}, 2000, 0};
        ASSERT_TRUE(store->commit(paid));
    }
    void setVersion(int version) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open("timer/pos.db", &db), SQLITE_OK);
        std::string sql = "PRAGMA user_version = " + std::to_string(version);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // `pos report` fails with status 1, one line on standard error holding
    // `why`, nothing on standard output, and the store as it was.
    void expectRefused(const std::vector<std::string>& arguments, const std::string& why) {
        std::string before = readFile("timer/pos.db");
        Ran ran = runPosCommand(arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find(why), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
        EXPECT_EQ(readFile("timer/pos.db"), before);
    }
};

TEST_F(StoreReport, AStoreThatIsNotThereDamagedOrNewerIsRefusedWithAClearLine) {
    expectRefused({"report"}, "pos: cannot report on ./timer/pos.db: there is no store");
    fs::create_directories("timer");
    writeFile("timer/pos.db", std::string(4096, 'x'));
    expectRefused({"report"}, "pos: cannot report on ./timer/pos.db: it is damaged: file is not a database");
    writeFile("timer/pos.db", "");
    expectRefused({"report", "--csv"}, "it is empty, and a store is never left empty: it is damaged");
    fs::remove("timer/pos.db");
    ASSERT_NO_FATAL_FAILURE(makeStore());
    setVersion(storeSchemaVersion() + 1);
    expectRefused({"report", "--html", "page.html"},
                  "its schema version " + std::to_string(storeSchemaVersion() + 1) + " is newer than this program's " +
                      std::to_string(storeSchemaVersion()));
    EXPECT_FALSE(fs::exists("page.html"));
    setVersion(0);
    expectRefused({"report"}, "it is not a store of this program");
}

// A store of the version before the day indexes is read all the same; the
// till's next start adds them.
// A store another connection holds for the whole wait (a checkpoint on a
// slow disk) may be free later: 75, as the backup and the push tell it.
TEST_F(StoreReport, AStoreHeldBusyForTheWholeWaitIsOneToTryAgainLater) {
    ASSERT_NO_FATAL_FAILURE(makeStore());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("timer/pos.db", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE shop SET v1 = v1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    Ran busy = runPosCommand({"report"});
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(busy.status, 75) << busy.err;
    EXPECT_EQ(busy.err, "pos: cannot report on ./timer/pos.db: database is locked\n");
    EXPECT_EQ(runPosCommand({"report"}).status, 0);
}

TEST_F(StoreReport, AStoreWithoutTheDayIndexesIsReadAndTheTillsNextStartAddsThem) {
    ASSERT_NO_FATAL_FAILURE(makeStore());
    const std::string csv = "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r\n"
                            "2026-12-22,,\"001\",snack,2,0,2000,0\r\n";
    EXPECT_EQ(runPosCommand({"report", "--csv"}).out, csv);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("timer/pos.db", &db), SQLITE_OK);
    // A store of version 2: before the day indexes and before the event log.
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE print_job; DROP INDEX sale_day; DROP INDEX refund_day; DROP TABLE event; DROP TABLE till;"
                           " PRAGMA user_version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(runPosCommand({"report", "--csv"}).out, csv);

    {
        auto opened = openSqliteStore("./timer/pos.db");
        ASSERT_TRUE(opened) << opened.problem().message;
    }
    ASSERT_EQ(sqlite3_open("timer/pos.db", &db), SQLITE_OK);
    int found = 0;
    EXPECT_EQ(sqlite3_exec(
                  db, "SELECT name FROM sqlite_schema WHERE name IN ('sale_day', 'refund_day')",
                  [](void* count, int, char**, char**) {
                      ++*static_cast<int*>(count);
                      return 0;
                  }, &found, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(runPosCommand({"report", "--csv"}).out, csv);
}

TEST_F(StoreReport, NeitherTheStoreNorThePageIsEverUsedThroughALink) {
    ASSERT_NO_FATAL_FAILURE(makeStore());
    OutsideFile outside;
    fs::create_symlink(outside.path(), "page.html");
    expectRefused({"report", "--html", "page.html"},
                  "cannot write the page page.html: it is a symbolic link, and the page is never written through one");
    EXPECT_TRUE(outside.untouched());

    Ran fine = runPosCommand({"report", "--csv"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.out, "day,till,product_code,product,units_sold,units_refunded,sales,refunds\r\n"
                        "2026-12-22,,\"001\",snack,2,0,2000,0\r\n");
    fs::rename("timer", "shop-store");
    fs::create_directory("timer");
    fs::create_symlink(fs::absolute("shop-store/pos.db"), "timer/pos.db");
    Ran linked = runPosCommand({"report"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find("./timer/pos.db is a symbolic link, and a store is never read through one"),
              std::string::npos)
        << linked.err;
}

TEST_F(StoreReport, AWrongCommandLineShowsTheUsageWithStatusTwo) {
    std::string usage = runPosCommand({"report", "--help"}).out;
    EXPECT_EQ(usage.rfind("usage: pos report [--days N] [--store DIR | --from URL [--timeout SECONDS]] [--csv] "
                          "[--html FILE]\n",
                          0),
              0u);
    // Each wrong command line, and the line before the usage that says why
    // ("" where the usage alone answers it).
    const std::string days = "pos report: --days takes a whole number of store days, 1 or more\n";
    const std::string timeout = "pos report: --timeout takes a whole number of seconds, 1 to 3600\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"report", "--days", "0"}, days},
        {{"report", "--days", "x"}, days},
        {{"report", "--days", "+3"}, days},
        {{"report", "--days"}, ""},
        {{"report", "--store", ".", "--from", "host=x"}, "pos report: --store and --from name two sources; give one\n"},
        {{"report", "extra"}, ""},
        {{"report", "--from", "host=x", "--timeout", "0"}, timeout},
        {{"report", "--from", "host=x", "--timeout", "3601"}, timeout},
        {{"report", "--from", "host=x", "--timeout", "+5"}, timeout},
        {{"report", "--from", "host=x", "--timeout", "1s"}, timeout},
    };
    for (const auto& [wrong, why] : cases) {
        Ran ran = runPosCommand(wrong);
        EXPECT_EQ(ran.status, 2) << wrong.back();
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find(usage), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err, why + usage) << wrong.back();
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "not a file touched";
}

}  // namespace
