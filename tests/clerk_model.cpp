// The random clerk's model of the shop. See clerk_model.h.
#include "clerk_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "support.h"

namespace fs = std::filesystem;

namespace clerk {

namespace {

// The receipt's product names with their tabs, in catalogue order.
constexpr const char* RECEIPT_NAMES[PRODUCT_COUNT] = {
    " snack\t\t", " ice-cream\t", " fruit\t\t", " water\t\t", " ramen\t\t", " drink\t\t", " coffee\t\t"};
constexpr const char* DAY_HEADING = "||    code    ||  amount  ||  money  ||  change  ||\n";

// snprintf returns the length it wanted, not the length it wrote. The clamp cuts a text at 511
// characters, the buffer less its closing zero, and turns a negative error result into an empty
// string.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[512];
    int length = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, static_cast<std::size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

// Reads the first twelve characters of a code as year, month, day, hour and minute: "202603030905"
// gives "2026.03.03.09.05".
std::string dottedStamp(const std::string& code) {
    return dottedDay(code) + "." + code.substr(8, 2) + "." + code.substr(10, 2);
}

// Products with a count of zero get no line here, unlike in countList, which names all seven.
std::string productLines(const Sale& sale) {
    std::string text;
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        if (sale.count[i] != 0) text += format("%s %d\t %d\n", RECEIPT_NAMES[i], CATALOGUE[i].price, sale.count[i]);
    return text;
}

// The names are fixed in the pattern, so they must stay in the order of CATALOGUE, by which
// `count` is indexed.
std::string countList(const Sale& sale) {
    const Counts& c = sale.count;
    return format("[list] snack(%d) ice-cream(%d) fruit(%d) water(%d) ramen(%d) drink(%d) coffee(%d)\n\n", c[0],
                  c[1], c[2], c[3], c[4], c[5], c[6]);
}

std::string dayLine(const std::string& code, const Sale& sale) {
    return format("  %s    %-8d    %-7d    %-8d\n", code.c_str(), sale.amount, sale.money, sale.change) +
           countList(sale);
}

// The tabs differ from those of stockReportFile, and check compares this text byte for byte, so
// the two patterns cannot be shared.
std::string productFile(const Counts& stock, int sales, int refunds) {
    std::string text = "[product]\t\t[price]\t\t\t[code]\t\t[volume]\n";
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        text += format(" %-10s\t\t %-9d\t\t %-3s\t\t %3d\n", CATALOGUE[i].name, CATALOGUE[i].price,
                       CATALOGUE[i].code, stock[i]);
    return text + format("total sales : %d\ntotal refund : %d\n", sales, refunds);
}

// The records of one store day, or of the days one settlement closes, newest first.
struct Books {
    // The pointers borrow from the model's own lists and hold only while those do not change;
    // check builds and drops its Books within one call.
    std::vector<const Sale*> sales;
    // A refund record carries its own code but the products and sums of the sale it undoes, so
    // both are kept together.
    std::vector<std::pair<const Refund*, const Sale*>> refunds;
    int salesTotal() const {
        int sum = 0;
        for (const Sale* sale : sales) sum += sale->amount;
        return sum;
    }
    int refundTotal() const {
        int sum = 0;
        for (const auto& [refund, sale] : refunds) sum += sale->amount;
        return sum;
    }
};

std::string saleManagementFile(const Books& day) {
    std::string text = "[sale record]\n";
    // The column heading is written only above at least one record; a day without any keeps just
    // the two bracketed titles.
    if (!day.sales.empty()) text += DAY_HEADING;
    for (const Sale* sale : day.sales) text += dayLine(sale->code, *sale);
    text += "[refund record]\n";
    if (!day.refunds.empty()) text += DAY_HEADING;
    for (const auto& [refund, sale] : day.refunds) text += dayLine(refund->code, *sale);
    return text;
}

// The date line is handed in, because check cannot know the time of the settlement and takes the
// line from the report itself. The text ends without a newline.
std::string settlementFile(const std::string& dateLine, const Books& closed) {
    std::string text = dateLine + "\nsale list\n";
    for (const Sale* sale : closed.sales) text += "s_code : " + sale->code + "\n" + countList(*sale);
    text += format("total sales : %d, count : %d\n", closed.salesTotal(), static_cast<int>(closed.sales.size()));
    text += "\nrefund list\n";
    for (const auto& [refund, sale] : closed.refunds) text += "r_code : " + refund->code + "\n" + countList(*sale);
    return text + format("total refund : %d, count : %d", closed.refundTotal(), static_cast<int>(closed.refunds.size()));
}

// Finished files only: a temporary being written is not yet one of the shop's.
std::vector<std::string> shopFiles(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> names = filesStartingWith(dir, prefix);
    std::erase_if(names, [&](const std::string& name) { return !name.ends_with(suffix); });
    return names;
}

}  // namespace

// ---- days and texts ---------------------------------------------------------

std::string dayOf(const std::string& code) { return code.substr(0, 8); }

// Going through sys_days lets the calendar carry over months, years and leap days: "20261231"
// gives "20270101". The day type is written out in full because the parameter `day` hides the
// short name.
std::string nextDay(const std::string& day) {
    using namespace std::chrono;
    year_month_day date{year{std::stoi(day.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(day.substr(4, 2)))},
                        std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(6, 2)))}};
    year_month_day next{sys_days{date} + days{1}};
    return format("%04d%02u%02u", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                  static_cast<unsigned>(next.day()));
}

