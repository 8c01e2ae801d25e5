// The state files: which are taken, which stop the start, and why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "state_files.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// One row of the table. plant runs inside a fresh scratch directory after timer/ has been made, so
// a row can add a file there or replace the directory itself. problem is compared with the exact
// text readStateFile returns.
struct ReadCase {
    const char* name;
    std::function<void()> plant;  // what stands at timer/inventory.txt
    const char* problem;          // "" when taken
    // False both for a missing file and for a refused one. Only an empty problem beside it tells
    // that the file was simply not there, which is no fault.
    bool present;
    std::size_t size;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name when a row fails,
// instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class StateFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StateFileRead, TakesOnlyARegularFileOfAtMost4096Bytes) {
    ScratchDir dir;
    fs::create_directory("timer");
    // The target of the LinkToAFile row. It holds 14 bytes, so a reader that followed the link
    // would show size 14 instead of 0.
    writeFile("elsewhere.txt", "5\t5\t5\t5\t5\t5\t5\t");
    GetParam().plant();
    StateFile file;
    // Text from an earlier use must not survive. The rows that expect size 0 fail if a missing,
    // empty or refused file leaves these nine characters in place.
    file.text = "left over";
    EXPECT_EQ(readStateFile(INVENTORY_FILE, file), GetParam().problem);
    EXPECT_EQ(file.present, GetParam().present);
    EXPECT_EQ(file.text.size(), GetParam().size);
}

