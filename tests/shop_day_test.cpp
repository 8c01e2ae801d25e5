// The real program in a pseudo-terminal: what the clerk and the customer see
// and the files it leaves, as a shop would use it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "support.h"

namespace {

const std::string& MENU = MENU_ENTRIES;
// One volume per product in catalogue order, each followed by a tab, the last one too. Coffee
// comes last, so selling one coffee turns the seventh number into 99.
const std::string FULL_STOCK = "100\t100\t100\t100\t100\t100\t100\t";
// This is 52 cells wide, and six blanks on either side fill the 64 cells inside a frame. Each bar
// counts as one cell although it takes several bytes, so widths here are reckoned in cells and not
// by the size of the string.
const std::string COUNT_HEADING = "product name     │        price        │       count";

// "20261222" of "2026 12 22".
std::string digitsOf(const std::string& spaced) {
    std::string digits;
    for (char c : spaced)
        if (c != ' ') digits += c;
    return digits;
}

// The fixture for whole sessions: it starts the program on a scratch shop directory and wraps the
// steps that several tests share. A test may prepare saved files before start(), and may call
// start() again after a terminate to see what the next run loads.
class Terminal : public ShopSessionTest {
protected:
    // A failed ASSERT leaves just this helper, not the test that called it. Row 17 goes into the
    // message because that is where the menu should stand.
    void start() {
        pos = std::make_unique<TerminalSession>(dir.path());
        ASSERT_TRUE(atMenu()) << pos->screen().row(17);
    }
    // Polls the directory through the session's own wait and ignores the screen it is handed, so a
    // file that lands a little after its screen text does not fail the test.
    bool waitForFile(const std::string& prefix, double seconds = 15) {
        return pos->waitFor([&](const ScreenModel&) { return !files(prefix).empty(); }, seconds);
    }
    // From the menu: a sale of the cart commands `lines`, whose amount is
    // `amount`, paid with `money`, back at the menu.
    void sell(const std::vector<std::string>& lines, int amount, int money) {
        // Without this wrapper a fatal failure inside the helper would let the sale run on from
        // the wrong screen.
        ASSERT_NO_FATAL_FAILURE(openCartAt(*pos, lines));
        // The blank after the number makes the match exact: "amount : 200 " is not found in
        // "amount : 2000 ". Column 81 is column 2 of the customer screen, which lies 79 columns
        // further right.
        ASSERT_TRUE(pos->waitForText(4, 81, "amount : " + std::to_string(amount) + " "));
        ASSERT_NO_FATAL_FAILURE(payCartAt(*pos, std::to_string(money)));
        ASSERT_TRUE(atMenu());
    }
    // Rows 4 to 15 of both screens, every inner cell, as an empty cart draws them.
    void expectEmptyCart(const std::string& when) {
        // The customer frame starts at column 80 and the touch frame at column 1, so adding 79 to
        // a touch column gives the same cell on the customer side.
        for (int shift : {0, 79})
            for (int row = 4; row <= 15; ++row) {
                std::string inner(64, ' ');
                // "amount : 0" is 10 cells, and 54 blanks fill the 64. Rows 5 and 6 must be blank
                // as well, since no money or change belongs to an unpaid cart.
                if (row == 4) inner = "amount : 0" + std::string(54, ' ');
                if (row == 8) inner = std::string(6, ' ') + COUNT_HEADING + std::string(6, ' ');
                EXPECT_EQ(cell(row, 2 + shift, 64), inner) << when << ", row " << row << (shift ? " (customer)" : "");
            }
    }
};

TEST_F(Terminal, FirstStartDrawsBothFramesAndTheMenuAndSavesOnTerminate) {
    start();
    // The frame rows come from the shared helper; rows 17 and 19 are replaced here because the
    // menu and the prompt are written over them. "command: " takes 9 of the 64 inner cells, which
    // leaves 55 blanks.
    for (int row = 1; row <= 22; ++row) {
        std::string expected = touchFrameRow(row);
        if (row == 17) expected = "│  " + MENU + "   │";
        if (row == 19) expected = "│command: " + std::string(55, ' ') + "│";
        EXPECT_EQ(cell(row, 1, 66), expected) << "touch row " << row;
    }
    for (int row = 1; row <= 16; ++row) {
        std::string expected = customerFrameRow(row);
        EXPECT_EQ(cell(row, 80, 66), expected) << "customer row " << row;
    }
    EXPECT_EQ(pos->screen().cursorRow(), 19);
    // The prompt starts at column 2 and is 9 cells long, so typing begins at column 11.
    EXPECT_EQ(pos->screen().cursorColumn(), 11);

    command("3");
    ASSERT_TRUE(pos->waitForText(21, 2, "[POS] terminate..."));
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(pos->screen().cursorRow(), 24);
    EXPECT_EQ(pos->screen().cursorColumn(), 1);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
    // A time such as "2031 07 09 13 37 42" is 19 characters, so the size also shows that no
    // newline follows it.
    EXPECT_EQ(file("timer/saveTime.txt").size(), 19u);
    std::string log = file("timer/checkTime.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // The first start takes the wall clock's day, and a tick may have
    // carried the store clock past midnight since: each day it stood on has
    // its two synchronisation files, and no other day.
    ASSERT_EQ(log.substr(0, 13), "start time : ") << log;
    // A set, so a run that stays within one day gives one entry and two wanted files, while a run
    // that crosses midnight gives two entries and four files. The prefix check above guarantees
    // that the log is long enough to cut at 13.
    std::set<std::string> days{digitsOf(log.substr(13, 10)), digitsOf(file("timer/saveTime.txt").substr(0, 10))};
    std::set<std::string> wanted, written;
    for (const std::string& day : days) wanted.insert({day + "_product.txt", day + "_sale_management.txt"});
    // An empty prefix lists the whole directory; the two endings then pick out the synchronisation
    // files, so other files do not disturb the comparison.
    for (const std::string& name : files(""))
        if (name.ends_with("_product.txt") || name.ends_with("_sale_management.txt")) written.insert(name);
    EXPECT_EQ(written, wanted) << "the day's two synchronisation files";
}

TEST_F(Terminal, ARestartResumesTheSavedClockAndLogsOneMoreStart) {
    // The saved time must be in place before start(), which loads it. Early afternoon is far
    // enough from midnight that the day stays the same while the test runs.
    saveClock("2031 07 09 13 37 42");
    start();
    EXPECT_EQ(file("timer/checkTime.txt"), "start time : 2031 07 09 13 37 42\n");
    terminate();
    std::string saved = file("timer/saveTime.txt");
    // Hours and minutes are left out of the check because ticks may have moved them. The seconds
    // start at offset 17 and are compared on their own.
    EXPECT_EQ(saved.substr(0, 11), "2031 07 09 ") << saved;
    EXPECT_EQ(saved.substr(17), "42") << "the seconds stay as loaded";
    EXPECT_EQ(file("20310709_product.txt").substr(0, 9), "[product]");

    start();
    std::string log = file("timer/checkTime.txt");
    // The second line must equal the time saved at the terminate, to the minute: no tick is added
    // between loading the clock and logging the start.
    EXPECT_EQ(log, "start time : 2031 07 09 13 37 42\nstart time : " + saved + "\n");
    terminate();
}

TEST_F(Terminal, InvalidMenuInputAsksAgainAndEndOfInputTerminates) {
    start();
    // A number outside the menu and then a word that is no number: both are refused with the same
    // message, and the program keeps running.
    command("5");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value"));
    command("abc");
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(cell(20, 2, 21), "[ERROR] Invalid value");
    EXPECT_EQ(cell(4, 2, 63), std::string(63, ' ')) << "no panel was drawn";
    pos->settle(50);
    // End of input takes the same way out as menu entry 3: the terminate message, exit code 0 and
    // a saved inventory.
    pos->closeInput();
    ASSERT_TRUE(pos->waitForText(21, 2, "[POS] terminate..."));
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

// "2026.12.22.08.04" and "2026.12.22" of the code "202612220804".
std::string dotted(const std::string& code) {
    // Works by position, so it needs the full 12 digits: year at 0, month at 4, day at 6, hour at
    // 8 and minute at 10.
    return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2) + "." + code.substr(8, 2) + "." +
           code.substr(10, 2);
}
std::string day(const std::string& code) {
    return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2);
}

TEST_F(Terminal, ASaleOnBothScreensThenItsRefund) {
    saveClock("2026 12 22 08 00 00");  // the whole test stays within one store day
    start();
    command("0");
    // A bare "+" makes the program ask for barcode and volume one after the other; other tests
    // give both on the same line, as in "+ 010 2".
    command("+");
    answer("barcode : ", "010");
    answer("volume : ", "2");
    ASSERT_TRUE(pos->waitForText(4, 2, "amount : 3000"));
    // A barcode alone adds one unit: 3000 for two ice-creams plus 2000 for a coffee makes 5000.
    // Each "- 010 1" below then takes 1500 off, giving 3500 and 2000.
    command("111");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 5000"));
    command("- 010 1");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 3500"));
    command("- 010 1");  // ice-cream leaves the cart: coffee moves up to row 9
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 2000"));
    // The amount can be on the screen before the step has finished drawing, so the cells are read
    // once the next prompt is there.
    ASSERT_TRUE(freshPrompt("command: "));
    for (int shift : {0, 79}) {
        EXPECT_EQ(cell(9, 8 + shift, 6), "coffee");
        EXPECT_EQ(cell(9, 34 + shift, 4), "2000");
        EXPECT_EQ(cell(9, 55 + shift, 1), "1");
        // The row that coffee moved up from must be wiped, or the cart would seem to hold it
        // twice.
        EXPECT_EQ(cell(10, 2 + shift, 63), std::string(63, ' '));
        EXPECT_EQ(cell(5, 2 + shift, 63), std::string(63, ' '));
        EXPECT_EQ(cell(6, 2 + shift, 63), std::string(63, ' '));
    }
    EXPECT_EQ(cell(17, 2, 55), "ADD[+]              MINUS[-]              BARCODE[code]");
    EXPECT_EQ(cell(21, 2, 48), "**help** : if you stop this action, enter 'quit'");
    // 999 is no product's code. The cart must come through the error unchanged, which the next
    // amount shows: 2000 plus one water at 500 is 2500.
    command("999");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value"));
    command("100");
    ASSERT_TRUE(pos->waitForText(4, 2, "amount : 2500"));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    EXPECT_EQ(cell(21, 2, 63), std::string(63, ' ')) << "the question clears the help line";
    pos->type("y");
    // One less than the 2500 due, the closest amount that must still be refused. The program then
    // asks for the money again and keeps the cart.
    answer("money : ", "2499");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] : Insufficient amount"));
    answer("money : ", "3000");
    ASSERT_TRUE(pos->waitForText(6, 81, "change : 500"));
    ASSERT_TRUE(atMenu());
    for (int shift : {0, 79}) {
        EXPECT_EQ(cell(4, 2 + shift, 14), "amount : 2500 ");
        EXPECT_EQ(cell(5, 2 + shift, 14), "money : 3000  ");
        EXPECT_EQ(cell(6, 2 + shift, 14), "change : 500  ");
        // Water stands above coffee although it was scanned later: rows follow the catalogue, not
        // the order of scanning.
        EXPECT_EQ(cell(9, 8 + shift, 5), "water");
        EXPECT_EQ(cell(10, 8 + shift, 6), "coffee");
    }
    EXPECT_EQ(cell(20, 2, 63), std::string(63, ' '));
    ASSERT_TRUE(atMenu());
    ASSERT_TRUE(waitForFile("sale_"));
    std::string receiptName = files("sale_")[0];
    // "sale_" is 5 characters and the code after it 12 digits, down to the minute. The same digits
    // are what the clerk types to refund the receipt.
    std::string code = receiptName.substr(5, 12);
    EXPECT_EQ(file(receiptName), "receipt code : " + dotted(code) + "\ndate : " + day(code) +
                                     "\nsale product list\n[prdouct name]\t[price]\t[count]\n"
                                     " water\t\t 500\t 1\n coffee\t\t 2000\t 1\nsale amount : 2500");

