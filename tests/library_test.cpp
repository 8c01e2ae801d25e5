// Reading the clerk's words: cart commands, money, receipt codes, the menu
// choice and the yes/no answer.
#include <gtest/gtest.h>

#include "library.h"
#include "support.h"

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
    EXPECT_EQ(occurrences(terminal.output(), "[POS] Are you sure that you wnnna this?(y, n) : "), GetParam().asked);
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
    EXPECT_EQ(occurrences(answers.output(), "[POS] Are you sure that you wnnna this?(y, n) : "), 2);
}

}  // namespace
