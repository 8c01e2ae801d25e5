// The till with a receipt printer: the real program in a pseudo-terminal
// with `--printer`, a printer played by the test (a TCP listener, or a file
// the till appends to), and what came out of it read back as a printer
// prints it. Each receipt and refund slip prints as its file reads, the
// receipt with its code as its barcode, the drawer opening with the first
// send only; a printer that is down keeps the sale from nothing, is told on
// row 20 and gets the job once it is back (a COPY only when bytes had gone
// out before).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "escpos.h"
#include "printer_place.h"
#include "printer_double.h"
#include "support.h"

namespace {

// Each job in the bytes of a printer: from one ESC @ to the next.
std::vector<Printout> jobsIn(const std::string& bytes) {
    std::vector<Printout> jobs;
    for (std::size_t at = bytes.find("\x1b@"); at != std::string::npos;) {
        std::size_t next = bytes.find("\x1b@", at + 2);
        jobs.push_back(readPrintout(std::string_view(bytes).substr(at, next == std::string::npos ? next : next - at)));
        at = next;
    }
    return jobs;
}

enum class Link { TCP, FILE };

// A shop whose till prints to a printer of the test's.
class PrintingShop : public ShopSessionTest {
protected:
    std::unique_ptr<PrinterDouble> tcp;
    std::string printerFile;

    // The printer's address: the TCP double's, or a file in the shop.
    std::string makePrinter(Link link, PrinterDouble::Mode mode = PrinterDouble::Mode::TAKES,
                            std::size_t closeAfter = 0) {
        if (link == Link::TCP) {
            tcp = std::make_unique<PrinterDouble>(mode, PrinterDouble::Paper::PRESENT, closeAfter);
            return tcp->address();
        }
        printerFile = at("printer.out");
        if (mode == PrinterDouble::Mode::TAKES) writeFile(printerFile, "");
        return printerFile;
    }
    void start(const std::string& address) {
        pos = std::make_unique<TerminalSession>(dir.path(), 24, 145, std::vector<std::string>{"--printer", address});
        ASSERT_TRUE(atMenu()) << pos->transcript();
    }
    // What the printer printed so far, job by job: for TCP each
    // connection's, once it ended.
    std::vector<Printout> printed() const {
        if (!tcp) return jobsIn(readFile(printerFile) == "<missing>" ? "" : readFile(printerFile));
        std::vector<Printout> jobs;
        for (const std::string& bytes : tcp->connections())
            for (Printout& job : jobsIn(bytes)) jobs.push_back(job);
        return jobs;
    }
    // Waits until `count` whole jobs (each ended by its cut) came out.
    bool waitForJobs(std::size_t count, double seconds = 40) {
        return pos->waitFor(
            [&](const ScreenModel&) {
                std::vector<Printout> jobs = printed();
                return std::count_if(jobs.begin(), jobs.end(), [](const Printout& p) { return !p.cuts.empty(); }) >=
                       static_cast<long>(count);
            },
            seconds);
    }
    // A refund of the receipt `code`; the new refund slip's code.
    std::string refund(const std::string& code) {
        std::vector<std::string> before = files("refund_");
        refundAt(*pos, code);
        for (const std::string& name : files("refund_"))
            if (std::find(before.begin(), before.end(), name) == before.end()) return name.substr(7, 12);
        ADD_FAILURE() << "no new refund";
        return "";
    }
    int waiting() { return storeNumber(dir.path(), "SELECT count(*) FROM print_job"); }
};

// A job as it should print: `text` laid out, COPY above it when a copy,
// the barcode, the drawer, one cut, nothing unreadable.
void expectJob(const Printout& job, const std::string& text, const std::string& barcode, bool drawer, bool copy) {
    std::vector<std::string> lines = layoutLines(text, PRINTER_COLUMNS);
    if (copy) lines.insert(lines.begin(), "COPY");
    EXPECT_EQ(job.texts(), lines);
    ASSERT_EQ(job.barcodes.size(), barcode.empty() ? 0u : 1u);
    if (!barcode.empty()) {
        EXPECT_EQ(job.barcodes[0].data, barcode);
        EXPECT_EQ(job.barcodes[0].hri, 2) << "its digits under it";
    }
    EXPECT_EQ(job.kicks.size(), drawer ? 1u : 0u);
    EXPECT_EQ(job.cuts.size(), 1u);
    EXPECT_EQ(job.inits, 1);
    EXPECT_TRUE(job.unknown.empty()) << job.unknown.front();
}

class PrintsEachRecord : public PrintingShop, public ::testing::WithParamInterface<Link> {};

// A sale, its refund and (settlements=1) the day's settlement, printed in
// that order as their files read; the drawer opens on the sale and on the
// refund.
TEST_P(PrintsEachRecord, AsItsFileReadsWithTheReceiptsBarcodeAndTheDrawerOnceEach) {
    const std::string address = makePrinter(GetParam()) + "?settlements=1";
    saveClock("2026 12 22 10 00 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    const std::string sold = sell("001", "1000");
    ASSERT_TRUE(waitForJobs(1));
    const std::string refunded = refund(sold);
    ASSERT_TRUE(waitForJobs(2));
    terminate();

    saveClock("2026 12 22 23 52 00");  // the next tick closes the day
    ASSERT_NO_FATAL_FAILURE(start(address));
    ASSERT_TRUE(waitForJobs(3));
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return waiting() == 0; }, 20)) << "printed jobs are gone";
    terminate();

    std::vector<Printout> jobs = printed();
    ASSERT_EQ(jobs.size(), 3u);
    {
        SCOPED_TRACE("the receipt");
        expectJob(jobs[0], file("sale_" + sold + ".txt"), sold, true, false);
    }
    {
        SCOPED_TRACE("the refund slip");
        expectJob(jobs[1], file("refund_" + refunded + ".txt"), "", true, false);
    }
    std::vector<std::string> summary = jobs[2].texts();
    ASSERT_EQ(summary.size(), 7u) << "a summary, not every line";
    EXPECT_EQ(summary[0], "settlement of 20261222");
    EXPECT_EQ(summary[2], "report settle_20261223.txt");
    EXPECT_TRUE(std::filesystem::exists(at("settle_20261223.txt")));
    EXPECT_EQ(summary[4], "sales 1                     1000");
    EXPECT_EQ(summary[5], "refunds 1                   1000");
    EXPECT_EQ(summary[6], "net                            0");
    EXPECT_TRUE(jobs[2].kicks.empty() && jobs[2].barcodes.empty());
    if (tcp) {
        for (const std::string& connection : tcp->connections())
            EXPECT_EQ(readPrintout(connection).paperQueries, 1) << "asked for paper before each job";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PrintsEachRecord, ::testing::Values(Link::TCP, Link::FILE),
                         [](const auto& info) { return info.param == Link::TCP ? "Tcp" : "File"; });

