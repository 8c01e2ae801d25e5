// The real program in a pseudo-terminal, under what a busy shop does to its
// screen: keys typed ahead, overlong words, wrong answers, resized and
// too-small windows, a stopped or blocked screen, signals, and the terminal's
// own settings before and after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

extern char** environ;

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string& MENU = MENU_ENTRIES;
const std::string FULL_STOCK = "100\t100\t100\t100\t100\t100\t100\t";

class ClerkScreen : public ShopSessionTest {
protected:
    void start(int rows = 24, int columns = 145) {
        pos = std::make_unique<TerminalSession>(dir.path(), rows, columns);
        if (rows >= 24 && columns >= 145) {
            ASSERT_TRUE(atMenu()) << pos->screen().row(17);
        }
    }
    // Waits until the program has drawn `text` `times` times in all.
    bool drawnTimes(const std::string& text, int times) {
        return pos->waitFor([&](const ScreenModel&) {
            int count = 0;
            const std::string& all = pos->transcript();
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
            return count >= times;
        });
    }
    // Both frames, every border cell, as start-up draws them.
    void expectFramesIntact() {
        for (int row = 1; row <= 22; ++row) {
            std::string frame = touchFrameRow(row);
            if (row == 1 || row == 3 || row == 16 || row == 18 || row == 22) {
                EXPECT_EQ(cell(row, 1, 66), frame) << "touch row " << row;
            }
            EXPECT_EQ(cell(row, 1, 1), frame.substr(0, 3)) << "touch row " << row;
            EXPECT_EQ(cell(row, 66, 1), frame.substr(frame.size() - 3)) << "touch row " << row;
            EXPECT_EQ(cell(row, 67, 13), std::string(13, ' ')) << "between the screens, row " << row;
        }
        for (int row = 1; row <= 16; ++row) {
            std::string frame = customerFrameRow(row);
            if (row == 1 || row == 3 || row == 16) {
                EXPECT_EQ(cell(row, 80, 66), frame) << "customer row " << row;
            }
            EXPECT_EQ(cell(row, 80, 1), frame.substr(0, 3)) << "customer row " << row;
            EXPECT_EQ(cell(row, 145, 1), frame.substr(frame.size() - 3)) << "customer row " << row;
        }
        EXPECT_EQ(cell(23, 1, 145), std::string(145, ' '));
        EXPECT_EQ(cell(17, 80, 66), std::string(66, ' '));
    }
    static bool sameMode(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
    }
};

TEST_F(ClerkScreen, SixBarcodesInOneWriteLeaveBothFramesIntact) {
    start();
    command("0");
    ASSERT_TRUE(pos->waitForText(17, 2, "ADD[+]"));
    ASSERT_TRUE(freshPrompt("command: "));
    pos->send("001\n010\n011\n100\n101\n110\n");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 8000"));
    ASSERT_TRUE(freshPrompt("command: "));
    expectFramesIntact();
    const char* names[] = {"snack", "ice-cream", "fruit", "water", "ramen", "drink"};
    for (int shift : {0, 79})
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(cell(9 + i, 8 + shift, 10), (names[i] + std::string(10, ' ')).substr(0, 10)) << i;
            EXPECT_EQ(cell(9 + i, 55 + shift, 2), "1 ") << i;
        }
    EXPECT_EQ(cell(15, 2, 63), std::string(63, ' ')) << "six items, no seventh";
    EXPECT_EQ(pos->screen().cursorRow(), 19);
    EXPECT_EQ(pos->screen().cursorColumn(), 11);
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

TEST_F(ClerkScreen, AnOverlongWordStopsAtTheFieldsEndAndIsRefused) {
    start();
    command("0");
    std::string word(80, '7');
    answer("command: ", word.substr(0, 60));
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value"));
    ASSERT_TRUE(freshPrompt("command: ")) << "nothing of the word is left: " << pos->screen().row(19);
    pos->send(word);  // no Enter yet: the echo stands in the field
    ASSERT_TRUE(pos->waitForText(19, 59, "777777"));
    EXPECT_EQ(cell(19, 11, 54), std::string(54, '7')) << "the field is columns 11 to 64";
    EXPECT_EQ(cell(19, 65, 1), " ") << "column 65, which no clearing of the row reaches, is never echoed into";
    EXPECT_EQ(cell(19, 66, 1), "│") << "the border is never overwritten";
    EXPECT_EQ(cell(19, 67, 13), std::string(13, ' '));
    pos->type("");
    ASSERT_TRUE(drawnTimes("[ERROR] Invalid value", 2));
    pos->type("001");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 1000")) << "the terminal goes on";
    ASSERT_TRUE(pos->waitForText(19, 2, "command: "));
    expectFramesIntact();
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
}

