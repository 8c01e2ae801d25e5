// The receipt printer's parts: the job's ESC/POS bytes as a printer reads
// them, the printer's address, and the link that sends a job to a printer
// played by the test (over TCP, into a file, into a terminal device).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "escpos.h"
#include "file_writer.h"
#include "printer_double.h"
#include "printer_link.h"
#include "printer_place.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Callers pass small positive literals: a negative n would turn into a huge length in the cast.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
// Repeats a piece of more than one byte, which std::string(n, c) cannot do: "é" is two bytes in
// UTF-8, so times(40, "é") is 80 bytes but 40 columns. An n of 0 or less gives "".
std::string times(int n, const std::string& piece) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The receipt of README.md's "The files", as the till writes it: tabs, and
// no line break after the last line.
const std::string RECEIPT =
    "receipt code : 2026.12.22.11.04\n"
    "date : 2026.12.22\n"
    "sale product list\n"
    "[prdouct name]\t[price]\t[count]\n"
    " snack\t\t 1000\t 1\n"
    " ice-cream\t 1500\t 2\n"
    " coffee\t\t 2000\t 1\n"
    "sale amount : 6000";

// The same as a terminal shows it, tab stops every 8 columns.
const std::vector<std::string> RECEIPT_SHOWN = {
    "receipt code : 2026.12.22.11.04",
    "date : 2026.12.22",
    "sale product list",
    "[prdouct name]" + sp(2) + "[price]" + sp(1) + "[count]",
    " snack" + sp(11) + "1000" + sp(4) + "1",
    " ice-cream" + sp(7) + "1500" + sp(4) + "2",
    " coffee" + sp(10) + "2000" + sp(4) + "1",
    "sale amount : 6000",
};

// One line of 74 columns. Its words end at columns 28, 37, 46, 55 and so on, which is why the
// widths 32, 42 and 48 break it after ice-cream(2), fruit(0) and water(0) in the cases below.
const std::string LIST_LINE = "[list] snack(1) ice-cream(2) fruit(0) water(0) ramen(0) drink(0) coffee(1)";

// ---- the job's bytes ----------------------------------------------------------------

struct JobCase {
    // Becomes the end of the test's name in GoogleTest, so it must be unique among the cases and
    // hold letters and digits only.
    const char* name;
    std::string text;
    int columns;
    std::vector<std::string> printed;  // the text's lines as the printer prints them
};
// GoogleTest finds this by argument lookup and shows the case's name in its messages, instead of a
// dump of the struct's bytes.
void PrintTo(const JobCase& c, std::ostream* out) { *out << c.name; }

// Holds no state; it only ties TEST_P to JobCase. The plain TEST of the same suite name further
// down does not use it: the parameterized tests run under "Cases/PrintedText".
class PrintedText : public ::testing::TestWithParam<JobCase> {};

