// The owner's report as one web page that opens from a USB stick: its head
// and inline styles, the period's key figures, three inline SVG charts and
// the report's tables. See report_page.h, which describes the charts' markup.
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "report_tables.h"
#include "utf8.h"

namespace {

using namespace report;

// Every text from a store or a server passes through here before it is put
// in the page, in text or in an attribute.
std::string escaped(std::string_view text) {
    std::string html;
    for (char c : text) {
        switch (c) {
            case '&': html += "&amp;"; break;
            case '<': html += "&lt;"; break;
            case '>': html += "&gt;"; break;
            case '"': html += "&quot;"; break;
            case '\'': html += "&#39;"; break;
            default: html += c;
        }
    }
    return html;
}

// ---- charts -----------------------------------------------------------------

// Okabe and Ito's colours, told apart with every common colour blindness;
// yellow and black last, as they read worst as bars on white.
const char* const TILL_COLOURS[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7",
                                    "#56B4E9", "#D55E00", "#F0E442", "#000000"};
const std::string NET_COLOUR = "#0072B2";
const std::string SOLD_COLOUR = "#009E73";
const std::string REFUND_COLOUR = "#D55E00";

std::string tillColour(std::size_t till) { return TILL_COLOURS[till % std::size(TILL_COLOURS)]; }

// One rect.
struct Bar {
    std::string attributes;  // its class and data-*, escaped
    std::string hover;       // its <title>, plain text
    long long value;
    std::string colour;
};

// One place along the chart's bottom: a day or a product.
struct Slot {
    std::string label;       // plain text
    std::string attributes;  // of the <g> that holds its bars, escaped
    std::vector<Bar> bars;
    long long total;         // written above a stacked slot
};

struct LegendEntry {
    std::string name;
    std::string colour;
};

struct Chart {
    std::string id;
    std::string title;
    std::string across;  // what the bottom axis counts
    std::string up;      // what the side axis measures
    bool stacked;        // a slot's bars one on the other, else side by side
    bool days;           // slots are days: their labels shorten as they narrow
    std::vector<Slot> slots;
    std::vector<LegendEntry> legend;
};

// The drawing's size in its own units; the page scales it to its width.
constexpr double WIDTH = 560;
constexpr double HEIGHT = 320;
constexpr double TOP = 46;
constexpr double BOTTOM = 58;
constexpr double RIGHT = 14;
// An average character (of DejaVu Sans, the widest of the usual system
// fonts) of the 13px labels and of the 12px values, to tell what fits.
constexpr double LABEL_CHARACTER = 8.3;
constexpr double VALUE_CHARACTER = 7.7;

// The side axis: from `low` to `high` in steps of `step`, drawn from the
// plot's bottom (HEIGHT - BOTTOM) up to TOP.
struct Scale {
    double low;
    double high;
    double step;
    double y(double value) const { return TOP + (high - value) / (high - low) * (HEIGHT - BOTTOM - TOP); }
};

// The lowest and highest values the bars reach, 0 always among them.
std::pair<double, double> reach(const Chart& chart) {
    double lowest = 0, highest = 0;
    for (const Slot& slot : chart.slots) {
        double up = 0, down = 0;
        for (const Bar& bar : slot.bars) {
            double value = static_cast<double>(bar.value);
            if (chart.stacked)
                (value >= 0 ? up : down) += value;
            else
                up = std::max(up, value), down = std::min(down, value);
        }
        highest = std::max(highest, up);
        lowest = std::min(lowest, down);
    }
    return {lowest, highest};
}

// The finest steps of 1, 2 or 5 times a power of ten (never below 1) that
// span the values in at most seven, so a small loss takes little room
// below the zero line; a chart of zeros (or of no days) gets 0 to 1, so
// nothing divides by zero.
Scale scaleFor(double lowest, double highest) {
    double power = std::pow(10.0, std::floor(std::log10(std::max(highest - lowest, 1.0) / 10)));
    for (int tries = 0; tries < 40; ++tries, power *= 10) {
        for (double times : {1.0, 2.0, 5.0}) {
            double step = std::max(times * power, 1.0);
            double low = std::floor(lowest / step) * step;
            double high = std::max(std::ceil(highest / step) * step, low + step);
            if ((high - low) / step <= 7) return {low, high, step};
        }
    }
    return {lowest, highest > lowest ? highest : lowest + 1, std::max(highest - lowest, 1.0)};
}

std::vector<double> ticks(const Scale& scale) {
    std::vector<double> values;
    long long count = std::llround((scale.high - scale.low) / scale.step);
    for (long long k = 0; k <= count; ++k) values.push_back(scale.low + static_cast<double>(k) * scale.step);
    return values;
}

std::string tickText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", std::fabs(value) < 0.5 ? 0.0 : value);
    return text;
}

