// The terminal in hostile surroundings: state files it cannot trust, links
// planted in its way, a file-size limit, read-only directories and writes
// that fail. Each case checks what the clerk and standard error are told,
// the exit status, that nothing outside the shop was touched and that
// nothing on disk was lost.
//
// Root writes and reads whatever the modes say, so under root the cases that
// need a read-only directory or an unreadable file run the program as
// `nobody`, with the shop handed over to that user. The failing write, sync
// and rename steps are made by the writer's fault hook, in the terminal run
// in this process.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "main.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const std::string& MENU = MENU_ENTRIES;
// Seven products, each number followed by a tab, the last one included. The cases below that plant
// no stock file expect this text, less what was sold, in timer/inventory.txt at the end.
const std::string FULL_STOCK = "100\t100\t100\t100\t100\t100\t100\t";

// Every name under `dir`, with what it is and, for a regular file, its bytes.
std::string snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Looks at the name itself and not at what a link leads to, so a planted link shows up as
        // a link with its target. A FIFO falls through to "other" and is not opened, since reading
        // one without a writer would block the test.
        fs::file_status status = entry.symlink_status();
        std::string what = "other";
        if (fs::is_symlink(status))
            what = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            what = "directory";
        else if (fs::is_regular_file(status))
            what = "file: " + readFile(entry.path().string());
        // The map sorts by relative path. A directory is iterated in no fixed order, so without
        // the sorting two snapshots of an unchanged shop could differ.
        entries[fs::relative(entry.path(), dir).string()] = what;
    }
    std::string text;
    for (const auto& [name, what] : entries) text += name + " = " + what + "\n";
    return text;
}

// The temporaries the writer left: none, when it is done.
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> names = filesStartingWith(dir, ".pos-");
    if (fs::is_directory(dir + "/timer"))
        for (const std::string& name : filesStartingWith(dir + "/timer", ".pos-")) names.push_back("timer/" + name);
    return names;
}

// The cases below call this once their files are planted and before they take the write permission
// from a directory, so that what they planted is there when the shop is handed over.
std::function<void()> asShopUser(const std::string& dir) { return runAsShopUser(dir); }

// Mode 0555. Names in the directory can still be looked up and its files read, but none can be
// created, renamed or removed there. A file already in it can still be written in place if its own
// mode allows that.
constexpr fs::perms READ_ONLY_DIRECTORY = fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec;

class Surroundings : public ShopSessionTest {
protected:
    OutsideFile victim;

