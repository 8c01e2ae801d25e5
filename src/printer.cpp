// The till's receipt printer. See printer.h.
#include "printer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "escpos.h"
#include "printer_link.h"
#include "store_print.h"

// ---- the lock -------------------------------------------------------------------------

PrinterLock::PrinterLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        why_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
    } else if (errno != EWOULDBLOCK) {
        why_ = "cannot lock " + path + ": " + std::strerror(errno);
    }
}

PrinterLock::~PrinterLock() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the lock
}

// ---- the thread -----------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds FIRST_PAUSE{1000};
constexpr milliseconds LONGEST_PAUSE{30000};
// A printer lock or a store held by another: looked at again this soon.
constexpr milliseconds HELD_PAUSE{200};

// How one look at the queue ended.
enum class Step { PRINTED, EMPTY, FAILED, HELD, STOPPED };

}  // namespace

struct Printer::State {
    PrinterPlace place;
    std::string storePath;
    long long startedAt = 0;  // wall milliseconds: jobs made before are an earlier run's
    std::optional<PrintQueue> queue;
    int stopFd = -1;
    std::thread thread;

    Step printOne();
    Step sendOne(const QueuedJob& job);
    Step trouble(const std::string& why) {
        setPrinterTrouble(why);
        return Step::FAILED;
    }
    bool openQueue();
    void pause(milliseconds length, unsigned long long& seen);
    void run();
};

bool Printer::State::openQueue() {
    if (queue) return true;
    Result<PrintQueue> opened = PrintQueue::open(storePath, true);
    if (!opened) return false;
    queue.emplace(std::move(*opened));
    return true;
}

Step Printer::State::sendOne(const QueuedJob& job) {
    const long long age = wallMilliseconds() - job.made.madeAt;
    PrintJob print;
    print.text = job.made.text;
    print.columns = place.columns;
    print.barcode = job.made.barcode;
    print.copy = job.sentPartly;
    print.openDrawer = job.made.drawer && job.tries == 0 && !job.sentPartly && job.made.madeAt >= startedAt &&
                       age >= 0 && age <= PRINT_DRAWER_WINDOW.count();
    if (!queue->markSending(job.job)) return Step::HELD;
    LinkWaits waits;
    waits.stopFd = stopFd;
    SendResult sent = sendJob(place, escposBytes(print), waits);
    if (sent.done()) {
        // Printed: a job left behind here would print again, as a COPY.
        for (int tries = 0; tries < 10 && !queue->remove(job.job); ++tries)
            if (printingStopped()) break;
        setPrinterTrouble("");
        return Step::PRINTED;
    }
    // Told before it is marked, so whoever sees the mark finds it told.
    if (sent.outcome != SendOutcome::STOPPED) setPrinterTrouble(sent.why);
    (void)queue->markFailed(job.job, sent.why, job.sentPartly || sent.sent > 0);
    return sent.outcome == SendOutcome::STOPPED ? Step::STOPPED : Step::FAILED;
}

Step Printer::State::printOne() {
    if (printingStopped()) return Step::STOPPED;
    if (!openQueue()) return Step::HELD;
    Result<std::optional<QueuedJob>> oldest = queue->oldest();
    if (!oldest) return Step::HELD;  // the store is busy or cannot be read: looked at again soon
    if (!*oldest) {
        setPrinterTrouble("");
        return Step::EMPTY;
    }
    PrinterLock lock(storePath.substr(0, storePath.rfind('/') + 1) + "printer.lock");
    if (!lock.held()) return lock.why().empty() ? Step::HELD : trouble(lock.why());
    return sendOne(**oldest);
}

// Waits `length`, through any commit's wake-up; only a stop ends it early.
void Printer::State::pause(milliseconds length, unsigned long long& seen) {
    const Clock::time_point until = Clock::now() + length;
    while (Clock::now() < until)
        if (waitForPrintJobs(seen, until)) return;
}

void Printer::State::run() {
    unsigned long long seen = 0;
    milliseconds backoff{0};
    for (;;) {
        switch (printOne()) {
            case Step::STOPPED: return;
            case Step::PRINTED: backoff = milliseconds{0}; break;
            case Step::EMPTY:
                backoff = milliseconds{0};
                if (waitForPrintJobs(seen, Clock::now() + LONGEST_PAUSE)) return;
                break;
            case Step::HELD: pause(HELD_PAUSE, seen); break;
            case Step::FAILED:
                backoff = backoff == milliseconds{0} ? FIRST_PAUSE : std::min(backoff * 2, LONGEST_PAUSE);
                pause(backoff, seen);
                break;
        }
    }
}

Printer::Printer(PrinterPlace place, std::string storePath) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.place = std::move(place);
    s.storePath = std::move(storePath);
    s.startedAt = wallMilliseconds();
    s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    resumePrinting();
    // Before this run's first job: the jobs an earlier run left never open
    // the drawer (the thread also checks each job's time against the start).
    if (s.openQueue()) (void)s.queue->forgetDrawers();
    s.thread = std::thread([&s] { s.run(); });
}

void Printer::stop() {
    State& s = *state_;
    if (!s.thread.joinable()) return;
    stopPrinting();
    if (s.stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.stopFd, &one, sizeof one);
    }
    s.thread.join();
    setPrinterTrouble("");
}

Printer::~Printer() {
    stop();
    if (state_->stopFd >= 0) ::close(state_->stopFd);
}
