// Sample figures for the owner's report and a reader of a page's tags. See
// report_fixture.h. Threads: any test thread.
#include "report_fixture.h"

#include <cctype>

#include "records.h"

OwnerReport smallTillReport() {
    OwnerReport report;
    report.source = "./timer/pos.db";
    report.days = {20261222, 20261221};
    report.dayFigures = {{20261222, "", 2, 5, 7000, 1, 1000}, {20261221, "", 1, 4, 2000, 0, 0}};
    report.productFigures = {{20261222, "", "001", "snack", 3, 1, 3000, 1000},
                             {20261222, "", "111", "coffee", 2, 0, 4000, 0},
                             {20261221, "", "100", "water", 4, 0, 2000, 0}};
    return report;
}

namespace {

// Units an ordinary day sells at each till, in the catalogue's order.
constexpr int USUAL_UNITS[3][PRODUCT_COUNT] = {
    {14, 6, 4, 18, 10, 12, 8},  // the front counter sells a bit of everything
    {5, 9, 2, 6, 3, 7, 16},     // the café corner, coffee and ice-cream
    {3, 1, 6, 5, 1, 3, 1},      // the market stall, fruit
};
// How busy each day of 2026-12-16 (a Wednesday) to 2026-12-22 is, in tenths.
constexpr int BUSY_TENTHS[7] = {10, 11, 13, 16, 14, 9, 12};

struct Moved {
    long long sold;
    long long refunded;
};

// What product `product` did at till `till` on day `day` (0: 2026-12-16):
// the market stall shut early on 2026-12-18 and took back four fruit boxes.
Moved movedOn(int day, int till, int product) {
    if (till == 2 && day == 2) return {product == 3 ? 2 : 0, product == 2 ? 4 : 0};
    int jitter = (day * 31 + till * 17 + product * 7) % 3 - 1;
    long long sold = std::max(0, USUAL_UNITS[till][product] * BUSY_TENTHS[day] / 10 + jitter);
    long long refunded = (day + till * 3 + product * 5) % 11 == 0 ? 1 : 0;
    return {sold, refunded};
}

// One till's day, its products' rows added to the report's.
DayFigures dayOfTill(OwnerReport& report, int day, int till, const std::string& id) {
    DayFigures figures{20261216 + day, id, 0, 0, 0, 0, 0};
    for (int product = 0; product < PRODUCT_COUNT; ++product) {
        Moved moved = movedOn(day, till, product);
        const CatalogueEntry& entry = CATALOGUE[static_cast<std::size_t>(product)];
        if (moved.sold == 0 && moved.refunded == 0) continue;
        report.productFigures.push_back({figures.day, id, entry.code, entry.name, moved.sold, moved.refunded,
                                         moved.sold * entry.price, moved.refunded * entry.price});
        figures.unitsSold += moved.sold;
        figures.sales += moved.sold * entry.price;
        figures.refundCount += moved.refunded > 0 ? 1 : 0;
        figures.refunds += moved.refunded * entry.price;
    }
    figures.saleCount = (figures.unitsSold * 10 + 12) / 23;  // a receipt holds 2.3 units on average
    return figures;
}

}  // namespace

OwnerReport weekOfThreeTills(const std::vector<std::string>& names) {
    OwnerReport report;
    report.source = "server shop.example:5432, 3 tills";
    report.fromServer = true;
    const std::string ids[3] = {"till-1", "till-2", "till-3"};
    for (int day = 6; day >= 0; --day) {
        report.days.push_back(20261216 + day);
        for (int till = 0; till < 3; ++till) report.dayFigures.push_back(dayOfTill(report, day, till, ids[till]));
    }
    for (int till = 0; till < 3; ++till) {
        long long records = 0;
        for (const DayFigures& day : report.dayFigures)
            if (day.till == ids[till]) records += day.saleCount + day.refundCount;
        std::string pushed = "2026-12-22 21:0" + std::to_string(till * 3) + ":1" + std::to_string(till);
        report.tills.push_back({ids[till], names.at(static_cast<std::size_t>(till)), pushed, 4000 + records});
        for (int product = 0; product < PRODUCT_COUNT; ++product) {
            Moved last = movedOn(6, till, product);
            const CatalogueEntry& entry = CATALOGUE[static_cast<std::size_t>(product)];
            report.stock.push_back({ids[till], entry.code, entry.name, FULL_STOCK - last.sold + last.refunded});
        }
    }
    return report;
}

// ---- reading tags ---------------------------------------------------------------

std::string FoundTag::operator[](const std::string& attribute) const {
    auto at = attributes.find(attribute);
    return at == attributes.end() ? "<none>" : at->second;
}

namespace {

bool nameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }

// The attributes from `at` to the tag's end; `at` is left after the '>'.
std::map<std::string, std::string> attributesFrom(const std::string& html, std::size_t& at) {
    std::map<std::string, std::string> attributes;
    while (at < html.size() && html[at] != '>') {
        if (!nameCharacter(html[at])) {
            ++at;
            continue;
        }
        std::size_t start = at;
        while (at < html.size() && nameCharacter(html[at])) ++at;
        std::string name = html.substr(start, at - start);
        std::string value;
        if (at < html.size() && html[at] == '=') {
            ++at;
            char quote = at < html.size() && (html[at] == '"' || html[at] == '\'') ? html[at++] : ' ';
            std::size_t end = html.find_first_of(quote == ' ' ? std::string(" >") : std::string(1, quote), at);
            if (end == std::string::npos) end = html.size();
            value = html.substr(at, end - at);
            at = quote == ' ' ? end : end + 1;
        }
        attributes[name] = value;
    }
    ++at;
    return attributes;
}

}  // namespace

std::vector<FoundTag> tagsNamed(const std::string& html, const std::string& name) {
    std::vector<FoundTag> tags;
    std::string opening = "<" + name;
    for (std::size_t at = html.find(opening); at != std::string::npos; at = html.find(opening, at)) {
        at += opening.size();
        if (at < html.size() && nameCharacter(html[at])) continue;
        tags.push_back({name, attributesFrom(html, at)});
    }
    return tags;
}

std::vector<FoundTag> tagsOfClass(const std::string& html, const std::string& name, const std::string& className) {
    std::vector<FoundTag> found;
    for (const FoundTag& tag : tagsNamed(html, name))
        if (tag["class"] == className) found.push_back(tag);
    return found;
}
