// The rows a batch of `pos push` sends, in the form its statements take
// them: the events of the log, and the rows made from their bodies (sales
// and their lines, refunds and their lines, settlements, stock movements),
// each column of a batch bound as one array and inserted by
// INSERT INTO pos.sale (till_id, ...) SELECT * FROM unnest($1::text[], ...).
// A till's role may not COPY into a table under row-level security, and
// temporary staging tables would cost every commit their emptying (some
// 4 ms a table); the server parses the arrays about as fast as COPY's rows.
// The table's own constraints, and its row-level security policies, check
// each row as it is inserted.
//
// Threads: any; the statements are made once, on first use, and never change.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_log.h"

// Rows as one array literal per column ({"a","b\\"c"}), the parameters of
// an insert statement below: a field at a time, row by row.
class ColumnArrays {
public:
    explicit ColumnArrays(std::size_t columns) : arrays_(columns, std::string("{")) {}
    // A text, quoted, its quotes and backslashes escaped.
    ColumnArrays& field(std::string_view value);
    // A number, as it is.
    ColumnArrays& field(long long value) {
        next() += std::to_string(value);
        return *this;
    }
    void endRow() {
        column_ = 0;
        ++rows_;
    }
    bool empty() const { return rows_ == 0; }
    // The arrays, closed, as the statement's parameters $1, $2 ...; they
    // are moved out, so a batch is held once.
    std::vector<std::optional<std::string>> take();

private:
    // The array of the row's next field, its separator written.
    std::string& next() {
        std::string& array = arrays_.at(column_++);
        if (array.size() > 1) array += ',';
        return array;
    }

    std::vector<std::string> arrays_;
    std::size_t column_ = 0;
    std::size_t rows_ = 0;
};

// Empty arrays for a batch of events, one per column of pos.event, and the
// statement that inserts them.
ColumnArrays eventArrays();
const std::string& insertEventsStatement();

// The tables made from the events: empty arrays for each, and the statement
// that inserts each, in the same order.
constexpr std::size_t MADE_TABLES = 6;
std::vector<ColumnArrays> madeArrays();
const std::array<std::string, MADE_TABLES>& insertMadeStatements();

// The rows of the tables made from `event` added to `made` (madeArrays()).
// False when its body cannot be read.
bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made);
