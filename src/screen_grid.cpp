// The grid of drawn cells. See screen_grid.h.
#include "screen_grid.h"

#include <cstdio>

#include "utf8.h"

namespace {

// Replays terminal output into a grid of cells and turns the grid back into bytes. write() splits
// its input into escapes, controls and characters; escape() moves the cursor or clears the cells,
// and putCharacter() fills the cell under the cursor. Input cut short waits in pending_ and is put
// before the next write, so writes must come in the order the terminal gets them.
const std::string NEVER_DRAWN;

std::string cursorTo(int row, int column) {
    char text[32];
    std::snprintf(text, sizeof text, "\33[%d;%df", row, column);
    return text;
}

}  // namespace

void ScreenGrid::clearCells() {
    for (auto& line : cells_)
        for (auto& c : line) c.clear();
}

void ScreenGrid::clear() {
    clearCells();
    row_ = 1;
    column_ = 1;
    pending_.clear();
}

const std::string& ScreenGrid::cell(int row, int column) const {
    // The result is a reference, so a position off the grid needs a string that outlives the call.
    if (row < 1 || row > ROWS || column < 1 || column > COLUMNS) return NEVER_DRAWN;
    return cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
}

void ScreenGrid::putCharacter(std::string_view character) {
    if (row_ >= 1 && row_ <= ROWS && column_ >= 1 && column_ <= COLUMNS)
        cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = character;
    // Stops at 146, one past the grid: further text is dropped, not wrapped, until the cursor
    // moves back.
    if (column_ <= COLUMNS) ++column_;
}

void ScreenGrid::escape(std::string_view parameters, char final) {
    if (final == 'J' && parameters == "2") {  // the window cleared; the cursor stays
        clearCells();
        return;
    }
    if (final != 'f' && final != 'H') return;
    int numbers[2] = {0, 0};
    int which = 0;
    for (char c : parameters) {
        if (c == ';' && which == 0) {
            which = 1;
        } else if (c >= '0' && c <= '9' && numbers[which] < 10000) {
            // "12;40" gives 12 and 40. Digits are ignored once a number reaches 10000, so it stays
            // at most 99999 and cannot overflow.
            numbers[which] = numbers[which] * 10 + (c - '0');
        }
    }
    // A missing or zero number means 1, so "\33[H" goes to (1, 1). Large ones are kept;
    // putCharacter() checks the range.
    row_ = numbers[0] < 1 ? 1 : numbers[0];
    column_ = numbers[1] < 1 ? 1 : numbers[1];
}

void ScreenGrid::write(std::string_view bytes) {
    std::string joined;
    if (!pending_.empty()) {
        joined = pending_ + std::string(bytes);
        pending_.clear();
        // bytes now views joined, which must therefore live outside this block.
        bytes = joined;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c == '\33') {
            if (at + 1 >= bytes.size()) break;
            if (bytes[at + 1] != '[') {
                at += 2;
                continue;
            }
            std::size_t end = at + 2;
            while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
            // at still points to the escape's first byte, so the whole sequence is kept and read
            // again.
            if (end >= bytes.size()) break;
            escape(bytes.substr(at + 2, end - at - 2), bytes[end]);
            at = end + 1;
        } else if (c == '\b') {
            if (column_ > 1) --column_;
            ++at;
        } else if (c < 0x20 || c == 0x7F || isContinuationByte(c)) {
            ++at;  // controls and stray continuation bytes draw nothing
        } else {
            std::size_t length = claimedLength(c);
            if (at + length > bytes.size()) break;
            putCharacter(bytes.substr(at, length));
            at += length;
        }
    }
    if (at < bytes.size()) pending_ = std::string(bytes.substr(at));
}

std::string ScreenGrid::redrawBytes() const {
    std::string bytes(CLEAR_WINDOW);
    for (int row = 1; row <= ROWS; ++row) {
        int column = 1;
        while (column <= COLUMNS) {
            if (cell(row, column).empty()) {
                ++column;
                continue;
            }
            bytes += cursorTo(row, column);
            // One cursor move serves a whole run of drawn cells; gaps are skipped.
            for (; column <= COLUMNS && !cell(row, column).empty(); ++column) bytes += cell(row, column);
        }
    }
    return bytes + cursorTo(row_, column_);
}

std::string smallWindowNotice(int rows, int columns) {
    char text[128];
    std::snprintf(text, sizeof text, "pos: this window is %d x %d; the screens need %d x %d", columns, rows,
                  ScreenGrid::COLUMNS, ScreenGrid::ROWS);
    return std::string(CLEAR_WINDOW) + text;
}
