// The terminal killed at every write point: a scripted session of sales, a
// refund, a stock report and a settlement is killed at its Nth fsync,
// fdatasync, rename or pwrite64 (every file write of the store, and every
// step that makes a text file durable or puts it in place), for each of
// these calls and every N, under strace's fault injection; then the terminal
// starts again and shuts down. After each restart the files, the stock and
// the store must agree. A kill at a plain write() of a text file leaves only
// its temporary, as the kill at the fsync after it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "library.h"
#include "store.h"
#include "support.h"

namespace {

constexpr const char* STRACE = "/usr/bin/strace";

// The scripted session: two sales, a refund of `oldReceipt` (a receipt of
// the day its start settles), a stock report and TERMINATE.
std::string sessionScript(const std::string& oldReceipt) {
    return "0\n001\nquit\ny\n1000\n"            // a snack
           "0\n010\n+\n100\n2\nquit\ny\n5000\n"  // an ice-cream and two waters
           "1\n" + oldReceipt + "\ny\n"           // a refund of a settled day's receipt
           "2\n3\n";
}

using Rows = std::vector<std::vector<long long>>;

// The rows of a query whose columns are all integers.
Rows query(const std::string& dir, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir + "/timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::vector<long long> row;
                for (int c = 0; c < sqlite3_column_count(s); ++c) row.push_back(sqlite3_column_int64(s, c));
                rows.push_back(row);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// Runs the terminal in `dir` on the keyboard `script`; the exit status
// (128 + the signal for one killed by a signal).
int runScripted(const std::string& dir, const std::string& script, const std::string& prefix = "") {
    writeFile(dir + "/script.in", script);
    std::string command = "cd '" + dir + "' && " + prefix + "'" + POS_BINARY + "' < script.in > /dev/null 2>&1";
    int status = std::system(command.c_str());
    std::filesystem::remove(dir + "/script.in");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `text` ends with `label` followed by a number (and `tail`).
bool endsWithNumber(const std::string& text, const std::string& label, const std::string& tail = "") {
    if (!text.ends_with(tail)) return false;
    std::string body = text.substr(0, text.size() - tail.size());
    std::size_t digits = body.find_last_not_of("0123456789");
    if (digits == std::string::npos || digits + 1 == body.size()) return false;
    return body.substr(0, digits + 1).ends_with(label);
}

struct Shape {
    const char* prefix;  // of the file's name
    const char* suffix;
    std::function<bool(const std::string&)> whole;
};

// What every shop file looks like when whole.
const std::vector<Shape> SHAPES = {
    {"sale_", ".txt", [](const std::string& t) { return t.starts_with("receipt code : ") && endsWithNumber(t, "\nsale amount : "); }},
    {"refund_", ".txt", [](const std::string& t) { return t.starts_with("receipt code : ") && endsWithNumber(t, "\nrefund amount : "); }},
    {"", "_product.txt", [](const std::string& t) { return t.starts_with("[product]") && endsWithNumber(t, "\ntotal refund : ", "\n"); }},
    {"", "_sale_management.txt",
     [](const std::string& t) { return t.starts_with("[sale record]\n") && t.find("[refund record]\n") != std::string::npos; }},
    {"settle_", ".txt", [](const std::string& t) { return t.starts_with("date : ") && endsWithNumber(t, ", count : "); }},
    {"stock_", ".txt",
     [](const std::string& t) { return t.starts_with("date : ") && t.find("\n coffee ") != std::string::npos && t.ends_with("\n"); }},
    {"inventory", ".txt",
     [](const std::string& t) { return std::count(t.begin(), t.end(), '\t') == 7 && t.ends_with("\t"); }},
    {"saveTime", ".txt", [](const std::string& t) { return t.size() == 19; }},
};

void expectWholeFiles(const std::string& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file()) continue;
        for (const Shape& shape : SHAPES) {
            if (!name.starts_with(shape.prefix) || !name.ends_with(shape.suffix)) continue;
            EXPECT_TRUE(shape.whole(readFile(entry.path().string()))) << name << " is not whole";
        }
    }
}

// Stock = the start's (or the settlement's restock) less the stored sales
// plus the stored refunds; every stored record is in its day's files and
// totals; every receipt file is the one of its stored sale. The new day,
// 2026-12-23, is the template's saved clock: every run starts from its
// 00:04, and its session and restart take far less than the 180 ticks of
// a store day.
void expectTheStoreAndTheFilesAgree(const std::string& dir, const std::array<long long, 7>& startStock) {
    ASSERT_EQ(readFile(dir + "/timer/saveTime.txt").substr(0, 11), "2026 12 23 ") << "still the day the run began on";
    const std::string counts = "s.c1, s.c2, s.c3, s.c4, s.c5, s.c6, s.c7, s.amount, s.code";
    Rows sales = query(dir, "SELECT " + counts + " FROM sale s WHERE s.day_key >= 20261223");
    Rows refunds = query(dir, "SELECT " + counts + ", r.code FROM refund r JOIN sale s ON s.code = r.receipt");
    bool settled = query(dir, "SELECT count(*) FROM settlement").at(0).at(0) == 1;
    std::array<long long, 7> stock{};
    for (std::size_t i = 0; i < 7; ++i) stock[i] = settled ? 100 : startStock[i];
    long long totalSales = 0, totalRefund = 0;
    std::string day = readFile(dir + "/20261223_sale_management.txt");
    for (const auto& sale : sales) {
        for (std::size_t i = 0; i < 7; ++i) stock[i] -= sale[i];
        totalSales += sale[7];
        EXPECT_NE(day.find("  " + std::to_string(sale[8]) + "    "), std::string::npos) << sale[8] << " not in its day";
    }
    for (const auto& refund : refunds) {
        for (std::size_t i = 0; i < 7; ++i) stock[i] += refund[i];
        totalRefund += refund[7];
        EXPECT_NE(day.find("  " + std::to_string(refund[9]) + "    "), std::string::npos) << refund[9];
    }
    std::string inventory;
    for (long long volume : stock) inventory += std::to_string(volume) + "\t";
    EXPECT_EQ(readFile(dir + "/timer/inventory.txt"), inventory);
    Rows shop = query(dir, "SELECT v1, v2, v3, v4, v5, v6, v7 FROM shop");
    ASSERT_EQ(shop.size(), 1u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(shop[0][i], stock[i]) << "product " << i + 1;
    std::string product = readFile(dir + "/20261223_product.txt");
    EXPECT_NE(product.find("total sales : " + std::to_string(totalSales) + "\ntotal refund : " +
                           std::to_string(totalRefund) + "\n"),
              std::string::npos)
        << product;

    auto opened = openSqliteStore(dir + "/timer/pos.db");
    ASSERT_TRUE(opened) << opened.problem().message;
    std::unique_ptr<Store> store = std::move(*opened);
    for (const std::string& name : filesStartingWith(dir, "sale_")) {
        if (name.ends_with(".tmp")) continue;
        auto receipt = store->findReceipt(toWord(name.substr(5, 12).c_str()));
        ASSERT_TRUE(receipt) << name << " was written before its sale was stored";
        EXPECT_EQ(readFile(dir + "/" + name), receiptText(*receipt)) << name << " was replaced";
    }
    for (const std::string& name : filesStartingWith(dir, "refund_")) {
        if (name.ends_with(".tmp")) continue;
        EXPECT_TRUE(store->refundCodeTaken(toWord(name.substr(7, 12).c_str())))
            << name << " was written before its refund was stored";
    }
    // The files are views of the store: a record stored but not yet settled,
    // and the last settlement, have their file after the restart, whatever
    // the kill came between.
    for (const auto& open : query(dir, "SELECT code FROM sale WHERE settlement IS NULL"))
        EXPECT_TRUE(std::filesystem::exists(dir + "/sale_" + std::to_string(open[0]) + ".txt")) << open[0];
    for (const auto& open : query(dir, "SELECT code FROM refund WHERE settlement IS NULL"))
        EXPECT_TRUE(std::filesystem::exists(dir + "/refund_" + std::to_string(open[0]) + ".txt")) << open[0];
    if (settled) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/settle_20261223.txt")) << "the settlement's report";
    }
}

// A shop with one sale paid on 2026-12-22, its clock then saved just past
// the next midnight, so the next start settles that day first. The store
// clock runs while the sale is rung up, so `receipt` is the code the
// program gave it, as its receipt file names it.
void makeTemplateShop(const std::string& shop, std::string& receipt) {
    std::filesystem::create_directories(shop + "/timer");
    writeFile(shop + "/timer/saveTime.txt", "2026 12 22 10 00 00");
    ASSERT_EQ(runScripted(shop, "0\n001\nquit\ny\n1000\n3\n"), 0);
    const std::vector<std::string> receipts = filesStartingWith(shop, "sale_");
    ASSERT_EQ(receipts.size(), 1u);
    receipt = receipts[0].substr(5, 12);
    ASSERT_EQ(receipts[0], "sale_" + receipt + ".txt");
    ASSERT_EQ(receipt.substr(0, 8), "20261222") << "a sale of the day the next start settles";
    ASSERT_EQ(readFile(shop + "/" + receipts[0]).substr(0, 32),
              "receipt code : 2026.12.22." + receipt.substr(8, 2) + "." + receipt.substr(10, 2) + "\n");
    writeFile(shop + "/timer/saveTime.txt", "2026 12 23 00 04 00");  // the day changed before it stopped
}

// strace counts each call of an injection set on its own, so each kind of
// write point is swept by itself.
class CrashAtEveryWritePoint : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashAtEveryWritePoint, LeavesWholeFilesAndAStoreThatAgrees) {
    if (!std::filesystem::exists(STRACE)) GTEST_SKIP() << "strace is not installed";
    ScratchDir scratch;
    const std::string base = scratch.path() + "/template";
    std::string oldReceipt;
    ASSERT_NO_FATAL_FAILURE(makeTemplateShop(base, oldReceipt));
    const std::string script = sessionScript(oldReceipt);
    const std::array<long long, 7> startStock{99, 100, 100, 100, 100, 100, 100};

