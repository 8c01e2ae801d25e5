// The grid of what the screens show, and drawing it again.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "library.h"
#include "process.h"
#include "screen_grid.h"
#include "support.h"

namespace {

TEST(Grid, KeepsWhatWasDrawnCellByCellWithTheCursor) {
    ScreenGrid grid;
    // The five letters of Touch take columns 28 to 32, and "command: " takes 2 to 10, so the two
    // zeros land on 11 and 12. The backspace steps from 13 to 12, the 1 overwrites the second
    // zero, and the cursor ends on 13 again.
    grid.write("\33[2;28fTouch\33[19;2fcommand: 00\b1");
    EXPECT_EQ(grid.cell(2, 28), "T");
    EXPECT_EQ(grid.cell(2, 32), "h");
    EXPECT_EQ(grid.cell(19, 11), "0");
    EXPECT_EQ(grid.cell(19, 12), "1") << "backspace moves back one cell";
    EXPECT_EQ(grid.cell(1, 1), "") << "never drawn";
    EXPECT_EQ(grid.cursorRow(), 19);
    EXPECT_EQ(grid.cursorColumn(), 13);
}

TEST(Grid, TakesCharactersAndEscapesCutBetweenWrites) {
    ScreenGrid grid;
    std::string bytes = "\33[1;1f┌─┐\33[24;1f";
    // Each box character is three bytes in UTF-8, so a write can end inside a character as well as
    // inside an escape. The grid must hold the unfinished bytes until the next write, or the
    // character would be lost.
    for (char c : bytes) grid.write(std::string(1, c));
    EXPECT_EQ(grid.cell(1, 1), "┌");
    EXPECT_EQ(grid.cell(1, 2), "─");
    EXPECT_EQ(grid.cell(1, 3), "┐");
    EXPECT_EQ(grid.cursorRow(), 24);
    EXPECT_EQ(grid.cursorColumn(), 1);
}

TEST(Grid, RedrawGivesTheSameScreenOnAGarbledTerminal) {
    ScreenGrid grid;
    std::string drawing = "\33[1;1f┌──┐\33[1;136fright edge\33[19;2fmoney : 12";
    grid.write(drawing);
    ScreenModel shown;
    shown.feed(drawing);
    ScreenModel garbled;
    // The fifteen x reach column 16 while "money : 12" ends at column 11, so the redraw has to
    // blank leftovers as well as print what was drawn.
    garbled.feed("\33[5;5fgarbage everywhere\33[19;2fxxxxxxxxxxxxxxx");
    garbled.feed(grid.redrawBytes());
    for (int row = 1; row <= 24; ++row) EXPECT_EQ(garbled.row(row), shown.row(row)) << row;
    EXPECT_EQ(garbled.cursorRow(), 19);
    EXPECT_EQ(garbled.cursorColumn(), 12);
    EXPECT_EQ(garbled.text(1, 136, 10), "right edge");
}

TEST(Grid, ForgetsEveryCellWhenTheWindowIsCleared) {
    ScreenGrid grid;
    // Row 24, column 145 is the last corner of the window, where a clear that stops one cell short
    // would show.
    grid.write("\33[5;5fold\33[24;145fz");
    grid.write(CLEAR_WINDOW);
    grid.write("new");
    EXPECT_EQ(grid.cell(5, 5), "");
    EXPECT_EQ(grid.cell(24, 145), "");
    EXPECT_EQ(grid.cell(1, 1), "n") << "the cursor went home";
    EXPECT_EQ(grid.cursorColumn(), 4);
}

TEST(Grid, SmallWindowNoticeNamesBothSizes) {
    // The model takes rows first, then columns, while the notice names the width first.
    ScreenModel small(20, 100);
    small.feed("\33[3;3fold");
    small.feed(smallWindowNotice(20, 100));
    EXPECT_EQ(small.row(1).substr(0, 55), "pos: this window is 100 x 20; the screens need 145 x 24");
    EXPECT_EQ(small.row(3), std::string(100, ' '));
}

}  // namespace

namespace {

// A screen that counts the writes it is given.
class CountingScreen : public std::streambuf {
public:
    int writes = 0;
    std::string bytes;

protected:
    // No put area is set up, so output comes straight here or to overflow, and the count is the
    // number of times bytes were handed over.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        ++writes;
        bytes.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        ++writes;
        bytes += traits_type::to_char_type(c);
        return c;
    }
};

// Keys as a clerk types them: each one there only once it is read, none
// ready before.
class KeysOneAtATime : public std::streambuf {
public:
    explicit KeysOneAtATime(std::string keys) : keys_(std::move(keys)) {}

protected:
    // The get area holds one key and points into keys_, which must therefore not change while it
    // is read. Once that key is taken, showmanyc answers 0, so a check for waiting input finds
    // none.
    int_type underflow() override {
        if (next_ >= keys_.size()) return traits_type::eof();
        setg(&keys_[next_], &keys_[next_], &keys_[next_] + 1);
        ++next_;
        return traits_type::to_int_type(*gptr());
    }
    std::streamsize showmanyc() override { return 0; }

private:
    std::string keys_;
    std::size_t next_ = 0;
};

TEST(Drawing, ReachesTheScreenInOneWriteBeforeEachWaitWithTheSameBytes) {
    ScratchDir dir;
    freshStore();
    SaleRecord cart{};
    init_SU(&cart);
    cart.item[0].count = 1;
    cart.amount = 1000;
    // Three draws, then a read that makes the program wait. It returns the barcode as a number:
    // 001 gives 1 and 100 gives 4.
    auto drawStep = [&] {
        key = SALE;
        Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
        Display2(&cart, nullptr, 1);
        Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
        int op = 0, quantity = 0;
        return turnToNumber(&op, &quantity);
    };

    KeysOneAtATime typed("001\n100\n");
    std::istream keys(&typed);
    CountingScreen counted;
    std::ostream screen(&counted);
    {
        ScopedTerminal counting(keys, screen);
        EXPECT_EQ(drawStep(), 1);
        EXPECT_EQ(counted.writes, 1) << "panels and prompt, then the wait for keys";
        EXPECT_EQ(drawStep(), 4);
        EXPECT_EQ(counted.writes, 2);
        flushScreen();
        EXPECT_EQ(counted.writes, 2) << "nothing left to write";
    }

    // Typed ahead (a scanner, a paste): read without waiting, and what both
    // steps drew goes out together once the program waits (here: flushes).
    std::istringstream ahead("001\n100\n");
    CountingScreen together;
    std::ostream aheadScreen(&together);
    {
        ScopedTerminal counting(ahead, aheadScreen);
        EXPECT_EQ(drawStep(), 1);
        EXPECT_EQ(drawStep(), 4);
        // The bound leaves room for one write during the steps; the exact check after the flush
        // then shows there was no second.
        EXPECT_LE(together.writes, 1) << "the keys were there: nothing waited";
        flushScreen();
        EXPECT_EQ(together.writes, 1);
    }

    ScriptedTerminal plain("001\n100\n");
    drawStep();
    drawStep();
    flushScreen();
    EXPECT_EQ(plain.output(), counted.bytes) << "the same bytes in the same order";
    EXPECT_EQ(together.bytes, counted.bytes);
    freeLedgers(sm);
}

}  // namespace