// A word longer than the field at every prompt of a sale, its payment and
// a refund: each is refused as before, and the prompt after it stands on a
// field blank through column 65, the question's too.
TEST_F(ClerkScreen, AWordLongerThanTheFieldLeavesNothingBehindAtAnyPrompt) {
    start();
    const std::string longWord(70, 'Q');
    struct Step {
        std::string typed;
        std::string next;  // the prompt that comes after it
    };
    const Step steps[] = {
        {longWord, "command: "},  // no menu choice
        {"0", "command: "},
        {longWord, "command: "},  // no cart command
        {"+", "barcode : "},
        {longWord, "volume : "},  // no barcode; the volume is asked all the same
        {longWord, "command: "},  // no volume: the edit is refused
        {"quit", CONFIRM_QUESTION},
        {longWord, CONFIRM_QUESTION},     // no answer: asked again
        {"y", "money : "},
        {longWord, "money : "},   // no amount
        {"0", "command: "},       // the empty cart paid, back at the menu
        {"1", "receipt code :"},
        {longWord, "command: "},  // no receipt code
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        std::size_t before = pos->transcript().size();
        pos->type(step.typed);
        int column = 2 + static_cast<int>(step.next.size());
        ASSERT_TRUE(pos->waitFor([&](const ScreenModel& s) {
            return pos->transcript().size() > before && s.text(19, 2, column - 2) == step.next &&
                   s.cursorColumn() == column;
        })) << "step " << i << ": " << pos->screen().row(19);
        EXPECT_EQ(cell(19, column, 66 - column), std::string(static_cast<std::size_t>(66 - column), ' '))
            << "step " << i << " after '" << step.typed.substr(0, 10) << "': the field through column 65";
    }
    EXPECT_EQ(filesStartingWith(dir.path(), "sale_").size(), 1u);

    pos->send(longWord);  // typed, not yet entered, then taken back whole
    ASSERT_TRUE(pos->waitForText(19, 11, std::string(54, 'Q')));
    EXPECT_EQ(cell(19, 65, 1), " ");
    pos->send("\x15");
    ASSERT_TRUE(freshPrompt("command: ")) << pos->screen().row(19);
    command("3");
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(ClerkScreen, BackspaceAndCtrlUEditTheField) {
    start();
    command("0");
    ASSERT_TRUE(freshPrompt("command: ") && pos->waitForText(17, 2, "ADD[+]"));
    pos->send("abc\x15" "00" "2\x7f" "1");
    ASSERT_TRUE(pos->waitForText(19, 2, "command: 001 "));
    pos->send("\r");  // a scanner's Enter
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 1000"));
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(ClerkScreen, CtrlSCannotFreezeTheScreen) {
    start();
    pos->send("\x13");
    command("2");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value")) << "a plain key: the word is no menu choice";
    command("2");
    ASSERT_TRUE(pos->waitForText(8, 8, "product name")) << "the screen goes on without Ctrl-Q";
    command("3");
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(ClerkScreen, AWrongAnswerAsksAgainAtOnceAndOnlyAWholeYesPays) {
    start();
    command("0");
    command("001");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 1000"));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("sorry y");
    ASSERT_TRUE(drawnTimes(CONFIRM_QUESTION, 2)) << "asked again before anything else is typed";
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    ASSERT_TRUE(pos->waitUntilWaitingForKeys()) << "nothing more drawn for it";
    EXPECT_EQ(pos->screen().cursorRow(), 19);
    EXPECT_EQ(pos->screen().cursorColumn(), 50);
    EXPECT_EQ(cell(20, 2, 63), std::string(63, ' '));
    pos->type("okay");
    ASSERT_TRUE(drawnTimes(CONFIRM_QUESTION, 3));
    pos->type("Yes 1000abc");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value")) << "money is a whole number";
    answer("money : ", "5000");
    ASSERT_TRUE(pos->waitForText(6, 81, "change : 4000"));
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(filesStartingWith(dir.path(), "sale_").size(), 1u);

    command("0");
    command("100");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 500 "));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("y 500");
    ASSERT_TRUE(pos->waitForText(5, 81, "money : 500 ")) << "the word after the answer is the money";
    ASSERT_TRUE(pos->waitForText(6, 81, "change : 0 "));
    ASSERT_TRUE(atMenu());
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(ClerkScreen, AWordWithANulByteIsNoBarcode) {
    start();
    command("0");
    ASSERT_TRUE(freshPrompt("command: ") && pos->waitForText(17, 2, "ADD[+]"));
    pos->send("001\0more\n"s);
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value"));
    EXPECT_EQ(cell(4, 2, 63), "amount : 0" + std::string(53, ' ')) << "nothing went into the cart";
    EXPECT_EQ(cell(9, 2, 63), std::string(63, ' '));
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

TEST_F(ClerkScreen, AResizeAndBackGivesTheSameScreen) {
    start();
    command("0");
    command("+ 011 2");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 6000"));
    ASSERT_TRUE(freshPrompt("command: "));
    pos->send("01");  // half typed: the field is part of the screen
    ASSERT_TRUE(pos->waitForText(19, 2, "command: 01"));
    std::vector<std::string> before = pos->screen().rows();
    int row = pos->screen().cursorRow(), column = pos->screen().cursorColumn();

    pos->resize(20, 100);
    ASSERT_TRUE(pos->waitForText(1, 1, "pos: this window is 100 x 20; the screens need 145 x 24"))
        << pos->screen().row(1);
    EXPECT_EQ(pos->screen().row(2), std::string(100, ' '));
    pos->resize(24, 145);
    bool same = pos->waitFor([&](const ScreenModel& s) { return s.rows() == before; });
    ASSERT_TRUE(pos->waitUntilWaitingForKeys());
    for (int r = 0; r < 24 && !same; ++r)
        ADD_FAILURE() << r + 1 << "\n" << before[r] << "\n" << pos->screen().row(r + 1);
    EXPECT_EQ(pos->screen().rows(), before);
    EXPECT_EQ(pos->screen().cursorRow(), row);
    EXPECT_EQ(pos->screen().cursorColumn(), column);

    pos->type("1");  // the field kept what was typed
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 9000"));
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
}

// The terminal starts in a window full of a shell's text: its first screen
// shows the two screens and nothing else, and its last one stays after it.
TEST_F(ClerkScreen, TheFirstScreenClearsTheWindowAndTheLastOneStays) {
    pos = std::make_unique<TerminalSession>(dir.path(), 24, 145, std::vector<std::string>{}, [] {
        std::string shell;
        for (int line = 0; line < 30; ++line) shell += "shop$ ls " + std::string(130, '#') + "\n";
        shell += "shop$ pos";
        if (::write(STDOUT_FILENO, shell.data(), shell.size()) < 0) _exit(125);
    });
    ASSERT_TRUE(atMenu()) << pos->screen().row(17);
    for (int row = 1; row <= 24; ++row) {
        std::string touch = row <= 22 ? touchFrameRow(row) : std::string(66, ' ');
        if (row == 17) touch = "│  " + MENU + "   │";
        if (row == 19) touch = "│command: " + std::string(55, ' ') + "│";
        std::string customer = row <= 16 ? customerFrameRow(row) : std::string(66, ' ');
        EXPECT_EQ(pos->screen().row(row), touch + std::string(13, ' ') + customer) << "row " << row;
    }
    command("3");
    ASSERT_TRUE(pos->waitForText(21, 2, "[POS] terminate..."));
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(cell(1, 1, 66), touchFrameRow(1)) << "the last screen stays in the window";
    EXPECT_EQ(cell(16, 80, 66), customerFrameRow(16));
    EXPECT_EQ(cell(17, 4, static_cast<int>(MENU.size())), MENU);
}

// Without a terminal (a pipe) the frames are the first thing written, and
// nothing clears anything.
TEST_F(ClerkScreen, WithoutATerminalNothingIsCleared) {
    Ran ran = runPosCommand({});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("\33[1;1f┌", 0), 0u) << ran.out.substr(0, 40);
    EXPECT_EQ(ran.out.find("\33[2J"), std::string::npos);
    EXPECT_NE(ran.out.find("[POS] terminate..."), std::string::npos);
}

TEST_F(ClerkScreen, AStartInASmallWindowWaitsForItToGrow) {
    start(20, 100);
    ASSERT_TRUE(pos->waitForText(1, 1, "pos: this window is 100 x 20; the screens need 145 x 24"));
    ASSERT_TRUE(pos->waitUntilWaitingForKeys()) << "the notice first, then the start and the menu behind it";
    for (int row = 2; row <= 20; ++row) EXPECT_EQ(pos->screen().row(row), std::string(100, ' ')) << row;
    EXPECT_NE(file("timer/checkTime.txt"), "<missing>") << "the clock runs meanwhile";
    pos->resize(24, 120);
    ASSERT_TRUE(pos->waitForText(1, 1, "pos: this window is 120 x 24; the screens need 145 x 24"));
    pos->resize(24, 145);
    ASSERT_TRUE(atMenu());
    expectFramesIntact();
    EXPECT_EQ(pos->screen().cursorRow(), 19);
    EXPECT_EQ(pos->screen().cursorColumn(), 11);
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

TEST_F(ClerkScreen, AContinuedTerminalDrawsItsScreenAgain) {
    start();
    command("2");
    ASSERT_TRUE(pos->waitForText(8, 8, "product name"));
    ASSERT_TRUE(atMenu());
    std::vector<std::string> before = pos->screen().rows();
    pos->signal(SIGSTOP);
    ScreenModel& shown = const_cast<ScreenModel&>(pos->screen());
    shown.feed("\33[2J\33[5;5fanother program was here");
    pos->signal(SIGCONT);
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel& s) { return s.rows() == before; })) << pos->screen().row(5);
    EXPECT_EQ(pos->screen().cursorColumn(), 11);
    command("3");
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(ClerkScreen, CtrlZGivesTheTerminalsModeBackAndTakesItAgain) {
    start();
    std::vector<std::string> before = pos->screen().rows();
    std::size_t drawnBefore = pos->transcript().size();
    pos->send("\x1a");  // this session has no shell to stop it for, so it goes on at once
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) {
        return pos->transcript().find("\33[2J", drawnBefore) != std::string::npos;
    })) << "drawn again as after fg";
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel& s) { return s.rows() == before; }));
    EXPECT_EQ(pos->modeNow().c_lflag & (ICANON | ECHO), 0u) << "its mode taken back";
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_TRUE(sameMode(pos->modeNow(), pos->modeBefore()));
}