std::string dottedDay(const std::string& code) {
    return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2);
}

std::string receiptFile(const Sale& sale) {
    return "receipt code : " + dottedStamp(sale.code) + "\ndate : " + dottedDay(sale.code) +
           "\nsale product list\n[prdouct name]\t[price]\t[count]\n" + productLines(sale) +
           format("sale amount : %d", sale.amount);
}

// The code line names the original sale, while the date is that of the refund, which may fall on a
// later day.
std::string refundFile(const Sale& sale, const std::string& refundCode) {
    return "receipt code : " + dottedStamp(sale.code) + "\ndate : " + dottedDay(refundCode) +
           "\nrefund product list\n[prdouct name]\t[price]\t[count]\n" + productLines(sale) +
           format("refund amount : %d", sale.amount);
}

// A tab follows each number, the last one too, and there is no newline.
std::string inventoryFile(const Counts& stock) {
    std::string text;
    for (int volume : stock) text += std::to_string(volume) + "\t";
    return text;
}

std::string stockReportFile(const std::string& dateLine, const Counts& stock) {
    std::string text = dateLine + "\n[product]\t\t[price]\t\t[code]\t\t[volume]\n";
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        text += format(" %-10s\t\t %-9d\t %-3s\t\t %3d\n", CATALOGUE[i].name, CATALOGUE[i].price, CATALOGUE[i].code,
                       stock[i]);
    return text;
}

// ---- the model -------------------------------------------------------------------

ShopModel::ShopModel(const std::string& firstDay, const Counts& start)
    : firstDay_(firstDay), openDay_(firstDay), start_(start) {}

// Records are kept in the order they are reported; check walks them backwards to get newest first,
// so calls must come in time order.
void ShopModel::paid(const Sale& sale) { sales_.push_back(sale); }

// `sale` is an index into the recorded sales and must already exist there. An index stays good
// when the vector grows, where a pointer could be left dangling.
void ShopModel::refunded(std::size_t sale, const std::string& refundCode) {
    sales_[sale].refunded = true;
    refunds_.push_back({refundCode, sale});
}

void ShopModel::settled(const std::string& day) {
    // Days are yyyymmdd texts, so comparing them as strings compares them in time. An earlier or
    // repeated day leaves the open day as it is.
    if (day > openDay_) openDay_ = day;
}