// ---- a printer that is down ------------------------------------------------------------

struct Down {
    const char* name;
    Link link;
    PrinterDouble::Mode mode;
    std::size_t closeAfter;
    bool copy;  // bytes went out before the printer came back
    const char* says;  // the start of row 20's reason
};

class PrinterDown : public PrintingShop, public ::testing::WithParamInterface<Down> {};

TEST_P(PrinterDown, TheSaleCompletesRow20SaysWhyAndTheJobPrintsOnceItIsBack) {
    const Down& c = GetParam();
    const std::string address = makePrinter(c.link, c.mode, c.closeAfter);
    saveClock("2026 12 22 10 00 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    const std::string sold = sell("001", "1000");
    EXPECT_NE(file("sale_" + sold + ".txt"), "<missing>") << "the sale is done and on disk";
    ASSERT_TRUE(pos->waitFor(
        [&](const ScreenModel&) { return storeNumber(dir.path(), "SELECT count(*) FROM print_job WHERE last_error <> ''") == 1; },
        30))
        << "the printer was tried";
    command("2");  // a return to the menu
    const std::string told = std::string("[ERROR] printer: ") + c.says;
    EXPECT_TRUE(pos->waitFor([&](const ScreenModel& s) { return s.text(20, 2, static_cast<int>(told.size())) == told; }))
        << cell(20, 2, 62);
    ASSERT_TRUE(atMenu());

    if (tcp)
        tcp->comeBack();
    else
        writeFile(printerFile, "");
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return waiting() == 0; }, 40)) << "printed once it is back";
    terminate();
    std::vector<Printout> jobs = printed();
    ASSERT_FALSE(jobs.empty());
    expectJob(jobs.back(), file("sale_" + sold + ".txt"), sold, false, c.copy);
}