std::string at(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

bool fits(std::string_view text, double width, double character) {
    return static_cast<double>(characterCount(text)) * character <= width;
}

// At most `count` characters of a UTF-8 text, its end shown by "…" when cut.
std::string cut(const std::string& text, std::size_t count) {
    if (characterCount(text) <= count) return text;
    std::size_t end = 0;
    for (std::size_t kept = 0; end < text.size() && kept + 1 < count; ++kept) {
        ++end;
        while (end < text.size() && isContinuationByte(static_cast<unsigned char>(text[end]))) ++end;
    }
    return text.substr(0, end) + "…";
}

// A name in at most two lines of `count` characters: broken after a space
// or a hyphen where it can be, cut where it must.
std::vector<std::string> nameLines(const std::string& name, std::size_t count) {
    if (characterCount(name) <= count) return {name};
    std::size_t broken = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] == ' ' || name[i] == '-') && characterCount(name.substr(0, i + 1)) <= count) broken = i + 1;
    if (broken == 0) return {cut(name, count)};
    std::string first = name.substr(0, name[broken - 1] == ' ' ? broken - 1 : broken);
    return {first, cut(name.substr(broken), count)};
}

// What stands under slot `index` of `count` at `width` units: days shorten
// to 12-22 and, when even that does not fit, only every so many is named
// (the newest always); products take two lines or are cut.
std::vector<std::string> slotLines(const Chart& chart, std::size_t index, std::size_t count, double width) {
    const std::string& label = chart.slots[index].label;
    if (!chart.days) return nameLines(label, static_cast<std::size_t>(std::max(1.0, (width - 4) / LABEL_CHARACTER)));
    if (fits(label, width - 6, LABEL_CHARACTER)) return {label};
    std::string shortDay = label.size() > 5 ? label.substr(5) : label;
    std::size_t every = static_cast<std::size_t>(std::ceil((5 * LABEL_CHARACTER + 6) / width));
    if ((count - 1 - index) % std::max<std::size_t>(every, 1) != 0) return {};
    return {shortDay};
}

std::string labelSvg(const std::vector<std::string>& lines, double x) {
    std::string svg = "<text class=\"label\" x=\"" + at(x) + "\" y=\"" + at(HEIGHT - BOTTOM + 19) +
                      "\" text-anchor=\"middle\">";
    for (std::size_t line = 0; line < lines.size(); ++line)
        svg += "<tspan x=\"" + at(x) + "\" dy=\"" + (line == 0 ? "0" : "15") + "\">" + escaped(lines[line]) + "</tspan>";
    return svg + "</text>";
}

std::string rectSvg(const Bar& bar, double x, double width, double from, double to, const Scale& scale) {
    double top = scale.y(std::max(from, to));
    double height = scale.y(std::min(from, to)) - top;
    return "<rect " + bar.attributes + " x=\"" + at(x) + "\" y=\"" + at(top) + "\" width=\"" + at(width) +
           "\" height=\"" + at(height) + "\" fill=\"" + bar.colour + "\"><title>" + escaped(bar.hover) +
           "</title></rect>";
}

std::string valueSvg(long long value, double x, double y) {
    return "<text class=\"value\" x=\"" + at(x) + "\" y=\"" + at(y) + "\" text-anchor=\"middle\">" + number(value) +
           "</text>";
}

// One bar on another from the zero line, up for gains and down for losses,
// and the slot's total by the end of the stack when `withValue`.
std::string stackSvg(const Slot& slot, double x, double width, const Scale& scale, bool withValue) {
    double barWidth = std::min(width * 0.62, 64.0);
    double left = x + (width - barWidth) / 2;
    double up = 0, down = 0;
    std::string svg;
    for (const Bar& bar : slot.bars) {
        double value = static_cast<double>(bar.value);
        double& base = value >= 0 ? up : down;
        svg += rectSvg(bar, left, barWidth, base, base + value, scale);
        base += value;
    }
    if (withValue)
        svg += valueSvg(slot.total, x + width / 2, slot.total >= 0 ? scale.y(up) - 5 : scale.y(down) + 14);
    return svg;
}

