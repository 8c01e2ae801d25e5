// The rows a batch of `pos push` sends, in the form its statements take
// them: the events of the log, and the rows made from their bodies (sales
// and their lines, refunds and their lines, settlements, stock movements),
// each column of a batch bound as one array and inserted by
// INSERT INTO pos.sale (till_id, ...) SELECT * FROM unnest($1::text[], ...).
// A till's role may not COPY into a table under row-level security, and
// temporary staging tables would cost every commit their emptying (some
// 4 ms a table). A role the policies do not hold (the tables' owner) sends
// the same rows as COPY's text by COPY pos.sale (till_id, ...) FROM STDIN.
// The table's own constraints, and its row-level security policies, check
// each row as it is inserted.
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

// Rows as one array literal per column ({"a","b\\"c"}), the parameters of
// an insert statement below: a field at a time, row by row. Or, for a role
// that row-level security does not hold (the tables' owner), which may
// COPY, the same rows as COPY's text: a line a row, its fields between tabs.
class ColumnArrays {
public:
    enum class Form { ARRAYS, COPY_TEXT };
    explicit ColumnArrays(std::size_t columns, Form form = Form::ARRAYS)
        : arrays_(form == Form::ARRAYS ? columns : 0, std::string("{")), columns_(columns), form_(form) {}
    // A text, quoted, its quotes and backslashes escaped.
    ColumnArrays& field(std::string_view value);
    // A number, as it is.
    ColumnArrays& field(long long value) {
        next() += std::to_string(value);
        return *this;
    }
    void endRow() {
        if (form_ == Form::COPY_TEXT) copy_ += '\n';
        column_ = 0;
        ++rows_;
    }
    bool empty() const { return rows_ == 0; }
    Form form() const { return form_; }
    // The arrays, closed, as the statement's parameters $1, $2 ...; they
    // are moved out, so a batch is held once. (Form::ARRAYS)
    std::vector<std::optional<std::string>> take();
    // The rows as COPY takes them, moved out. (Form::COPY_TEXT)
    std::string takeCopyText();

private:
    // Where the row's next field goes, its separator written.
    std::string& next() {
        if (column_++ >= columns_) throw std::logic_error("a row of more fields than its table's columns");
        if (form_ == Form::COPY_TEXT) {
            if (column_ > 1) copy_ += '\t';
            return copy_;
        }
        std::string& array = arrays_[column_ - 1];
        if (array.size() > 1) array += ',';
        return array;
    }

    std::vector<std::string> arrays_;
    std::string copy_;
    std::size_t columns_;
    Form form_;
    std::size_t column_ = 0;
    std::size_t rows_ = 0;
};

// Empty arrays for a batch of events, one per column of pos.event, and the
// statement that inserts them.
ColumnArrays eventArrays(ColumnArrays::Form form = ColumnArrays::Form::ARRAYS);
const std::string& insertEventsStatement();
const std::string& copyEventsStatement();

// The tables made from the events: empty arrays for each, and the statement
// that inserts each, in the same order.
constexpr std::size_t MADE_TABLES = 6;
std::vector<ColumnArrays> madeArrays(ColumnArrays::Form form = ColumnArrays::Form::ARRAYS);
const std::array<std::string, MADE_TABLES>& insertMadeStatements();
const std::array<std::string, MADE_TABLES>& copyMadeStatements();

// The rows of the tables made from `event` added to `made` (madeArrays()).
// False when its body cannot be read.
bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made);
