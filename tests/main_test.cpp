// The command loop with the clock thread running: settlements while the
// clerk types, and nothing lost or overlapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "main.h"
#include "support.h"

namespace {

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST(CommandLoop, MenuChoicesTypedWhileTheDayIsSettledAreAllCarriedOut) {
    ScratchDir dir;
    SteppingClock wall(wallTime(2026, 1, 1, 8, 0, 0), std::chrono::milliseconds(0));
    ScopedWallClock usingWall(wall);
    std::string typed;
    const int sales = 150;
    for (int i = 0; i < sales; ++i) typed += "0\n001\nquit\ny\n1000\n2\n";
    typed += "3\n";
    TypedAhead input(typed, std::chrono::microseconds(300));
    std::istream keyboard(&input);
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 0);

    std::string out = screen.str();
    EXPECT_EQ(occurrences(out, "change : 0"), 2u * sales) << "every sale paid, on both screens";
    EXPECT_EQ(occurrences(out, "volume"), static_cast<std::size_t>(sales)) << "every stock report shown";
    EXPECT_EQ(occurrences(out, "[ERROR]"), 0u);
    EXPECT_GE(filesStartingWith(".", "settle_").size(), 2u) << "the days changed while the clerk worked";
    EXPECT_NE(out.find("[POS] terminate..."), std::string::npos);
}

TEST(CommandLoop, EndOfInputInTheMiddleOfACartCancelsItAndSavesTheStock) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    writeFile("timer/inventory.txt", "10\t20\t30\t40\t50\t60\t70\t");
    std::istringstream keyboard("0\n001\n+ 010 5\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 0);
    EXPECT_EQ(readFile("timer/inventory.txt"), "10\t20\t30\t40\t50\t60\t70\t");
    EXPECT_NE(screen.str().find("[POS] cancel success!"), std::string::npos);
    EXPECT_NE(screen.str().find("[POS] terminate..."), std::string::npos);
}

TEST(CommandLoop, ADeclinedSaleRestoresTheStockAndTheNextSaleStartsEmpty) {
    ScratchDir dir;
    std::istringstream keyboard("0\n001\n+\n010\n2\nquit\nn\n0\n100\nquit\ny\n500\n3\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 0);
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t100\t100\t99\t100\t100\t100\t");
    std::string receipt = readFile(filesStartingWith(".", "sale_").at(0));
    EXPECT_NE(receipt.find("\n water\t\t 500\t 1\nsale amount : 500"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.find("snack"), std::string::npos) << receipt;
}

TEST(CommandLoop, TheStockCannotBeSavedWithNoMoreInputExitsWithOne) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    std::filesystem::create_directory("timer/inventory.txt");  // stands in the way
    std::istringstream keyboard("0\n001\nquit\ny\n1000\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 1);
}

TEST(CommandLoop, TheStockCannotBeSavedStaysAtTheMenuUntilItCan) {
    ScratchDir dir;
    InjectedWriteFaults faults;
    faults.failAt(WriteStep::Create, "inventory.txt");  // the temporary cannot be made
    struct Mender : std::streambuf {
        InjectedWriteFaults* faults;
        std::string lines[3] = {"3\n", "3\n", ""};
        int next = 0;
        explicit Mender(InjectedWriteFaults* f) : faults(f) {}
        int_type underflow() override {
            if (next == 1) faults->clear();  // the clerk mends it
            if (next >= 2) return traits_type::eof();
            std::string& line = lines[next++];
            setg(line.data(), line.data(), line.data() + line.size());
            return traits_type::to_int_type(line[0]);
        }
    } mender(&faults);
    std::istream keyboard(&mender);
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 0);
    EXPECT_NE(screen.str().find("[ERROR] cannot write timer/inventory.txt"), std::string::npos);
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t100\t");
}

}  // namespace