    command("1");
    answer("receipt code :", code);
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("y");
    ASSERT_TRUE(pos->waitForText(6, 81, "product list - refund"));
    ASSERT_TRUE(atMenu());
    for (int shift : {0, 79}) {
        EXPECT_EQ(cell(4, 2 + shift, 28), "receipt code : " + code + " ");
        EXPECT_EQ(cell(7, 2 + shift, 14), "refund : 2500 ");
        EXPECT_EQ(cell(8, 8 + shift, 12), "product name");
        EXPECT_EQ(cell(9, 8 + shift, 5), "water");
        EXPECT_EQ(cell(10, 8 + shift, 6), "coffee");
    }
    ASSERT_TRUE(atMenu());
    ASSERT_TRUE(waitForFile("refund_"));
    std::string refundName = files("refund_")[0];
    std::string refundCode = refundName.substr(7, 12);
    // The refund file carries the code of the sale it undoes, while its name and its date come
    // from the moment of the refund.
    EXPECT_EQ(file(refundName), "receipt code : " + dotted(code) + "\ndate : " + day(refundCode) +
                                    "\nrefund product list\n[prdouct name]\t[price]\t[count]\n"
                                    " water\t\t 500\t 1\n coffee\t\t 2000\t 1\nrefund amount : 2500");