namespace {
// `base` less the units sold, plus the units refunded, by the records whose
// stamp's day satisfies `counts`.
template <typename Pick>
Counts moved(Counts base, const std::vector<Sale>& sales, const std::vector<Refund>& refunds, Pick counts) {
    // `base` is a copy, so the caller's counts are left alone.
    for (const Sale& sale : sales)
        if (counts(dayOf(sale.code)))
            for (std::size_t i = 0; i < base.size(); ++i) base[i] -= sale.count[i];
    // A refund counts on its own day, not on that of its sale. Two snacks sold on the 3rd and
    // refunded on the 4th lower the 3rd by two and raise the 4th by two, even above the count it
    // started with.
    for (const Refund& refund : refunds)
        if (counts(dayOf(refund.code)))
            for (std::size_t i = 0; i < base.size(); ++i) base[i] += sales[refund.sale].count[i];
    return base;
}
Counts full() {
    Counts stock;
    stock.fill(FULL_STOCK);
    return stock;
}
}  // namespace

Counts ShopModel::stock() const {
    // Only the first day begins with the counts given to the model. Once a later day is open the
    // shelves count as refilled, and records from before that day no longer matter.
    Counts base = openDay_ == firstDay_ ? start_ : full();
    return moved(base, sales_, refunds_, [&](const std::string& day) { return day >= openDay_; });
}

// Tells what settling into `day` would leave without changing the model. It starts from full
// shelves even when `day` is the first day.
Counts ShopModel::stockAfterSettling(const std::string& day) const {
    return moved(full(), sales_, refunds_, [&](const std::string& d) { return d >= day; });
}

// Looks at a single day by itself, because a day other than the first starts full whatever was
// sold before it.
Counts ShopModel::stockAtEndOf(const std::string& day) const {
    Counts base = day == firstDay_ ? start_ : full();
    return moved(base, sales_, refunds_, [&](const std::string& d) { return d == day; });
}

// The greatest text is the newest because codes begin with the date, year first. Sales and refunds
// are compared together; with no records the result is empty.
std::string ShopModel::newestCode() const {
    std::string newest;
    for (const Sale& sale : sales_) newest = std::max(newest, sale.code);
    for (const Refund& refund : refunds_) newest = std::max(newest, refund.code);
    return newest;
}

// ---- the check ---------------------------------------------------------------------

