// The screens and the keyboard. See library.h.
#include "library.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string_view>

#include "calendar.h"
#include "library_files.h"
#include "number_text.h"
#include "screen_grid.h"

namespace {

std::istream* keyboard = &std::cin;
std::ostream* screen = &std::cout;
bool ended = false;

// ---- output -------------------------------------------------------------------

// What has been drawn since the last flush, and what the screen shows.
std::string drawn;
ScreenGrid grid;
bool held = false;  // the window is too small: the grid is kept, the terminal shows the notice
bool clearAtFrames = false;  // the next touch screen frame begins by clearing the window

// Drawing typed ahead of is held back at most this much before it is shown.
constexpr std::size_t MOST_HELD_BACK = 1 << 16;

void draw(std::string_view bytes) {
    drawn += bytes;
    grid.write(bytes);
    if (drawn.size() >= MOST_HELD_BACK) flushScreen();
}

__attribute__((format(printf, 1, 2))) void put(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) draw(std::string_view(text, static_cast<std::size_t>(std::min<int>(length, sizeof text - 1))));
}

void putAt(int row, int column, std::string_view text) {
    gotoxy(row, column);
    draw(text);
}

// Writes straight to the terminal, past the grid.
void showNow(const std::string& bytes) {
    screen->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    screen->flush();
}

std::string repeat(std::string_view piece, int times) {
    std::string line;
    for (int i = 0; i < times; ++i) line += piece;
    return line;
}

const std::string TOP_BORDER = "┌" + repeat("─", 64) + "┐";
const std::string SIDE_LINE = "│" + std::string(64, ' ') + "│";
const std::string BOTTOM_BORDER = "└" + repeat("─", 64) + "┘";  // also the separators

constexpr const char* MENU_TEXT = "SALE[0]        REFUND[1]        STOCK[2]       TERMINATE[3]";
constexpr const char* SALE_KEYS = "ADD[+]              MINUS[-]              BARCODE[code]";
constexpr const char* SALE_HELP = "**help** : if you stop this action, enter 'quit'";
constexpr const char* QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";
constexpr const char* COUNT_HEADING = "product name     │        price        │       count";
constexpr const char* VOLUME_HEADING = "product name     │        price        │      volume";

// The customer screen stands 79 columns right of the touch screen.
constexpr int CUSTOMER = 79;

// ---- input --------------------------------------------------------------------

// Every read from the keyboard goes through these two, so whatever has been
// drawn is on the screen before the program waits for the clerk. Keys typed
// ahead (a scanner, a paste, a clerk faster than the screen) are read
// without waiting, so what they draw goes to the screen together, in one
// write, once the program waits again.
void flushUnlessTypedAhead() {
    if (keyboard->rdbuf() == nullptr || keyboard->rdbuf()->in_avail() <= 0) flushScreen();
}
int peekKey() {
    flushUnlessTypedAhead();
    return keyboard->peek();
}
int getKey() {
    flushUnlessTypedAhead();
    return keyboard->get();
}

bool isBlank(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)); }
bool isLineBlank(int c) { return c == ' ' || c == '\t'; }
bool isLineEnd(int c) { return c == '\n' || c == '\r'; }

// Skips whitespace; false (and the input marked ended) when none is left.
bool skipBlanks() {
    while (isBlank(peekKey())) getKey();
    if (peekKey() != EOF) return true;
    ended = true;
    return false;
}

// Drops what is left of the current line, its line end included.
void dropRestOfLine() {
    for (int c = getKey(); c != EOF; c = getKey())
        if (isLineEnd(c)) return;
    ended = true;
}

enum class WordRead { Fits, Refused, None };

