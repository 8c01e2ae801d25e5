// The rows a batch of `pos push` sends, as COPY takes them: the events of
// the log, and the rows made from their bodies (sales and their lines,
// refunds and their lines, settlements, stock movements), each table's
// rows copied by COPY pos.sale (till_id, ...) FROM STDIN (FORMAT binary),
// the server's fastest way in: it takes each value as it stores it. The
// table's own constraints and triggers check each row, a till's own ids
// among them. Rows can also be written as one
// array literal per column, for a statement that binds them (the push's
// comparison of the events the server held).
//
// Threads: any; the statements are made once, on first use, and never change.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store_log.h"

// How a column's values go into COPY's binary rows: the server's own
// representation, so it parses no text (its bigint, its timestamp and date
// as microseconds and days since 2000-01-01).
enum class ColumnType { TEXT, BIGINT, TIMESTAMP, DATE };

// Rows in COPY's binary format (a row's field count, then each field's
// length and bytes), or as one array literal per column ({"a","b\\"c"}),
// a statement's parameters: a field at a time, row by row.
class ColumnArrays {
public:
    enum class Form { ARRAYS, COPY_BINARY };
    // Rows as one array literal per column.
    explicit ColumnArrays(std::size_t columns) : arrays_(columns, std::string("{")), columns_(columns) {}
    // Rows in COPY's binary format, for columns of these types.
    explicit ColumnArrays(std::vector<ColumnType> types);
    // A text; for a timestamp or a date column, the store's
    // "2026-12-22 11:04:00" or "2026-12-22".
    ColumnArrays& field(std::string_view value);
    // A number.
    ColumnArrays& field(long long value);
    void endRow() {
        column_ = 0;
        ++rows_;
    }
    bool empty() const { return rows_ == 0; }
    Form form() const { return form_; }
    // Whether every value so far fitted its column: a time or a date of the
    // store's shape, a number where the column holds numbers. (Form::COPY_BINARY)
    bool fits() const { return fits_; }
    // The arrays, closed, as the statement's parameters $1, $2 ...; they
    // are moved out, so a batch is held once. (Form::ARRAYS)
    std::vector<std::optional<std::string>> take();
    // The rows as COPY takes them, its header and trailer around them,
    // moved out. (Form::COPY_BINARY)
    std::string takeCopyData();
    // The rows alone, moved out: a piece of a COPY that copyHeader() opens
    // and copyTrailer() ends. (Form::COPY_BINARY)
    std::string takeRows();

private:
    // Where the row's next field goes, its separator written (Form::ARRAYS).
    std::string& nextArray() {
        if (column_++ >= columns_) throw std::logic_error("a row of more fields than its table's columns");
        std::string& array = arrays_[column_ - 1];
        if (array.size() > 1) array += ',';
        return array;
    }
    // The type of the row's next field, the row's field count written
    // before its first. (Form::COPY_BINARY)
    ColumnType nextBinary();

    std::vector<std::string> arrays_;
    std::vector<ColumnType> types_;
    std::string copy_;
    std::size_t columns_;
    Form form_ = Form::ARRAYS;
    std::size_t column_ = 0;
    std::size_t rows_ = 0;
    bool fits_ = true;
};

// No rows yet of a batch of events, in COPY's binary format of pos.event's
// columns, and the statement that copies them.
ColumnArrays eventArrays();
const std::string& copyEventsStatement();

// What opens and what ends a COPY's rows in its binary format.
std::string_view copyHeader();
std::string_view copyTrailer();

// The tables made from the events: no rows yet of each, and the statement
// that copies each, in the same order.
constexpr std::size_t MADE_TABLES = 6;
std::vector<ColumnArrays> madeArrays();
const std::array<std::string, MADE_TABLES>& copyMadeStatements();

// The rows of the tables made from `event` added to `made` (madeArrays()).
// False when its body cannot be read or a value of it fits no column
// (then what it added is to be dropped with the batch).
bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made);