std::vector<std::string> ShopModel::check(const std::string& dir, bool stockSaved, const std::string& lastDay) const {
    // Works out from the recorded sales and refunds what the directory should hold and gathers
    // each difference instead of stopping at the first. An empty list means that all matched.
    std::vector<std::string> faults;
    auto expectFile = [&](const std::string& name, const std::string& bytes) {
        std::string found = readFile(dir + "/" + name);
        if (found != bytes) faults.push_back(name + " holds\n" + found + "\n--- instead of ---\n" + bytes);
    };
    // `wanted` is taken by value because names are struck off as they are found: a file that
    // strikes nothing off is one too many, and names left over are missing.
    auto expectNames = [&](const std::string& prefix, std::set<std::string> wanted) {
        for (const std::string& name : shopFiles(dir, prefix, ".txt"))
            if (wanted.erase(name) == 0) faults.push_back("a file no record asked for: " + name);
        for (const std::string& name : wanted) faults.push_back("missing: " + name);
    };

    // Every receipt and refund file, byte for byte, and no other.
    std::set<std::string> receipts, refundFiles;
    for (const Sale& sale : sales_) {
        receipts.insert("sale_" + sale.code + ".txt");
        expectFile("sale_" + sale.code + ".txt", receiptFile(sale));
    }
    for (const Refund& refund : refunds_) {
        refundFiles.insert("refund_" + refund.code + ".txt");
        expectFile("refund_" + refund.code + ".txt", refundFile(sales_[refund.sale], refund.code));
    }
    // Equal codes collapse into one entry of the set, so two sales with the same code give a size
    // of 1 against 2.
    if (receipts.size() != sales_.size()) faults.push_back("two sales share a receipt code");
    if (refundFiles.size() != refunds_.size()) faults.push_back("two refunds share a refund code");
    expectNames("sale_", receipts);
    expectNames("refund_", refundFiles);

    // The records of each day, newest first.
    std::map<std::string, Books> days;
    // The map keeps the days in ascending order, while the records within a day run from newest to
    // oldest.
    for (auto sale = sales_.rbegin(); sale != sales_.rend(); ++sale) days[dayOf(sale->code)].sales.push_back(&*sale);
    for (auto refund = refunds_.rbegin(); refund != refunds_.rend(); ++refund)
        days[dayOf(refund->code)].refunds.push_back({&*refund, &sales_[refund->sale]});

    // One settlement per day change, each closing the days since the one before.
    std::set<std::string> settlements;
    // The first settlement is dated the day after the first day: from 20260303 to a last day of
    // 20260305 there must be one for the 4th and one for the 5th.
    for (std::string day = nextDay(firstDay_); day <= lastDay; day = nextDay(day)) settlements.insert("settle_" + day + ".txt");
    expectNames("settle_", settlements);
    // Starts empty, which sorts before any day, so the first settlement takes in all earlier
    // records. The loop needs the names in ascending order, since each report begins where the one
    // before it ended.
    std::string closedFrom;
    for (const std::string& name : shopFiles(dir, "settle_", ".txt")) {
        std::string day = name.substr(7, 8);
        std::string report = readFile(dir + "/" + name);
        // The time of a settlement cannot be predicted, so only the start and the length of this
        // line are checked: "date : " is 7 characters, the dotted day and its dot 11, which leaves
        // 5 for the rest of the 23.
        std::string dateLine = report.substr(0, report.find('\n'));
        if (dateLine.rfind("date : " + dottedDay(day) + ".", 0) != 0 || dateLine.size() != 23)
            faults.push_back(name + " starts with '" + dateLine + "'");
        Books closed;
        for (const auto& [recordDay, books] : days) {
            // The range includes its start but not its end: a report for 20260305 after one for
            // 20260304 closes the 4th alone.
            if (recordDay < closedFrom || recordDay >= day) continue;
            // Days come oldest first, so putting each later day in front keeps the whole list
            // newest first.
            closed.sales.insert(closed.sales.begin(), books.sales.begin(), books.sales.end());
            closed.refunds.insert(closed.refunds.begin(), books.refunds.begin(), books.refunds.end());
        }
        expectFile(name, settlementFile(dateLine, closed));
        closedFrom = day;
    }

    // Each day's two files: exactly that day's records, its totals and its stock.
    std::set<std::string> dayFiles;
    // Days are gathered from the files found as well as from the records. A file for a day without
    // sales is thus checked too, and a day with records is checked even if it has no file.
    for (const std::string& name : shopFiles(dir, "2", "_sale_management.txt")) dayFiles.insert(name.substr(0, 8));
    for (const std::string& name : shopFiles(dir, "2", "_product.txt")) dayFiles.insert(name.substr(0, 8));
    for (const auto& [day, books] : days) dayFiles.insert(day);
    for (const std::string& day : dayFiles) {
        // For a day without records this adds empty Books to the map, which then ask for bare
        // titles and totals of 0. The loop runs over `dayFiles`, so growing `days` does not
        // disturb it.
        const Books& books = days[day];
        expectFile(day + "_sale_management.txt", saleManagementFile(books));
        expectFile(day + "_product.txt", productFile(stockAtEndOf(day), books.salesTotal(), books.refundTotal()));
    }

    // The saved stock is that of the open day, so it is compared only when the caller says it has
    // been saved.
    if (stockSaved) expectFile("timer/inventory.txt", inventoryFile(stock()));
    // The iterator does not go into subdirectories, so timer is named on its own.
    for (const std::string& where : {dir, dir + "/timer"})
        for (const auto& entry : fs::directory_iterator(where))
            if (entry.path().filename().string().ends_with(".tmp"))
                faults.push_back("a temporary left behind: " + entry.path().string());
    return faults;
}

}  // namespace clerk