    int killed = 0;
    const std::string call = GetParam();
    for (int n = 1;; ++n) {
        const std::string run = scratch.path() + "/run" + std::to_string(n);
        std::filesystem::copy(base, run, std::filesystem::copy_options::recursive);
        // LeakSanitizer cannot work under a tracer, so a sanitized build runs without it there.
        std::string strace = "ASAN_OPTIONS=detect_leaks=0 " + std::string(STRACE) + " -f -o /dev/null -e trace=" + call + " -e inject=" + call +
                             ":signal=KILL:when=" + std::to_string(n) + " ";
        int status = runScripted(run, script, strace);
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status << " at " << call << " " << n;
        bool done = status == 0;
        const std::string point = call + " number " + std::to_string(n);
        ASSERT_EQ(runScripted(run, "3\n"), 0) << "the restart after the kill at " << point;
        {
            SCOPED_TRACE("killed at " + point);
            expectWholeFiles(run);
            expectTheStoreAndTheFilesAgree(run, startStock);
        }
        if (done) {  // the whole session ran: no write point left to kill at
            auto opened = openSqliteStore(run + "/timer/pos.db");
            ASSERT_TRUE(opened) << opened.problem().message;
            std::unique_ptr<Store> store = std::move(*opened);
            auto refunded = store->findReceipt(toWord(oldReceipt.c_str()));
            ASSERT_TRUE(refunded) << oldReceipt;
            EXPECT_EQ(refunded->status, '1') << "the session refunded " << oldReceipt;
            EXPECT_EQ(filesStartingWith(run, "refund_").size(), 1u);
        }
        if (HasFailure()) {
            ADD_FAILURE() << "the first failing write point: " << point;
            return;
        }
        std::filesystem::remove_all(run);
        if (done) break;
        ++killed;
        ASSERT_LT(n, 500) << "the session never ends";
    }
    std::printf("killed at each of %d calls of %s, then the session ran whole\n", killed, call.c_str());
    EXPECT_GT(killed, 4) << "too few write points were tried";
}