// Every job: ESC @ first, the text's lines exactly, every byte understood,
// then a feed and one cut; no byte a printer could take for a real-time
// command (DLE) and no control byte in a line.
TEST_P(PrintedText, IsTheTextLaidOutBetweenTheInitAndTheCut) {
    const JobCase& c = GetParam();
    PrintJob job;
    job.text = c.text;
    job.columns = c.columns;
    std::string bytes = escposBytes(job);
    Printout printout = readPrintout(bytes);
    // The text is checked through the reader, but the opening command on the raw bytes too, so
    // that nothing can stand before it.
    EXPECT_EQ(bytes.substr(0, 2), "\x1b@");
    EXPECT_EQ(printout.texts(), c.printed);
    EXPECT_EQ(printout.unknown, std::vector<std::string>{});
    // Even a job with no text has the three steps init, feed and cut. This has to be an ASSERT,
    // because front() and end() - 2 below need the elements to be there.
    ASSERT_GE(printout.steps.size(), 3u);
    EXPECT_EQ(printout.steps.front(), "init");
    EXPECT_EQ(std::vector<std::string>(printout.steps.end() - 2, printout.steps.end()),
              (std::vector<std::string>{"feed", "cut"}));
    EXPECT_EQ(printout.cuts, std::vector<std::string>{"partial after feed"});
    EXPECT_GE(printout.fedLines, 1);
    EXPECT_EQ(printout.inits, 1);
    // Looks at the whole job, commands included. The case with \x10 in its text shows that a DLE
    // given by the caller is replaced too.
    EXPECT_EQ(bytes.find('\x10'), std::string::npos);
    for (const PrintedLine& line : printout.lines) {
        // A bound in bytes only: a UTF-8 character takes at most 4, so 32 columns allow 128. The
        // exact width in characters is checked by the random test below.
        EXPECT_LE(line.text.size(), 4u * static_cast<std::size_t>(c.columns)) << line.text;
        // Neither bold nor centring may appear, as job.copy was not set; only the COPY mark uses
        // them.
        EXPECT_FALSE(line.bold);
        EXPECT_EQ(line.align, 'L');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintedText,
    ::testing::Values(
        JobCase{"ReceiptAt42", RECEIPT, 42, RECEIPT_SHOWN},
        JobCase{"ReceiptAt32", RECEIPT, 32, RECEIPT_SHOWN},
        JobCase{"ReceiptAt24", RECEIPT, 24,
                {"receipt code :", "2026.12.22.11.04", "date : 2026.12.22", "sale product list",
                 "[prdouct name]  [price]", "[count]", " snack" + sp(11) + "1000", "1",
                 " ice-cream" + sp(7) + "1500", "2", " coffee" + sp(10) + "2000", "1", "sale amount : 6000"}},
        JobCase{"ReceiptWithAFinalLineBreak", RECEIPT + "\n", 42, RECEIPT_SHOWN},
        JobCase{"WrappedAt32", LIST_LINE, 32, {"[list] snack(1) ice-cream(2)", "fruit(0) water(0) ramen(0)",
                                               "drink(0) coffee(1)"}},
        JobCase{"WrappedAt42", LIST_LINE, 42, {"[list] snack(1) ice-cream(2) fruit(0)",
                                               "water(0) ramen(0) drink(0) coffee(1)"}},
        JobCase{"WrappedAt48", LIST_LINE, 48, {"[list] snack(1) ice-cream(2) fruit(0) water(0)",
                                               "ramen(0) drink(0) coffee(1)"}},
        JobCase{"ALineThatJustFits", std::string(32, 'a') + "\n" + std::string(32, 'b') + " c", 32,
                {std::string(32, 'a'), std::string(32, 'b'), "c"}},
        JobCase{"SpacesAtTheBreakAreDropped", "one two   three    ", 9, {"one two", "three    "}},
        JobCase{"AWordLongerThanALineIsCut", std::string(70, 'x') + "\nab " + std::string(40, 'y'), 32,
                {std::string(32, 'x'), std::string(32, 'x'), std::string(6, 'x'), "ab", std::string(32, 'y'),
                 std::string(8, 'y')}},
        JobCase{"TabsPastTheEdgeWrapAtTheirSpaces", "total\t\t\t\tamount", 24, {"total", "amount"}},
        JobCase{"BlankLinesStay", "sale list\n\n\ntotal", 42, {"sale list", "", "", "total"}},
        JobCase{"NoTextNoLines", "", 42, {}},
        JobCase{"Utf8CountsOneColumnAndIsNeverCut", times(40, "é") + "\ncafé ☕ crème 😀 brûlée" + "\t|", 32,
                {times(32, "é"), times(8, "é"), "café ☕ crème 😀 brûlée" + sp(3) + "|"}},
        JobCase{"Utf8WrapsAtWords", "ありがとう ございました またのご来店を", 12, {"ありがとう ございました", "またのご来店を"}},
        JobCase{"ControlBytesAndDelAreQuestionMarks", "a\x01" "b\x1b@c\x7f" "d\x10\x04\x04" "e\rf\x1dV", 42,
                {"a?b?@c?d???e?f?V"}},
        JobCase{"BytesThatAreNotUtf8AreQuestionMarks",
                "\xff\xfe|\xc0\xaf|\x80|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", 42,
                {"??|??|?|???|????|??"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Any text at any width: no line is wider than the paper, no control byte
// reaches it, and no character is lost but for the spaces at the breaks.
TEST(PrintedText, KeepsEveryCharacterWithinTheColumns) {
    // The space is listed twice to make breaks more frequent. The last pieces include bytes that
    // must come out as '?'; a literal '?' is left out.
    const std::vector<std::string> pieces = {"a", "b", "7", " ", " ", "\t", "é", "☕", "😀", "\x01", "\x7f", "\xff", "-"};
    // With a fixed seed each run makes the same texts, so the round number in a failure message
    // leads back to the same input.
    std::mt19937 random(2612);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // From 0 to 159 pieces, so an empty text can occur as well.
        int length = static_cast<int>(random() % 160);
        for (int i = 0; i < length; ++i) text += random() % 23 == 0 ? "\n" : pieces[random() % pieces.size()];
        // From 1 to 50 columns, which goes below the 24 that a printer's address accepts: the
        // layout must hold even where each character needs its own line.
        int columns = 1 + static_cast<int>(random() % 50);
        // kept is built from the input and shown from the output, both without spaces; they are
        // compared at the end of the round.
        std::string kept, shown;
        for (const std::string& line : layoutLines(text, columns)) {
            std::size_t width = 0;
            // width counts characters while i moves by bytes, so "é" adds 1 to width and 2 to i.
            for (std::size_t i = 0; i < line.size(); ++width) {
                // char may be signed, and then a lead byte such as 0xC3 would be negative and fail
                // the comparison with 0x20.
                unsigned char c = static_cast<unsigned char>(line[i]);
                ASSERT_GE(c, 0x20) << "round " << round;
                ASSERT_NE(c, 0x7F) << "round " << round;
                // A whole UTF-8 character: its lead byte, then its continuation bytes.
                std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                // A continuation byte has the form 10xxxxxx. Finding one where a character should
                // begin means that the line before ended inside that character.
                ASSERT_NE(c & 0xC0, 0x80) << "round " << round << ": a character cut in " << line;
                // Also keeps the loop below from reading past the end of the line.
                ASSERT_LE(i + length, line.size()) << "round " << round << ": a character cut in " << line;
                for (std::size_t k = 1; k < length; ++k)
                    ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0, 0x80) << "round " << round;
                i += length;
            }
            ASSERT_LE(width, static_cast<std::size_t>(columns)) << "round " << round << ": " << line;
            // Spaces are left out of the comparison because tabs turn into them and breaks swallow
            // them, so their number may differ.
            for (char c : line)
                if (c != ' ') shown += c;
        }
        // Each of the three unprintable pieces is one byte and must give exactly one '?'. Tabs and
        // line breaks are left out, like spaces.
        for (char c : text)
            if (c == '\x01' || c == '\x7f' || c == '\xff') kept += '?';
            else if (c != ' ' && c != '\t' && c != '\n') kept += c;
        // Compares the characters in order over all the lines, so one that is lost, doubled or
        // moved shows up here.
        ASSERT_EQ(shown, kept) << "round " << round;
    }
}

// The COPY mark, the drawer's kick and the barcode each appear exactly
// when asked, in their places, and change nothing else.
TEST(PrintedJob, MarksKicksAndBarcodeOnlyWhenAsked) {
    // The bits of asked choose the options, so the eight rounds cover each combination: 5, for
    // example, is the COPY mark and the barcode without the drawer.
    for (int asked = 0; asked < 8; ++asked) {
        SCOPED_TRACE(asked);
        PrintJob job;
        // job.columns keeps its default here, so the expected lines hold only while that default
        // is at least 31, the width of the widest line of RECEIPT_SHOWN.
        job.text = RECEIPT;
        job.copy = asked & 1;
        job.openDrawer = asked & 2;
        job.barcode = (asked & 4) ? "202612221104" : "";
        Printout printout = readPrintout(escposBytes(job));
        EXPECT_EQ(printout.unknown, std::vector<std::string>{});

        // The receipt's lines are expected plain and to the left even after the bold, centred
        // COPY, so the job has to switch both off again after the mark.
        std::vector<PrintedLine> lines;
        if (job.copy) lines.push_back({"COPY", true, 'C'});
        for (const std::string& text : RECEIPT_SHOWN) lines.push_back({text, false, 'L'});
        EXPECT_EQ(printout.lines, lines);

        // The drawer's kick comes before the first line and the barcode after the last one. With
        // everything asked for, the steps are init, drawer, nine lines (COPY and eight of the
        // receipt), barcode, feed, cut.
        std::vector<std::string> steps{"init"};
        if (job.openDrawer) steps.push_back("drawer");
        steps.insert(steps.end(), lines.size(), "line");
        if (!job.barcode.empty()) steps.push_back("barcode");
        steps.insert(steps.end(), {"feed", "cut"});
        EXPECT_EQ(printout.steps, steps);

        // An ASSERT, since kicks[0] is read below; the same goes for the count of barcodes.
        ASSERT_EQ(printout.kicks.size(), job.openDrawer ? 1u : 0u);
        if (job.openDrawer) {
            EXPECT_EQ(printout.kicks[0].pin, 2);
            EXPECT_EQ(printout.kicks[0].onMs, 50);
            EXPECT_EQ(printout.kicks[0].offMs, 500);
        }
        ASSERT_EQ(printout.barcodes.size(), job.barcode.empty() ? 0u : 1u);
        if (!job.barcode.empty()) {
            const PrintedBarcode& barcode = printout.barcodes[0];
            EXPECT_EQ(barcode.symbology, "CODE128");
            EXPECT_EQ(barcode.data, "202612221104");
            // The twelve digits form the pairs 20 26 12 22 11 04, none of them 16, so the whole
            // code can stay in set C.
            EXPECT_EQ(barcode.codeSets, "C");
            EXPECT_EQ(barcode.hri, 2) << "the digits print under it";
            EXPECT_EQ(barcode.align, 'C');
        }
    }
}

struct BarcodeCase {
    const char* name;
    std::string data;
    std::string codeSets;  // "" : any
    std::size_t bytes;     // the data's bytes for GS k 73; 0: any
};
void PrintTo(const BarcodeCase& c, std::ostream* out) { *out << c.name; }

// Stateless like PrintedText, and again apart from the plain TEST of the same suite name below.
class PrintedBarcodes : public ::testing::TestWithParam<BarcodeCase> {};

// A barcode reads back as the characters it was made of, in code set C for
// pairs of digits, and never holds the byte a printer takes for DLE.
TEST_P(PrintedBarcodes, ReadBackAsTheirCharacters) {
    const BarcodeCase& c = GetParam();
    PrintJob job;
    job.text = "refund";
    job.barcode = c.data;
    std::string bytes = escposBytes(job);
    Printout printout = readPrintout(bytes);
    EXPECT_EQ(printout.unknown, std::vector<std::string>{});
    ASSERT_EQ(printout.barcodes.size(), 1u);
    EXPECT_EQ(printout.barcodes[0].data, c.data);
    if (!c.codeSets.empty()) {
        EXPECT_EQ(printout.barcodes[0].codeSets, c.codeSets);
    }
    // Asked for apart from the job, because in the job's bytes the data is surrounded by other
    // commands and its size could not be read off directly.
    std::optional<std::string> data = code128Data(c.data);
    ASSERT_TRUE(data);
    // The size counts the set's two-byte prefix. "202612221104" takes 2 + 6 pairs = 8, "AB-cd"
    // takes 2 + 5 = 7, and "{" takes 4 because a brace in the data is written twice.
    if (c.bytes) {
        EXPECT_EQ(data->size(), c.bytes);
    }
    // In code set C a pair of digits is sent as the byte of its value, so the pair 16 would be
    // 0x10, which is DLE. The cases with 16 in them check that the encoder finds another way to
    // write it.
    EXPECT_EQ(bytes.find('\x10'), std::string::npos);
}

// The empty set and the 0 leave the encoder free where a pair 16 has to be avoided or several
// encodings would do. In "SALE-20261222-1104{x}" the expected "BCB" means that the eight digits go
// over to set C, while the later four are not worth another switch and stay in B.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintedBarcodes,
    ::testing::Values(BarcodeCase{"ReceiptCode", "202612221104", "C", 8},
                      BarcodeCase{"ReceiptCodeHoldingThePair16", "202612160404", "", 0},
                      BarcodeCase{"Sixteens", "161616161616", "", 0},
                      BarcodeCase{"OddDigits", "12345", "", 0}, BarcodeCase{"OneDigit", "7", "B", 3},
                      BarcodeCase{"Letters", "AB-cd", "B", 7}, BarcodeCase{"Brace", "{", "B", 4},
                      BarcodeCase{"LettersAroundDigits", "SALE-20261222-1104{x}", "BCB", 0},
                      BarcodeCase{"AllPrintable",
                                  " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                  "abcdefghijklmnopqrstuvwxyz{|}~",
                                  "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintedBarcodes, DigitPairsAreOneByteEachAndBadDataPrintsNoBarcode) {
    // An even run of digits without the pair 16 is one symbol per pair.
    for (const char* digits : {"00", "99", "0123456789", "202612221104", "99999999999999999999"})
        EXPECT_EQ(code128Data(digits), "{C" + [&] {
            // Takes the digits two at a time, so "202612221104" gives the bytes 20, 26, 12, 22, 11
            // and 4. The strings must have an even length, or the step of two would jump over the
            // terminating NUL. "00" gives a NUL byte, which a std::string keeps.
            std::string pairs;
            for (const char* d = digits; *d; d += 2) pairs += static_cast<char>((d[0] - '0') * 10 + (d[1] - '0'));
            return pairs;
        }()) << digits;
    // Empty data, a control byte, characters outside ASCII, DEL, and one character too many: 254
    // with the two bytes of "{B" make 256, more than the command's one length byte can tell.
    for (const std::string& bad : {std::string(""), std::string("12\x01"), std::string("caf\xc3\xa9"),
                                   std::string("\x7f"), std::string(254, 'A')}) {
        EXPECT_FALSE(code128Data(bad)) << bad;
        PrintJob job;
        job.text = "x";
        job.barcode = bad;
        Printout printout = readPrintout(escposBytes(job));
        // Data that cannot be encoded costs the job only its barcode; the text is still printed
        // and no half-written command is left behind.
        EXPECT_EQ(printout.barcodes.size(), 0u);
        EXPECT_EQ(printout.unknown, std::vector<std::string>{});
        EXPECT_EQ(printout.texts(), std::vector<std::string>{"x"});
    }
    EXPECT_TRUE(code128Data(std::string(253, 'A'))) << "{B and 253 characters fill the 255 bytes";
}

// The reader of a printout sees what it does not know, so a test that
// finds nothing unknown means it.
TEST(PrintoutReader, TellsWhatItDoesNotKnow) {
    // Some literals are split because a hex escape takes in each hex digit that follows: "\x1ba"
    // would be one escape, not ESC and the letter a.
    const std::vector<std::string> odd = {
        "\x1b@x",                        // text never ended by a line feed
        "\x1b@\r\n",                     // a control byte
        "\x1bz\n",                       // an unknown command
        "\x1b@\x1bp",                     // a command cut short
        "\x1dk\x49\x03{Cx",              // CODE128 data that is none
        "\x1dk\x49\x04{C{C",             // a switch to the set in force
        "\x1dk\x04" "123",                // another form of the barcode command
        "ab\x1dV\x01",                    // text before the cut
        "\x10\x04\x01",                   // another status query
        "\x1b" "a\x07",                   // no such alignment
    };
    for (const std::string& bytes : odd) EXPECT_FALSE(readPrintout(bytes).unknown.empty()) << bytes;
    using namespace std::string_literals;
    // The s suffix covers the joined literals before the plus sign and is needed for the two \x00
    // in them: as a plain C string the text would end at the first. The part after the plus holds
    // no NUL.
    Printout known = readPrintout("\x1b@\x1b" "a\x01\x1b" "E\x01" "COPY\n\x1b" "E\x00\x1b" "a\x00"s +
                                  "x\n\x1d" "H\x02\x1dk\x49\x05{Bx{{\x1d" "V\x41\x05");
    EXPECT_EQ(known.unknown, std::vector<std::string>{});
    EXPECT_EQ(known.lines, (std::vector<PrintedLine>{{"COPY", true, 'C'}, {"x", false, 'L'}}));
    ASSERT_EQ(known.barcodes.size(), 1u);
    // The barcode's five bytes are {B, x and {{; the first two choose the set and the doubled
    // brace stands for one, which leaves "x{".
    EXPECT_EQ(known.barcodes[0].data, "x{");
    // The escposBytes jobs above end in a partial cut, so this line also shows that the reader
    // tells the two kinds apart.
    EXPECT_EQ(known.cuts, std::vector<std::string>{"full after feed"});
}

// ---- the printer's address -------------------------------------------------------------

struct PlaceCase {
    const char* address;
    PrinterPlace place;
};

// The default arguments state what the parser must fill in when an address leaves it out: port
// 9100, 42 columns, no settlements.
PrinterPlace tcp(const std::string& host, int port = 9100, int columns = 42, bool settlements = false) {
    PrinterPlace place;
    place.kind = PrinterPlace::Kind::TCP;
    place.host = host;
    place.port = port;
    place.columns = columns;
    place.settlements = settlements;
    return place;
}
// Leaves kind, host and port as PrinterPlace sets them by default, so the default kind has to be
// the one for a path.
PrinterPlace path(const std::string& where, int columns = 42, bool settlements = false) {
    PrinterPlace place;
    place.path = where;
    place.columns = columns;
    place.settlements = settlements;
    return place;
}

TEST(PrinterPlaces, GoodAddressesAreRead) {
    // Several rules show only in the pairs: the scheme may be in capitals while the host keeps its
    // case, the brackets of an IPv6 address are not part of the host, the order of the settings
    // does not matter, and a colon in a path is no port.
    const std::vector<PlaceCase> cases = {
        {"tcp://printer", tcp("printer")},
        {"tcp://printer.shop.example:9101", tcp("printer.shop.example", 9101)},
        {"TCP://Printer-2_a.local", tcp("Printer-2_a.local")},
        {"tcp://192.168.1.50", tcp("192.168.1.50")},
        {"tcp://10.0.0.5:1", tcp("10.0.0.5", 1)},
        {"tcp://[::1]", tcp("::1")},
        {"tcp://[fe80::2a0:c9ff:fe00:1]:65535", tcp("fe80::2a0:c9ff:fe00:1", 65535)},
        {"tcp://[::ffff:10.0.0.5]:9100?columns=32", tcp("::ffff:10.0.0.5", 9100, 32)},
        {"tcp://printer?columns=48&settlements=1", tcp("printer", 9100, 48, true)},
        {"tcp://printer:9100?settlements=0&columns=24", tcp("printer", 9100, 24)},
        {"/dev/usb/lp0", path("/dev/usb/lp0")},
        {"/dev/serial/by-id/usb-Printer_Co_TM-0001-if00?columns=80", path("/dev/serial/by-id/usb-Printer_Co_TM-0001-if00", 80)},
        {"receipts.out", path("receipts.out")},
        {"./printer/out?settlements=1", path("./printer/out", 42, true)},
        {"../spool:1", path("../spool:1")},
    };
    for (const PlaceCase& c : cases) {
        // Starts out filled, so that the check for "" below proves that a successful parse clears
        // the message.
        std::string error = "stale";
        std::optional<PrinterPlace> place = parsePrinterPlace(c.address, error);
        ASSERT_TRUE(place) << c.address << ": " << error;
        EXPECT_EQ(*place, c.place) << c.address;
        EXPECT_EQ(error, "") << c.address;
        // Its text names the same printer.
        std::optional<PrinterPlace> again = parsePrinterPlace(printerPlaceText(*place), error);
        ASSERT_TRUE(again) << printerPlaceText(*place);
        // The text need not carry the settings, so they are copied over before the comparison,
        // which is then about the kind, the host, the port and the path.
        again->columns = place->columns;
        again->settlements = place->settlements;
        EXPECT_EQ(*again, *place) << printerPlaceText(*place);
    }
    // The port is written even when it is the default, and an IPv6 host gets its brackets back.
    EXPECT_EQ(printerPlaceText(tcp("::1")), "tcp://[::1]:9100");
    EXPECT_EQ(printerPlaceText(tcp("printer", 9101)), "tcp://printer:9101");
}

TEST(PrinterPlaces, BadAddressesAreRefusedSayingWhy) {
    struct Bad {
        // A std::string and not a const char*, because the last case has a NUL inside that would
        // cut a C string short.
        std::string address;
        const char* said;  // a part of the message
    };
    // Many cases sit just outside a limit: ports 0 and 65536, columns 23 and 81. A host made only
    // of digits and dots is judged as an IPv4 address, so "1234" and "10.0.5" do not pass as
    // names. A second '?' does not start new settings but belongs to the value, which makes
    // "42?settlements=1" a bad number of columns.
    const std::vector<Bad> cases = {
        {"", "no path"},
        {"?columns=32", "no path"},
        {"tcp://", "no host"},
        {"tcp://:9100", "no host"},
        {"tcp://printer:", "port"},
        {"tcp://printer:0", "port"},
        {"tcp://printer:65536", "port"},
        {"tcp://printer:99999999999", "port"},
        {"tcp://printer:91a", "port"},
        {"tcp://printer:-1", "port"},
        {"tcp://printer:+80", "port"},
        {"tcp://::1", "brackets"},
        {"tcp://fe80::1:9100", "brackets"},
        {"tcp://[::1", "']'"},
        {"tcp://[printer]", "not an IPv6 address"},
        {"tcp://[]", "not an IPv6 address"},
        {"tcp://[::1]9100", "follow"},
        {"tcp://[::1]:", "port"},
        {"tcp://printer/queue", "follow the host"},
        {"tcp://pr inter", "not a host name"},
        {"tcp://-printer", "not a host name"},
        {"tcp://printer.", "not a host name"},
        {"tcp://a..b", "not a host name"},
        {"tcp://" + std::string(64, 'a'), "not a host name"},
        {"tcp://999.1.1.1", "not an IPv4 address"},
        {"tcp://10.0.5", "not an IPv4 address"},
        {"tcp://1234", "not an IPv4 address"},
        {"usb://printer", "unknown kind"},
        {"http://printer:9100", "unknown kind"},
        {"lp0?", "empty setting"},
        {"lp0?&columns=32", "empty setting"},
        {"lp0?columns=32&", "empty setting"},
        {"lp0?columns", "no '='"},
        {"lp0?columns=", "columns"},
        {"lp0?columns=23", "24 to 80"},
        {"lp0?columns=81", "24 to 80"},
        {"lp0?columns=4x", "24 to 80"},
        {"lp0?columns= 42", "24 to 80"},
        {"lp0?columns=32&columns=40", "twice"},
        {"lp0?settlements=2", "0 or 1"},
        {"lp0?settlements=yes", "0 or 1"},
        {"lp0?settlements=1&settlements=1", "twice"},
        {"lp0?colour=red", "unknown setting 'colour'"},
        {"lp0?Columns=32", "unknown setting"},
        {"tcp://printer?columns=42?settlements=1", "24 to 80"},
        {std::string("lp\0", 3) + "0", "NUL"},
    };
    for (const Bad& c : cases) {
        std::string error;
        EXPECT_FALSE(parsePrinterPlace(c.address, error)) << c.address;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.address << ": " << error;
        // rfind from position 0 can match only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(error.rfind("bad printer address '", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // The message must not repeat the address's NUL as it is, or it would end there wherever
        // it is used as a C string.
        EXPECT_EQ(error.find('\0'), std::string::npos) << c.address;
    }
}

// ---- the link ----------------------------------------------------------------------------

PrinterPlace placeOf(const std::string& address) {
    // Throws instead of using ASSERT, which works only in functions returning void; GoogleTest
    // reports the exception as a failure of the test.
    std::string error;
    std::optional<PrinterPlace> place = parsePrinterPlace(address, error);
    if (!place) throw std::runtime_error(error);
    return *place;
}

// A receipt's job, as the till would send it.
std::string receiptJob() {
    PrintJob job;
    job.text = RECEIPT;
    job.barcode = "202612221104";
    job.openDrawer = true;
    return escposBytes(job);
}

// A job far larger than every buffer between the link and the printer.
std::string hugeJob() { return receiptJob() + std::string(8 << 20, 'x') + "\n"; }

// Waits short enough for a test, long enough for a busy machine.
LinkWaits testWaits() {
    // Tests of a time limit shorten that one and leave the others at 20 s, so a quick TIMED_OUT
    // can come only from the limit under test. The status wait is short in itself, because a
    // printer that never answers the paper query uses it up on each send.
    LinkWaits waits;
    waits.connect = 20s;
    waits.quiet = 20s;
    waits.closing = 20s;
    waits.status = 300ms;
    return waits;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pipe whose read end is the link's stop descriptor.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() {
        // A constructor cannot use ASSERT, so a failure is thrown.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~StopPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The pipe keeps the descriptor, so the StopPipe has to outlive the send that watches it.
    int readEnd() const { return fds[0]; }
    // The byte makes the read end readable, and it stays so until somebody reads it: a stop given
    // before the send starts is therefore not lost. The result goes into an unused variable
    // because the C library may warn when it is ignored.
    void stop() const { [[maybe_unused]] ssize_t n = ::write(fds[1], "x", 1); }
};

struct PaperCase {
    const char* name;
    PrinterDouble::Paper paper;
    SendOutcome outcome;
};
void PrintTo(const PaperCase& c, std::ostream* out) { *out << c.name; }

class LinkOverTcp : public ::testing::TestWithParam<PaperCase> {};

// The printer is asked for its paper first; one with paper (or that does
// not say) gets the job's bytes exactly and the job is done; one without
// gets none of them.
TEST_P(LinkOverTcp, SendsTheJobExactlyUnlessThePaperIsOut) {
    const PaperCase& c = GetParam();
    PrinterDouble printer(PrinterDouble::Mode::TAKES, c.paper);
    std::string job = receiptJob();
    SendResult result = sendJob(placeOf(printer.address()), job, testWaits());
    EXPECT_EQ(result.outcome, c.outcome) << result.why;
    // sendJob returning does not mean that the double has taken in everything, so what it received
    // is looked at only after it has seen the connection end.
    ASSERT_TRUE(printer.waitEnded(1));
    bool printed = c.outcome == SendOutcome::DONE;
    EXPECT_EQ(result.sent, printed ? job.size() : 0u);
    EXPECT_EQ(result.why.empty(), printed) << result.why;
    // One connection serves both the query and the job. When the paper is out it carries the query
    // alone.
    EXPECT_EQ(printer.connections(), std::vector<std::string>{std::string(PAPER_QUERY) + (printed ? job : "")});
    if (!printed) {
        EXPECT_NE(result.why.find("paper is out"), std::string::npos) << result.why;
    }
    // The query begins with DLE, which the job itself never holds. The reader knows this one query
    // and counts it, while it reports other status queries as unknown.
    Printout printout = readPrintout(printer.connections()[0]);
    EXPECT_EQ(printout.paperQueries, 1);
    EXPECT_EQ(printout.unknown, std::vector<std::string>{});
}

// A printer that does not answer is expected to print: only a clear answer that the paper is out
// holds the job back.
INSTANTIATE_TEST_SUITE_P(Cases, LinkOverTcp,
                         ::testing::Values(PaperCase{"PaperPresent", PrinterDouble::Paper::PRESENT, SendOutcome::DONE},
                                           PaperCase{"NoAnswer", PrinterDouble::Paper::SILENT, SendOutcome::DONE},
                                           PaperCase{"PaperOut", PrinterDouble::Paper::OUT, SendOutcome::PAPER_OUT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkOverTcp, ANameIsLookedUpAndTheQueryCanBeLeftOut) {
    PrinterDouble printer(PrinterDouble::Mode::TAKES, PrinterDouble::Paper::PRESENT);
    std::string job = receiptJob();
    LinkWaits waits = testWaits();
    // A status wait of zero leaves the query out altogether, so the connection carries the job's
    // bytes and nothing before them.
    waits.status = 0ms;
    SendResult result = sendJob(placeOf("tcp://localhost:" + std::to_string(printer.port())), job, waits);
    EXPECT_TRUE(result.done()) << result.why;
    ASSERT_TRUE(printer.waitEnded(1));
    EXPECT_EQ(printer.connections(), std::vector<std::string>{job});
}

// A printer that closes the connection part way through a job: the job is
// not done, whether the rest was still to be written or already written
// into the connection, and the printer got the start of it only.
TEST(LinkOverTcp, APrinterThatClosesMidJobLeavesItNotDone) {
    // The small job can be written whole before the printer closes, so only the close tells that
    // it failed. The huge one cannot fit into the buffers and breaks off while writing.
    for (const std::string& job : {receiptJob(), hugeJob()}) {
        SCOPED_TRACE(job.size());
        // The double counts the paper query among these 100 bytes, as the expected substr over
        // query and job shows.
        const std::size_t taken = 100;
        PrinterDouble printer(PrinterDouble::Mode::CLOSES_AFTER, PrinterDouble::Paper::SILENT, taken);
        SendResult result = sendJob(placeOf(printer.address()), job, testWaits());
        EXPECT_EQ(result.outcome, SendOutcome::CLOSED) << result.why;
        EXPECT_NE(result.why.find("closed the connection"), std::string::npos) << result.why;
        // For the small job sent may equal the job's size and the outcome is still CLOSED, so sent
        // alone never tells whether a job was printed.
        EXPECT_LE(result.sent, job.size());
        if (job.size() > (1 << 20)) {
            EXPECT_LT(result.sent, job.size());
        }
        ASSERT_TRUE(printer.waitEnded(1));
        EXPECT_EQ(printer.connections(), std::vector<std::string>{(std::string(PAPER_QUERY) + job).substr(0, taken)});
    }
}

// A printer that takes no bytes: the send gives up after its quiet limit,
// not all sent; and a job small enough to be written whole into the
// connection is still not done while the printer has not taken it.
TEST(LinkOverTcp, APrinterThatNeverReadsTimesOut) {
    {
        PrinterDouble printer(PrinterDouble::Mode::NEVER_READS);
        std::string job = hugeJob();
        LinkWaits waits = testWaits();
        // Only the quiet limit is shortened; with the others at 20 s, ending in under 15 s shows
        // that this one fired.
        waits.quiet = 1s;
        Clock::time_point start = Clock::now();
        SendResult result = sendJob(placeOf(printer.address()), job, waits);
        double took = secondsSince(start);
        EXPECT_EQ(result.outcome, SendOutcome::TIMED_OUT) << result.why;
        EXPECT_LT(result.sent, job.size());
        EXPECT_NE(result.why.find("took no bytes for 1 s"), std::string::npos) << result.why;
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 15.0) << "the quiet limit is 1 s";
    }
    {
        PrinterDouble printer(PrinterDouble::Mode::NEVER_READS);
        // The 32 KiB are too much for the double's receive buffer but still fit into the
        // connection as a whole, so the writing succeeds and the wait for the end is what fails.
        std::string job = receiptJob() + std::string(32 << 10, 'x') + "\n";  // more than its receive buffer
        LinkWaits waits = testWaits();
        waits.closing = 1s;
        SendResult result = sendJob(placeOf(printer.address()), job, waits);
        EXPECT_EQ(result.outcome, SendOutcome::TIMED_OUT) << result.why;
        // sent counts the bytes handed to the connection, not those the printer took; here it is
        // the full size although the printer read nothing.
        EXPECT_EQ(result.sent, job.size());
        EXPECT_NE(result.why.find("did not take the end of the job within 1 s"), std::string::npos) << result.why;
    }
}

TEST(LinkOverTcp, NoListenerIsRefusedAtOnceAndAFullQueueTimesOut) {
    PrinterDouble closed(PrinterDouble::Mode::NOT_LISTENING);
    Clock::time_point start = Clock::now();
    SendResult refused = sendJob(placeOf(closed.address()), receiptJob(), testWaits());
    EXPECT_EQ(refused.outcome, SendOutcome::REFUSED) << refused.why;
    EXPECT_EQ(refused.why, "connection refused by " + closed.address());
    EXPECT_EQ(refused.sent, 0u);
    EXPECT_LT(secondsSince(start), 10.0) << "not the 20 s of the connect limit";

    // Here the connection is never completed, unlike the refusal above, which is an answer; so
    // only the connect limit can end the wait.
    PrinterDouble full(PrinterDouble::Mode::NEVER_ACCEPTS);
    LinkWaits waits = testWaits();
    waits.connect = 1s;
    start = Clock::now();
    SendResult unanswered = sendJob(placeOf(full.address()), receiptJob(), waits);
    double took = secondsSince(start);
    EXPECT_EQ(unanswered.outcome, SendOutcome::TIMED_OUT) << unanswered.why;
    EXPECT_EQ(unanswered.why, "no connection to " + full.address() + " within 1 s");
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 15.0);
}

// The stop descriptor ends a send wherever it waits: for the connection,
// for the paper's answer, for the printer to take bytes; and one already
// readable sends nothing.
TEST(LinkOverTcp, TheStopEndsAStuckSendAtOnce) {
    struct Stuck {
        const char* name;
        PrinterDouble::Mode mode;
        std::chrono::milliseconds status;
    };
    // The status wait decides where each send is stuck: 60 s holds the second one at the paper's
    // answer, while 300 ms lets the third go on to write the job.
    for (const Stuck& stuck : {Stuck{"connecting", PrinterDouble::Mode::NEVER_ACCEPTS, 300ms},
                               Stuck{"awaiting the paper's answer", PrinterDouble::Mode::TAKES, 60s},
                               Stuck{"sending", PrinterDouble::Mode::NEVER_READS, 300ms}}) {
        SCOPED_TRACE(stuck.name);
        PrinterDouble printer(stuck.mode);
        StopPipe stop;
        LinkWaits waits = testWaits();
        // With these limits at 60 s, an end within 10 s of the stop can be owed only to the stop.
        waits.connect = waits.quiet = waits.closing = 60s;
        waits.status = stuck.status;
        waits.stopFd = stop.readEnd();
        // Set when the send returns, so that the stopper's loop does not go on waiting after a
        // send that ended early. It is atomic because two threads use it.
        std::atomic<bool> finished{false};
        // Written by the stopper and read only after join(), which makes it safe to read without a
        // lock.
        Clock::time_point stoppedAt;
        std::thread stopper([&] {
            // Once the send is under way (connected, or its bytes arriving).
            // A connect the double never answers cannot be seen: a moment
            // lets it start (the test holds whenever the stop comes).
            if (stuck.mode == PrinterDouble::Mode::NEVER_ACCEPTS) std::this_thread::sleep_for(200ms);
            if (stuck.mode == PrinterDouble::Mode::TAKES) printer.waitAccepted(1);
            if (stuck.mode == PrinterDouble::Mode::NEVER_READS) {
                printer.waitAccepted(1);
                // Without a deadline, a send that never gets to its job would hang the test.
                Clock::time_point deadline = Clock::now() + 30s;
                // More unread bytes than the query has means that bytes of the job have arrived,
                // so the send is past the paper question.
                while (printer.unreadBytes() <= PAPER_QUERY.size() && Clock::now() < deadline && !finished)
                    std::this_thread::sleep_for(5ms);
            }
            stoppedAt = Clock::now();
            stop.stop();
        });
        SendResult result = sendJob(placeOf(printer.address()), hugeJob(), waits);
        finished = true;
        stopper.join();
        EXPECT_EQ(result.outcome, SendOutcome::STOPPED) << result.why;
        EXPECT_LT(secondsSince(stoppedAt), 10.0) << "not the 60 s limits";
        EXPECT_LT(result.sent, hugeJob().size());
    }

    PrinterDouble printer;
    StopPipe stop;
    // The stop is given before sendJob is called, which must then look at the descriptor before it
    // connects: the double sees no connection at all.
    stop.stop();
    LinkWaits waits = testWaits();
    waits.stopFd = stop.readEnd();
    SendResult result = sendJob(placeOf(printer.address()), receiptJob(), waits);
    EXPECT_EQ(result.outcome, SendOutcome::STOPPED);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(printer.connections(), std::vector<std::string>{}) << "not even connected";
}

// ---- a path ------------------------------------------------------------------------------

TEST(LinkToAPath, AFileIsAppendedToJobByJob) {
    ScratchDir dir;
    // The file has to be there beforehand, since the link does not create one.
    writeFile("printer.out", "");
    std::string first = receiptJob();
    PrintJob refund;
    refund.text = "refund slip";
    refund.copy = true;
    std::string second = escposBytes(refund);
    // The two jobs differ, so the comparison below also shows their order.
    for (const std::string& job : {first, second}) {
        SendResult result = sendJob(placeOf("printer.out"), job, testWaits());
        EXPECT_TRUE(result.done()) << result.why;
        EXPECT_EQ(result.sent, job.size());
    }
    // Equal to the two jobs and nothing more: the second send did not truncate the file, and no
    // paper query was written into it.
    EXPECT_EQ(readFile("printer.out"), first + second);
    EXPECT_EQ(readPrintout(readFile("printer.out")).inits, 2);
}

// Anything but a regular file or a character device is refused, and a
// missing one is not made; none of them waits.
TEST(LinkToAPath, WhatIsNoPrinterIsRefusedWithoutWaiting) {
    ScratchDir dir;
    std::filesystem::create_directory("folder");
    // Opening a FIFO for writing normally waits until there is a reader. The one without a reader
    // shows that the link does not hang, and the one with a reader shows that it is refused for
    // its type even where opening would work.
    ASSERT_EQ(::mkfifo("unread-fifo", 0600), 0);
    ASSERT_EQ(::mkfifo("read-fifo", 0600), 0);
    // O_NONBLOCK lets the open for reading return although there is no writer, and keeps the read
    // at the end of the test from waiting.
    FileDescriptor reader(::open("read-fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    // Opening a dangling link with O_CREAT would make its target, so the check below that
    // "missing" does not exist covers this case too.
    std::filesystem::create_symlink("missing", "dangling");
    struct Refused {
        const char* path;
        SendOutcome outcome;
        const char* said;
    };
    for (const Refused& c : {Refused{"missing", SendOutcome::NO_DEVICE, "no such device or file: missing"},
                             Refused{"dangling", SendOutcome::NO_DEVICE, "no such device or file"},
                             Refused{"folder/missing/lp0", SendOutcome::NO_DEVICE, "no such device"},
                             Refused{"folder", SendOutcome::REFUSED, "folder is a directory"},
                             Refused{"unread-fifo", SendOutcome::REFUSED, "unread-fifo is a FIFO"},
                             Refused{"read-fifo", SendOutcome::REFUSED, "read-fifo is a FIFO"}}) {
        Clock::time_point start = Clock::now();
        SendResult result = sendJob(placeOf(c.path), receiptJob(), testWaits());
        EXPECT_EQ(result.outcome, c.outcome) << c.path << ": " << result.why;
        EXPECT_NE(result.why.find(c.said), std::string::npos) << result.why;
        EXPECT_EQ(result.sent, 0u);
        EXPECT_LT(secondsSince(start), 10.0) << c.path;
    }
    EXPECT_FALSE(fileExists("missing"));
    char buffer[16];
    // 0 means that no writer has the FIFO open, -1 that there is nothing to read; either will do,
    // only a byte would not.
    EXPECT_LT(::read(reader.get(), buffer, sizeof buffer), 1) << "no byte went into the FIFO";
}

// A terminal device played by a pseudo-terminal, raw: the job goes through
// it exactly, also by a link to it; one nobody reads times out and the stop
// ends the wait.
TEST(LinkToAPath, ACharacterDeviceTakesTheJobThroughALink) {
    ScratchDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // These close both ends however the test leaves. The slave end also has to stay open between
    // the sends: on Linux, once its last user closes it, reading the master fails.
    FileDescriptor masterEnd(master), slaveEnd(slave);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    // Without raw mode the terminal would rewrite the output, a line feed as CR and LF for
    // example, and the bytes read would not match the job.
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    char name[256];
    ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
    std::string device = name;
    // A relative link in the scratch directory, named like the links under /dev/serial/by-id.
    std::filesystem::create_symlink(device, "usb-Printer_Co_TM-0001-if00");

    // Reads what comes out of the device until `count` bytes came or the deadline.
    auto readOut = [&](std::size_t count) {
        std::string got;
        Clock::time_point deadline = Clock::now() + 30s;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd ready{master, POLLIN, 0};
            // Wakes at least every 100 ms, so the deadline is checked even when nothing comes.
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    std::string job = receiptJob();
    for (const std::string& where : {device, std::string("usb-Printer_Co_TM-0001-if00")}) {
        std::string got;
        // Reads while the job is being sent, since a terminal's buffer is limited and a send whose
        // bytes nobody takes would run into its time limit.
        std::thread reader([&] { got = readOut(job.size()); });
        SendResult result = sendJob(placeOf(where), job, testWaits());
        // got belongs to the reader thread until this join.
        reader.join();
        EXPECT_TRUE(result.done()) << where << ": " << result.why;
        EXPECT_EQ(result.sent, job.size());
        EXPECT_EQ(got, job) << where;
    }

    // Nobody reads the master from here on, so the terminal's buffer fills up and the writing
    // stalls.
    std::string huge = hugeJob();
    LinkWaits waits = testWaits();
    waits.quiet = 1s;
    Clock::time_point start = Clock::now();
    SendResult stalled = sendJob(placeOf(device), huge, waits);
    EXPECT_EQ(stalled.outcome, SendOutcome::TIMED_OUT) << stalled.why;
    EXPECT_LT(stalled.sent, huge.size());
    EXPECT_GE(secondsSince(start), 1.0);
    EXPECT_LT(secondsSince(start), 15.0);

    StopPipe stop;
    // Long enough that only the stop can end the send within the 10 s checked below.
    waits.quiet = 60s;
    waits.stopFd = stop.readEnd();
    // The stop may come before the send starts or while it is stalled; the outcome has to be
    // STOPPED in both cases, so the threads need no further order.
    std::thread stopper([&] { stop.stop(); });
    start = Clock::now();
    SendResult stopped = sendJob(placeOf(device), huge, waits);
    stopper.join();
    EXPECT_EQ(stopped.outcome, SendOutcome::STOPPED) << stopped.why;
    EXPECT_LT(secondsSince(start), 10.0);
}

}  // namespace
