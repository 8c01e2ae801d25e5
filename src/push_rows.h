// The rows a batch of `pos push` sends, as COPY takes them: the events of
// the log, and the rows made from their bodies (sales and their lines,
// refunds and their lines, settlements, stock movements), each table's
// rows copied by COPY pos.sale (till_id, ...) FROM STDIN, the server's
// fastest way in. The table's own constraints and triggers check each
// row, a till's own ids among them. Rows can also be written as one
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

// Rows as COPY's text (a line a row, its fields between tabs), or as one
// array literal per column ({"a","b\\"c"}), a statement's parameters: a
// field at a time, row by row.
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

// No rows yet of a batch of events, as COPY's text of pos.event's
// columns, and the statement that copies them.
ColumnArrays eventArrays();
const std::string& copyEventsStatement();

// The tables made from the events: no rows yet of each, and the statement
// that copies each, in the same order.
constexpr std::size_t MADE_TABLES = 6;
std::vector<ColumnArrays> madeArrays();
const std::array<std::string, MADE_TABLES>& copyMadeStatements();

// The rows of the tables made from `event` added to `made` (madeArrays()).
// False when its body cannot be read.
bool addMadeRows(const LoggedEvent& event, std::vector<ColumnArrays>& made);