// The bars next to each other, each with its value above it when `withValues`.
std::string besideSvg(const Slot& slot, double x, double width, const Scale& scale, bool withValues) {
    if (slot.bars.empty()) return "";
    double count = static_cast<double>(slot.bars.size());
    double groupWidth = std::min(width * 0.76, 34 * count);
    double barWidth = groupWidth / count;
    std::string svg;
    for (std::size_t i = 0; i < slot.bars.size(); ++i) {
        const Bar& bar = slot.bars[i];
        double left = x + (width - groupWidth) / 2 + static_cast<double>(i) * barWidth;
        double value = static_cast<double>(bar.value);
        svg += rectSvg(bar, left + 1, barWidth - 2, 0, value, scale);
        if (withValues)
            svg += valueSvg(bar.value, left + barWidth / 2, value >= 0 ? scale.y(value) - 5 : scale.y(value) + 14);
    }
    return svg;
}

double plotLeft(const Scale& scale) {
    std::size_t widest = 1;
    for (double value : ticks(scale)) widest = std::max(widest, tickText(value).size());
    return 34 + VALUE_CHARACTER * static_cast<double>(widest);
}

// The chart's title, the grid with the side axis's ticks, and both axes' names.
std::string frameSvg(const Chart& chart, const Scale& scale, double left) {
    std::string svg = "<text class=\"chart-title\" x=\"12\" y=\"24\">" + escaped(chart.title) + "</text>";
    for (double value : ticks(scale)) {
        std::string y = at(scale.y(value));
        svg += "<line class=\"grid\" x1=\"" + at(left) + "\" x2=\"" + at(WIDTH - RIGHT) + "\" y1=\"" + y +
               "\" y2=\"" + y + "\"/><text class=\"tick\" x=\"" + at(left - 6) + "\" y=\"" + at(scale.y(value) + 4) +
               "\" text-anchor=\"end\">" + tickText(value) + "</text>";
    }
    double middle = (TOP + HEIGHT - BOTTOM) / 2;
    svg += "<text class=\"axis-name\" transform=\"translate(16 " + at(middle) +
           ") rotate(-90)\" text-anchor=\"middle\">" + escaped(chart.up) + "</text>";
    svg += "<text class=\"axis-name\" x=\"" + at((left + WIDTH - RIGHT) / 2) + "\" y=\"" + at(HEIGHT - 10) +
           "\" text-anchor=\"middle\">" + escaped(chart.across) + "</text>";
    return svg;
}

// Values are written by every bar or by none, so a missing one never reads
// as a zero: none when the widest would crowd its neighbours (the tables
// hold them all).
bool valuesFit(const Chart& chart, double width) {
    for (const Slot& slot : chart.slots) {
        if (chart.stacked && !fits(number(slot.total), width - 4, VALUE_CHARACTER)) return false;
        double each = width / static_cast<double>(std::max<std::size_t>(slot.bars.size(), 1)) - 2;
        for (const Bar& bar : slot.bars)
            if (!chart.stacked && !fits(number(bar.value), each, VALUE_CHARACTER)) return false;
    }
    return true;
}

std::string slotsSvg(const Chart& chart, const Scale& scale, double left) {
    std::size_t count = chart.slots.size();
    if (count == 0)
        return "<text class=\"empty\" x=\"" + at((left + WIDTH - RIGHT) / 2) + "\" y=\"" +
               at((TOP + HEIGHT - BOTTOM) / 2) + "\" text-anchor=\"middle\">no store days with records</text>";
    double width = (WIDTH - RIGHT - left) / static_cast<double>(count);
    bool withValues = valuesFit(chart, width);
    std::string svg;
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& slot = chart.slots[i];
        double x = left + static_cast<double>(i) * width;
        svg += "<g " + slot.attributes + ">";
        svg += chart.stacked ? stackSvg(slot, x, width, scale, withValues) : besideSvg(slot, x, width, scale, withValues);
        svg += labelSvg(slotLines(chart, i, count, width), x + width / 2) + "</g>";
    }
    return svg;
}