    command("1");
    answer("receipt code :", code);
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] Invalid value")) << "refunded already";

    command("2");
    ASSERT_TRUE(pos->waitForText(8, 8, "product name     │        price        │      volume"));
    ASSERT_TRUE(atMenu());
    // Rows start at 9 in catalogue order, and water is the fourth product, so it stands on row 12.
    EXPECT_EQ(cell(12, 8, 5), "water");
    EXPECT_EQ(cell(12, 54, 3), "100") << "the refund put the water back";
    ASSERT_TRUE(waitForFile("stock_"));
    EXPECT_EQ(files("stock_"), std::vector<std::string>{"stock_20261222.txt"});
    std::string stock = file("stock_20261222.txt");
    EXPECT_EQ(stock.substr(0, 18), "date : 2026.12.22.");
    // The first line ends in the hour and minute of the store clock, which moves while the test
    // runs, so its start is compared above and the rest from the first newline on.
    EXPECT_EQ(stock.substr(stock.find('\n')),
              "\n[product]\t\t[price]\t\t[code]\t\t[volume]\n"
              " snack     \t\t 1000     \t 001\t\t 100\n"
              " ice-cream \t\t 1500     \t 010\t\t 100\n"
              " fruit     \t\t 3000     \t 011\t\t 100\n"
              " water     \t\t 500      \t 100\t\t 100\n"
              " ramen     \t\t 800      \t 101\t\t 100\n"
              " drink     \t\t 1200     \t 110\t\t 100\n"
              " coffee    \t\t 2000     \t 111\t\t 100\n");

    const std::string list = "[list] snack(0) ice-cream(0) fruit(0) water(1) ramen(0) drink(0) coffee(1)\n\n";
    const std::string heading = "||    code    ||  amount  ||  money  ||  change  ||\n";
    // The refund record repeats the amount, money, change and product counts of the sale; the code
    // is its own.
    EXPECT_EQ(file("20261222_sale_management.txt"),
              "[sale record]\n" + heading + "  " + code + "    2500        3000       500     \n" + list +
                  "[refund record]\n" + heading + "  " + refundCode + "    2500        3000       500     \n" + list);
    // A refund is not taken off the sales total: both totals read 2500, while the volumes are back
    // at 100.
    EXPECT_EQ(file("20261222_product.txt"),
              "[product]\t\t[price]\t\t\t[code]\t\t[volume]\n"
              " snack     \t\t 1000     \t\t 001\t\t 100\n"
              " ice-cream \t\t 1500     \t\t 010\t\t 100\n"
              " fruit     \t\t 3000     \t\t 011\t\t 100\n"
              " water     \t\t 500      \t\t 100\t\t 100\n"
              " ramen     \t\t 800      \t\t 101\t\t 100\n"
              " drink     \t\t 1200     \t\t 110\t\t 100\n"
              " coffee    \t\t 2000     \t\t 111\t\t 100\n"
              "total sales : 2500\n"
              "total refund : 2500\n");
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

