// Screens, keyboard input and the record files.
//
// The touch screen (columns 1-66, rows 1-22) and the customer screen
// (columns 80-145, rows 1-16) are drawn with cursor positioning only; the
// terminal is never cleared or switched out of line mode. Words and numbers
// are read from the keyboard a word at a time.
//
// The record files (receipts, refund files, stock and settlement reports and
// the daily synchronisation files) are built whole in memory by the *Text
// builders and put on disk whole by writeFileWhole.
//
// Threads: the screens and the keyboard belong to the main thread. Print in
// the SETTLE state and Synchronize also run on the clock thread, always with
// `mutex` held.
#pragma once

#include <iosfwd>
#include <string>

#include "records.h"

// ---- the terminal ---------------------------------------------------------

// Points the screens and the keyboard at these streams (standard input and
// output until called). The keyboard should be tied to the screen so every
// prompt is flushed before its read.
void useTerminal(std::istream& keyboard, std::ostream& screen);

// True once a read has met the end of the input (or a shutdown signal).
// Every later read then returns nothing.
bool inputEnded();

// Display1 modes.
enum ScreenMode : int {
    SCREEN_FRAME = 0,
    SCREEN_MENU = 1,
    SCREEN_CONFIRM = 2,
    SCREEN_PROMPT = 3,
    SCREEN_PANEL = 4,
};

// Moves the cursor to (row, column) and flushes the screen.
void gotoxy(int row, int column);
// Blanks 63 columns from (row, column) and leaves the cursor there.
void eraseOneLine(int row, int column);
// Shows `text` on the message line (row 20).
void showMessage(const std::string& text);

// The touch screen. SCREEN_FRAME draws the frame; SCREEN_MENU shows the
// menu and returns the clerk's choice (SALE, REFUND, STOCK or TERMINATE;
// TERMINATE also at the end of input), asking again after any other input;
// SCREEN_CONFIRM asks the yes/no question and returns 1 for y/Y and 0 for
// n/N or the end of input, asking again after any other answer;
// SCREEN_PROMPT and SCREEN_PANEL draw what `key` selects and return 99.
// Records a mode and state do not read may be null.
int Display1(const SaleRecord* cart, const RefundRecord* refundRecord,
             const Storage* storage, int mode);

// The customer screen: mode 0 draws the frame, mode 1 the panel `key`
// selects (SALE, PAYMENT or REFUND; nothing in other states).
void Display2(const SaleRecord* cart, const RefundRecord* refundRecord, int mode);

// ---- keyboard ---------------------------------------------------------------

// Prompts on row 19 for the word `key` selects ("barcode : ", "money : ",
// "receipt code :") and reads it. A word longer than 12 characters is read
// whole and dropped: the result is then empty, as it is at the end of input.
Word Scanner();

// While `key` is SALE: reads one cart command and returns the product number
// (1-7), 0 for a word that names no product (or a quantity that is not an
// int) and -1 for "quit"; writes the sign ('+' or '-') and the quantity.
// While `key` is PAYMENT: reads money until a word gives an int amount
// (asking again after an overlong or out-of-range word) and returns it;
// `op` and `quantity` are unused. Returns 0 at the end of input.
int turnToNumber(int* op, int* quantity);

// ---- record files -----------------------------------------------------------

// The bytes of each file, built without touching the disk.
std::string receiptText(const SaleRecord& sale);
std::string refundText(const RefundRecord& refund);
std::string stockReportText(const Storage& storage, const ClockTime& now);
std::string settlementReportText(const Storage& storage, const SaleManagement& ledgers,
                                 const ClockTime& now);
std::string productFileText(const Storage& storage);
std::string saleManagementText(const SaleManagement& ledgers, const ClockTime& now);

// "%04d%02d%02d" of the reading's year, month and day.
std::string dateDigits(const ClockTime& t);
// The 12-digit receipt/refund code of a stamp, never more than 12 characters.
Word stampCode(const ClockTime& t);

// Puts `bytes` on disk as `path`, whole or not at all: a temporary file in the
// same directory, flushed and synced, renamed over the old one. Returns false
// when any step fails; the old file, if any, is then left as it was.
bool writeFileWhole(const std::string& path, const std::string& bytes);

// Writes the file `key` selects: the receipt (PAYMENT), the refund file
// (REFUND), the stock report (STOCK) or the settlement report (SETTLE).
// Nothing in any other state. A file that cannot be written is recorded for
// takeFileFault().
void Print(const SaleRecord* cart, const RefundRecord* refundRecord,
           const Storage* storage, const SaleManagement* ledgers);

// Rewrites the current store day's product file and sale-management file.
// A file that cannot be written is recorded for takeFileFault().
void Synchronize(const Storage& storage, const SaleManagement& ledgers);

// The message for the first record file that could not be written since the
// last call ("" when every file was written), and forgets it. The caller must
// hold `mutex`, as every writer of record files does.
std::string takeFileFault();