// Reads a whitespace-delimited word into `word`, leaving the whitespace after
// it in the input. A word longer than `maxLength` characters (at most the
// array's size less its NUL), or one holding a NUL byte, is read whole and
// refused: `word` is then empty.
WordRead readWord(std::span<char> word, std::size_t maxLength = 12) {
    maxLength = std::min(maxLength, word.size() - 1);
    std::fill(word.begin(), word.end(), '\0');
    if (!skipBlanks()) return WordRead::None;
    std::size_t length = 0;
    bool refused = false;
    for (int c = peekKey(); c != EOF && !isBlank(c); c = peekKey()) {
        getKey();
        if (c == '\0' || length >= maxLength)
            refused = true;
        else
            word[length++] = static_cast<char>(c);
    }
    if (!refused) return WordRead::Fits;
    std::fill(word.begin(), word.end(), '\0');
    return WordRead::Refused;
}

// The int a word spells: an optional sign and digits and, with `wholeWord`,
// nothing after them. nullopt for anything else or a number beyond an int.
std::optional<int> leadingNumber(std::string_view text, bool wholeWord) {
    std::size_t at = 0;
    std::optional<int> value = readInteger(text, at);
    if (!value || (wholeWord && at != text.size())) return std::nullopt;
    return value;
}

enum class NumberRead { Number, NotNumber, None };

// Reads an integer the way the menu's "%d" does: leading whitespace skipped,
// the number's characters taken, the first other character left in the
// input. Input that does not begin with a number consumes its word.
NumberRead readMenuNumber(int& value) {
    if (!skipBlanks()) return NumberRead::None;
    std::string number;
    if (peekKey() == '+' || peekKey() == '-') number += static_cast<char>(getKey());
    while (std::isdigit(peekKey()) && number.size() < 16) number += static_cast<char>(getKey());
    auto parsed = leadingNumber(number.c_str(), true);
    if (!parsed || std::isdigit(peekKey())) {
        while (peekKey() != EOF && !isBlank(peekKey())) getKey();
        return NumberRead::NotNumber;
    }
    value = *parsed;
    return NumberRead::Number;
}

// Prints the prompt `key` selects on row 19 and reads the word after it.
WordRead promptedWord(Word& word) {
    eraseOneLine(19, 2);
    switch (key) {
        case PAYMENT:
            eraseOneLine(21, 2);
            gotoxy(19, 2);
            put("money : ");
            break;
        case SALE: put("barcode : "); break;
        case REFUND: {
            put("receipt code :");
            std::array<char, 17> typed{};  // the dotted form of the receipt file is 16 characters
            WordRead read = readWord(typed, 16);
            word = receiptCodeOf(typed.data());
            return read;
        }
        default: break;
    }
    return readWord(word);
}

int barcodeNumber(const Word& word) {
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        if (std::strcmp(word.data(), CATALOGUE[i].code) == 0) return static_cast<int>(i) + 1;
    if (std::strcmp(word.data(), "quit") == 0) return -1;
    return 0;
}

int readCartCommand(int* op, int* quantity) {
    Word word;
    if (readWord(word) == WordRead::None) return 0;
    bool minus = std::strcmp(word.data(), "-") == 0;
    bool plus = std::strcmp(word.data(), "+") == 0;
    *op = minus ? '-' : '+';
    if (!minus && !plus) {
        *quantity = 1;
        return barcodeNumber(word);
    }
    word = Scanner();
    if (inputEnded()) return 0;
    eraseOneLine(19, 2);
    put("volume : ");
    Word volume;
    std::optional<int> units;
    if (readWord(volume) == WordRead::Fits) units = leadingNumber(volume.data(), true);
    if (!units) return 0;  // refuses the command; the bad word is consumed
    *quantity = *units;
    return barcodeNumber(word);
}

// Money is a whole number word, as a cart quantity is; any other word (one
// with letters, one too long, a number beyond the int range) is asked again.
int readMoney() {
    for (;;) {
        Word word;
        WordRead read = promptedWord(word);
        if (read == WordRead::None) return 0;
        if (read == WordRead::Fits)
            if (auto money = leadingNumber(word.data(), true)) return *money;
        showMessage("[ERROR] Invalid value");
    }
}

// ---- panels ---------------------------------------------------------------------

