// The screens and the keyboard (library): the clerk's words read, and what
// the two screens show.
#include <gtest/gtest.h>

#include "library.h"
#include "library_files.h"
#include "process.h"
#include "support.h"

// ==== the clerk's words ======================================================

// Reading the clerk's words: cart commands, money, receipt codes, the menu
// choice and the yes/no answer.
namespace {

struct CommandCase {
    const char* name;
    const char* typed;
    int result;
    char op;
    int quantity;
    bool asksBarcodeAndVolume;
    const char* unread;
};
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class CartCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CartCommand, IsReadAsProductSignAndQuantity) {
    const CommandCase& c = GetParam();
    ScriptedTerminal terminal(c.typed);
    key = SALE;
    int op = 0;
    int quantity = 77;
    EXPECT_EQ(turnToNumber(&op, &quantity), c.result);
    EXPECT_EQ(op, c.op);
    EXPECT_EQ(quantity, c.quantity);
    bool asked = terminal.output().find("barcode : ") != std::string::npos &&
                 terminal.output().find("volume : ") != std::string::npos;
    EXPECT_EQ(asked, c.asksBarcodeAndVolume);
    EXPECT_EQ(terminal.unread(), c.unread);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CartCommand,
    ::testing::Values(
        CommandCase{"BareBarcode", "001\n", 1, '+', 1, false, "\n"},
        CommandCase{"AddOnSeparateLines", "+\n011\n4\n", 3, '+', 4, true, "\n"},
        CommandCase{"RemoveOnOneLine", "- 111 2\n", 7, '-', 2, true, "\n"},
        CommandCase{"Quit", "quit\n", -1, '+', 1, false, "\n"},
        CommandCase{"QuitAfterSignAsksTheVolume", "+ quit 3\n", -1, '+', 3, true, "\n"},
        CommandCase{"SignIsNoBarcode", "+ + 2\n", 0, '+', 2, true, "\n"},
        CommandCase{"One", "1\n", 0, '+', 1, false, "\n"},
        CommandCase{"ExtraLeadingZero", "0001\n", 0, '+', 1, false, "\n"},
        CommandCase{"QuitInCapitals", "QUIT\n", 0, '+', 1, false, "\n"},
        CommandCase{"OverlongWordNamesNothing", "0010000000000001 010\n", 0, '+', 1, false, " 010\n"},
        CommandCase{"TwelveCharactersStillAWord", "001000000000 010\n", 0, '+', 1, false, " 010\n"},
        CommandCase{"QuantityNotANumber", "+ 001 abc 010\n", 0, '+', 77, true, " 010\n"},
        CommandCase{"QuantityWithLetters", "+ 001 4abc\n", 0, '+', 77, true, "\n"},
        CommandCase{"QuantityOutOfRange", "+ 001 99999999999\n", 0, '+', 77, true, "\n"},
        CommandCase{"NegativeQuantityReachesTheCheck", "- 001 -3\n", 1, '-', -3, true, "\n"},
        CommandCase{"NextCommandStaysInTheInput", "001 010\n", 1, '+', 1, false, " 010\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CartCommandEnd, EndOfInputIsNoProduct) {
    ScriptedTerminal terminal("  \n");
    key = SALE;
    int op = 0, quantity = 0;
    EXPECT_EQ(turnToNumber(&op, &quantity), 0);
    EXPECT_TRUE(inputEnded());
}

struct MoneyCase {
    const char* name;
    const char* typed;
    int money;
    bool complained;  // "[ERROR] Invalid value" shown before the amount was taken
};
void PrintTo(const MoneyCase& c, std::ostream* out) { *out << c.name; }

class Money : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(Money, IsAWholeNumberWord) {
    ScriptedTerminal terminal(GetParam().typed);
    key = PAYMENT;
    EXPECT_EQ(turnToNumber(nullptr, nullptr), GetParam().money);
    EXPECT_EQ(terminal.output().find("[ERROR] Invalid value") != std::string::npos, GetParam().complained);
    EXPECT_NE(terminal.output().find("money : "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Money,
    ::testing::Values(MoneyCase{"Digits", "3000\n", 3000, false},
                      MoneyCase{"DigitsThenLettersAsksAgain", "1000abc 3000\n", 3000, true},
                      MoneyCase{"LettersAskAgain", "abc\n900\n", 900, true},
                      MoneyCase{"EndAfterLettersIsNoMoney", "abc\n", 0, true},
                      MoneyCase{"Negative", "-50\n", -50, false},
                      MoneyCase{"OutOfRangeAsksAgain", "99999999999 700\n", 700, true},
                      MoneyCase{"OverlongAsksAgain", "1234567890123 800\n", 800, true},
                      MoneyCase{"LargestInt", "2147483647\n", 2147483647, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiptCode, ReachesTheCallerUnchanged) {
    ScriptedTerminal terminal("202612221030 rest\n");
    key = REFUND;
    EXPECT_STREQ(Scanner().data(), "202612221030");
    EXPECT_NE(terminal.output().find("receipt code :"), std::string::npos);
    EXPECT_EQ(terminal.unread(), " rest\n");
}

struct MenuCase {
    const char* name;
    const char* typed;
    int choice;
    bool complained;
    const char* unread;
};
void PrintTo(const MenuCase& c, std::ostream* out) { *out << c.name; }

class MenuChoice : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuChoice, StartsOnlyTheFourEntries) {
    ScriptedTerminal terminal(GetParam().typed);
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_MENU), GetParam().choice);
    EXPECT_EQ(terminal.output().find("[ERROR] Invalid value") != std::string::npos, GetParam().complained);
    EXPECT_EQ(terminal.unread(), GetParam().unread);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MenuChoice,
    ::testing::Values(MenuCase{"Sale", "0\n", SALE, false, "\n"},
                      MenuCase{"Refund", "1\n", REFUND, false, "\n"},
                      MenuCase{"Stock", "2\n", STOCK, false, "\n"},
                      MenuCase{"ThreeIsTerminate", "3\n", TERMINATE, false, "\n"},
                      MenuCase{"EmptyLinesSkipped", "\n\n   2\n", STOCK, false, "\n"},
                      MenuCase{"OtherNumbersAskAgain", "4\n5\n6\n-1\n1\n", REFUND, true, "\n"},
                      MenuCase{"WordsAreConsumed", "abc 0\n", SALE, true, "\n"},
                      MenuCase{"HugeNumberAsksAgain", "99999999999999999999 2\n", STOCK, true, "\n"},
                      MenuCase{"LettersAfterTheNumberStay", "0abc\n", SALE, false, "abc\n"},
                      MenuCase{"EndOfInputTerminates", "", TERMINATE, false, ""},
                      MenuCase{"EndAfterBadInputTerminates", "7", TERMINATE, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
    const char* name;
    const char* typed;  // starts with what the previous read left of its line
    int answer;
    int asked;  // times the question was drawn
    const char* unread;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class YesNo : public ::testing::TestWithParam<AnswerCase> {};

int occurrences(const std::string& text, const std::string& piece) {
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST_P(YesNo, TakesOnlyAWholeYesOrNo) {
    ScriptedTerminal terminal(GetParam().typed);
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM), GetParam().answer);
    EXPECT_EQ(occurrences(terminal.output(), CONFIRM_QUESTION), GetParam().asked);
    EXPECT_EQ(terminal.unread(), GetParam().unread);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YesNo,
    ::testing::Values(AnswerCase{"Yes", "\ny\n", 1, 1, "\n"},
                      AnswerCase{"CapitalYes", "\nY\n", 1, 1, "\n"},
                      AnswerCase{"YesWord", "\nyes\n", 1, 1, "\n"},
                      AnswerCase{"YesInAnyCase", "\nYeS\n", 1, 1, "\n"},
                      AnswerCase{"No", "\nn\n", 0, 1, "\n"},
                      AnswerCase{"CapitalNo", "\nN\n", 0, 1, "\n"},
                      AnswerCase{"NoWord", "\nNO\n", 0, 1, "\n"},
                      AnswerCase{"OnTheSameLineAsQuit", " y\n", 1, 1, "\n"},
                      AnswerCase{"SorryIsNoYes", "\nsorry\nn\n", 0, 2, "\n"},
                      AnswerCase{"MaybeIsNoYes", "\nmaybe\ny\n", 1, 2, "\n"},
                      AnswerCase{"OkayIsNoYes", "\nokay\nn\n", 0, 2, "\n"},
                      AnswerCase{"OtherLetterAsksAgain", "\nx\ny\n", 1, 2, "\n"},
                      AnswerCase{"TwoLettersAreNoAnswer", "\nyn\nn\n", 0, 2, "\n"},
                      AnswerCase{"RestOfAWrongLineIsDropped", "\nsorry y\nn\n", 0, 2, "\n"},
                      AnswerCase{"WordsAfterTheAnswerStay", "\ny 5000\n", 1, 1, " 5000\n"},
                      AnswerCase{"EmptyLineAsksAgain", "\n\nn\n", 0, 2, "\n"},
                      AnswerCase{"BlankLineAsksAgain", "\n  \t\ny\n", 1, 2, "\n"},
                      AnswerCase{"OverlongWordAsksAgain", "\nyyyyyyyyyyyyyyyy\ny\n", 1, 2, "\n"},
                      AnswerCase{"CarriageReturnsEndLines", "\r\nx\ry\r", 1, 2, "\r"},
                      AnswerCase{"EndOfInputIsNo", "\n", 0, 1, ""},
                      AnswerCase{"EndAfterOtherAnswerIsNo", "\nq\n", 0, 2, ""},
                      AnswerCase{"EndInsideAWrongLineIsNo", "\nsorry", 0, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(WordWithNul, IsRefusedAsInvalid) {
    using namespace std::string_literals;
    ScriptedTerminal terminal("001\0more 010\n"s);
    key = SALE;
    int op = 0, quantity = 0;
    EXPECT_EQ(turnToNumber(&op, &quantity), 0) << "not barcode 001";
    EXPECT_EQ(terminal.unread(), " 010\n");

    ScriptedTerminal answers("\n\0y\ny\n"s);
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM), 1);
    EXPECT_EQ(occurrences(answers.output(), CONFIRM_QUESTION), 2);
}

TEST(ReceiptCodeWord, TwelveDigitsOrTheDottedFormOfTheReceiptFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"202612221104", "202612221104"},     {"2026.12.22.11.04", "202612221104"},
        {"2026.12.22.1104", ""},              {"2026-12-22-11-04", ""},
        {"20261222110", ""},                  {"2026122211045", ""},
        {"2026.12.22.11.0x", ""},             {"x02612221104", ""},
        {"", ""},                             {"2026.12.22.11.04.", ""},
    };
    for (auto [typed, code] : cases) EXPECT_STREQ(receiptCodeOf(typed).data(), code) << typed;
}

}  // namespace

// ==== the screens ============================================================

// What the two screens show, read cell by cell through a terminal emulator.
namespace {

const std::string BLANK63(63, ' ');
const std::string COUNT_HEADING = "product name     │        price        │       count";

class Screens : public ::testing::Test {
protected:
    ScratchDir dir;
    ScriptedTerminal terminal;
    ScreenModel screen;
    SaleRecord cart{};

    void SetUp() override {
        freshStore();
        init_SU(&cart);
        Display1(nullptr, nullptr, nullptr, SCREEN_FRAME);
        Display2(nullptr, nullptr, SCREEN_FRAME);
    }
    void TearDown() override { freeLedgers(sm); }
    void look() {
        screen.feed(terminal.takeOutput());
    }
    void ring(int product, int units) {
        key = SALE;
        sale(product, '+', units, cart, innerStorage);
    }
    std::string touch(int row, int column, int length) { return screen.text(row, column, length); }
};

// The cart's rows on one screen: name, price and count at their columns.
void expectCartLine(const ScreenModel& s, int row, int shift, const std::string& name, const std::string& price,
                    const std::string& count) {
    EXPECT_EQ(s.text(row, 8 + shift, static_cast<int>(name.size())), name) << "row " << row;
    EXPECT_EQ(s.text(row, 34 + shift, static_cast<int>(price.size())), price) << "row " << row;
    EXPECT_EQ(s.text(row, 55 + shift, static_cast<int>(count.size())), count) << "row " << row;
}

TEST_F(Screens, BothFramesStandWhereTheyBelong) {
    Display1(nullptr, nullptr, nullptr, SCREEN_FRAME);
    look();
    for (int row = 1; row <= 22; ++row) {
        std::string expected = touchFrameRow(row);
        EXPECT_EQ(touch(row, 1, 66), expected) << "touch row " << row;
        EXPECT_EQ(touch(row, 67, 13), std::string(13, ' ')) << "gap row " << row;
    }
    for (int row = 1; row <= 16; ++row) {
        std::string expected = customerFrameRow(row);
        EXPECT_EQ(touch(row, 80, 66), expected) << "customer row " << row;
    }
    for (int row = 17; row <= 24; ++row) EXPECT_EQ(touch(row, 67, 79), std::string(79, ' ')) << row;
}

TEST_F(Screens, TheMenuAndItsPrompt) {
    terminal.type("2\n");
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_MENU), STOCK);
    look();
    EXPECT_EQ(touch(17, 2, 64), "  SALE[0]        REFUND[1]        STOCK[2]       TERMINATE[3]   ");
    EXPECT_EQ(touch(19, 2, 9), "command: ");
    EXPECT_EQ(screen.cursorRow(), 19);
    EXPECT_EQ(screen.cursorColumn(), 11);
}

TEST_F(Screens, TheSalePromptAndItsHelp) {
    key = SALE;
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
    look();
    EXPECT_EQ(touch(17, 2, 55), "ADD[+]              MINUS[-]              BARCODE[code]");
    EXPECT_EQ(touch(21, 2, 48), "**help** : if you stop this action, enter 'quit'");
    EXPECT_EQ(touch(19, 2, 9), "command: ");
    EXPECT_EQ(screen.cursorColumn(), 11);
}

TEST_F(Screens, CartLinesArePackedFromRowNineOnBothScreens) {
    ring(2, 2);
    ring(7, 1);
    key = SALE;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    look();
    for (int shift : {0, 79}) {
        EXPECT_EQ(touch(4, 2 + shift, 13), "amount : 5000");
        EXPECT_EQ(touch(5, 2 + shift, 63), BLANK63);
        EXPECT_EQ(touch(6, 2 + shift, 63), BLANK63);
        EXPECT_EQ(touch(8, 8 + shift, 52), COUNT_HEADING);
        expectCartLine(screen, 9, shift, "ice-cream", "1500", "2");
        expectCartLine(screen, 10, shift, "coffee", "2000", "1");
        for (int row = 11; row <= 15; ++row) EXPECT_EQ(touch(row, 2 + shift, 63), BLANK63) << row;
    }
}

TEST_F(Screens, AProductTakenOutLeavesItsRowAndTheRestMoveUp) {
    ring(1, 1);
    ring(3, 1);
    ring(5, 4);
    key = SALE;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    sale(3, '-', 1, cart, innerStorage);
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    look();
    for (int shift : {0, 79}) {
        expectCartLine(screen, 9, shift, "snack    ", "1000", "1");
        expectCartLine(screen, 10, shift, "ramen    ", "800 ", "4");
        EXPECT_EQ(touch(11, 2 + shift, 63), BLANK63);
    }
}

TEST_F(Screens, AllSevenProductsFillRowsNineToFifteen) {
    for (int product = 1; product <= 7; ++product) ring(product, product);
    key = SALE;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    look();
    for (int shift : {0, 79})
        for (int i = 0; i < 7; ++i)
            expectCartLine(screen, 9 + i, shift, CATALOGUE[static_cast<std::size_t>(i)].name,
                           std::to_string(CATALOGUE[static_cast<std::size_t>(i)].price), std::to_string(i + 1));
}

TEST_F(Screens, AnEmptyCartShowsItsAmountAndTheHeadingOnly) {
    key = SALE;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    look();
    for (int shift : {0, 79}) {
        EXPECT_EQ(touch(4, 2 + shift, 10), "amount : 0");
        EXPECT_EQ(touch(8, 8 + shift, 52), COUNT_HEADING);
        for (int row = 9; row <= 15; ++row) EXPECT_EQ(touch(row, 2 + shift, 63), BLANK63);
    }
}

TEST_F(Screens, ThePaymentPanelShowsMoneyAndChange) {
    ring(4, 3);
    cart.money = 2000;
    cart.change = 500;
    key = PAYMENT;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    Display2(&cart, nullptr, 1);
    look();
    for (int shift : {0, 79}) {
        EXPECT_EQ(touch(4, 2 + shift, 14), "amount : 1500 ");
        EXPECT_EQ(touch(5, 2 + shift, 14), "money : 2000  ");
        EXPECT_EQ(touch(6, 2 + shift, 14), "change : 500  ");
        expectCartLine(screen, 9, shift, "water", "500", "3");
    }
}

// The receipt's code stays on row 21 for a later refund: a refund's
// question leaves it there, a sale's question takes the row.
TEST_F(Screens, APaymentLeavesItsReceiptCodeOnRowTwentyOne) {
    ring(4, 1);
    cart.money = 500;
    cart.date = {2026, 12, 22, 13, 1, 0};
    cart.code = toWord("202612221301");
    key = SALE;
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);  // the help line stands on row 21
    key = PAYMENT;
    Display1(&cart, nullptr, nullptr, SCREEN_PANEL);
    look();
    EXPECT_EQ(touch(21, 2, 64), "receipt code : 2026.12.22.13.01" + std::string(33, ' '));
    EXPECT_EQ(touch(21, 2, 31), receiptText(cart).substr(0, 31)) << "the receipt's first line";

    terminal.type("n\n");
    key = REFUND;
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM), 0);
    look();
    EXPECT_EQ(touch(21, 2, 31), "receipt code : 2026.12.22.13.01") << "a refund's question leaves it";
    terminal.type("n\n");
    key = PAYMENT;
    EXPECT_EQ(Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM), 0);
    look();
    EXPECT_EQ(touch(21, 2, 64), std::string(64, ' ')) << "a sale's question clears it";
}