struct LeaveCase {
    const char* name;
    std::function<void(TerminalSession&)> leave;
};

TEST_F(ClerkScreen, TheTerminalsSettingsAreRestoredOnEveryWayOut) {
    std::vector<LeaveCase> ways = {
        {"Terminate", [](TerminalSession& s) { s.type("3"); }},
        {"EndOfInput", [](TerminalSession& s) { s.closeInput(); }},
        {"Sigterm", [](TerminalSession& s) { s.signal(SIGTERM); }},
        {"Sighup", [](TerminalSession& s) { s.signal(SIGHUP); }},
        {"CtrlC", [](TerminalSession& s) { s.send("\x03"); }},
    };
    for (const LeaveCase& way : ways) {
        SCOPED_TRACE(way.name);
        start();
        EXPECT_FALSE(sameMode(pos->modeNow(), pos->modeBefore())) << "keys are read one by one meanwhile";
        EXPECT_EQ(pos->modeNow().c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(pos->modeNow().c_lflag & ISIG, 0u) << "Ctrl-C still interrupts";
        way.leave(*pos);
        EXPECT_EQ(pos->finish(), 0);
        EXPECT_TRUE(sameMode(pos->modeNow(), pos->modeBefore()));
        EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
    }
}

TEST_F(ClerkScreen, AFatalSignalStillGivesTheTerminalsModeBack) {
    for (int fatal : {SIGABRT, SIGQUIT, SIGSEGV}) {
        SCOPED_TRACE(fatal);
        start();
        EXPECT_FALSE(sameMode(pos->modeNow(), pos->modeBefore()));
        pos->signal(fatal);
        EXPECT_NE(pos->finish(), 0) << "it still dies of the signal (or a sanitizer reports it)";
        EXPECT_TRUE(sameMode(pos->modeNow(), pos->modeBefore()));
    }
}

TEST_F(ClerkScreen, AShutdownSignalEndsItWhileTheScreenIsBlocked) {
    start();
    command("0");
    command("001");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 1000"));
    ASSERT_TRUE(freshPrompt("command: "));
    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += "999\n";  // each one an error message and a prompt
    pos->sendWithoutReading(flood, 3);
    // The screen takes no more: the program waits for it to take output (a
    // ppoll with a time limit), or has given it up and waits for keys or the
    // screen (a ppoll of two descriptors).
    ASSERT_TRUE(pos->waitForBlockedCall([](const BlockedCall& call) {
        return call.number == SYS_ppoll && (call.args[1] == 2 || call.args[2] != 0);
    })) << "the program never waited on the full screen";
    pos->signal(SIGTERM);
    EXPECT_EQ(pos->finishWithoutReading(20), 0) << "it ends by itself, though nobody reads the screen";
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK) << "the open sale was cancelled and the stock saved";
    EXPECT_EQ(file("timer/saveTime.txt").size(), 19u);
    EXPECT_TRUE(filesStartingWith(dir.path(), "sale_").empty());
    EXPECT_TRUE(sameMode(pos->modeNow(), pos->modeBefore()));
}