// The next customer never reads the last one's purchase: SALE opens on an
// empty cart on both screens, and a quit at once asks under the amount it pays.
TEST_F(Terminal, ANewSaleOpensOnAnEmptyCartOnBothScreens) {
    start();
    ASSERT_NO_FATAL_FAILURE(sell({"111"}, 2000, 2000));
    ASSERT_EQ(cell(9, 87, 6), "coffee");

    command("0");
    // The menu shows "command: " too, so the test first waits for the sale's own commands on row
    // 17; otherwise it could take the menu's prompt for the cart's.
    ASSERT_TRUE(pos->waitForText(17, 2, "ADD[+]"));
    ASSERT_TRUE(freshPrompt("command: "));
    expectEmptyCart("the new sale");
    EXPECT_EQ(cell(20, 2, 64), std::string(64, ' '));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    expectEmptyCart("at the question");
    pos->type("y");
    // The empty cart costs 0, so 0 is enough money and the payment goes through with a receipt of
    // its own.
    answer("money : ", "0");
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(cell(5, 81, 10), "money : 0 ");
    EXPECT_EQ(cell(6, 81, 11), "change : 0 ");
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return files("sale_").size() == 2; }));
    // Nothing may stand between the column heading and the amount, so a product left over from the
    // coffee sale would break this match.
    EXPECT_TRUE(file(files("sale_")[1]).ends_with("[prdouct name]\t[price]\t[count]\nsale amount : 0"))
        << "the empty cart is what was paid";
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t99\t");
}