TEST_F(Screens, TheRefundPanelShowsOnlyTheLatestRefund) {
    SaleRecord big{};
    init_SU(&big);
    big.item[2].count = 4;
    big.amount = 12000;
    big.code = toWord("202612220904");
    RefundRecord first{big, {2026, 12, 23, 1, 0, 0}, toWord("202612230100")};
    SaleRecord small{};
    init_SU(&small);
    small.item[0].count = 1;
    small.amount = 1000;
    small.code = toWord("202612221111");
    RefundRecord second{small, {2026, 12, 23, 1, 8, 0}, toWord("202612230108")};
    key = PAYMENT;
    Display2(&cart, nullptr, 1);  // a payment drew the heading on the customer screen
    key = REFUND;
    Display1(nullptr, &first, nullptr, SCREEN_PANEL);
    Display2(nullptr, &first, 1);
    Display1(nullptr, &second, nullptr, SCREEN_PANEL);
    Display2(nullptr, &second, 1);
    look();
    for (int shift : {0, 79}) {
        EXPECT_EQ(touch(4, 2 + shift, 27), "receipt code : 202612221111");
        EXPECT_EQ(touch(5, 2 + shift, 18), "date : 2026.12.23 ");
        EXPECT_EQ(touch(6, 2 + shift, 22), "product list - refund ");
        EXPECT_EQ(touch(7, 2 + shift, 63), "refund : 1000" + std::string(50, ' '));
        EXPECT_EQ(touch(8, 8 + shift, 52), COUNT_HEADING);
        expectCartLine(screen, 9, shift, "snack", "1000", "1");
        EXPECT_EQ(touch(10, 2 + shift, 63), BLANK63);
    }
}