std::string legendHtml(const Chart& chart) {
    if (chart.legend.empty()) return "";
    std::string html = "<ul class=\"legend\">";
    for (const LegendEntry& entry : chart.legend)
        html += "<li><span class=\"swatch\" style=\"background:" + entry.colour + "\"></span>" + escaped(entry.name) +
                "</li>";
    return html + "</ul>";
}

std::string chartHtml(const Chart& chart) {
    auto [lowest, highest] = reach(chart);
    Scale scale = scaleFor(lowest, highest);
    double left = plotLeft(scale);
    double zero = scale.y(0);
    std::string svg = "<figure class=\"chart\" id=\"" + chart.id + "-chart\">\n<svg xmlns=\"http://www.w3.org/2000/svg\"" +
                      " viewBox=\"0 0 " + at(WIDTH) + " " + at(HEIGHT) + "\" role=\"img\" aria-labelledby=\"" +
                      chart.id + "-title\"><title id=\"" + chart.id + "-title\">" + escaped(chart.title) + "</title>";
    svg += frameSvg(chart, scale, left) + slotsSvg(chart, scale, left);
    svg += "<line class=\"zero\" x1=\"" + at(left) + "\" x2=\"" + at(WIDTH - RIGHT) + "\" y1=\"" + at(zero) +
           "\" y2=\"" + at(zero) + "\"/></svg>\n";
    return svg + legendHtml(chart) + "</figure>\n";
}

std::string attribute(const std::string& name, const std::string& value) {
    return " " + name + "=\"" + escaped(value) + "\"";
}

std::string takingsHover(const Takings& takings) {
    return "net " + number(takings.net()) + " (sales " + number(takings.sales) + " in " + number(takings.saleCount) +
           ", refunds " + number(takings.refunds) + " in " + number(takings.refundCount) + ")";
}

// Net per day, oldest on the left as time runs; from a server one bar per
// till, stacked.
Chart netChart(const OwnerReport& report, const Figures& figures) {
    Chart chart{"net", "Net sales per day", "store day", "net sales", true, true, {}, {}};
    for (std::size_t day = figures.days.size(); day-- > 0;) {
        std::string shown = dayText(figures.days[day]);
        const Takings& all = figures.byDay[day];
        Slot slot{shown, "class=\"day\"" + attribute("data-day", shown) + attribute("data-value", number(all.net())),
                  {}, all.net()};
        std::string bar = "class=\"bar net\"" + attribute("data-day", shown);
        if (!report.fromServer)
            slot.bars.push_back(
                {bar + attribute("data-value", number(all.net())), shown + ": " + takingsHover(all), all.net(), NET_COLOUR});
        for (std::size_t till = 0; report.fromServer && till < figures.tills.size(); ++till) {
            const Takings& takings = figures.byDayAndTill[day][till];
            slot.bars.push_back({bar + attribute("data-till", figures.tills[till]) +
                                     attribute("data-value", number(takings.net())),
                                 shown + ", " + tillLabel(figures, till) + ": " + takingsHover(takings),
                                 takings.net(), tillColour(till)});
        }
        chart.slots.push_back(slot);
    }
    for (std::size_t till = 0; report.fromServer && till < figures.tills.size(); ++till)
        chart.legend.push_back({tillLabel(figures, till), tillColour(till)});
    return chart;
}

Chart unitsChart(const Figures& figures) {
    Chart chart{"units", "Units per product", "product", "units", false, false, {},
                {{"sold", SOLD_COLOUR}, {"refunded", REFUND_COLOUR}}};
    for (std::size_t product = 0; product < figures.products.size(); ++product) {
        const ProductName& named = figures.products[product];
        const Movement& moved = figures.byProduct[product];
        std::string code = attribute("data-product", named.code);
        std::string shown = named.name.empty() ? named.code : named.name;
        std::string hover = named.code + " " + named.name + ": ";
        chart.slots.push_back({shown, "class=\"product\"" + code,
                               {{"class=\"bar units\"" + code + attribute("data-value", number(moved.unitsSold)),
                                 hover + number(moved.unitsSold) + " sold for " + number(moved.sales),
                                 moved.unitsSold, SOLD_COLOUR},
                                {"class=\"bar units-refunded\"" + code +
                                     attribute("data-value", number(moved.unitsRefunded)),
                                 hover + number(moved.unitsRefunded) + " refunded for " + number(moved.refunds),
                                 moved.unitsRefunded, REFUND_COLOUR}},
                               0});
    }
    return chart;
}

