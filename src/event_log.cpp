// The canonical bodies of the till's events. See event_log.h.
#include "event_log.h"

#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace {

// Builds one compact JSON object; keys come in the order they are added.
class Json {
public:
    Json& text(const char* key, const std::string& value) {
        name(key);
        quoted(value);
        return *this;
    }
    // Always plain decimal digits with a leading '-' when negative, which is the form
    // BodyReader::number takes back.
    Json& number(const char* key, long long value) {
        name(key);
        out_ += std::to_string(value);
        return *this;
    }
    // A value already made as JSON (an array, an object).
    Json& raw(const char* key, const std::string& value) {
        // `value` goes in with no quoting and no check, so it has to be complete JSON already; the
        // bodies below pass what lines() and changes() return.
        name(key);
        out_ += value;
        return *this;
    }
    // Returns a closed copy and leaves out_ open. With no key added the result is "{}".
    std::string done() const { return out_ + "}"; }

private:
    void name(const char* key) {
        // A size of 1 means out_ still holds just its opening brace, so the first key gets no
        // comma: {"time":... and then ,"stock":...
        out_ += out_.size() == 1 ? "" : ",";
        quoted(key);
        out_ += ':';
    }
    // Every byte below 0x20, the quote and the backslash escaped; the rest
    // as it is, so a text has one form only.
    void quoted(const std::string& value) {
        out_ += '"';
        // Read as unsigned char: where plain char is signed, the bytes of a UTF-8 character would
        // be negative, pass the test below 0x20 and be escaped.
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
    // item[i] and CATALOGUE[i] are the same product, so the two must keep the same order. The
    // price comes from the sale's record, the code and name from the catalogue.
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
        // Negative changes are kept: 2 units sold, with nothing else moved, give "change":-2. When
        // no product changed, the result is "[]".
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

// The length is bounded by the array's size, so a word that fills it with no terminating zero is
// still read whole and not past its end.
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
    // The order of these calls is the order of the keys in the body, so moving one changes the
    // bytes of every sale written afterwards. A new key also needs a case in readBody, which
    // refuses keys it does not know.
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
    // Amount and lines are taken from the receipt held inside the refund, so they describe the
    // whole receipt refunded; `stock` alone tells what came back.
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

// ---- bodies read back ---------------------------------------------------------

namespace {

// Reads the JSON the builders above write: no white space, objects of
// strings, whole numbers and arrays of such objects.
class BodyReader {
public:
    // Keeps a reference to `text`, which must outlive the reader.
    explicit BodyReader(const std::string& text) : text_(text) {}

    // Reads an object, handing each key to `member`, which reads its value.
    template <typename Member>
    bool object(Member member) {
        // After a failure the position stays where reading stopped, so a false result ends the
        // whole read; nothing tries another reading from there.
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string key;
            // `member` must consume exactly its value, leaving the position at ',' or '}'. A comma
            // with no key after it fails here, as string() finds no quote.
            if (!string(key) || !take(':') || !member(key)) return false;
        } while (take(','));
        return take('}');
    }

    // Reads an array, each item by `item`.
    template <typename Item>
    bool array(Item item) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!item()) return false;
        } while (take(','));
        return take(']');
    }

    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // The writer escapes these bytes, so a bare one cannot come from it.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            char escaped = text_[at_++];
            switch (escaped) {
                case '"': case '\\': case '/': out += escaped; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': if (!unicode(out)) return false; break;
                default: return false;
            }
        }
        // The loop also stops at the end of the text; an unclosed string then fails here.
        return take('"');
    }

    // Gathers the digits as an unsigned magnitude of at most 2^63, the size of the lowest long
    // long, and applies the sign last.
    bool number(long long& out) {
        std::size_t start = at_;
        bool negative = take('-');
        std::size_t digits = at_;
        unsigned long long value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            unsigned digit = static_cast<unsigned>(text_[at_++] - '0');
            // Tests before multiplying, so value * 10 + digit cannot pass 2^63. With value
            // 922337203685477580, digit 8 gives a limit of 922337203685477580 and is taken; digit
            // 9 gives 922337203685477579 and is refused.
            if (value > (9223372036854775808ULL - digit) / 10) return false;
            value = value * 10 + digit;
        }
        // Refuses a '-' with no digits, and 2^63 itself without a sign.
        if (at_ == digits || (!negative && value > 9223372036854775807ULL)) return at_ = start, false;
        // Subtracting in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5,
        // which converts to -5, and 2^63 converts to the lowest long long.
        out = negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
        return true;
    }

    bool atEnd() const { return at_ == text_.size(); }

private:
    bool take(char c) {
        // A mismatch consumes nothing, so callers can use take() to test for an optional
        // character.
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // \uXXXX of the basic plane, as UTF-8; a surrogate is refused.
    bool unicode(std::string& out) {
        // The position is just past the 'u'; four more characters must remain.
        if (at_ + 4 > text_.size()) return false;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            char h = text_[at_++];
            unsigned digit = h >= '0' && h <= '9' ? static_cast<unsigned>(h - '0')
                             : h >= 'a' && h <= 'f' ? static_cast<unsigned>(h - 'a' + 10)
                             : h >= 'A' && h <= 'F' ? static_cast<unsigned>(h - 'A' + 10)
                                                    : 16;
            // 16 marks a character that is no hex digit. For 000a the digits build up 0, 0, 0, 10,
            // a newline.
            if (digit == 16) return false;
            code = code * 16 + digit;
        }
        // Surrogates are halves of a UTF-16 pair and have no UTF-8 form of their own.
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        appendUtf8(out, code);
        return true;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

// Appends to `products` without clearing it; readBody starts from empty lists.
bool readProducts(BodyReader& in, std::vector<BodyProduct>& products) {
    return in.array([&] {
        BodyProduct product;
        bool read = in.object([&](const std::string& key) {
            if (key == "code") return in.string(product.code);
            if (key == "product") return in.string(product.product);
            if (key == "price") return in.number(product.price);
            if (key == "count") return in.number(product.count);
            if (key == "change") return in.number(product.change);
            return false;
        });
        // Added even when its object failed to read; the false returned next stops the array and,
        // through it, the whole body.
        products.push_back(std::move(product));
        return read;
    });
}

}  // namespace

bool readBody(const std::string& body, BodyFacts& facts) {
    // Cleared first, so nothing of an earlier body remains. After a false result `facts` may be
    // partly filled and should not be used.
    facts = BodyFacts{};
    BodyReader in(body);
    // Keys may come in any order and none is required, so a caller that needs a field has to check
    // it. The "change" matched here is the sale's money; a product's "change" is consumed inside
    // readProducts.
    bool read = in.object([&](const std::string& key) {
        if (key == "receipt") return in.string(facts.receipt);
        if (key == "refund") return in.string(facts.refund);
        if (key == "time") return in.string(facts.time);
        if (key == "closed_day") return in.string(facts.closedDay);
        if (key == "amount") return in.number(facts.amount);
        if (key == "money") return in.number(facts.money);
        if (key == "change") return in.number(facts.change);
        if (key == "total_sales") return in.number(facts.totalSales);
        if (key == "sale_count") return in.number(facts.saleCount);
        if (key == "total_refund") return in.number(facts.totalRefund);
        if (key == "refund_count") return in.number(facts.refundCount);
        if (key == "lines") return readProducts(in, facts.lines);
        if (key == "stock") return readProducts(in, facts.stock);
        return false;
    });
    return read && in.atEnd();
}