// The cart's lines with a count, packed from row 9 in catalogue order. The
// names are the catalogue's own; a record's names are never read here.
void drawCartLines(const SaleRecord& cart, int shift) {
    for (int row = 9; row <= 15; ++row) eraseOneLine(row, 2 + shift);
    int row = 9;
    for (std::size_t i = 0; i < cart.item.size(); ++i) {
        const SaleItem& line = cart.item[i];
        if (line.count == 0) continue;
        putAt(row, 8 + shift, CATALOGUE[i].name);
        gotoxy(row, 34 + shift);
        put("%d", line.price);
        gotoxy(row, 55 + shift);
        put("%d", line.count);
        ++row;
    }
}

void drawCartPanel(const SaleRecord& cart) {
    eraseOneLine(5, 2);
    eraseOneLine(6, 2);
    eraseOneLine(20, 2);
    eraseOneLine(4, 2);
    put("amount : %d", cart.amount);
    eraseOneLine(7, 2);
    putAt(8, 8, COUNT_HEADING);
    drawCartLines(cart, 0);
}

void drawPaymentPanel(const SaleRecord& cart) {
    eraseOneLine(20, 2);
    eraseOneLine(4, 2);
    put("amount : %d", cart.amount);
    eraseOneLine(5, 2);
    put("money : %d", cart.money);
    eraseOneLine(6, 2);
    put("change : %d", cart.change);
    eraseOneLine(7, 2);
    putAt(8, 8, COUNT_HEADING);
    drawCartLines(cart, 0);
    // The receipt's code stays in view for a later refund, until the next
    // sale's help line or the farewell takes the row.
    eraseOneLine(21, 2);
    put("%s", receiptCodeLine(cart).c_str());
}

// The header lines of a refund, rows 4 to 7 from column 2 + shift.
void drawRefundHeader(const RefundRecord& refund, int shift) {
    eraseOneLine(4, 2 + shift);
    put("receipt code : %s", refund.receipt.code.data());
    eraseOneLine(5, 2 + shift);
    put("date : %04d.%02d.%02d", refund.date.year, refund.date.month, refund.date.day);
    eraseOneLine(6, 2 + shift);
    put("product list - refund");
    eraseOneLine(7, 2 + shift);
    put("refund : %d", refund.receipt.amount);
}

void drawRefundPanel(const RefundRecord& refund) {
    eraseOneLine(20, 2);
    drawRefundHeader(refund, 0);
    putAt(8, 8, COUNT_HEADING);
    drawCartLines(refund.receipt, 0);
}

void drawCustomerRefundPanel(const RefundRecord& refund) {
    drawRefundHeader(refund, CUSTOMER);
    putAt(8, 8 + CUSTOMER, COUNT_HEADING);  // a refund may be the run's first panel
    drawCartLines(refund.receipt, CUSTOMER);
}

void drawStockPanel(const Storage& storage) {
    eraseOneLine(4, 2);
    put("date : %s", dottedStamp(storage.date).c_str());
    for (int row = 5; row <= 7; ++row) eraseOneLine(row, 2);
    putAt(8, 8, VOLUME_HEADING);
    for (int i = 0; i < PRODUCT_COUNT; ++i) {
        const Product& entry = storage.product[static_cast<std::size_t>(i)];
        int row = 9 + i;
        eraseOneLine(row, 2);
        putAt(row, 8, entry.name.data());
        gotoxy(row, 34);
        put("%d", entry.price);
        gotoxy(row, 54);
        put("%d", entry.volume);
    }
}

void drawSalePrompt() {
    eraseOneLine(5, 2);
    eraseOneLine(6, 2);
    eraseOneLine(17, 2);
    put("%s", SALE_KEYS);
    eraseOneLine(21, 2);
    put("%s", SALE_HELP);
    eraseOneLine(19, 2);
    put("command: ");
}