// A refund is confirmed seeing what it refunds: at the question both
// screens show the receipt's refund panel in place of the last sale; no
// changes nothing and takes the panel off both screens; yes refunds it.
TEST_F(Terminal, ARefundShowsItsReceiptOnBothScreensBeforeTheQuestion) {
    saveClock("2026 12 22 08 00 00");  // the whole test stays within one store day
    start();
    ASSERT_NO_FATAL_FAILURE(sell({"+ 010 2", "100"}, 3500, 5000));
    ASSERT_TRUE(waitForFile("sale_"));
    // Read while there is a single receipt on disk; after the second sale the first entry of the
    // list would need checking.
    const std::string code = files("sale_")[0].substr(5, 12);
    // The next customer's coffee is what the screens show when the refund begins.
    ASSERT_NO_FATAL_FAILURE(sell({"111"}, 2000, 2000));
    const std::string dailyBefore = file("20261222_product.txt");

    command("1");
    answer("receipt code :", code);
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    // Adds a given number of blanks, chosen per line to reach 64 cells: "receipt code : " with its
    // code is 15 + 12 = 27, so 37 follow, and "date : 2026.12.22" is 17, so 47 follow.
    auto padded = [](const std::string& text, int cells) { return text + std::string(static_cast<std::size_t>(cells), ' '); };
    for (int shift : {0, 79}) {
        const char* screen = shift ? "customer" : "touch";
        EXPECT_EQ(cell(4, 2 + shift, 64), padded("receipt code : " + code, 37)) << screen;
        EXPECT_EQ(cell(5, 2 + shift, 64), padded("date : 2026.12.22", 47)) << screen;
        EXPECT_EQ(cell(6, 2 + shift, 64), padded("product list - refund", 43)) << screen;
        EXPECT_EQ(cell(7, 2 + shift, 64), padded("refund : 3500", 51)) << screen;
        EXPECT_EQ(cell(8, 2 + shift, 64), std::string(6, ' ') + COUNT_HEADING + std::string(6, ' ')) << screen;
        EXPECT_EQ(cell(9, 2 + shift, 64), padded("      ice-cream                 1500                 2", 10)) << screen;
        EXPECT_EQ(cell(10, 2 + shift, 64), padded("      water                     500                  1", 10)) << screen;
        // The receipt has two products, on rows 9 and 10, so the rest of the list area must be
        // blank.
        for (int row = 11; row <= 15; ++row) EXPECT_EQ(cell(row, 2 + shift, 64), std::string(64, ' ')) << screen << row;
    }
    pos->type("n");
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(cell(20, 2, 22), "[POS] cancel success! ");
    for (int shift : {0, 79})
        for (int row = 4; row <= 15; ++row) {
            EXPECT_EQ(cell(row, 2 + shift, 64), std::string(64, ' ')) << "row " << row << " at " << 2 + shift;
            // Wiping the panel must stay within the 64 inner cells; the frame bars on both sides
            // of them have to survive.
            EXPECT_EQ(cell(row, 1 + shift, 1), "│") << row;
            EXPECT_EQ(cell(row, 66 + shift, 1), "│") << row;
        }
    EXPECT_TRUE(files("refund_").empty());
    EXPECT_EQ(file("20261222_product.txt"), dailyBefore) << "the stock and the day's totals as they were";
    command("2");
    ASSERT_TRUE(pos->waitForText(8, 8, "product name     │        price        │      volume"));
    // The declined refund gave nothing back: 100 less the 2 ice-creams sold is 98, and one water
    // sold leaves 99. The blank after the number rules out a third digit.
    EXPECT_EQ(cell(10, 54, 3), "98 ") << "ice-cream";
    EXPECT_EQ(cell(12, 54, 3), "99 ") << "water";

    ASSERT_TRUE(atMenu());
    command("1");
    // Saying no must leave the receipt open for a refund, so the same code is accepted a second
    // time.
    answer("receipt code :", code);
    answer(CONFIRM_QUESTION, "y");
    ASSERT_TRUE(atMenu());
    for (int shift : {0, 79}) {
        EXPECT_EQ(cell(4, 2 + shift, 28), "receipt code : " + code + " ");
        EXPECT_EQ(cell(7, 2 + shift, 14), "refund : 3500 ");
        EXPECT_EQ(cell(9, 8 + shift, 10), "ice-cream ");
    }
    ASSERT_TRUE(waitForFile("refund_"));
    // Both sales stay in the total, 3500 + 2000 = 5500, and the refund is counted apart. In the
    // inventory below, just the coffee is still missing.
    EXPECT_TRUE(file("20261222_product.txt").ends_with("total sales : 5500\ntotal refund : 3500\n"));
    terminate();
    EXPECT_EQ(file("timer/inventory.txt"), "100\t100\t100\t100\t100\t100\t99\t");
}