// What is not on disk is listed on standard error at the end; when nobody
// reads the terminal that list cannot be written, and a shutdown signal then
// still ends the program, with everything else saved.
TEST_F(ClerkScreen, AnEndReportNobodyReadsDoesNotHoldTheProgram) {
    fs::create_directories(dir.path() + "/timer");
    writeFile(dir.path() + "/timer/saveTime.txt", "2026 12 22 08 00 00");
    fs::create_directory(dir.path() + "/20261222_product.txt");  // the day's product file cannot be written
    start();
    pos->fillOutput();     // nobody reads the terminal: it takes no more output
    pos->signal(SIGTERM);  // shuts down; its end report then waits on the full terminal
    ASSERT_TRUE(pos->waitForBlockedCall([](const BlockedCall& call) {
        return call.number == SYS_write && call.args[0] == STDERR_FILENO;
    })) << "the end report never waited on the full terminal";
    pos->signal(SIGTERM);
    pos->finishWithoutReading(20);
    EXPECT_TRUE(pos->endedBy(SIGTERM)) << "held by the end report";
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
    EXPECT_TRUE(sameMode(pos->modeNow(), pos->modeBefore()));
}

TEST_F(ClerkScreen, AScreenThatTakesOutputAgainIsDrawnAgainWhole) {
    start();
    command("0");
    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += "999\n";
    flood += "001\n";
    ASSERT_EQ(pos->sendWithoutReading(flood, 30), flood.size());
    // Output given up: every line taken, it waits for keys or for the screen
    // to take output again (a ppoll of two descriptors).
    ASSERT_TRUE(pos->waitForBlockedCall([](const BlockedCall& call) { return call.number == SYS_ppoll && call.args[1] == 2; }))
        << "the program never gave the screen up";
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel& s) {
        return s.text(4, 81, 13) == "amount : 1000" && s.text(19, 2, 10) == "command:  " &&
               s.text(1, 1, 1) == "┌" && s.text(22, 1, 1) == "└";
    }));
    ASSERT_TRUE(pos->waitUntilWaitingForKeys());
    expectFramesIntact();
    EXPECT_EQ(cell(9, 8, 5), "snack");
    EXPECT_EQ(cell(9, 87, 5), "snack");
    EXPECT_EQ(cell(17, 2, 6), "ADD[+]");
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
}

}  // namespace
