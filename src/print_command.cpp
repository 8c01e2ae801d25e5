// `pos print`. See print_command.h.
#include "print_command.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "escpos.h"
#include "library_files.h"
#include "printer.h"
#include "printer_link.h"
#include "problem.h"
#include "safe_text.h"
#include "shop_lock.h"
#include "store.h"
#include "store_print.h"

namespace {

// How long a reprint waits for the till's send to let go of the printer:
// longer than one send can take.
constexpr std::chrono::seconds PRINTER_WAIT{20};

// The length test comes first, so for 8 digits "2025010" fails on its length and "2025-1-1" on its
// dashes.
bool digitsOnly(const std::string& text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789") == std::string::npos;
}

// Runs before any lock or store is touched. Past it, a job other than STATUS has a printer, which
// jobFor and send dereference without a test, and a code of digits alone, which jobFor puts in its
// messages as it is. Only the shape is checked: 20251399 passes and is left to the store lookup.
Done checkShape(const PrintAgain& asked) {
    if (asked.what == PrintAgain::STATUS) return {};
    if (asked.what == PrintAgain::SETTLEMENT ? !digitsOnly(asked.code, 8) : !digitsOnly(asked.code, 12)) {
        const char* shape = asked.what == PrintAgain::SETTLEMENT ? "a date of 8 digits (yyyymmdd)" : "a code of 12 digits";
        return Problem{ProblemKind::USAGE, terminalSafe(asked.code) + " is not " + shape};
    }
    if (!asked.printer) return Problem{ProblemKind::USAGE, "no printer: give --printer URI or POS_PRINTER"};
    return {};
}

std::string wallText(long long milliseconds) {
    // Whole seconds: the division drops the rest, so 1999 ms counts as 1 s.
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

Done listWaiting(PrintQueue& queue) {
    Result<std::vector<QueuedJob>> jobs = queue.all();
    if (!jobs) return jobs.problem();
    // An empty queue is a success too, with a line to say so.
    if (jobs->empty()) std::printf("no print job waits\n");
    for (const QueuedJob& job : *jobs) {
        std::string line = std::string(printKindWord(job.made.kind)) + " " + terminalSafe(job.made.code);
        line += job.firstTry ? ", first try " + wallText(*job.firstTry) : ", not tried yet";
        line += ", tries " + std::to_string(job.tries);
        if (!job.lastError.empty()) line += ", last error: " + terminalSafe(job.lastError);
        if (job.restored) line += " (restored: listed, not printed)";
        std::printf("%s\n", line.c_str());
    }
    return {};
}

// The job `asked` names, from the store.
Result<PrintJob> jobFor(PrintQueue& queue, const PrintAgain& asked) {
    PrintJob job;
    job.copy = true;
    job.columns = asked.printer->columns;
    if (asked.what == PrintAgain::RECEIPT) {
        // Two layers: the Result fails when the store cannot be read, the optional inside is empty
        // when it holds no such record. Each gets its own problem, hence the double dereference
        // below.
        Result<std::optional<SaleRecord>> sale = queue.findSale(asked.code);
        if (!sale) return sale.problem();
        if (!*sale) return problem("no receipt " + asked.code + " in the store");
        job.text = receiptText(**sale);
        job.barcode = asked.code;
    } else if (asked.what == PrintAgain::REFUND) {
        Result<std::optional<RefundRecord>> refund = queue.findRefund(asked.code);
        if (!refund) return refund.problem();
        if (!*refund) return problem("no refund " + asked.code + " in the store");
        job.text = refundText(**refund);
    } else {
        // Only SETTLEMENT gets here, since printOrList answers STATUS before it calls jobFor.
        Result<std::optional<std::string>> summary = queue.settlementSummary(asked.code);
        if (!summary) return summary.problem();
        if (!*summary) return problem("no settlement of " + asked.code + " in the store");
        job.text = **summary;
    }
    return job;
}

// Sends `job` with the printer's lock held, waiting for the till's send.
Done send(const PrinterPlace& place, const PrintJob& job) {
    const auto until = std::chrono::steady_clock::now() + PRINTER_WAIT;
    for (;;) {
        // A new lock for each try, closed at the end of the pass. The one that succeeds lives
        // until the return, so it covers the whole send.
        PrinterLock lock(PRINTER_LOCK_FILE);
        if (lock.held()) {
            // Sent once: a failure goes back to the caller and is not tried again here.
            SendResult sent = sendJob(place, escposBytes(job));
            if (sent.done()) return {};
            return passingProblem(sent.why);
        }
        // An empty why() means another holds the lock, which is worth waiting for; a file that
        // cannot be opened or locked ends the wait at once.
        if (!lock.why().empty()) return problem(lock.why());
        // Tested after the try, so at least one is made; with 50 ms between them, 20 s allows
        // about 400.
        if (std::chrono::steady_clock::now() >= until) return passingProblem("the printer stayed busy");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The shop lock is declared before the queue, so the store is closed before the lock is let go.
// Both last through the wait for the printer and the send.
Done printOrList(const PrintAgain& asked) {
    if (Done shaped = checkShape(asked); !shaped) return shaped;
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, ".", error)) {
        if (restoreHoldsShop(".")) return passingProblem(error);
        return problem(error);
    }
    Result<PrintQueue> queue = PrintQueue::open(std::string("./") + STORE_FILE, false);
    if (!queue) return queue.problem();
    // Must come before jobFor and send, as a STATUS request may have no printer.
    if (asked.what == PrintAgain::STATUS) return listWaiting(*queue);
    Result<PrintJob> job = jobFor(*queue, asked);
    if (!job) return job.problem();
    return send(*asked.printer, *job);
}

}  // namespace

int printAgain(const PrintAgain& asked) {
    ::signal(SIGPIPE, SIG_IGN);  // a printer that goes away is told, never fatal
    Done done = printOrList(asked);
    if (!done) return tellProblem("cannot print", done.problem());
    return 0;
}