// After a payment row 21 shows its receipt code, the receipt file's first
// line, until the next sale; a receipt that cannot be written yet is told on
// row 20 above it. Directories hold every receipt name of the next hours, so
// the receipt cannot be written until they are taken away.
TEST_F(Terminal, APaymentLeavesItsReceiptCodeInViewUntilTheNextSale) {
    saveClock("2026 12 22 08 00 00");
    // A shop directory that cannot be written: the receipt is not on disk.
    std::function<void()> user = runAsShopUser(dir.path());
    // Permission bits do not hold root back on Linux, so the fault below needs a program that runs
    // as an ordinary user. When the function is empty, no user change and no other program path
    // are passed on.
    pos = std::make_unique<TerminalSession>(dir.path(), 24, 145, std::vector<std::string>{}, user,
                                            user ? programAnyUserCanRun() : std::string());
    ASSERT_TRUE(atMenu());
    namespace fs = std::filesystem;
    const fs::perms open = fs::status(dir.path()).permissions();
    // Read and execute stay, write goes for everybody: the program can still reach the directory
    // but cannot create a file in it. The old permissions are kept in `open` to be put back later.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(sell({"001"}, 1000, 1000));
    const std::string line = cell(21, 2, 31);
    ASSERT_EQ(line.substr(0, 26), "receipt code : 2026.12.22.") << cell(21, 2, 64);
    // The row reads "receipt code : 2026.12.22." in its first 26 cells, then hour, dot and minute.
    // Cells 26 and 29 therefore give the four digits that complete the code, without a receipt
    // file to read it from.
    const std::string code = "20261222" + line.substr(26, 2) + line.substr(29, 2);
    const std::string codeRow = line + std::string(33, ' ');
    EXPECT_EQ(cell(21, 2, 64), codeRow);
    EXPECT_EQ(cell(20, 2, 42), "[ERROR] cannot write sale_" + code + ".txt") << "the write fault stays told";

    fs::permissions(dir.path(), open);
    command("2");  // back at the menu after it, the receipt is written
    ASSERT_TRUE(pos->waitForText(8, 8, "product name     │        price        │      volume"));
    ASSERT_TRUE(atMenu());
    // The late receipt keeps the code of the payment, even if the clock has moved on by the time
    // it is written.
    ASSERT_EQ(files("sale_"), std::vector<std::string>{"sale_" + code + ".txt"});
    const std::string receipt = file("sale_" + code + ".txt");
    EXPECT_EQ(receipt.substr(0, receipt.find('\n')), line) << "row 21 is the receipt's first line";
    EXPECT_EQ(cell(21, 2, 64), codeRow) << "the stock report leaves it";

    command("1");
    answer("receipt code :", code);
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    EXPECT_EQ(cell(21, 2, 64), codeRow) << "beside the refund it may be for";
    pos->type("n");
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(cell(21, 2, 64), codeRow);

    command("0");
    ASSERT_TRUE(pos->waitForText(17, 2, "ADD[+]"));
    ASSERT_TRUE(freshPrompt("command: "));
    // The sale's help line is 48 cells, so 16 blanks must follow; they wipe what a longer text on
    // that row could leave behind.
    EXPECT_EQ(cell(21, 2, 64), "**help** : if you stop this action, enter 'quit'" + std::string(16, ' '));
    command("quit");
    answer(CONFIRM_QUESTION, "n");
    ASSERT_TRUE(atMenu());
    // Declining the sale leaves row 21 blank: the earlier receipt code does not come back.
    EXPECT_EQ(cell(21, 2, 64), std::string(64, ' '));
    terminate();
}