// A rename makes a file's new name durable only once its directory is
// synced: a kill cannot show a missing directory sync (the page cache
// survives it), so the system calls themselves are read. Every file put in
// place after a sync of its own (all but the clock's per-tick save) must be
// followed, in the same thread, by a sync of its directory before any other
// sync.
TEST(DurableRenames, EverySyncedFileIsFollowedByASyncOfItsDirectory) {
    if (!std::filesystem::exists(STRACE)) GTEST_SKIP() << "strace is not installed";
    ScratchDir scratch;
    const std::string shop = scratch.path() + "/shop";
    std::string oldReceipt;
    ASSERT_NO_FATAL_FAILURE(makeTemplateShop(shop, oldReceipt));  // so the start settles the day too
    const std::string trace = scratch.path() + "/trace";
    std::string strace = "ASAN_OPTIONS=detect_leaks=0 " + std::string(STRACE) + " -f -y -o '" + trace +
                         "' -e trace=fsync,fdatasync,renameat,renameat2,rename,linkat ";
    ASSERT_EQ(runScripted(shop, sessionScript(oldReceipt), strace), 0);
    ASSERT_EQ(filesStartingWith(shop, "refund_").size(), 1u) << "the session refunded " << oldReceipt;

    // "PID call(args) = result", with every descriptor shown as fd<path>.
    std::map<std::string, std::set<std::string>> synced;   // by thread: files synced, not yet put in place
    // By thread: the directories with a file put in place and not yet synced,
    // which must all be synced before anything else is (files put in place
    // together share their directory's sync).
    std::map<std::string, std::set<std::string>> awaiting;
    int placed = 0;
    const std::string traced = readFile(trace);
    std::istringstream lines(traced);
    std::map<std::string, std::string> unfinished;  // by thread: a call another thread's interrupted
    for (std::string line; std::getline(lines, line);) {
        std::string pid = line.substr(0, line.find(' '));
        // strace pads short thread ids to line the calls up
        std::string call = line.substr(std::min(line.size(), line.find_first_not_of(' ', pid.size())));
        if (call.ends_with(" <unfinished ...>")) {
            unfinished[pid] = call.substr(0, call.size() - std::string(" <unfinished ...>").size());
            continue;
        }
        if (call.starts_with("<... ")) {  // "<... fsync resumed>) = 0"
            call = unfinished[pid] + call.substr(call.find('>') + 1);
            unfinished.erase(pid);
        }
        auto path = [&](std::size_t from) {  // the path of the descriptor at `from`
            std::size_t open = call.find('<', from), close = call.find('>', open);
            return call.substr(open + 1, close - open - 1);
        };
        auto firstQuoted = [&] {  // the old name of a rename or link
            std::size_t open = call.find('"');
            return call.substr(open + 1, call.find('"', open + 1) - open - 1);
        };
        bool ok = call.ends_with("= 0");
        if (call.starts_with("fsync(") || call.starts_with("fdatasync(")) {
            std::string target = path(0);
            if (!awaiting[pid].empty()) {
                EXPECT_EQ(awaiting[pid].count(target), 1u)
                    << "a file was put in place, then something else synced first:\n" << line;
                awaiting[pid].erase(target);
            }
            if (ok) synced[pid].insert(target);
        } else if ((call.starts_with("renameat(") || call.starts_with("renameat2(") || call.starts_with("linkat(")) && ok) {
            std::string dir = path(call.find('(') + 1);
            std::string from = dir + "/" + firstQuoted();
            if (!synced[pid].count(from)) continue;  // the clock's save at a tick is not synced, by design
            synced[pid].erase(from);
            awaiting[pid].insert(dir);
            ++placed;
        }
    }
    for (const auto& [pid, dirs] : awaiting)
        for (const std::string& dir : dirs) ADD_FAILURE() << "thread " << pid << " never synced " << dir;
    EXPECT_GT(placed, 10) << "the trace shows the files of a whole session:\n" << traced.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Calls, CrashAtEveryWritePoint, ::testing::Values("fsync", "fdatasync", "renameat", "pwrite64"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
