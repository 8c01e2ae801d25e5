// What the screens show, kept in the program: a grid of the 24 x 145 cells
// that have been drawn and the cursor, so the whole screen can be drawn again
// at any moment (after a resize, after Ctrl-Z and fg, after output had to be
// dropped) exactly as it stands.
//
// The grid reads the same bytes the terminal gets: the cursor moves
// ("\33[row;columnf"), the window cleared (CLEAR_WINDOW), backspace and
// UTF-8 text, one character a cell.
//
// Threads: main thread only (it belongs to the screens).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The bytes that clear the whole window and put the cursor at (1, 1).
inline constexpr std::string_view CLEAR_WINDOW = "\33[H\33[2J";

class ScreenGrid {
public:
    static constexpr int ROWS = 24;
    static constexpr int COLUMNS = 145;

    // Takes bytes as the terminal would and updates cells and cursor.
    // Text outside the grid is not kept; an unknown escape is skipped.
    void write(std::string_view bytes);
    // The bytes that draw the grid again on a cleared terminal: the
    // window cleared, every drawn cell, and the cursor put back.
    std::string redrawBytes() const;
    // The character at (row, column), 1-based; "" for a cell never drawn.
    const std::string& cell(int row, int column) const;
    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }
    // A new screen: every cell undrawn, the cursor at (1, 1).
    void clear();

private:
    void clearCells();
    void putCharacter(std::string_view character);
    void escape(std::string_view parameters, char final);

    // Rows on the heap: a grid of strings made at compile time is too much
    // for some compilers' constant evaluation.
    std::vector<std::array<std::string, COLUMNS>> cells_ = std::vector<std::array<std::string, COLUMNS>>(ROWS);
    int row_ = 1;
    int column_ = 1;
    std::string pending_;  // an escape or a UTF-8 character cut by the end of a write
};

// The one line shown instead of the screens in a window smaller than they
// need: the window cleared and the sizes it has and needs.
std::string smallWindowNotice(int rows, int columns);
