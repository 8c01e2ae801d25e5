// The clerk's line editor: keys in, the line and the echo out.
#include <gtest/gtest.h>

#include "line_editor.h"

namespace {

using namespace std::string_literals;

struct EditCase {
    const char* name;
    std::string keys;
    int room;
    LineState state;
    std::string line;
    std::string echo;
    std::size_t used;
};
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class Editing : public ::testing::TestWithParam<EditCase> {};

TEST_P(Editing, GivesTheLineAndItsEcho) {
    const EditCase& c = GetParam();
    LineEditor editor;
    beginLine(editor, c.room);
    KeysOutcome outcome = pressKeys(editor, c.keys);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(editor.line, c.line);
    EXPECT_EQ(outcome.echo, c.echo);
    EXPECT_EQ(outcome.used, c.used);
}

const std::string RUB = "\b \b";

INSTANTIATE_TEST_SUITE_P(
    Cases, Editing,
    ::testing::Values(
        EditCase{"Printables", "+ 010 2\n", 55, LineState::Finished, "+ 010 2", "+ 010 2", 8},
        EditCase{"CarriageReturnEndsTheLine", "001\r", 55, LineState::Finished, "001", "001", 4},
        EditCase{"UnfinishedLineWaits", "00", 55, LineState::Editing, "00", "00", 2},
        EditCase{"LineEndAlone", "\n", 55, LineState::Finished, "", "", 1},
        EditCase{"BackspaceAtTheStartDoesNothing", "\x7f\b1\n", 55, LineState::Finished, "1", "1", 4},
        EditCase{"BackspaceInside", "0012\x7f\n", 55, LineState::Finished, "001", "0012" + RUB, 6},
        EditCase{"BackspaceAsCtrlH", "ab\bc\n", 55, LineState::Finished, "ac", "ab" + RUB + "c", 5},
        EditCase{"CtrlUClearsTheField", "abc\x15y\n", 55, LineState::Finished, "y", "abc" + RUB + RUB + RUB + "y", 6},
        EditCase{"EchoStopsAtTheFieldsEnd", "abcdef\n", 3, LineState::Finished, "abcdef", "abc", 7},
        EditCase{"BackspaceBeyondTheFieldIsSilent", "abcde\x7f\x7f\x7f\n", 3, LineState::Finished, "ab",
                 "abc" + RUB, 9},
        EditCase{"NoRoomNoEcho", "abc\n", 0, LineState::Finished, "abc", "", 4},
        EditCase{"CtrlDOnAnEmptyFieldEndsTheInput", "\x04rest", 55, LineState::InputEnded, "", "", 1},
        EditCase{"CtrlDOnTextDoesNothing", "ab\x04\n", 55, LineState::Finished, "ab", "ab", 4},
        EditCase{"CtrlDAfterErasingEndsTheInput", "a\x7f\x04", 55, LineState::InputEnded, "", "a" + RUB, 3},
        EditCase{"SeveralLinesTakeOneAtATime", "001\n010\n", 55, LineState::Finished, "001", "001", 4},
        EditCase{"ControlKeysAreKeptUnechoed", "001\0x\x1b\n"s, 55, LineState::Finished, "001\0x\x1b"s, "001x", 7},
        EditCase{"TabEchoesABlank", "+\t001\n", 55, LineState::Finished, "+\t001", "+ 001", 6},
        EditCase{"CtrlSAndCtrlQArePlainKeys", "a\x13\x11\n", 55, LineState::Finished, "a\x13\x11", "a", 4},
        EditCase{"Utf8TakesOneColumn", "\xc3\xa9\xc3\xa9\n", 1, LineState::Finished, "\xc3\xa9\xc3\xa9", "\xc3\xa9", 5},
        EditCase{"BackspaceTakesAWholeCharacter", "a\xc3\xa9\x7f\n", 55, LineState::Finished, "a",
                 "a\xc3\xa9" + RUB, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Editing, KeysOfSeveralLinesComeOutLineByLineInOrder) {
    LineEditor editor;
    std::string keys = "001\r\n+ 010 2\nquit\r";
    std::vector<std::string> lines;
    std::string echo;
    std::string_view rest = keys;
    while (!rest.empty()) {
        beginLine(editor, 55);
        KeysOutcome outcome = pressKeys(editor, rest);
        rest.remove_prefix(outcome.used);
        echo += outcome.echo;
        if (outcome.state == LineState::Finished) lines.push_back(editor.line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"001", "+ 010 2", "quit"})) << "the LF after a CR is the same Enter";
    EXPECT_EQ(echo, "001+ 010 2quit");
}

}  // namespace
