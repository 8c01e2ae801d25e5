// The canonical bodies of the till's events. See event_log.h.
#include "event_log.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds one compact JSON object; keys come in the order they are added.
class Json {
public:
    Json& text(const char* key, const std::string& value) {
        name(key);
        quoted(value);
        return *this;
    }
    Json& number(const char* key, long long value) {
        name(key);
        out_ += std::to_string(value);
        return *this;
    }
    // A value already made as JSON (an array, an object).
    Json& raw(const char* key, const std::string& value) {
        name(key);
        out_ += value;
        return *this;
    }
    std::string done() const { return out_ + "}"; }

private:
    void name(const char* key) {
        out_ += out_.size() == 1 ? "" : ",";
        quoted(key);
        out_ += ':';
    }
    // Every byte below 0x20, the quote and the backslash escaped; the rest
    // as it is, so a text has one form only.
    void quoted(const std::string& value) {
        out_ += '"';
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out_ += escaped;
            } else {
                out_ += static_cast<char>(c);
            }
        }
        out_ += '"';
    }

    std::string out_ = "{";
};

std::string array(const std::string& items) { return "[" + items + "]"; }

// The lines of a receipt that hold units, in catalogue order.
std::string lines(const SaleRecord& sale) {
    std::string items;
    for (std::size_t i = 0; i < sale.item.size(); ++i) {
        if (sale.item[i].count <= 0) continue;
        if (!items.empty()) items += ',';
        items += Json()
                     .text("code", CATALOGUE[i].code)
                     .text("product", CATALOGUE[i].name)
                     .number("price", sale.item[i].price)
                     .number("count", sale.item[i].count)
                     .done();
    }
    return array(items);
}

// The products whose stock changed, in catalogue order.
std::string changes(const StockChanges& stock) {
    std::string items;
    for (std::size_t i = 0; i < stock.size(); ++i) {
        if (stock[i] == 0) continue;
        if (!items.empty()) items += ',';
        items += Json()
                     .text("code", CATALOGUE[i].code)
                     .text("product", CATALOGUE[i].name)
                     .number("change", stock[i])
                     .done();
    }
    return array(items);
}

std::string wordText(const Word& word) { return std::string(word.data(), ::strnlen(word.data(), word.size())); }

std::string dayText(const ClockTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
    return text;
}

}  // namespace

std::string storeTimeText(const ClockTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::string saleBody(const SaleRecord& sale, const StockChanges& stock) {
    return Json()
        .text("receipt", wordText(sale.code))
        .text("time", storeTimeText(sale.date))
        .number("amount", sale.amount)
        .number("money", sale.money)
        .number("change", sale.change)
        .raw("lines", lines(sale))
        .raw("stock", changes(stock))
        .done();
}

std::string refundBody(const RefundRecord& refund, const StockChanges& stock) {
    return Json()
        .text("refund", wordText(refund.code))
        .text("receipt", wordText(refund.receipt.code))
        .text("time", storeTimeText(refund.date))
        .number("amount", refund.receipt.amount)
        .raw("lines", lines(refund.receipt))
        .raw("stock", changes(stock))
        .done();
}

std::string settlementBody(const ClockTime& at, const SettlementTotals& totals, const StockChanges& stock) {
    return Json()
        .text("time", storeTimeText(at))
        .text("closed_day", dayText(totals.closedDay))
        .number("total_sales", totals.totalSales)
        .number("sale_count", totals.saleCount)
        .number("total_refund", totals.totalRefund)
        .number("refund_count", totals.refundCount)
        .raw("stock", changes(stock))
        .done();
}

std::string stockSetBody(const ClockTime& at, const StockChanges& stock) {
    return Json().text("time", storeTimeText(at)).raw("stock", changes(stock)).done();
}