// The limit is inclusive: 4096 bytes are taken whole, while 4097 are refused with nothing kept
// instead of being cut short. The FIFO has no writer, so a plain blocking open for reading would
// hang there, and /dev/zero never ends, so neither may be read to find out what it is. Link
// targets are resolved from timer/, hence the "../" before elsewhere.txt.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateFileRead,
    ::testing::Values(
        ReadCase{"Missing", [] {}, "", false, 0},
        ReadCase{"NoTimerDirectory", [] { fs::remove("timer"); }, "", false, 0},
        ReadCase{"Regular", [] { writeFile("timer/inventory.txt", "1\t2\t"); }, "", true, 4},
        ReadCase{"Empty", [] { writeFile("timer/inventory.txt", ""); }, "", true, 0},
        ReadCase{"Exactly4096", [] { writeFile("timer/inventory.txt", std::string(4096, '7')); }, "", true, 4096},
        ReadCase{"4097", [] { writeFile("timer/inventory.txt", std::string(4097, '7')); },
                 "is larger than 4096 bytes", false, 0},
        ReadCase{"Directory", [] { fs::create_directory("timer/inventory.txt"); }, "is a directory", false, 0},
        ReadCase{"Fifo", [] { mkfifo("timer/inventory.txt", 0644); }, "is a FIFO, not a regular file", false, 0},
        ReadCase{"LinkToAFile", [] { fs::create_symlink("../elsewhere.txt", "timer/inventory.txt"); },
                 "is a symbolic link", false, 0},
        ReadCase{"LinkToDevZero", [] { fs::create_symlink("/dev/zero", "timer/inventory.txt"); },
                 "is a symbolic link", false, 0},
        ReadCase{"DanglingLink", [] { fs::create_symlink("nowhere", "timer/inventory.txt"); },
                 "is a symbolic link", false, 0},
        ReadCase{"TimerIsALink",
                 [] {
                     // remove() works only because timer/ is still empty. The file behind the link
                     // is regular and small, so the linked directory is the one thing left to
                     // refuse.
                     fs::remove("timer");
                     fs::create_directory("real");
                     writeFile("real/inventory.txt", "1\t");
                     fs::create_symlink("real", "timer");
                 },
                 "lies in a directory that is a symbolic link", false, 0},
        ReadCase{"TimerIsAFile",
                 [] {
                     fs::remove("timer");
                     writeFile("timer", "");
                 },
                 "lies under a name that is not a directory", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Root reads whatever the permissions say, so the case only means something
// for another user.
TEST(StateFileRead, AFileThatMayNotBeReadIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may read any file; the end-to-end test runs this as another user";
    ScratchDir dir;
    fs::create_directory("timer");
    writeFile("timer/inventory.txt", "1\t");
    // The file still exists and is a small regular file, so only the attempt to read it can bring
    // out the refusal.
    fs::permissions("timer/inventory.txt", fs::perms::none);
    StateFile file;
    EXPECT_EQ(readStateFile(INVENTORY_FILE, file), "cannot be read: Permission denied");
}

// One row for the clock text. wall supplies the fields the text leaves out. loaded is looked at
// only when problem is empty, so the refused rows leave it as {}.
struct TextCase {
    const char* name;
    const char* text;
    ClockTime wall;
    ClockTime loaded;
    const char* problem;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class SavedClockText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SavedClockText, MissingFieldsTakeTheWallClocksAndTheWholeIsChecked) {
    const TextCase& c = GetParam();
    // loadClockText gets the wall clock in the same variable it writes its result to. With "2026
    // 03" the year and month are replaced, and 31, 7, 6, 5 stay from WALL.
    ClockTime reading = c.wall;
    EXPECT_EQ(loadClockText(c.text, reading), c.problem);
    if (std::string(c.problem).empty()) {
        // Both times are compared in their saved text form, so a mismatch is reported as two
        // readable strings.
        EXPECT_EQ(savedClockText(reading), savedClockText(c.loaded));
    }
}

// Day 31 is chosen on purpose: it fits March in the "2026 03" row but not February 2026, which has
// 28 days, so "2026 02" is refused for a day the text never named.
constexpr ClockTime WALL{2030, 1, 31, 7, 6, 5};

// The check covers the combined time and not just the fields read. In the 10000 row the expected
// month 0 fits a year field that stops after four digits: 1000 is the year and the left-over 0 the
// month. Minus signs are read as part of the number, so the year -999 is the first field reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedClockText,
    ::testing::Values(
        TextCase{"Whole", "2026 12 22 10 30 09", WALL, {2026, 12, 22, 10, 30, 9}, ""},
        TextCase{"Empty", "", WALL, WALL, ""},
        TextCase{"YearAndMonth", "2026 03", WALL, {2026, 3, 31, 7, 6, 5}, ""},
        TextCase{"TheWallsDayDoesNotFitTheMonth", "2026 02", WALL, {}, "holds day 31, not 1-28"},
        TextCase{"FiveDigitYearReadsAsMonthZero", "10000 01 01 00 00 00", WALL, {}, "holds month 0, not 1-12"},
        TextCase{"NegativeFields", "-999 -9 -9 -9 -9 -9", WALL, {}, "holds year -999, not 1-9999"},
        TextCase{"Hour99", "2026 03 03 99 00 00", WALL, {}, "holds hour 99, not 0-23"},
        TextCase{"Day72", "2026 03 72 00 00 00", WALL, {}, "holds day 72, not 1-31"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartState, NamesTheFileAndWhatIsWrong) {
    ScratchDir dir;
    EXPECT_EQ(startStateProblem(WALL), "") << "a first start";
    fs::create_directory("timer");
    writeFile("timer/inventory.txt", "garbage");
    writeFile("timer/saveTime.txt", "2026 11 31 00 00 00");
    // November has 30 days, so day 31 is out of range. The inventory's unreadable text is not what
    // gets named here.
    EXPECT_EQ(startStateProblem(WALL), "timer/saveTime.txt holds day 31, not 1-30");
    fs::remove("timer/inventory.txt");
    fs::create_directory("timer/inventory.txt");
    // saveTime.txt still holds the bad day from above, so this also fixes the order: an inventory
    // file that is refused is reported before the clock.
    EXPECT_EQ(startStateProblem(WALL), "timer/inventory.txt is a directory");
    fs::remove("timer/inventory.txt");
    // The hour, minute and second come from WALL, and the inventory file is gone, which is no
    // problem either.
    writeFile("timer/saveTime.txt", "2026 11 30");
    EXPECT_EQ(startStateProblem(WALL), "");
}

}  // namespace