Chart refundsChart(const Figures& figures) {
    Chart chart{"refunds", "Refunds per day", "store day", "amount refunded", true, true, {}, {}};
    for (std::size_t day = figures.days.size(); day-- > 0;) {
        std::string shown = dayText(figures.days[day]);
        const Takings& all = figures.byDay[day];
        std::string hover = shown + ": " + number(all.refunds) + " in " + number(all.refundCount) +
                            (all.refundCount == 1 ? " refund" : " refunds");
        chart.slots.push_back({shown, "class=\"refund-day\"" + attribute("data-day", shown),
                               {{"class=\"bar refunds\"" + attribute("data-day", shown) +
                                     attribute("data-value", number(all.refunds)),
                                 hover, all.refunds, REFUND_COLOUR}},
                               all.refunds});
    }
    return chart;
}

// ---- tables and the page ------------------------------------------------------

std::string cellHtml(const std::string& tag, const std::string& text, bool isNumber) {
    return "<" + tag + (isNumber ? " class=\"n\"" : "") + ">" + escaped(text) + "</" + tag + ">";
}

std::string rowHtml(const Table& table, const std::vector<std::string>& cells, const std::string& tag) {
    std::string html = "<tr>";
    for (std::size_t column = 0; column < table.columns.size(); ++column)
        html += cellHtml(tag, column < cells.size() ? cells[column] : "", table.columns[column].number);
    return html + "</tr>\n";
}

std::string headHtml(const Table& table) {
    std::string html = "<thead>\n";
    std::vector<GroupSpan> spans = groupSpans(table);
    if (spans.size() < table.columns.size()) {
        html += "<tr class=\"groups\">";
        for (const GroupSpan& span : spans)
            html += "<th colspan=\"" + std::to_string(span.last - span.first + 1) + "\"" +
                    (span.label.empty() ? "" : " class=\"group\"") + ">" + escaped(span.label) + "</th>";
        html += "</tr>\n";
    }
    std::vector<std::string> headings;
    for (const Column& column : table.columns) headings.push_back(column.heading);
    return html + rowHtml(table, headings, "th") + "</thead>\n";
}

std::string tableHtml(const Table& table) {
    std::string html = "<section class=\"figures\">\n<h2>" + escaped(table.title) +
                       "</h2>\n<div class=\"scroll\"><table>\n" + headHtml(table) + "<tbody>\n";
    for (const auto& row : table.rows) html += rowHtml(table, row, "td");
    html += "</tbody>\n";
    if (!table.totals.empty()) html += "<tfoot>\n" + rowHtml(table, table.totals, "td") + "</tfoot>\n";
    return html + "</table></div>\n</section>\n";
}

std::string cardHtml(const std::string& name, long long figure, const std::string& note) {
    return "<div class=\"card\"><div class=\"name\">" + escaped(name) + "</div><div class=\"figure\">" +
           number(figure) + "</div><div class=\"note\">" + escaped(note) + "</div></div>\n";
}

// Four key figures of the period, two by two.
std::string cardsHtml(const OwnerReport& report, const Figures& figures) {
    const Takings& all = figures.period;
    std::string html = "<div class=\"cards\">\n";
    html += cardHtml("Net", all.net(), "sales less refunds");
    html += cardHtml("Sales", all.sales, number(all.saleCount) + " receipts, " + number(all.unitsSold) + " units");
    html += cardHtml("Refunds", all.refunds, number(all.refundCount) + (all.refundCount == 1 ? " refund" : " refunds"));
    if (report.fromServer)
        html += cardHtml("Tills", static_cast<long long>(figures.tills.size()), "pushing to this server");
    else
        html += cardHtml("Store days", static_cast<long long>(figures.days.size()), "with records");
    return html + "</div>\n";
}