void drawTouchPanel(const SaleRecord* cart, const RefundRecord* refundRecord, const Storage* storage) {
    switch (key) {
        case SALE: if (cart) drawCartPanel(*cart); break;
        case PAYMENT: if (cart) drawPaymentPanel(*cart); break;
        case REFUND: if (refundRecord) drawRefundPanel(*refundRecord); break;
        case STOCK: if (storage) drawStockPanel(*storage); break;
        case CANCEL: showMessage("[POS] cancel success!"); break;
        case ERROR: showMessage("[ERROR] Invalid value"); break;
        case TERMINATE:
            eraseOneLine(21, 2);
            put("[POS] terminate...");
            gotoxy(24, 1);
            break;
        default: break;
    }
}

void drawTouchFrame() {
    if (clearAtFrames) draw(CLEAR_WINDOW);
    clearAtFrames = false;
    putAt(1, 1, TOP_BORDER);
    for (int row = 2; row <= 22; ++row) {
        putAt(row, 1, SIDE_LINE);
        if (row == 2) putAt(2, 28, "Touch Screen");
        if (row == 3 || row == 16 || row == 18) putAt(row, 1, BOTTOM_BORDER);
    }
    putAt(22, 1, BOTTOM_BORDER);
}

void drawCustomerFrame() {
    putAt(1, 80, TOP_BORDER);
    for (int row = 2; row <= 15; ++row) {
        putAt(row, 80, SIDE_LINE);
        if (row == 2) putAt(2, 105, "Customer Screen");
        if (row == 3) putAt(3, 80, BOTTOM_BORDER);
    }
    putAt(16, 80, BOTTOM_BORDER);
}

// Shows the menu until the clerk picks one of its four entries.
int chooseFromMenu() {
    for (;;) {
        eraseOneLine(17, 2);
        putAt(17, 4, MENU_TEXT);
        eraseOneLine(19, 2);
        put("command: ");
        int choice = 0;
        NumberRead read = readMenuNumber(choice);
        if (read == NumberRead::None) return TERMINATE;
        if (read == NumberRead::Number && choice >= SALE && choice <= STOCK) return choice;
        if (read == NumberRead::Number && choice == 3) return TERMINATE;
        showMessage("[ERROR] Invalid value");
    }
}

bool sameWord(const Word& word, std::string_view lower) {
    std::size_t length = std::strlen(word.data());
    if (length != lower.size()) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
    return true;
}

void askQuestion() {
    eraseOneLine(19, 2);
    put("%s", QUESTION);
}

// Asks the yes/no question until it is answered with a whole word: y or yes
// confirm, n or no decline, in any case. After any other word, or an empty
// line, the rest of that line is dropped and the question asked again. Words
// after the answer stay for the next read. The end of the input is a no.
int confirm() {
    // A sale's question takes its help line away. A refund's leaves row 21
    // alone: the last payment's receipt code stays in view until the next sale.
    if (key != REFUND) eraseOneLine(21, 2);
    askQuestion();
    // What is left of the line the question came after may hold the answer.
    while (isLineBlank(peekKey())) getKey();
    if (peekKey() == '\r') getKey();
    if (peekKey() == '\n') getKey();
    for (;;) {
        while (isLineBlank(peekKey())) getKey();
        int next = peekKey();
        if (next == EOF) break;
        if (!isLineEnd(next)) {
            Word answer;
            if (readWord(answer) == WordRead::None) break;
            if (sameWord(answer, "y") || sameWord(answer, "yes")) return 1;
            if (sameWord(answer, "n") || sameWord(answer, "no")) return 0;
        }
        dropRestOfLine();
        if (ended) break;
        askQuestion();
    }
    ended = true;
    return 0;
}

}  // namespace

// ---- the operations --------------------------------------------------------------

namespace {

void startScreenOn(std::istream& in, std::ostream& out) {
    keyboard = &in;
    screen = &out;
    ended = false;
    drawn.clear();
    grid.clear();  // a new screen; the window's size stays as last told
}

}  // namespace

ScopedTerminal::ScopedTerminal(std::istream& in, std::ostream& out)
    : previousKeyboard_(keyboard), previousScreen_(screen) {
    startScreenOn(in, out);
}

ScopedTerminal::~ScopedTerminal() { startScreenOn(*previousKeyboard_, *previousScreen_); }

bool inputEnded() { return ended; }