TEST_F(Terminal, AllSevenProductsFillRowsNineToFifteenOnBothScreens) {
    start();
    command("0");
    // Product i is bought i + 1 times, so each row has its own count. The sum is 1000 + 3000 +
    // 9000 + 2000 + 4000 + 7200 + 14000 = 40200.
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        command(std::string("+ ") + CATALOGUE[i].code + " " + std::to_string(i + 1));
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 40200"));
    ASSERT_TRUE(freshPrompt("command: "));
    for (int shift : {0, 79}) {
        EXPECT_EQ(cell(5, 2 + shift, 63), std::string(63, ' '));
        EXPECT_EQ(cell(6, 2 + shift, 63), std::string(63, ' '));
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            int row = 9 + static_cast<int>(i);
            std::string name = CATALOGUE[i].name;
            std::string price = std::to_string(CATALOGUE[i].price);
            // One cell more than the name is compared, so text left over behind a shorter name
            // would show.
            EXPECT_EQ(cell(row, 8 + shift, static_cast<int>(name.size()) + 1), name + " ") << row;
            EXPECT_EQ(cell(row, 34 + shift, static_cast<int>(price.size()) + 1), price + " ") << row;
            EXPECT_EQ(cell(row, 55 + shift, 2), std::to_string(i + 1) + " ") << row;
        }
    }
    // The input ends with all seven products still in the cart, and their units must be back in
    // the saved stock.
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK);
}

TEST_F(Terminal, ADeclinedSaleRestoresTheStockAndTheCustomerKeepsTheLastCart) {
    start();
    command("0");
    command("001");
    ASSERT_TRUE(pos->waitForText(4, 81, "amount : 1000"));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("n");
    ASSERT_TRUE(pos->waitForText(20, 2, "[POS] cancel success!"));
    ASSERT_TRUE(atMenu());
    EXPECT_EQ(cell(9, 87, 5), "snack") << "the customer screen keeps the cancelled cart";
    EXPECT_EQ(cell(20, 2, 21), "[POS] cancel success!") << "the menu leaves the message";
    command("0");
    command("100");
    ASSERT_TRUE(pos->waitForText(9, 87, "water"));
    ASSERT_TRUE(freshPrompt("command: "));
    // 500 is one water by itself; had the declined snack stayed in the cart, the amount would be
    // 1500.
    EXPECT_EQ(cell(4, 81, 13), "amount : 500 ") << "the next sale starts empty";
    pos->signal(SIGTERM);
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), FULL_STOCK) << "a signal cancels the open cart";
    EXPECT_TRUE(files("sale_").empty());
}

TEST_F(Terminal, EndOfInputMidCartLeavesTheStockAsBeforeTheSale) {
    std::filesystem::create_directory(dir.path() + "/timer");
    // Seven different volumes, so a number restored to the wrong product shows up. The directory
    // is made by hand because the program has not run yet.
    writeFile(dir.path() + "/timer/inventory.txt", "1\t2\t3\t4\t5\t6\t7\t");
    start();
    command("0");
    // Takes the whole coffee stock, 7 at 2000 each, so the undo has to bring the volume back from
    // 0 to 7.
    command("+ 111 7");
    ASSERT_TRUE(pos->waitForText(4, 2, "amount : 14000"));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("y");
    // Too little money keeps the sale waiting at the money prompt, so the input ends after the
    // clerk has already confirmed the cart.
    answer("money : ", "5");
    ASSERT_TRUE(pos->waitForText(20, 2, "[ERROR] : Insufficient amount"));
    pos->settle(50);
    pos->closeInput();
    EXPECT_EQ(pos->finish(), 0);
    EXPECT_EQ(file("timer/inventory.txt"), "1\t2\t3\t4\t5\t6\t7\t");
    EXPECT_TRUE(files("sale_").empty());
}