    // Makes the state directory before the program has run, so that a case can plant files in it
    // before its first start.
    void SetUp() override { fs::create_directory(at("timer")); }
    // `inChild` runs the program as another user, who may not reach the
    // build's program: that user runs a copy anyone can run.
    void start(const std::function<void()>& inChild = {}) {
        // Assigning to `pos` replaces the session of an earlier start, so a case can start the
        // program again in the same shop directory. An empty `inChild` converts to false and
        // leaves the path of the copy empty.
        pos = std::make_unique<TerminalSession>(dir.path(), 24, 145, std::vector<std::string>{}, inChild,
                                                inChild ? programAnyUserCanRun() : std::string());
    }
    // Waits for the message line to read `text` and nothing after it.
    bool message(const std::string& text) { return pos->waitForText(20, 2, text + std::string(63 - text.size(), ' ')); }
    void sellOneSnack() {
        // A fatal assertion only returns from the function it stands in. The wrapper turns a
        // failure inside the helper into a return from here too, rather than going on with a cart
        // that never opened. Paying exactly the 1000 that the snack costs leaves a change of 0.
        ASSERT_NO_FATAL_FAILURE(openCartAt(*pos, {"001"}));
        ASSERT_TRUE(pos->waitForText(4, 2, "amount : 1000"));
        ASSERT_NO_FATAL_FAILURE(payCartAt(*pos, "1000"));
        ASSERT_TRUE(pos->waitForText(6, 2, "change : 0"));
    }
    void TearDown() override {
        EXPECT_TRUE(victim.untouched()) << "nothing outside the shop is touched";
        std::error_code ignored;  // a read-only timer directory must not outlive the test
        fs::permissions(at("timer"), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // What the program wrote once the screens were done: standard error.
    std::string afterTheScreens() {
        const std::string& all = pos->transcript();
        // The screens and standard error arrive in one transcript, as both go to the same
        // terminal. The last farewell is taken as the border: what follows it was written after
        // the drawing ended.
        std::size_t farewell = all.rfind("[POS] terminate...");
        return farewell == std::string::npos ? "<no farewell>" : all.substr(farewell);
    }
    // Standard error's lines, from the first.
    std::string errorLines() {
        std::string said = afterTheScreens();
        // The search is case-sensitive, so the "[POS]" of the farewell is not taken for the start
        // of an error line. Without any error line the result begins with "<nothing>" and so
        // equals no expected list.
        std::size_t first = said.find("pos:");
        return first == std::string::npos ? "<nothing>: " + said : said.substr(first);
    }
    std::vector<std::string> receipts() {
        // Finds receipts only: the day's sale file, such as 20261222_sale_management.txt, begins
        // with its date and does not match.
        std::vector<std::string> names = filesStartingWith(dir.path(), "sale_");
        return names;
    }
};

// ---- state files that stop the start ----------------------------------------------

struct RefusedCase {
    const char* name;
    // Runs when timer/ and its start log already exist, and before the snapshot that the shop is
    // compared with.
    std::function<void(const std::string& shop, const OutsideFile& victim)> plant;
    // The whole line on standard error, without the leading "pos: " and the line end, which the
    // test adds.
    const char* message;
    bool needsAnotherUser;  // the mode only stops a user who is not root
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedStart : public Surroundings, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStart, StopsWithTheFileAndWhatIsWrongAndTouchesNothing) {
    const RefusedCase& c = GetParam();
    // Has to come before the plant. Two cases remove timer/ whole and put a link or a file in its
    // place; written afterwards, this log would go through the link into the victim's directory,
    // or fail.
    writeFile(at("timer/checkTime.txt"), "start time : 2026 12 22 08 00 00\n");
    c.plant(dir.path(), victim);
    // What a crash left is cleared only by a start that goes on.
    writeFile(at(".pos-sale_202612220800.txt.Ab12Cd"), "a crash's leftover");
    std::function<void()> user = c.needsAnotherUser ? asShopUser(dir.path()) : std::function<void()>{};
    const std::string before = snapshot(dir.path());
    start(user);
    // A start that opened a planted FIFO for reading would wait for a writer that never comes, and
    // /dev/zero has no end. That an exit status is reached at all is therefore part of what is
    // checked.
    EXPECT_EQ(pos->finish(10), 1);
    const std::string& said = pos->transcript();
    // The line end is compared as well, so a message that goes on after the expected words fails.
    // The terminal turns the newline into "\r\n".
    EXPECT_NE(said.find(std::string("pos: ") + c.message + "\r\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("Touch Screen"), std::string::npos) << "nothing was drawn";
    EXPECT_EQ(snapshot(dir.path()), before) << "a refused start creates nothing";
    EXPECT_TRUE(victim.untouched());
}

void plantText(const std::string& shop, const char* name, const std::string& text) {
    writeFile(shop + "/timer/" + name, text);
}

// The mode is taken away only after the text is written, as the writing needs it. With no
// permission bits even the owner is refused, but root is not, hence `needsAnotherUser` in the
// cases that use this.
void plantUnreadable(const std::string& shop, const char* name, const std::string& text) {
    plantText(shop, name, text);
    fs::permissions(shop + "/timer/" + name, fs::perms::none);
}

// The clock cases follow the fixed columns of the file. In "10000 01 01 00 00 00" the first four
// characters give the year 1000 and the fifth is left for the month, so the complaint is month 0
// and not the year. "-999" fills the four columns of the year and is refused as a year. Day 72
// fails in a month of 31 days, while 31 November fails against 1-30. The clock file of 4097 spaces
// is one byte over the limit of 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStart,
    ::testing::Values(
        RefusedCase{"StockDirectory", [](auto& shop, auto&) { fs::create_directory(shop + "/timer/inventory.txt"); },
                    "cannot start: timer/inventory.txt is a directory", false},
        RefusedCase{"StockFifo", [](auto& shop, auto&) { mkfifo((shop + "/timer/inventory.txt").c_str(), 0644); },
                    "cannot start: timer/inventory.txt is a FIFO, not a regular file", false},
        RefusedCase{"StockHuge", [](auto& shop, auto&) { plantText(shop, "inventory.txt", std::string(5000, '1')); },
                    "cannot start: timer/inventory.txt is larger than 4096 bytes", false},
        RefusedCase{"StockLinkOutside",
                    [](auto& shop, auto& victim) { fs::create_symlink(victim.path(), shop + "/timer/inventory.txt"); },
                    "cannot start: timer/inventory.txt is a symbolic link", false},
        RefusedCase{"StockLinkToDevZero",
                    [](auto& shop, auto&) { fs::create_symlink("/dev/zero", shop + "/timer/inventory.txt"); },
                    "cannot start: timer/inventory.txt is a symbolic link", false},
        RefusedCase{"StockUnreadable", [](auto& shop, auto&) { plantUnreadable(shop, "inventory.txt", "1\t2\t"); },
                    "cannot start: timer/inventory.txt cannot be read: Permission denied", true},
        RefusedCase{"ClockDirectory", [](auto& shop, auto&) { fs::create_directory(shop + "/timer/saveTime.txt"); },
                    "cannot start: timer/saveTime.txt is a directory", false},
        RefusedCase{"ClockFifo", [](auto& shop, auto&) { mkfifo((shop + "/timer/saveTime.txt").c_str(), 0644); },
                    "cannot start: timer/saveTime.txt is a FIFO, not a regular file", false},
        RefusedCase{"ClockLinkOutside",
                    [](auto& shop, auto& victim) { fs::create_symlink(victim.path(), shop + "/timer/saveTime.txt"); },
                    "cannot start: timer/saveTime.txt is a symbolic link", false},
        RefusedCase{"ClockUnreadable",
                    [](auto& shop, auto&) { plantUnreadable(shop, "saveTime.txt", "2026 12 22 08 00 00"); },
                    "cannot start: timer/saveTime.txt cannot be read: Permission denied", true},
        RefusedCase{"ClockHuge", [](auto& shop, auto&) { plantText(shop, "saveTime.txt", std::string(4097, ' ')); },
                    "cannot start: timer/saveTime.txt is larger than 4096 bytes", false},
        RefusedCase{"ClockHour99", [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "2026 03 03 99 00 00"); },
                    "cannot start: timer/saveTime.txt holds hour 99, not 0-23", false},
        RefusedCase{"ClockDay72", [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "2026 03 72 10 00 00"); },
                    "cannot start: timer/saveTime.txt holds day 72, not 1-31", false},
        RefusedCase{"ClockNegative",
                    [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "-999 -9 -9 -9 -9 -9"); },
                    "cannot start: timer/saveTime.txt holds year -999, not 1-9999", false},
        RefusedCase{"ClockYear10000",
                    [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "10000 01 01 00 00 00"); },
                    "cannot start: timer/saveTime.txt holds month 0, not 1-12", false},
        RefusedCase{"ClockOnTheDayThatCannotBeSettled",
                    [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "9999 12 31 00 00 00"); },
                    "cannot start: timer/saveTime.txt holds 9999-12-31, a store day that can never be settled: "
                    "the calendar ends with 9999-12-30",
                    false},
        RefusedCase{"ClockNovember31",
                    [](auto& shop, auto&) { plantText(shop, "saveTime.txt", "2026 11 31 12 00 00"); },
                    "cannot start: timer/saveTime.txt holds day 31, not 1-30", false},
        RefusedCase{"TimerLinkOutside",
                    [](auto& shop, auto& victim) {
                        // The fixture has already made timer/, and a link cannot be created at a
                        // name that is taken. Whatever a start then created in timer/ would land
                        // in the victim's directory.
                        fs::remove_all(shop + "/timer");
                        fs::create_symlink(victim.dir(), shop + "/timer");
                    },
                    "cannot start: timer is a symbolic link, not a directory", false},
        RefusedCase{"TimerFile",
                    [](auto& shop, auto&) {
                        fs::remove_all(shop + "/timer");
                        writeFile(shop + "/timer", "not a directory");
                    },
                    "cannot start: timer is not a directory", false},
        RefusedCase{"StoreLinkOutside",
                    [](auto& shop, auto& victim) { fs::create_symlink(victim.path(), shop + "/timer/pos.db"); },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db is a symbolic link", false},
        RefusedCase{"StoreDanglingLink",
                    [](auto& shop, auto& victim) {
                        // The target does not exist. A program that followed the link to create
                        // its store would make new.db outside the shop, so the link has to be
                        // refused for being a link, whether or not it leads anywhere.
                        fs::create_symlink(victim.dir() + "/new.db", shop + "/timer/pos.db");
                    },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db is a symbolic link", false},
        RefusedCase{"StoreDirectory", [](auto& shop, auto&) { fs::create_directory(shop + "/timer/pos.db"); },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db is a directory", false},
        RefusedCase{"StoreFifo", [](auto& shop, auto&) { mkfifo((shop + "/timer/pos.db").c_str(), 0644); },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db is not a regular file", false},
        RefusedCase{"WalLinkOutside",
                    [](auto& shop, auto& victim) { fs::create_symlink(victim.path(), shop + "/timer/pos.db-wal"); },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db-wal is a symbolic link", false},
        RefusedCase{"ShmDanglingLink",
                    [](auto& shop, auto& victim) {
                        // No pos.db is planted here. The files SQLite keeps beside a database in
                        // WAL mode are thus checked even when the store itself is still to be
                        // made.
                        fs::create_symlink(victim.dir() + "/new.db-shm", shop + "/timer/pos.db-shm");
                    },
                    "cannot use the store ./timer/pos.db: ./timer/pos.db-shm is a symbolic link", false},
        RefusedCase{"EmptyStore", [](auto& shop, auto&) { plantText(shop, "pos.db", ""); },
                    "cannot use the store ./timer/pos.db: it is empty, and a store is never left empty: it is damaged",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Surroundings, AStockFileThatIsNotWholeIsToldAtTheFirstMenu) {
    saveClock("2026 12 22 08 00 00");  // no settlement restocks it, whatever the time of day
    // Reading stops at the first thing that is not a number: the empty file gives seven zeros, and
    // "5 7 many" gives 5 and 7 and then five zeros. The second round runs on the store the first
    // one left with zeros, so it also checks that a stock file changed between two runs replaces
    // the store's stock.
    for (const std::string& text : {std::string(""), std::string("5\t7\tmany\t")}) {
        writeFile(at("timer/inventory.txt"), text);
        start();
        ASSERT_TRUE(atMenu());
        // `message` pads the text with spaces to 63 columns, so leftovers of a longer message
        // would fail the check. The text given to it must not be longer than 63 characters: the
        // subtraction is unsigned and would wrap to a huge length.
        EXPECT_TRUE(message("[POS] timer/inventory.txt is incomplete: the rest counts as 0")) << pos->screen().row(20);
        command("3");
        EXPECT_EQ(pos->finish(), 0);
        EXPECT_EQ(readFile(at("timer/inventory.txt")), text.empty() ? "0\t0\t0\t0\t0\t0\t0\t" : "5\t7\t0\t0\t0\t0\t0\t");
    }
}

// ---- writes that fail in the real program --------------------------------------------

// The store needs room for its shared-memory index at every start, so under
// a tight file-size limit the start itself fails as a write fault: told on
// standard error, never ended by SIGXFSZ, and the shop's files left whole.
TEST_F(Surroundings, AFileSizeLimitIsAWriteFaultAndTheShopIsLeftWhole) {
    saveClock("2026 12 22 08 00 00");
    start();  // the store is made while nothing limits the files
    ASSERT_TRUE(atMenu());
    sellOneSnack();
    ASSERT_TRUE(atMenu());
    command("3");
    ASSERT_EQ(pos->finish(), 0);
    const std::string stock = readFile(at("timer/inventory.txt"));
    ASSERT_EQ(stock, "99\t100\t100\t100\t100\t100\t100\t");
    const std::string receipt = readFile(at(receipts().at(0)));
    start([] {
        // 256 bytes as both the soft and the hard limit, set in the child so that the test itself
        // stays unlimited. By default a write past the limit ends a process with SIGXFSZ; a
        // program that ignores the signal gets EFBIG from the write instead. Should setrlimit
        // fail, `_exit` leaves without running the exit handlers copied from the test, and 125
        // cannot be mistaken for the expected 1.
        rlimit limit{256, 256};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    });
    EXPECT_EQ(pos->finish(10), 1) << "ended by its own decision, not by SIGXFSZ";
    EXPECT_NE(pos->transcript().find("pos: cannot use the store ./timer/pos.db: "), std::string::npos)
        << pos->transcript();
    EXPECT_EQ(readFile(at("timer/inventory.txt")), stock);
    EXPECT_EQ(readFile(at(receipts().at(0))), receipt);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});

    start();  // the limit lifted, the shop goes on where it was
    ASSERT_TRUE(atMenu());
    command("2");
    // The blank after the number is part of the check, so 99 has to be the whole count: the 100 of
    // a full stock less the one snack sold before the limit.
    ASSERT_TRUE(pos->waitForText(9, 54, "99 "));
    ASSERT_TRUE(atMenu());
    command("3");
    EXPECT_EQ(pos->finish(), 0);
}

TEST_F(Surroundings, LinksPlantedAtFinalAndOldTemporaryNamesAreNeverFollowed) {
    saveClock("2026 12 22 08 00 00");
    writeFile(at("timer/inventory.txt"), "5\t5\t5\t5\t5\t5\t5\t");
    // Five links at plain ".tmp" names, which must neither be written through nor get in the way.
    // The stock, clock and day's sale files checked at the end are written although their ".tmp"
    // names are taken.
    for (const char* name : {"timer/inventory.txt.tmp", "timer/saveTime.txt.tmp", "20261222_product.txt.tmp",
                             "20261222_sale_management.txt.tmp", "stock_20261222.txt.tmp"})
        fs::create_symlink(victim.path(), at(name));
    // A link at the final name does make the write fail. One leads to an existing file and the
    // other to nothing, and both end up in the list. The first menu knows only the product file;
    // the stock report of command 2 adds the second, hence "and 1 more".
    fs::create_symlink(victim.path(), at("20261222_product.txt"));
    fs::create_symlink(victim.dir() + "/stock.txt", at("stock_20261222.txt"));  // a link to nothing yet
    start();
    ASSERT_TRUE(atMenu());
    EXPECT_TRUE(message("[ERROR] cannot write 20261222_product.txt")) << pos->screen().row(20);
    command("2");
    ASSERT_TRUE(atMenu());
    EXPECT_TRUE(message("[ERROR] cannot write 20261222_product.txt and 1 more")) << pos->screen().row(20);
    command("3");
    // The farewell is read from the transcript, not the screen: the lines on
    // standard error below the screens scroll it up as soon as they follow.
    EXPECT_EQ(pos->finish(), 1);
    EXPECT_EQ(errorLines(),
              "pos: a record file could not be saved: cannot write 20261222_product.txt\r\n"
              "pos: a record file could not be saved: cannot write stock_20261222.txt\r\n");
    EXPECT_TRUE(victim.untouched());
    EXPECT_EQ(fs::read_symlink(at("20261222_product.txt")), victim.path());
    EXPECT_EQ(readFile(at("timer/inventory.txt")), "5\t5\t5\t5\t5\t5\t5\t");
    EXPECT_EQ(readFile(at("20261222_sale_management.txt")), "[sale record]\n[refund record]\n");
    // Only the date is compared, the first 11 characters with the blank after the day, because the
    // store clock runs on during the session.
    EXPECT_EQ(readFile(at("timer/saveTime.txt")).substr(0, 11), "2026 12 22 ");
}

TEST_F(Surroundings, ADailyFileThatCannotBeWrittenIsToldAtTheMenuItself) {
    saveClock("2026 12 22 08 00 00");
    // A directory at the final name cannot be replaced by renaming a file onto it. Nothing mends
    // it during the session, so the failure lasts to the end and makes the exit status 1 even when
    // the input simply closes.
    fs::create_directory(at("20261222_sale_management.txt"));
    start();
    ASSERT_TRUE(atMenu());
    EXPECT_TRUE(message("[ERROR] cannot write 20261222_sale_management.txt")) << pos->screen().row(20);
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 1);
    EXPECT_NE(afterTheScreens().find("cannot write 20261222_sale_management.txt"), std::string::npos);
    EXPECT_EQ(readFile(at("timer/inventory.txt")), FULL_STOCK);
}

TEST_F(Surroundings, AReadOnlyShopIsToldAndItsFilesAreWrittenOnceItIsMended) {
    saveClock("2026 12 22 08 00 00");
    std::function<void()> user = asShopUser(dir.path());
    fs::permissions(dir.path(), READ_ONLY_DIRECTORY);
    start(user);
    ASSERT_TRUE(atMenu());
    // Two files are owed at the first menu, the product file and the day's sale file. The sale
    // adds its receipt, so the count after it is "and 2 more".
    EXPECT_TRUE(message("[ERROR] cannot write 20261222_product.txt and 1 more")) << pos->screen().row(20);
    sellOneSnack();
    ASSERT_TRUE(atMenu());
    EXPECT_TRUE(message("[ERROR] cannot write 20261222_product.txt and 2 more")) << pos->screen().row(20);
    EXPECT_TRUE(receipts().empty());

    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);  // the shop mends it
    command("2");
    // Waits for the disk and not for the screen: the receipt appears when a later menu tries the
    // owed files again. The condition ignores the screen it is given.
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return receipts().size() == 1; }, 10));
    EXPECT_NE(readFile(at(receipts()[0])).find(" snack\t\t 1000\t 1\nsale amount : 1000"), std::string::npos);
    command("3");
    ASSERT_TRUE(pos->waitForText(21, 2, "[POS] terminate..."));
    // Once everything owed has been written, the earlier failures no longer count: the status is 0
    // and standard error stays empty.
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(afterTheScreens().find("pos:"), std::string::npos) << afterTheScreens();
    EXPECT_NE(readFile(at("20261222_sale_management.txt")).find("[list] snack(1)"), std::string::npos);
    EXPECT_EQ(readFile(at("timer/inventory.txt")), "99\t100\t100\t100\t100\t100\t100\t");
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST_F(Surroundings, AShopReadOnlyToTheEndExitsWithOneAndListsWhatIsMissing) {
    saveClock("2026 12 22 08 00 00");
    std::function<void()> user = asShopUser(dir.path());
    fs::permissions(dir.path(), READ_ONLY_DIRECTORY);
    start(user);
    ASSERT_TRUE(atMenu());
    sellOneSnack();
    ASSERT_TRUE(atMenu());
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 1);
    std::string said = afterTheScreens();
    // The receipt is given by its day only, since the running store clock decides the minute in
    // its name.
    for (const char* name : {"20261222_product.txt", "20261222_sale_management.txt", "sale_20261222"})
        EXPECT_NE(said.find(std::string("pos: a record file could not be saved: cannot write ") + name),
                  std::string::npos)
            << name << ": " << said;
    // Only the shop's own directory is read-only. timer/ has its own mode and still takes new
    // names, so the store and both state files are kept.
    EXPECT_EQ(readFile(at("timer/inventory.txt")), "99\t100\t100\t100\t100\t100\t100\t") << "the stock is saved";
}

