// The rows a batch of `pos push` sends. See push_rows.h.
#include "push_rows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "event_log.h"

namespace {

// A table of the schema pos that a batch fills, and its columns with the
// types the batch hands them as.
struct FilledTable {
    const char* name;
    // Written as "name type" pairs parted by commas. The order is the one in which the rows'
    // fields must be added, since binary COPY matches values to columns by position alone.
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
// Indexes the vector madeArrays returns, so the names must stand in the order of MADE_FROM_EVENTS.
// The assertion below checks only the number of tables, not their order.
enum Made { SALES, SALE_LINES, REFUNDS, REFUND_LINES, SETTLEMENTS, MOVEMENTS };
static_assert(std::size(MADE_FROM_EVENTS) == MADE_TABLES);

// The columns of `table`, each "name type".
std::vector<std::string_view> columnsOf(const FilledTable& table) {
    // The views point into the table's string literal, so they stay valid after the return. In
    // "till_id text, sequence bigint" the first comma is at 12, giving "till_id text"; the next
    // column starts at 13 and loses its leading space.
    std::vector<std::string_view> found;
    std::string_view columns = table.columns;
    for (std::size_t at = 0; at < columns.size();) {
        // After the last column find returns npos, which min turns into the end of the text; `at`
        // then passes the end and the loop stops.
        std::size_t comma = std::min(columns.find(',', at), columns.size());
        std::string_view column = columns.substr(at, comma - at);
        column.remove_prefix(std::min(column.find_first_not_of(' '), column.size()));
        found.push_back(column);
        at = comma + 1;
    }
    return found;
}

// The statement that copies a batch's rows of `table` in COPY's binary format.
std::string copyStatement(const FilledTable& table) {
    // Naming the columns makes the statement independent of their order in the server's table. For
    // sale_line it begins "COPY pos.sale_line (till_id, sequence, product_code".
    std::string names;
    for (std::string_view column : columnsOf(table))
        names += (names.empty() ? "" : ", ") + std::string(column.substr(0, column.find(' ')));
    return "COPY pos." + std::string(table.name) + " (" + names + ") FROM STDIN (FORMAT binary)";
}

std::vector<ColumnType> columnTypes(const FilledTable& table) {
    std::vector<ColumnType> types;
    for (std::string_view column : columnsOf(table)) {
        std::string_view type = column.substr(column.find(' ') + 1);
        // A type not named here is taken as TEXT, so a new column type needs a branch of its own
        // and an encoding in ColumnArrays::field.
        types.push_back(type == "bigint"      ? ColumnType::BIGINT
                        : type == "timestamp" ? ColumnType::TIMESTAMP
                        : type == "date"      ? ColumnType::DATE
                                              : ColumnType::TEXT);
    }
    return types;
}

// ---- COPY's binary format -------------------------------------------------------------

// The stream's opening: its signature, no flags, no header extension.
constexpr std::string_view BINARY_HEADER{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
// A row's field count of -1 ends the stream.
constexpr std::string_view BINARY_TRAILER{"\377\377", 2};
// A field's length of -1: NULL, which no column of the tables takes.
constexpr std::uint32_t NULL_LENGTH = 0xffffffff;

// Writes the low `bytes` bytes, highest first, as COPY's binary format wants: 5000 in 4 bytes
// becomes 00 00 13 88. Negative numbers come in cast to unsigned, which keeps their two's
// complement bits.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The `width` digits of `text` at `at` as a number, when they are all digits.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t width) {
    // This check comes before any pointer into the text is formed, so a short text gives nothing.
    // The widths used are 2 and 4, which fit an int, so from_chars cannot overflow.
    if (at + width > text.size()) return std::nullopt;
    const char* first = text.data() + at;
    if (!std::all_of(first, first + width, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int value = 0;
    std::from_chars(first, first + width, value);
    return value;
}

// The days from 2000-01-01 to "2026-12-22" (the server's date), when it is
// a real date of that shape.
std::optional<long long> serverDay(std::string_view text) {
    // digitsAt accepts a text of any length, so these may run before the size is checked; the
    // dashes are looked at only once it is known to be 10.
    std::optional<int> year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !year || !month || !day) return std::nullopt;
    // February has 29 here, and the test below refuses that day outside leap years: 2000-02-29
    // passes, 1900-02-29 does not.
    constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = *year % 4 == 0 && (*year % 100 != 0 || *year % 400 == 0);
    if (*month < 1 || *month > 12 || *day < 1 || *day > DAYS[*month - 1] || (*month == 2 && *day == 29 && !leap))
        return std::nullopt;
    // The days from 1970-01-01 of a civil date (H. Hinnant's algorithm; the
    // years here are never negative), then from 2000-01-01.
    int y = *year - (*month <= 2 ? 1 : 0);
    // Years are counted from March, so a leap day falls at a year's end, in eras of 400 years or
    // 146097 days. For 2000-01-01, y is 1999, era 4, yearOfEra 399, dayOfYear 306 and dayOfEra
    // 146037, which makes 10957 days from 1970 and 0 in the end.
    int era = y / 400;
    int yearOfEra = y - era * 400;
    int dayOfYear = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
    int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    constexpr long long FROM_1970_TO_2000 = 10957;
    return era * 146097LL + dayOfEra - 719468 - FROM_1970_TO_2000;
}

// The microseconds from 2000-01-01 00:00 to "2026-12-22 11:04:00" (the
// server's timestamp), when it is a real time of that shape.
std::optional<long long> serverTime(std::string_view text) {
    // The length is checked first because the fixed positions after it are read without a check of
    // their own.
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    std::optional<long long> day = serverDay(text.substr(0, 10));
    std::optional<int> hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (!day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The day is a long long, so the whole product is worked out in 64 bits. "2000-01-02 00:00:01"
    // gives 86401 seconds, or 86401000000; times before 2000 come out negative.
    return (((*day * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000000LL;
}

}  // namespace

ColumnArrays::ColumnArrays(std::vector<ColumnType> types)
    : types_(std::move(types)), columns_(types_.size()), form_(Form::COPY_BINARY) {}

// The first field of a row also writes the row's 16-bit field count, which is the table's full
// number of columns. A row must therefore get a value for each column, or the server would misread
// what follows.
ColumnType ColumnArrays::nextBinary() {
    if (column_ >= columns_) throw std::logic_error("a row of more fields than its table's columns");
    if (column_ == 0) putBigEndian(copy_, columns_, 2);
    return types_[column_++];
}

ColumnArrays& ColumnArrays::field(std::string_view value) {
    if (form_ == Form::ARRAYS) {
        std::string& array = nextArray();
        array += '"';
        // Characters are copied in runs, and a quote or backslash starts a new run after its added
        // backslash. For a"b the loop writes a and a backslash, and the last append adds the quote
        // and b.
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
    ColumnType type = nextBinary();
    // `when` stays empty for text columns and for a date or time that is not real, which then
    // falls through to the last branch.
    std::optional<long long> when = type == ColumnType::TIMESTAMP ? serverTime(value)
                                    : type == ColumnType::DATE    ? serverDay(value)
                                                                  : std::nullopt;
    if (type == ColumnType::TEXT && value.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        // A binary field is its length in 4 bytes and then its bytes, so text needs no escaping:
        // "sale" is 00 00 00 04 and four characters.
        putBigEndian(copy_, value.size(), 4);
        copy_.append(value);
    } else if (when && type == ColumnType::TIMESTAMP) {
        putBigEndian(copy_, 8, 4);
        putBigEndian(copy_, static_cast<std::uint64_t>(*when), 8);
    } else if (when) {
        // A date is a 4-byte signed day count. Going through int32_t first keeps the sign bits of
        // days before 2000.
        putBigEndian(copy_, 4, 4);
        putBigEndian(copy_, static_cast<std::uint32_t>(static_cast<std::int32_t>(*when)), 4);
    } else {
        // The NULL keeps the row's field count right, while fits_ records that the rows must not
        // be sent; addMadeRows reports it through fits().
        fits_ = false;
        putBigEndian(copy_, NULL_LENGTH, 4);
    }
    return *this;
}

ColumnArrays& ColumnArrays::field(long long value) {
    if (form_ == Form::ARRAYS) {
        nextArray() += std::to_string(value);
        return *this;
    }
    // A number is accepted for a bigint column only. Any other type means the fields are out of
    // step with the table's columns, and the rows are marked as not fitting.
    if (nextBinary() != ColumnType::BIGINT) {
        fits_ = false;
        putBigEndian(copy_, NULL_LENGTH, 4);
        return *this;
    }
    putBigEndian(copy_, 8, 4);
    putBigEndian(copy_, static_cast<std::uint64_t>(value), 8);
    return *this;
}

std::vector<std::optional<std::string>> ColumnArrays::take() {
    std::vector<std::optional<std::string>> closed;
    for (std::string& array : arrays_) closed.push_back(std::move(array += '}'));
    // The strings were moved from just above, so each is set afresh to an opening brace for the
    // next batch.
    arrays_.assign(arrays_.size(), "{");
    rows_ = 0;
    return closed;
}

// Gives a complete COPY stream, header and trailer included, for rows sent in one go. takeRows
// gives the bare rows, which can be joined with other pieces in one COPY.
std::string ColumnArrays::takeCopyData() {
    rows_ = 0;
    std::string data;
    data.reserve(BINARY_HEADER.size() + copy_.size() + BINARY_TRAILER.size());
    data.append(BINARY_HEADER).append(copy_).append(BINARY_TRAILER);
    copy_.clear();
    return data;
}

std::string ColumnArrays::takeRows() {
    rows_ = 0;
    std::string rows = std::move(copy_);
    // A moved-from string has no specified content, so it is cleared before new rows are added.
    copy_.clear();
    return rows;
}

// A stream carries the header once before its first rows and the trailer once after its last,
// however many pieces lie between.
std::string_view copyHeader() { return BINARY_HEADER; }
std::string_view copyTrailer() { return BINARY_TRAILER; }

ColumnArrays eventArrays() { return ColumnArrays(columnTypes(EVENTS_TABLE)); }

std::vector<ColumnArrays> madeArrays() {
    std::vector<ColumnArrays> made;
    for (const FilledTable& table : MADE_FROM_EVENTS) made.emplace_back(columnTypes(table));
    return made;
}

const std::string& copyEventsStatement() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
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

// On false, rows of this event may already be in `made`, so the caller has to drop the arrays, as
// makeRowsOf does by returning a problem before they are taken.
bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made) {
    BodyFacts facts;
    if (!readBody(event.body, facts)) return false;
    const std::string& till = event.tillId;
    // The date part of the store time: "2026-12-22 11:04:00" gives "2026-12-22".
    std::string day = event.storeTime.substr(0, 10);
    // Serves both sale_line and refund_line, whose columns are the same and in the same order.
    auto lines = [&](ColumnArrays& rows) {
        for (const BodyProduct& line : facts.lines) {
            rows.field(till).field(event.sequence).field(line.code).field(line.product).field(line.price);
            rows.field(line.count).endRow();
        }
    };
    // Kinds other than a sale, refund or settlement keep this reason and add nothing but stock
    // movements.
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
        // The closed day comes from the body, not from the store time as `day` does, so the two
        // may differ.
        made[SETTLEMENTS].field(till).field(event.sequence).field(event.storeTime).field(facts.closedDay);
        made[SETTLEMENTS].field(facts.totalSales).field(facts.saleCount).field(facts.totalRefund);
        made[SETTLEMENTS].field(facts.refundCount).endRow();
        why = "restock";
    }
    // Runs for every kind of event; one whose body lists no stock changes adds no movement rows.
    for (const BodyProduct& change : facts.stock) {
        made[MOVEMENTS].field(till).field(event.sequence).field(change.code).field(change.product);
        made[MOVEMENTS].field(change.change).field(why).endRow();
    }
    return std::all_of(made.begin(), made.end(), [](const ColumnArrays& rows) { return rows.fits(); });
}