void flushScreen() {
    if (drawn.empty()) return;
    if (!held) showNow(drawn);
    drawn.clear();
}

void echoTyping(std::string_view bytes) { draw(bytes); }

int screenCursorColumn() { return grid.cursorColumn(); }

void redrawScreen() {
    drawn.clear();  // already in the grid
    if (!held) showNow(grid.redrawBytes());
}

void clearWindowAtFrames() { clearAtFrames = true; }

void fitWindow(int rows, int columns) {
    bool large = (rows == 0 && columns == 0) || (rows >= ScreenGrid::ROWS && columns >= ScreenGrid::COLUMNS);
    flushScreen();
    if (large) {
        held = false;
        redrawScreen();
        return;
    }
    held = true;
    showNow(smallWindowNotice(rows, columns));
}

void gotoxy(int row, int column) { put("\33[%d;%df", row, column); }

void eraseOneLine(int row, int column) {
    gotoxy(row, column);
    put("%63s", "");
    gotoxy(row, column);
}

void showMessage(const std::string& text) {
    eraseOneLine(20, 2);
    put("%s", text.c_str());
}

int Display1(const SaleRecord* cart, const RefundRecord* refundRecord, const Storage* storage,
             int mode) {
    switch (mode) {
        case SCREEN_FRAME: drawTouchFrame(); return 99;
        case SCREEN_MENU: return chooseFromMenu();
        case SCREEN_CONFIRM: return confirm();
        case SCREEN_PROMPT:
            if (key == SALE) {
                drawSalePrompt();
                return 99;
            }
            drawTouchPanel(cart, refundRecord, storage);
            return 99;
        default: drawTouchPanel(cart, refundRecord, storage); return 99;
    }
}

void Display2(const SaleRecord* cart, const RefundRecord* refundRecord, int mode) {
    if (mode == SCREEN_FRAME) {
        drawCustomerFrame();
        return;
    }
    int state = key;
    if ((state == SALE || state == PAYMENT) && cart) {
        eraseOneLine(4, 2 + CUSTOMER);
        put("amount : %d", cart->amount);
        eraseOneLine(5, 2 + CUSTOMER);
        eraseOneLine(6, 2 + CUSTOMER);
        if (state == PAYMENT) {
            eraseOneLine(5, 2 + CUSTOMER);
            put("money : %d", cart->money);
            eraseOneLine(6, 2 + CUSTOMER);
            put("change : %d", cart->change);
        }
        eraseOneLine(7, 2 + CUSTOMER);
        putAt(8, 8 + CUSTOMER, COUNT_HEADING);
        drawCartLines(*cart, CUSTOMER);
    } else if (state == REFUND && refundRecord) {
        drawCustomerRefundPanel(*refundRecord);
    }
}

void showRefundToConfirm(const SaleRecord& receipt, const ClockTime& now) {
    RefundRecord preview{receipt, now, {}};
    preview.receipt.status = '1';
    drawRefundPanel(preview);
    drawCustomerRefundPanel(preview);
}

void clearPanels() {
    for (int row = 4; row <= 15; ++row) {
        eraseOneLine(row, 2);
        eraseOneLine(row, 2 + CUSTOMER);
    }
}

Word Scanner() {
    Word word;
    promptedWord(word);
    return word;
}

Word receiptCodeOf(const std::string& typed) {
    auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (!std::isdigit(static_cast<unsigned char>(typed[i]))) return false;
        return true;
    };
    if (typed.size() == 12 && digits(0, 12)) return toWord(typed.c_str());
    bool dotted = typed.size() == 16 && digits(0, 4);
    for (std::size_t at = 4; dotted && at < 16; at += 3) dotted = typed[at] == '.' && digits(at + 1, 2);
    if (!dotted) return Word{};
    std::string code;
    for (char c : typed)
        if (c != '.') code += c;
    return toWord(code.c_str());
}

int turnToNumber(int* op, int* quantity) {
    if (key == PAYMENT) return readMoney();
    return readCartCommand(op, quantity);
}
