// The till with a printer killed at the write points of a print job: a
// sale printed over TCP, the till killed (strace's fault injection, which
// counts each thread's calls on its own) at the main thread's Nth pwrite64
// (every write of the store up to and after the commit that stores the job
// with its sale) or at the printer thread's Nth sendto (the paper query,
// the job's bytes), for every N; and killed while the printer holds the
// job's end unacknowledged, after the printer thread marked it in flight.
// Then the till starts again and works the queue. Every stored sale's
// receipt prints whole; at most the job in flight prints twice, and then
// the second time as a COPY; the drawer opens at most once, never on a
// copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "escpos.h"
#include "printer_double.h"
#include "printer_place.h"
#include "support.h"

namespace {

constexpr const char* STRACE = "/usr/bin/strace";

// The till in `dir`, its keyboard a pipe the test types into, its screen
// nowhere; `prefix` (strace and its options) runs it.
class PipedTill {
public:
    PipedTill(const std::string& dir, const std::string& printer, const std::vector<std::string>& prefix) {
        ::signal(SIGPIPE, SIG_IGN);  // typing to a till that was killed
        int keys[2];
        if (::pipe2(keys, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> words = prefix;
        words.insert(words.end(), {POS_BINARY, "--printer", printer});
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(keys[0], 0);
            int nowhere = ::open("/dev/null", O_WRONLY);
            ::dup2(nowhere, 1);
            ::dup2(nowhere, 2);
            ::close(keys[1]);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer cannot work under a tracer
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(keys[0]);
        keys_ = keys[1];
    }
    ~PipedTill() {
        if (keys_ >= 0) ::close(keys_);
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            wait(5);
        }
    }
    void kill() { ::kill(pid_, SIGKILL); }
    void type(const std::string& keys) { [[maybe_unused]] ssize_t n = ::write(keys_, keys.data(), keys.size()); }
    // Whether it has ended (its status then in status()).
    bool ended() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }
    // Waits until `ready` holds or the till ends; true when `ready` held.
    bool waitFor(const std::function<bool()>& ready, double seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (ready()) return true;
            if (ended()) return ready();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for its end; its exit status, 128 + the signal, or -1.
    int wait(double seconds = 60) {
        waitFor([] { return false; }, seconds);
        if (!ended()) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    pid_t pid_ = -1;
    int keys_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

int waiting(const std::string& dir) { return storeNumber(dir, "SELECT count(*) FROM print_job"); }

// The whole jobs the printer got (each ended by its cut), in order.
std::vector<Printout> wholeJobs(const PrinterDouble& printer) {
    std::vector<Printout> jobs;
    for (const std::string& bytes : printer.connections()) {
        std::size_t at = bytes.find("\x1b@");
        if (at == std::string::npos) continue;
        Printout job = readPrintout(std::string_view(bytes).substr(at));
        if (!job.cuts.empty()) jobs.push_back(job);
    }
    return jobs;
}

class KilledWhilePrinting : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledWhilePrinting, EveryJobPrintsAfterTheRestartAtMostTheOneInFlightTwiceAndThenAsACopy) {
    if (!std::filesystem::exists(STRACE)) GTEST_SKIP() << "strace is not installed";
    ScratchDir scratch;
    const std::string call = GetParam();
    int killed = 0;
    for (int n = 1;; ++n) {
        const std::string shop = scratch.path() + "/run" + std::to_string(n);
        std::filesystem::create_directories(shop + "/timer");
        writeFile(shop + "/timer/saveTime.txt", "2026 12 22 10 00 00");
        PrinterDouble printer;
        const std::string point = call + " number " + std::to_string(n);
        SCOPED_TRACE("killed at " + point);
        int status;
        {
            PipedTill till(shop, printer.address(),
                           {STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                            "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
            till.type("0\n001\nquit\ny\n1000\n");
            till.waitFor([&] { return waiting(shop) == 0 && !wholeJobs(printer).empty(); });
            till.type("3\n");
            status = till.wait();
        }
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;
        {
            PipedTill restart(shop, printer.address(), {});
            EXPECT_TRUE(restart.waitFor([&] { return waiting(shop) == 0; })) << "the queue is worked after a restart";
            restart.type("3\n");
            EXPECT_EQ(restart.wait(), 0);
        }
        const std::vector<std::string> receipts = filesStartingWith(shop, "sale_");
        const int sales = storeNumber(shop, "SELECT count(*) FROM sale");
        ASSERT_EQ(receipts.size(), static_cast<std::size_t>(sales));
        const std::vector<Printout> jobs = wholeJobs(printer);
        if (sales == 1) {
            const std::vector<std::string> lines = layoutLines(readFile(shop + "/" + receipts[0]), PRINTER_COLUMNS);
            std::vector<std::string> copy = lines;
            copy.insert(copy.begin(), "COPY");
            ASSERT_GE(jobs.size(), 1u) << "the stored sale's receipt printed";
            ASSERT_LE(jobs.size(), 2u) << "at most the one in flight twice";
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                EXPECT_TRUE(jobs[i].texts() == lines || jobs[i].texts() == copy) << i;
                EXPECT_EQ(jobs[i].barcodes.size(), 1u);
                if (jobs[i].texts() == copy) {
                    EXPECT_TRUE(jobs[i].kicks.empty()) << "no drawer on a copy";
                }
            }
            if (jobs.size() == 2) {
                EXPECT_EQ(jobs[1].texts(), copy) << "the second time as a COPY";
            }

            EXPECT_LE(jobs[0].kicks.size() + (jobs.size() == 2 ? jobs[1].kicks.size() : 0), 1u);
        } else {
            EXPECT_TRUE(jobs.empty()) << "no job without its sale";
        }
        if (HasFailure()) return;
        std::filesystem::remove_all(shop);
        if (status == 0) break;
        ++killed;
        ASSERT_LT(n, 200) << "the session never ends";
    }
    std::printf("killed at each of %d calls of %s, then the session ran whole\n", killed, call.c_str());
    EXPECT_GT(killed, 1) << "too few write points were tried";
}

// Killed while the job's bytes are all out and the printer has not ended
// the connection: the job is in flight, so the restart prints it again as a
// COPY, without the drawer.
TEST(KilledInFlight, TheJobPrintsAgainAsACopyWithoutTheDrawer) {
    ScratchDir scratch;
    const std::string shop = scratch.path() + "/shop";
    std::filesystem::create_directories(shop + "/timer");
    writeFile(shop + "/timer/saveTime.txt", "2026 12 22 10 00 00");
    PrinterDouble printer(PrinterDouble::Mode::HOLDS);
    {
        PipedTill till(shop, printer.address(), {});
        till.type("0\n001\nquit\ny\n1000\n");
        ASSERT_TRUE(till.waitFor([&] { return !wholeJobs(printer).empty(); }));
        till.kill();
        EXPECT_EQ(till.wait(), 128 + SIGKILL);
    }
    const bool inFlight = waiting(shop) == 1;  // not yet taken for printed when it was killed
    printer.comeBack();
    {
        PipedTill restart(shop, printer.address(), {});
        EXPECT_TRUE(restart.waitFor([&] { return waiting(shop) == 0; }));
        restart.type("3\n");
        EXPECT_EQ(restart.wait(), 0);
    }
    const std::vector<std::string> receipts = filesStartingWith(shop, "sale_");
    ASSERT_EQ(receipts.size(), 1u);
    const std::vector<std::string> lines = layoutLines(readFile(shop + "/" + receipts[0]), PRINTER_COLUMNS);
    const std::vector<Printout> jobs = wholeJobs(printer);
    ASSERT_EQ(jobs.size(), inFlight ? 2u : 1u);
    EXPECT_EQ(jobs[0].texts(), lines);
    EXPECT_EQ(jobs[0].kicks.size(), 1u) << "the drawer with the first send";
    if (inFlight) {
        std::vector<std::string> copy = lines;
        copy.insert(copy.begin(), "COPY");
        EXPECT_EQ(jobs[1].texts(), copy);
        EXPECT_TRUE(jobs[1].kicks.empty());
        EXPECT_EQ(jobs[1].barcodes.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, KilledWhilePrinting, ::testing::Values("pwrite64", "sendto"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