TEST_F(Surroundings, AReadOnlyTimerDirectoryKeepsTheOldStateAndSaysSo) {
    saveClock("2026 12 22 08 00 00");
    writeFile(at("timer/inventory.txt"), "9\t9\t9\t9\t9\t9\t9\t");
    std::function<void()> user = asShopUser(dir.path());
    start(user);
    ASSERT_TRUE(atMenu());
    // The store's files stand open; the stock and clock files need new names.
    fs::permissions(at("timer"), READ_ONLY_DIRECTORY);
    // Read after the directory has become read-only. Before that a tick could still replace the
    // file between the reading and the change of mode, and the comparison at the end would fail.
    const std::string clockKept = readFile(at("timer/saveTime.txt"));  // nothing can replace it now
    sellOneSnack();
    ASSERT_TRUE(atMenu());
    // A tick comes and cannot save the clock: the next menu tells it first,
    // then the stock file it could not write either. The clerk goes on
    // (stock reports) until a tick has come.
    const std::string told = "[ERROR] cannot write timer/saveTime.txt and 1 more";
    // Searches all that was written so far, because a later menu may already have replaced the
    // message on the screen.
    auto tickTold = [&] { return pos->transcript().find(told) != std::string::npos; };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tickTold() && std::chrono::steady_clock::now() < giveUp) {
        command("2");
        pos->settle(100);
    }
    ASSERT_TRUE(tickTold()) << pos->screen().row(20);
    ASSERT_TRUE(atMenu());
    command("3");
    // The stock first; whether " and 1 more" follows depends on whether one
    // more tick has failed by now.
    ASSERT_TRUE(pos->waitFor([](const ScreenModel& s) {
        // Compares 41 characters: the 40 of the message and one blank. The blank is there both
        // when the message ends and when " and 1 more" follows, so both outcomes pass.
        return s.text(20, 2, 41) == "[ERROR] cannot write timer/inventory.txt ";
    })) << pos->screen().row(20);
    // Command 3 does not end the session while the stock file cannot be written; it leads back to
    // the menu. Closing the input does end it, with status 1 and both state files listed.
    ASSERT_TRUE(atMenu()) << "the clerk may mend it and try again";
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 1);
    EXPECT_EQ(errorLines(),
              "pos: the stock could not be saved: cannot write timer/inventory.txt\r\n"
              "pos: the store clock could not be saved: cannot write timer/saveTime.txt\r\n");
    EXPECT_EQ(readFile(at("timer/inventory.txt")), "9\t9\t9\t9\t9\t9\t9\t");
    EXPECT_EQ(readFile(at("timer/saveTime.txt")), clockKept);
    EXPECT_EQ(receipts().size(), 1u);
    fs::permissions(at("timer"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    start();
    ASSERT_TRUE(atMenu());
    command("2");  // the sale is in the store: the stock report shows it
    // The stock file still says 9, as it could not be replaced, while the store has 8 after the
    // sale. The start must not take the old file for one edited by hand, or the snack sold would
    // be back in stock.
    ASSERT_TRUE(pos->waitForText(9, 54, "8 "));
    ASSERT_TRUE(atMenu());
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(readFile(at("timer/inventory.txt")), "8\t9\t9\t9\t9\t9\t9\t");
}

TEST_F(Surroundings, AReadOnlyTimerDirectoryAtTheStartIsRefused) {
    saveClock("2026 12 22 08 00 00");
    writeFile(at("timer/inventory.txt"), "9\t9\t9\t9\t9\t9\t9\t");
    std::function<void()> user = asShopUser(dir.path());
    fs::permissions(at("timer"), READ_ONLY_DIRECTORY);
    const std::string before = snapshot(dir.path());
    start(user);
    EXPECT_EQ(pos->finish(10), 1);
    // Only the prefix is checked, so the case does not depend on which step of the start meets the
    // read-only directory first.
    EXPECT_NE(pos->transcript().find("pos: "), std::string::npos) << pos->transcript();
    EXPECT_EQ(pos->transcript().find("Touch Screen"), std::string::npos) << "nothing was drawn";
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(Surroundings, AStartLogThatIsALinkOrAFifoIsNeitherFollowedNorWaitedFor) {
    fs::create_symlink(victim.path(), at("timer/checkTime.txt"));
    start();
    ASSERT_TRUE(atMenu());
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(fs::read_symlink(at("timer/checkTime.txt")), victim.path());

    fs::remove(at("timer/checkTime.txt"));
    // Opening a FIFO for writing normally waits until somebody opens it for reading, which nobody
    // does here. A start that waited would not reach the menu.
    ASSERT_EQ(mkfifo(at("timer/checkTime.txt").c_str(), 0644), 0);
    start();
    ASSERT_TRUE(atMenu()) << "no reader at the FIFO: the log is skipped, the start goes on";
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(readFile(at("timer/inventory.txt")), FULL_STOCK);
}

TEST_F(Surroundings, StaleTemporariesAreRemovedAtTheStart) {
    writeFile(at(".pos-sale_202612220904.txt.Ab3xY9"), "half a rec");
    writeFile(at("timer/.pos-inventory.txt.q0Q0q0"), "1\t");
    // Removing a link removes the name and not its target, so the victim must survive the
    // cleaning.
    fs::create_symlink(victim.path(), at(".pos-stock_20261222.txt.aaaaaa"));
    // Lacks the ".pos-" prefix of the writer's temporaries, so it is the shop's own file and has
    // to stay.
    writeFile(at("notes.tmp"), "the shop's own");
    start();
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    command("3");
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(readFile(at("notes.tmp")), "the shop's own");
    EXPECT_TRUE(victim.untouched());
}

// ---- failing steps of the writer, in the terminal run here ---------------------------

struct StepCase {
    const char* name;
    WriteStep step;
};
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

// The terminal run in this process with the store clock standing at 08:00 on
// 22 December, so every record file's name is known.
class TerminalHere : public ::testing::Test {
protected:
    ScratchDir dir;
    FixedClock wall;
    // Declared after `wall`, which it is given, and after `dir`. Members are destroyed in reverse
    // order, so the fault hook and the clock are undone before the scratch directory goes.
    ScopedWallClock usingWall{wall};
    InjectedWriteFaults faults;
    void SetUp() override { wall.reading = wallTime(2026, 12, 22, 8, 0, 0); }
    // Runs the terminal on `typed`; returns its status and what it said on standard error.
    std::pair<int, std::string> run(const std::string& typed, std::string& screen) {
        std::istringstream keyboard(typed);
        std::ostringstream out;
        ::testing::internal::CaptureStderr();
        int status = runTerminal(keyboard, out);
        std::string said = ::testing::internal::GetCapturedStderr();
        screen = out.str();
        return {status, said};
    }
};

TEST_F(TerminalHere, LinksAtEveryRecordFilesNameAreRefusedAndListed) {
    OutsideFile victim;
    // The order matters: the expected standard error is built by walking this list, and the lines
    // are compared as one text.
    const std::vector<std::string> refused = {"20261222_product.txt", "20261222_sale_management.txt",
                                              "stock_20261222.txt"};
    // A receipt's or refund's name that is taken moves its code to the next minute.
    const std::vector<std::string> taken = {"refund_202612220800.txt", "sale_202612220800.txt"};
    for (const std::string& name : refused) fs::create_symlink(victim.path(), name);
    for (const std::string& name : taken) fs::create_symlink(victim.path(), name);
    std::string screen;
    // Sells one snack for 1000, refunds it, asks for the stock report and ends. The receipt to
    // refund is 202612220801, not 0800, because the link at sale_202612220800.txt moved the sale
    // to the next minute. The refund's own file moves to 0801 in the same way.
    auto [status, said] = run("0\n001\nquit\ny\n1000\n1\n202612220801\ny\n2\n3\n", screen);
    EXPECT_EQ(status, 1);
    std::string expected;
    for (const std::string& name : refused) expected += "pos: a record file could not be saved: cannot write " + name + "\n";
    EXPECT_EQ(said, expected);
    EXPECT_NE(screen.find("[ERROR] cannot write 20261222_product.txt and 1 more"), std::string::npos);
    EXPECT_NE(screen.find("[ERROR] cannot write stock_20261222.txt"), std::string::npos);
    EXPECT_NE(screen.find("[ERROR] cannot write 20261222_product.txt and 2 more"), std::string::npos);
    EXPECT_NE(readFile("sale_202612220801.txt").find("sale amount : 1000"), std::string::npos);
    EXPECT_NE(readFile("refund_202612220801.txt").find("refund amount : 1000"), std::string::npos);
    EXPECT_TRUE(victim.untouched());
    // An untouched victim alone would not show this: renaming a temporary onto a link replaces the
    // link and leaves its target as it was. The names must still be links.
    for (const std::string& name : refused) EXPECT_TRUE(fs::is_symlink(name)) << name;
    for (const std::string& name : taken) EXPECT_TRUE(fs::is_symlink(name)) << name;
    EXPECT_EQ(readFile("timer/inventory.txt"), FULL_STOCK) << "the refund put the snack back";
}

class FailingStep : public TerminalHere, public ::testing::WithParamInterface<StepCase> {};

TEST_P(FailingStep, AReceiptThatFailsOnceIsToldAndWrittenAtTheNextMenu) {
    // Temporaries carry the final name too, so the text "sale_2026" also fits the steps made on
    // those. It does not fit 20261222_sale_management.txt, where "sale_" is followed by a letter.
    faults.failAt(GetParam().step, "sale_2026", EIO, 1);  // the receipt, not the day's sale file
    std::string screen;
    auto [status, said] = run("0\n001\nquit\ny\n1000\n3\n", screen);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "");
    EXPECT_NE(screen.find("[ERROR] cannot write sale_202612220800.txt"), std::string::npos);
    // Shows that the fault really struck, and struck once. Without it a step the writer never
    // reached would go unnoticed.
    EXPECT_EQ(faults.failures(), 1);
    // Compared byte for byte, the spelling of the heading included, so a receipt cut short or
    // written twice over by the second attempt would fail.
    EXPECT_EQ(readFile("sale_202612220800.txt"),
              "receipt code : 2026.12.22.08.00\ndate : 2026.12.22\nsale product list\n"
              "[prdouct name]\t[price]\t[count]\n snack\t\t 1000\t 1\nsale amount : 1000");
    EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

TEST_P(FailingStep, StateFilesThatNeverSaveEndWithOneAndTheList) {
    fs::create_directory("timer");
    {
        // The inner block closes the store again before the terminal opens it.
        auto opened = openSqliteStore("./timer/pos.db");
        ASSERT_TRUE(opened) << opened.problem().message;  // the store exists: this is about the state files
    }
    // Matches the state files by their directory; the receipt and the daily files lie outside it
    // and are still written. That is why exactly two lines are expected, the stock first and then
    // the clock.
    faults.failAt(GetParam().step, "timer/", ENOSPC);
    std::string screen;
    auto [status, said] = run("0\n001\nquit\ny\n1000\n3\n", screen);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said,
              "pos: the stock could not be saved: cannot write timer/inventory.txt\n"
              "pos: the store clock could not be saved: cannot write timer/saveTime.txt\n");
    EXPECT_NE(screen.find("[ERROR] cannot write timer/inventory.txt"), std::string::npos);
    EXPECT_EQ(temporaries("."), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingStep,
                         ::testing::Values(StepCase{"Create", WriteStep::Create}, StepCase{"Write", WriteStep::Write},
                                           StepCase{"SyncFile", WriteStep::SyncFile},
                                           StepCase{"Rename", WriteStep::Rename},
                                           StepCase{"SyncDirectory", WriteStep::SyncDirectory}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlantedTemporaries, ALinkAtEveryFirstTemporaryNameCostsNothing) {
    ScratchDir dir;
    OutsideFile victim;
    InjectedWriteFaults faults;
    std::atomic<int> creates{0};
    std::atomic<int> planted{0};
    // Called just before a step with the path it will use, so the link appears at the very name
    // the writer is about to create.
    faults.beforeStep = [&](WriteStep step, const std::string& path) {
        if (step != WriteStep::Create) return;
        // The count before adding decides: creates 0, 2, 4 and so on find a link at their name,
        // and 1, 3, 5 find it free. A write refused at its first name must therefore go on with
        // another one, and takes two creates in all.
        if (creates++ % 2 == 0) {  // every other name: each write's first
            fs::create_symlink(victim.path(), path);
            ++planted;
        }
    };
    std::istringstream keyboard("0\n001\nquit\ny\n1000\n2\n3\n");
    std::ostringstream screen;
    EXPECT_EQ(runTerminal(keyboard, screen), 0);
    // Guards against a run in which the hook planted little or nothing and the checks below passed
    // for that reason.
    EXPECT_GE(planted.load(), 5);
    EXPECT_TRUE(victim.untouched());
    EXPECT_EQ(readFile("timer/inventory.txt"), "99\t100\t100\t100\t100\t100\t100\t");
    // A whole clock file, as in "2026 12 22 08 00 00", is 19 characters: 14 digits and 5 blanks.
    EXPECT_EQ(readFile("timer/saveTime.txt").size(), 19u);
    EXPECT_EQ(filesStartingWith(".", "sale_").size(), 1u);
    EXPECT_EQ(filesStartingWith(".", "stock_").size(), 1u);
    EXPECT_EQ(screen.str().find("[ERROR]"), std::string::npos);
}

}  // namespace