// Before a refund is confirmed both screens show it as it would stand if
// made now; declined, both panels are cleared and the frames stay whole.
TEST_F(Screens, ARefundToConfirmShowsTheReceiptAndADeclineClearsBothPanels) {
    SaleRecord receipt{};
    init_SU(&receipt);
    receipt.item[1].count = 2;
    receipt.item[6].count = 1;
    receipt.amount = 5000;
    receipt.date = {2026, 12, 22, 9, 4, 0};
    receipt.code = toWord("202612220904");
    showMessage("[ERROR] Invalid value");
    showRefundToConfirm(receipt, {2026, 12, 23, 0, 8, 0});
    look();
    for (int shift : {0, 79}) {
        EXPECT_EQ(touch(4, 2 + shift, 28), "receipt code : 202612220904 ");
        EXPECT_EQ(touch(5, 2 + shift, 18), "date : 2026.12.23 ") << "the day it would be refunded";
        EXPECT_EQ(touch(6, 2 + shift, 22), "product list - refund ");
        EXPECT_EQ(touch(7, 2 + shift, 14), "refund : 5000 ");
        EXPECT_EQ(touch(8, 8 + shift, 52), COUNT_HEADING);
        expectCartLine(screen, 9, shift, "ice-cream", "1500", "2");
        expectCartLine(screen, 10, shift, "coffee", "2000", "1");
        EXPECT_EQ(touch(11, 2 + shift, 63), BLANK63);
    }
    EXPECT_EQ(touch(20, 2, 63), BLANK63) << "as the refund panel clears the message line";
    EXPECT_EQ(receipt.status, '0') << "nothing is refunded yet";

    clearPanels();
    look();
    for (int row = 4; row <= 15; ++row) {
        EXPECT_EQ(touch(row, 1, 66), touchFrameRow(row)) << row;
        EXPECT_EQ(touch(row, 80, 66), customerFrameRow(row)) << row;
    }
    EXPECT_EQ(touch(3, 1, 66), touchFrameRow(3));
    EXPECT_EQ(touch(16, 80, 66), customerFrameRow(16));
}

