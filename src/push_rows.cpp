// The rows a batch of `pos push` sends. See push_rows.h.
#include "push_rows.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "event_log.h"

namespace {

// A table of the schema pos that a batch fills, and its columns with the
// types the batch hands them as.
struct FilledTable {
    const char* name;
    const char* columns;
};

// The event log, then the tables made from the events, in the order of `Made`.
constexpr FilledTable EVENTS_TABLE = {
    "event", "till_id text, sequence bigint, kind text, store_time timestamp, body text"};
constexpr FilledTable MADE_FROM_EVENTS[] = {
    {"sale", ("till_id text, sequence bigint, receipt_code text, store_time timestamp, store_day date,"
              " amount bigint, money bigint, change bigint")},
    {"sale_line", "till_id text, sequence bigint, product_code text, product text, price bigint, count bigint"},
    {"refund", ("till_id text, sequence bigint, refund_code text, receipt_code text, store_time timestamp,"
                " store_day date, amount bigint")},
    {"refund_line", "till_id text, sequence bigint, product_code text, product text, price bigint, count bigint"},
    {"settlement", ("till_id text, sequence bigint, store_time timestamp, closed_day date, total_sales bigint,"
                    " sale_count bigint, total_refund bigint, refund_count bigint")},
    {"stock_movement", "till_id text, sequence bigint, product_code text, product text, change bigint, why text"},
};
enum Made { SALES, SALE_LINES, REFUNDS, REFUND_LINES, SETTLEMENTS, MOVEMENTS };
static_assert(std::size(MADE_FROM_EVENTS) == MADE_TABLES);

// The statement that copies a batch's rows of `table` in COPY's text.
std::string copyStatement(const FilledTable& table) {
    std::string names;
    std::string_view columns = table.columns;
    for (std::size_t at = 0; at < columns.size();) {
        std::size_t comma = std::min(columns.find(',', at), columns.size());
        std::string_view column = columns.substr(at, comma - at);
        column.remove_prefix(std::min(column.find_first_not_of(' '), column.size()));
        names += (names.empty() ? "" : ", ") + std::string(column.substr(0, column.find(' ')));
        at = comma + 1;
    }
    return "COPY pos." + std::string(table.name) + " (" + names + ") FROM STDIN";
}

std::size_t columnCount(const FilledTable& table) {
    std::string_view columns = table.columns;
    return static_cast<std::size_t>(std::count(columns.begin(), columns.end(), ',')) + 1;
}

}  // namespace

ColumnArrays& ColumnArrays::field(std::string_view value) {
    std::string& out = next();
    if (form_ == Form::COPY_TEXT) {
        // COPY's text escapes the backslash and the characters that end a field or a row.
        for (char c : value) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default: out += c;
            }
        }
        return *this;
    }
    std::string& array = out;
    array += '"';
    std::size_t run = 0;  // the start of the characters not yet written
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (value[at] != '"' && value[at] != '\\') continue;
        array.append(value.substr(run, at - run));
        array += '\\';
        run = at;
    }
    array.append(value.substr(run));
    array += '"';
    return *this;
}

std::vector<std::optional<std::string>> ColumnArrays::take() {
    std::vector<std::optional<std::string>> closed;
    for (std::string& array : arrays_) closed.push_back(std::move(array += '}'));
    arrays_.assign(arrays_.size(), "{");
    rows_ = 0;
    return closed;
}

std::string ColumnArrays::takeCopyText() {
    rows_ = 0;
    return std::exchange(copy_, std::string());
}

ColumnArrays eventArrays() { return ColumnArrays(columnCount(EVENTS_TABLE), ColumnArrays::Form::COPY_TEXT); }

std::vector<ColumnArrays> madeArrays() {
    std::vector<ColumnArrays> made;
    for (const FilledTable& table : MADE_FROM_EVENTS)
        made.emplace_back(columnCount(table), ColumnArrays::Form::COPY_TEXT);
    return made;
}

const std::string& copyEventsStatement() {
    static const std::string sql = copyStatement(EVENTS_TABLE);
    return sql;
}

const std::array<std::string, MADE_TABLES>& copyMadeStatements() {
    static const std::array<std::string, MADE_TABLES> statements = [] {
        std::array<std::string, MADE_TABLES> made;
        for (std::size_t t = 0; t < made.size(); ++t) made[t] = copyStatement(MADE_FROM_EVENTS[t]);
        return made;
    }();
    return statements;
}

bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made) {
    BodyFacts facts;
    if (!readBody(event.body, facts)) return false;
    const std::string& till = event.tillId;
    std::string day = event.storeTime.substr(0, 10);
    auto lines = [&](ColumnArrays& rows) {
        for (const BodyProduct& line : facts.lines) {
            rows.field(till).field(event.sequence).field(line.code).field(line.product).field(line.price);
            rows.field(line.count).endRow();
        }
    };
    const char* why = EVENT_STOCK_SET;
    if (event.kind == EVENT_SALE) {
        made[SALES].field(till).field(event.sequence).field(facts.receipt).field(event.storeTime).field(day);
        made[SALES].field(facts.amount).field(facts.money).field(facts.change).endRow();
        lines(made[SALE_LINES]);
        why = "sale";
    } else if (event.kind == EVENT_REFUND) {
        made[REFUNDS].field(till).field(event.sequence).field(facts.refund).field(facts.receipt);
        made[REFUNDS].field(event.storeTime).field(day).field(facts.amount).endRow();
        lines(made[REFUND_LINES]);
        why = "refund";
    } else if (event.kind == EVENT_SETTLEMENT) {
        made[SETTLEMENTS].field(till).field(event.sequence).field(event.storeTime).field(facts.closedDay);
        made[SETTLEMENTS].field(facts.totalSales).field(facts.saleCount).field(facts.totalRefund);
        made[SETTLEMENTS].field(facts.refundCount).endRow();
        why = "restock";
    }
    for (const BodyProduct& change : facts.stock) {
        made[MOVEMENTS].field(till).field(event.sequence).field(change.code).field(change.product);
        made[MOVEMENTS].field(change.change).field(why).endRow();
    }
    return true;
}

