// Screens, keyboard input and the record files.
//
// The touch screen (columns 1-66, rows 1-22) and the customer screen
// (columns 80-145, rows 1-16) are drawn with cursor positioning only, into a
// buffer that goes to the screen in one write before each read from the
// keyboard, and into the grid of what the screen shows (screen_grid.h), from
// which it can be drawn again whole. Words and numbers are read from the
// keyboard a word at a time; on a real terminal the keys reach the keyboard
// stream through the line editor (line_editor.h), echoed with echoTyping.
//
// The record files (receipts, refund files, stock and settlement reports and
// the daily synchronisation files) are built whole in memory by the *Text
// builders and put on disk whole by writeFileWhole.
//
// Threads: the screens and the keyboard belong to the main thread. Print in
// the SETTLE state and Synchronize also run on the clock thread, always with
// `mutex` held, as every function that keeps the record files not yet
// written must be. writeFileWhole and appendToFile keep no state and may run
// on either thread without it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

// ---- the terminal ---------------------------------------------------------

// Points the screens and the keyboard at these streams (standard input and
// output until called), with nothing drawn yet. The keyboard should be tied to the screen so every
// prompt is flushed before its read.
void useTerminal(std::istream& keyboard, std::ostream& screen);

// True once a read has met the end of the input (or a shutdown signal).
// Every later read then returns nothing.
bool inputEnded();

// Puts what has been drawn since the last flush on the screen, in one write.
// Every read from the keyboard flushes first.
void flushScreen();
// Draws the echo of the clerk's typing at the cursor and flushes.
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
// an empty line it drops the rest of that line and asks again;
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

// ---- record files -----------------------------------------------------------

// The bytes of each file, built without touching the disk.
std::string receiptText(const SaleRecord& sale);
std::string refundText(const RefundRecord& refund);
std::string stockReportText(const Storage& storage, const ClockTime& now);
// The settlement report lists, and its totals count, the records stamped
// before `now`'s day: the ones the settlement closes.
std::string settlementReportText(const Storage& storage, const SaleManagement& ledgers,
                                 const ClockTime& now);
std::string productFileText(const Storage& storage);
std::string saleManagementText(const SaleManagement& ledgers, const ClockTime& now);

// "%04d%02d%02d" of the reading's year, month and day.
std::string dateDigits(const ClockTime& t);
// The 12-digit receipt/refund code of a stamp, never more than 12 characters.
Word stampCode(const ClockTime& t);

// Puts `bytes` on disk as `path`, whole or not at all: a temporary created
// new beside it (never a name that exists, never through a link), written,
// synced, renamed over the old file, and the directory synced. Returns false
// when any step fails, a failed sync included; the old file, if any, is then
// left as it was. A `path` that is a link, a directory or anything but a
// regular file is refused, never followed, and so is a link or anything but
// a directory in place of its directory. `sync` false skips only the two
// syncs, for a file replaced so often that its loss in a crash costs little.
bool writeFileWhole(const std::string& path, const std::string& bytes, bool sync = true);

// Appends `bytes` to the regular file `path`, made when missing, for a log
// that only grows. Never through a link and never waiting: a FIFO or
// anything else there is refused. Returns false when nothing or only part
// was appended.
bool appendToFile(const std::string& path, const std::string& bytes);

// The steps of writeFileWhole that can fail.
enum class WriteStep { Create, Write, SyncFile, Rename, SyncDirectory };

// Asked by writeFileWhole before each step; tests pass a double to make
// steps fail as a full disk or a failing device would.
struct WriteFaults {
    virtual ~WriteFaults() = default;
    // 0 to take `step`, or the errno it fails with. `path` is the temporary
    // for Create, Write and SyncFile, the final name for Rename and
    // SyncDirectory. May be called on either thread.
    virtual int fail(WriteStep step, const std::string& path) = 0;
};

// Makes writeFileWhole ask `faults` (nullptr: no faults). Call only while no
// other thread writes files.
void useWriteFaults(WriteFaults* faults);

// Removes the temporaries a crashed terminal left in the shop directory and
// in ./timer: only names writeFileWhole makes, never a directory, never
// through a link. Call at start-up, before any file is written.
void removeStaleTemporaries();

// Writes the file `key` selects: the receipt (PAYMENT), the refund file
// (REFUND), the stock report (STOCK) or the settlement report (SETTLE).
// Nothing in any other state. A file that cannot be written is recorded for
// takeFileFault().
void Print(const SaleRecord* cart, const RefundRecord* refundRecord,
           const Storage* storage, const SaleManagement* ledgers);

// Rewrites the current store day's product file and sale-management file,
// and those of every earlier day that a record pushed since the last call
// belongs to (noteRecordDay). A day's product file shows the stock and the
// totals of that day's records. A file that cannot be written is recorded
// for takeFileFault().
void Synchronize(const Storage& storage, const SaleManagement& ledgers);

// Writes again every record file that could not be written, with the bytes
// it should hold; one that fails again is recorded for takeFileFault().
void writeUnwrittenFiles();

// A record's two lines in its day's sale-management file.
std::string dayLines(const Word& code, const SaleRecord& sale);

// Marks the store day of `stamp` for the next Synchronize; forgets them all.
void noteRecordDay(const ClockTime& stamp);
void forgetRecordDays();

// Records that `path` (a file, or the store) could not be written, for
// takeFileFault(); it is not written again by writeUnwrittenFiles().
void noteFileFault(const std::string& path);

// The message for the record files that could not be written since the last
// call: "[ERROR] cannot write <first>", and " and <n> more" when <n> other
// files failed after it ("" when every file was written), and forgets them. The caller
// must hold `mutex`, as every writer of record files does.
std::string takeFileFault();

// The record files that are still not on disk, by name.
std::vector<std::string> unwrittenFiles();

// Forgets every record file not yet written: a new start begins clean.
void forgetUnwrittenFiles();