TEST_F(Screens, TheStockPanelListsEveryProductWithItsVolume) {
    innerStorage.product[1].volume = 0;
    innerStorage.date = {2026, 12, 22, 7, 4, 0};
    showMessage("[ERROR] Invalid value");
    key = STOCK;
    Display1(nullptr, nullptr, &innerStorage, SCREEN_PANEL);
    look();
    EXPECT_EQ(touch(4, 2, 24), "date : 2026.12.22.07.04 ");
    EXPECT_EQ(touch(8, 8, 52), "product name     │        price        │      volume");
    EXPECT_EQ(touch(10, 8, 9), "ice-cream");
    EXPECT_EQ(touch(10, 34, 4), "1500");
    EXPECT_EQ(touch(10, 54, 2), "0 ");
    EXPECT_EQ(touch(15, 54, 3), "100");
    EXPECT_EQ(touch(20, 2, 21), "[ERROR] Invalid value") << "the stock panel leaves the message";
    EXPECT_EQ(touch(4, 81, 10), "          ") << "the customer screen is not touched";
}

TEST_F(Screens, MessagesAndTheFarewell) {
    key = CANCEL;
    Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
    look();
    EXPECT_EQ(touch(20, 2, 22), "[POS] cancel success! ");
    key = ERROR;
    Display1(nullptr, nullptr, nullptr, SCREEN_PANEL);
    key = TERMINATE;
    Display1(nullptr, nullptr, nullptr, SCREEN_PROMPT);
    look();
    EXPECT_EQ(touch(20, 2, 22), "[ERROR] Invalid value ");
    EXPECT_EQ(touch(21, 2, 19), "[POS] terminate... ");
    EXPECT_EQ(screen.cursorRow(), 24);
    EXPECT_EQ(screen.cursorColumn(), 1);
}

TEST_F(Screens, ClearingLeavesTheLastInnerColumn) {
    look();
    screen.feed("\33[9;65fX\33[9;144fY");
    eraseOneLine(9, 2);
    eraseOneLine(9, 81);
    look();
    EXPECT_EQ(touch(9, 65, 1), "X");
    EXPECT_EQ(touch(9, 144, 1), "Y");
    EXPECT_EQ(touch(9, 2, 63), BLANK63);
}

}  // namespace