const Down DOWN_CASES[] = {
    {"NoListener", Link::TCP, PrinterDouble::Mode::NOT_LISTENING, 0, false, "connection refused"},
    {"ClosesMidJob", Link::TCP, PrinterDouble::Mode::CLOSES_AFTER, 40, true, ""},
    // A printer that accepts and never reads takes a receipt's few hundred
    // bytes into its kernel's buffer and acknowledges them: no sender can
    // tell that from printing (the link's own tests time such a printer out
    // with a job larger than its buffers). One that never answers the
    // connection times the send out here.
    {"NeverAnswers", Link::TCP, PrinterDouble::Mode::NEVER_ACCEPTS, 0, false, "no connection"},
    {"NoDevice", Link::FILE, PrinterDouble::Mode::NOT_LISTENING, 0, false, "no such"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrinterDown, ::testing::ValuesIn(DOWN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- printed again --------------------------------------------------------------------

// `pos print` beside a till that prints to the same printer: each record
// again as a COPY, the receipt with its barcode, never the drawer; the
// codes it refuses; the jobs that wait listed.
TEST_F(PrintingShop, PosPrintPrintsACopyOfEachRecordBesideTheTill) {
    const std::string address = makePrinter(Link::TCP) + "?settlements=1";
    saveClock("2026 12 22 10 00 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    const std::string sold = sell("001", "1000");
    const std::string refunded = refund(sold);
    ASSERT_TRUE(waitForJobs(2));
    terminate();
    saveClock("2026 12 22 23 52 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    ASSERT_TRUE(waitForJobs(3));
    ASSERT_EQ(printed()[2].texts().size(), 7u) << "the settlement's summary";
    const std::string another = sell("010", "2000");  // the till prints while pos print does

    struct Again {
        std::vector<std::string> arguments;
        std::string file;     // its text, for a receipt or a refund
        std::string barcode;
    };
    const Again agains[] = {
        {{"print", sold, "--printer", address}, "sale_" + sold + ".txt", sold},
        {{"print", "--refund", refunded, "--printer", address}, "refund_" + refunded + ".txt", ""},
        {{"print", "--settlement", "20261223", "--printer", address}, "", ""},
    };
    for (const Again& again : agains) {
        SCOPED_TRACE(again.arguments[1]);
        const std::size_t before = tcp->connections().size();
        Ran ran = runPosCommand(again.arguments);
        EXPECT_EQ(ran.status, 0) << ran.err;
        ASSERT_TRUE(tcp->waitEnded(before + 1));
        std::vector<std::string> connections = tcp->connections();
        bool found = false;
        for (std::size_t i = before; i < connections.size(); ++i) {
            Printout job = readPrintout(connections[i]);
            if (job.texts().empty() || job.texts()[0] != "COPY") continue;  // the till's own
            found = true;
            if (!again.file.empty()) {
                expectJob(job, file(again.file), again.barcode, false, true);
            } else {
                std::vector<std::string> live = printed()[2].texts();
                live.insert(live.begin(), "COPY");
                EXPECT_EQ(job.texts(), live) << "the settlement's summary again";
                EXPECT_TRUE(job.kicks.empty());
            }
        }
        EXPECT_TRUE(found);
    }
    ASSERT_TRUE(pos->waitFor([&](const ScreenModel&) { return waiting() == 0; }));
    EXPECT_NE(file("sale_" + another + ".txt"), "<missing>");

    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } refused[] = {
        {{"print", "209912311200", "--printer", address}, 1, "pos: cannot print: no receipt 209912311200 in the store\n"},
        {{"print", "--refund", "209912311200", "--printer", address}, 1,
         "pos: cannot print: no refund 209912311200 in the store\n"},
        {{"print", "--settlement", "20991231", "--printer", address}, 1,
         "pos: cannot print: no settlement of 20991231 in the store\n"},
        {{"print", "2026.12.22", "--printer", address}, 2, "pos: cannot print: 2026.12.22 is not a code of 12 digits\n"},
        {{"print", "--settlement", "2026122", "--printer", address}, 2,
         "pos: cannot print: 2026122 is not a date of 8 digits (yyyymmdd)\n"},
        {{"print", sold}, 2, "pos: cannot print: no printer: give --printer URI or POS_PRINTER\n"},
        {{"print", sold, "--printer", "/nowhere/lp0"}, 75, "pos: cannot print: no such device or file: /nowhere/lp0\n"},
        {{"print", "--status"}, 0, ""},
    };
    for (const auto& r : refused) {
        Ran ran = runPosCommand(r.arguments);
        EXPECT_EQ(ran.status, r.status) << r.arguments[1] << ran.err;
        EXPECT_EQ(ran.err, r.says) << r.arguments[1];
    }
    EXPECT_EQ(runPosCommand({"print", "--status"}).out, "no print job waits\n");
    EXPECT_EQ(runPosCommand({"print", sold, "--status"}).status, 2);
    EXPECT_EQ(runPosCommand({"print"}).status, 2);
    terminate();
}

// A job that waits is listed with its first try and its last error.
TEST_F(PrintingShop, PosPrintStatusListsTheJobsThatWait) {
    const std::string address = makePrinter(Link::TCP, PrinterDouble::Mode::NOT_LISTENING);
    saveClock("2026 12 22 10 00 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    const std::string sold = sell("001", "1000");
    ASSERT_TRUE(pos->waitFor(
        [&](const ScreenModel&) { return storeNumber(dir.path(), "SELECT count(*) FROM print_job WHERE last_error <> ''") == 1; }));
    Ran status = runPosCommand({"print", "--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("sale " + sold + ", first try 20", 0), 0u) << status.out;
    EXPECT_NE(status.out.find(", last error: connection refused by " + address + "\n"), std::string::npos) << status.out;
    terminate();
}

// A restore empties the queue: the jobs of the backup and of the store it
// replaces are dropped, and it says so.
// A restore keeps what waited in the store it replaces as restored jobs:
// listed, never printed (the same sale's job, also in the backup, once).
TEST_F(PrintingShop, ARestoreKeepsTheJobsThatWaitedListedAndNeverPrintsThem) {
    const std::string address = makePrinter(Link::TCP, PrinterDouble::Mode::NOT_LISTENING);
    saveClock("2026 12 22 10 00 00");
    ASSERT_NO_FATAL_FAILURE(start(address));
    const std::string code = sell("001", "1000");
    terminate();
    ASSERT_EQ(runPosCommand({"backup", at("copy.db")}).status, 0);
    Ran restored = runPosCommand({"restore", at("copy.db")});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.out.find("\n1 print job that waited is kept as restored, not printed: pos print --status lists it.\n"),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(waiting(), 1);
    Ran status = runPosCommand({"print", "--status"});
    EXPECT_EQ(status.out.rfind("sale " + code + ", ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find(" (restored: listed, not printed)\n"), std::string::npos) << status.out;

    // The printer back: the till prints what it sells now, never the restored job.
    const std::string working = makePrinter(Link::TCP);
    ASSERT_NO_FATAL_FAILURE(start(working));
    const std::string next = sell("001", "1000");
    ASSERT_TRUE(waitForJobs(1)) << pos->transcript();
    terminate();
    std::vector<Printout> jobs = printed();
    ASSERT_EQ(jobs.size(), 1u);
    expectJob(jobs[0], file("sale_" + next + ".txt"), next, true, false);
    EXPECT_EQ(waiting(), 1) << "the restored job stays listed";
}

// ---- the command line -------------------------------------------------------------------

TEST(PrinterCommandLine, AnAddressThatCannotBeReadIsAWrongCommandLineAndTheTillDoesNotStart) {
    ScratchDir dir;
    for (const char* wrong : {"ftp://printer", "tcp://", "/dev/usb/lp0?columns=7", "tcp://host:99999"}) {
        Ran ran = runPosCommand({"--printer", wrong});
        EXPECT_EQ(ran.status, 2) << wrong;
        EXPECT_EQ(ran.err.rfind(std::string("pos: the printer ") + wrong + ": ", 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find("usage: pos [--printer URI]"), std::string::npos) << ran.err;
    }
    ::setenv("POS_PRINTER", "ftp://printer", 1);
    Ran fromEnvironment = runPosCommand({});
    ::unsetenv("POS_PRINTER");
    EXPECT_EQ(fromEnvironment.status, 2);
    EXPECT_EQ(fromEnvironment.err.rfind("pos: the printer ftp://printer: ", 0), 0u) << fromEnvironment.err;
    Ran twice = runPosCommand({"--printer", "/dev/null", "extra"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "not a file touched";
    Ran help = runPosCommand({"--help"});
    EXPECT_NE(help.out.find("--printer URI"), std::string::npos);
    EXPECT_NE(help.out.find("POS_PRINTER"), std::string::npos);
    // The option wins: the environment's address is then never read.
    ::setenv("POS_PRINTER", "ftp://printer", 1);
    Ran optionWins = runPosCommand({"--printer", "/dev/null"});
    ::unsetenv("POS_PRINTER");
    EXPECT_NE(optionWins.status, 2) << optionWins.err;
    EXPECT_EQ(optionWins.err.find("ftp://printer"), std::string::npos) << optionWins.err;
}

}  // namespace
