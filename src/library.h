// The screens and the keyboard.
//
// The touch screen (columns 1-66, rows 1-22) and the customer screen
// (columns 80-145, rows 1-16) are drawn with cursor positioning only, into a
// buffer that goes to the screen in one write before the keyboard waits for
// a key (keys typed ahead are read first), and into the grid of what the screen shows (screen_grid.h), from
// which it can be drawn again whole. Words and numbers are read from the
// keyboard a word at a time; on a real terminal the keys reach the keyboard
// stream through the line editor (line_editor.h), echoed with echoTyping.
// The record files are in library_files.h.
//
// Threads: main thread only. The clock thread never draws or reads keys.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "records.h"

// ---- the terminal ---------------------------------------------------------

// Points the screens and the keyboard at these streams while it lives
// (standard input and output when none does), each time a new screen:
// nothing drawn yet, the input not ended, the window's size as last told.
// When it ends, what is drawn and not yet flushed is dropped and the streams
// before it are used again, also from a new screen. The keyboard should be
// tied to the screen so every prompt is flushed before its read.
class ScopedTerminal {
public:
    ScopedTerminal(std::istream& keyboard, std::ostream& screen);
    ~ScopedTerminal();
    ScopedTerminal(const ScopedTerminal&) = delete;
    ScopedTerminal& operator=(const ScopedTerminal&) = delete;

private:
    std::istream* previousKeyboard_;
    std::ostream* previousScreen_;
};

// True once a read has met the end of the input (or a shutdown signal).
// Every later read then returns nothing.
bool inputEnded();

// Puts what has been drawn since the last flush on the screen, in one write.
// Every read from the keyboard flushes first, unless the keyboard's stream
// has keys ready (in_avail), which are read without waiting.
void flushScreen();
// Draws the echo of the clerk's typing at the cursor; it is shown with the
// rest before the keyboard waits.
void echoTyping(std::string_view bytes);
// The cursor's column as drawn (where the clerk's typing is echoed).
int screenCursorColumn();
// Draws the whole screen again from the grid (the window cleared first).
void redrawScreen();
// Tells the screens the window's size. Smaller than 145 x 24 (but not 0 x 0,
// an unknown size): the window shows one line with the size it has and the
// size it needs, and drawing goes on into the grid only. Large enough: the
// whole screen is drawn again.
void fitWindow(int rows, int columns);
// Makes the next drawing of the touch screen frame begin by clearing the
// window, so nothing it showed before (a shell's text) stands between and
// beside the frames. For a screen that is a window; once, before the frames
// are first drawn. A window too small by then shows its notice instead, and
// is cleared when it grows, as after any resize.
void clearWindowAtFrames();

// Display1 modes.
enum ScreenMode : int {
    SCREEN_FRAME = 0,
    SCREEN_MENU = 1,
    SCREEN_CONFIRM = 2,
    SCREEN_PROMPT = 3,
    SCREEN_PANEL = 4,
};

// Moves the cursor to (row, column).
void gotoxy(int row, int column);
// Blanks 63 columns from (row, column) and leaves the cursor there.
void eraseOneLine(int row, int column);
// Shows `text` on the message line (row 20).
void showMessage(const std::string& text);

// The touch screen. SCREEN_FRAME draws the frame; SCREEN_MENU shows the
// menu and returns the clerk's choice (SALE, REFUND, STOCK or TERMINATE;
// TERMINATE also at the end of input), asking again after any other input;
// SCREEN_CONFIRM asks the yes/no question and returns 1 for the word y or yes
// and 0 for n or no (any case) or the end of input; after any other word or
// an empty line it drops the rest of that line and asks again; in a sale it
// clears the help line (row 21) first, in a refund it leaves the row as it is;
// SCREEN_PROMPT and SCREEN_PANEL draw what `key` selects and return 99; the
// payment panel also puts the receipt's code line on row 21.
// Records a mode and state do not read may be null.
int Display1(const SaleRecord* cart, const RefundRecord* refundRecord,
             const Storage* storage, int mode);

// The customer screen: mode 0 draws the frame, mode 1 the panel `key`
// selects (SALE, PAYMENT or REFUND; nothing in other states).
void Display2(const SaleRecord* cart, const RefundRecord* refundRecord, int mode);

// Draws on both screens the refund panel of `receipt` as it would stand if
// refunded at `now` (its code, now's date, its amount and lines), so the
// clerk and the customer see what is to be refunded before it is confirmed.
// Changes no record.
void showRefundToConfirm(const SaleRecord& receipt, const ClockTime& now);
// Blanks rows 4 to 15 of both screens (their panels), the frames left whole:
// a declined refund leaves nothing on them that did not happen.
void clearPanels();

// ---- keyboard ---------------------------------------------------------------

// Prompts on row 19 for the word `key` selects ("barcode : ", "money : ",
// "receipt code :") and reads it. A word longer than 12 characters is read
// whole and dropped, and so is a word holding a NUL byte: the result is then
// empty, as it is at the end of input. A receipt code may be typed as in
// the receipt file, up to 16 characters, and comes back as its 12 digits
// (receiptCodeOf).
Word Scanner();

// The receipt code a typed word stands for: 12 digits as they are, or the
// dotted form of the receipt file ("2026.12.22.11.04") without its dots.
// Anything else is an empty word, which matches no receipt.
Word receiptCodeOf(const std::string& typed);

// While `key` is SALE: reads one cart command and returns the product number
// (1-7), 0 for a word that names no product (or a quantity that is not an
// int) and -1 for "quit"; writes the sign ('+' or '-') and the quantity.
// While `key` is PAYMENT: reads money until a word is a whole number in the
// int range (showing "[ERROR] Invalid value" and asking again after any other
// word) and returns it;
// `op` and `quantity` are unused. Returns 0 at the end of input.
int turnToNumber(int* op, int* quantity);