// No network at all: a system font stack, and a policy that lets the page
// fetch nothing and run nothing even if a name slipped past escaping.
const char* const PAGE_HEAD = R"(<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<style>
:root{--ink:#1f2933;--muted:#5f6b76;--line:#dde2e7;--band:#f6f8fa}
*{box-sizing:border-box}
body{margin:0;background:#fff;color:var(--ink);line-height:1.4;
font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Liberation Sans","DejaVu Sans",Arial,sans-serif}
main{max-width:1100px;margin:0 auto;padding:20px 16px 40px}
h1{font-size:1.6rem;margin:0 0 2px}
h2{font-size:1.1rem;margin:28px 0 8px}
.meta{margin:0;color:var(--muted)}
.empty-note{margin:20px 0;padding:12px 16px;background:var(--band);border-left:4px solid var(--muted)}
.overview{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,440px),1fr));gap:16px;margin:18px 0}
.cards{display:grid;grid-template-columns:1fr 1fr;grid-auto-rows:1fr;gap:12px}
.card{border:1px solid var(--line);border-radius:8px;padding:10px 14px;
display:flex;flex-direction:column;justify-content:center}
.card .name{color:var(--muted);font-size:.9rem}
.card .figure{font-size:1.7rem;font-weight:600;font-variant-numeric:tabular-nums}
.card .note{color:var(--muted);font-size:.85rem}
figure.chart{margin:0;border:1px solid var(--line);border-radius:8px;padding:6px 6px 8px}
figure.chart svg{display:block;width:100%;height:auto}
svg text{font-family:inherit;font-size:13px;fill:var(--ink)}
svg .chart-title{font-size:16px;font-weight:600}
svg .tick,svg .axis-name,svg .empty{fill:var(--muted)}
svg .tick,svg .value{font-size:12px}
svg .grid{stroke:#e8ebee;stroke-width:1}
svg .zero{stroke:var(--ink);stroke-width:1.2}
svg .bar:hover{opacity:.75}
.legend{list-style:none;display:flex;flex-wrap:wrap;gap:4px 18px;margin:4px 10px 0;padding:0;font-size:.9rem}
.swatch{display:inline-block;width:12px;height:12px;border-radius:2px;margin-right:6px;vertical-align:-1px}
.scroll{width:fit-content;max-width:100%;overflow-x:auto;-webkit-overflow-scrolling:touch;
border:1px solid var(--line);border-radius:8px}
table{border-collapse:collapse;font-variant-numeric:tabular-nums;font-size:.95rem}
th,td{padding:5px 12px;text-align:left;white-space:nowrap;border-bottom:1px solid var(--line)}
th{font-weight:600;background:var(--band)}
.n{text-align:right}
tr.groups th{border-bottom:0;padding-bottom:0;color:var(--muted);font-weight:500}
tr.groups th.group{text-align:center;border-bottom:2px solid var(--line)}
tbody tr:nth-child(even){background:#fbfcfd}
tfoot td{font-weight:600;border-top:2px solid var(--ink);border-bottom:0}
@media (max-width:600px){main{padding:12px 10px 28px}h1{font-size:1.3rem}th,td{padding:4px 8px}}
</style>
)";

}  // namespace

std::string reportHtml(const OwnerReport& report) {
    Figures figures = gather(report);
    std::string period = periodText(figures.days);
    std::string source = report.source.empty() ? "" : " of " + report.source;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n" + std::string(PAGE_HEAD) + "<title>" +
                       escaped("Owner's report" + source) + "</title>\n</head>\n<body>\n<main>\n";
    html += "<header>\n<h1>Owner's report</h1>\n<p class=\"meta source\">" +
            escaped(report.source.empty() ? "" : "From " + report.source) + "</p>\n<p class=\"meta period\">" +
            escaped(period) + "</p>\n</header>\n";
    if (figures.days.empty())
        html += "<p class=\"empty-note\">No store day has records in this period, so there are no sales to show.</p>\n";
    // The key figures first and the charts beside and below them: two by two
    // on a wide screen, one above the other on a phone.
    html += "<section class=\"overview\">\n" + cardsHtml(report, figures) + chartHtml(netChart(report, figures)) +
            chartHtml(unitsChart(figures)) + chartHtml(refundsChart(figures)) + "</section>\n";
    for (const Table& table : reportTables(report, figures)) html += tableHtml(table);
    return html + "</main>\n</body>\n</html>\n";
}