TEST_F(Terminal, TheDayIsSettledAtTheMenuOnceTheOpenSaleIsDone) {
    saveClock("2026 12 21 22 44 09");  // midnight ten ticks away: time enough to open the cart first
    start();
    command("0");
    command("+ 101 4");
    ASSERT_TRUE(pos->waitForText(4, 2, "amount : 3200"));
    ASSERT_TRUE(files("settle_").empty()) << "the cart opened after midnight: start the clock further from it";
    // The store day changes with the cart open: the clock saves each tick,
    // and tries to settle right after saving the one that changed the day,
    // before it saves the next.
    auto savedClock = [&] { return file("timer/saveTime.txt"); };
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return savedClock().starts_with("2026 12 22 "); }, 30))
        << savedClock();
    const std::string newDay = savedClock();
    // Seeing the next save shows that the attempt to settle after the day change is past; checking
    // for the file earlier would prove nothing.
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return savedClock() != newDay; }, 15)) << "the next tick";
    EXPECT_TRUE(files("settle_").empty()) << "no settlement while a cart is open";
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("y");
    answer("money : ", "3200");
    ASSERT_TRUE(atMenu());
    ASSERT_TRUE(waitForFile("settle_"));
    // The report bears the day on which it is made, not the day it closes.
    ASSERT_EQ(files("settle_"), std::vector<std::string>{"settle_20261222.txt"});
    std::string report = file("settle_20261222.txt");
    ASSERT_EQ(files("sale_").size(), 1u);
    std::string code = files("sale_")[0].substr(5, 12);
    // Paid on the new day, the sale belongs to it: the settlement of the
    // old day, made after it, leaves it for the next one, and the restock
    // keeps its units sold.
    EXPECT_EQ(code.substr(0, 8), "20261222");
    ASSERT_EQ(report.substr(0, 18), "date : 2026.12.22.") << report;
    // Puts the report's hour and minute into the 12-digit form of a sale code. With equal lengths,
    // comparing the strings compares the times, and equal is allowed because both can fall in the
    // same minute.
    const std::string settledAt = "20261222" + report.substr(18, 2) + report.substr(21, 2);
    EXPECT_GE(settledAt, code) << "settled once the sale was paid";
    EXPECT_EQ(report.substr(report.find('\n')),
              "\nsale list\n"
              "total sales : 0, count : 0\n"
              "\n"
              "refund list\n"
              "total refund : 0, count : 0");
    // The new day's files are written after its settlement report.
    EXPECT_TRUE(pos->waitFor([&](const ScreenModel&) {
        // Ramen stands at 96 after the restock: 100 less the 4 units sold on the new day.
        return file("20261222_product.txt").find(" ramen     \t\t 800      \t\t 101\t\t  96\n") != std::string::npos;
    })) << file("20261222_product.txt");
    EXPECT_NE(file("20261222_product.txt").find("total sales : 3200\n"), std::string::npos);
    EXPECT_NE(file("20261222_sale_management.txt").find("  " + code + "    3200"), std::string::npos);

    command("0");  // a sale declined after the settlement undoes only its own edits
    command("101");
    ASSERT_TRUE(pos->waitForText(4, 2, "amount : 800 "));
    command("quit");
    ASSERT_TRUE(freshPrompt(CONFIRM_QUESTION));
    pos->type("n");
    ASSERT_TRUE(pos->waitForText(20, 2, "[POS] cancel success!"));
    terminate();
    // The 4 ramen paid for stay sold, and the one in the declined cart went back, so the count is
    // 96 and not 95 or 100.
    EXPECT_EQ(file("timer/inventory.txt"), "100\t100\t100\t100\t96\t100\t100\t");
}

}  // namespace
