// Shops run end to end beside a server. See support_shop.h.
#include "support_shop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "records.h"
#include "store.h"
#include "store_log.h"

// Runs the real program in a shop directory of its own and reads back what it left there. A
// ShopDir owns the directory, a Till drives the program in it through a terminal session, and a
// Command spawns a single run whose output goes to files. The functions at the end read the event
// log, the receipts and the stock from the directory itself, needing no Till. A Till keeps only a
// reference to its ShopDir, which must outlive it, and start has to come before its other steps
// because it creates the session they use.
extern char** environ;

namespace fs = std::filesystem;

// ---- the shop and its till ---------------------------------------------------------

ShopDir::ShopDir() {
    // mkdtemp writes the chosen name over the X's in place, so the pattern is a mutable string and
    // path_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "pos-push-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directory(path_ + "/timer");
}

ShopDir::~ShopDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void Till::start(const std::string& clock) {
    if (!clock.empty()) writeFile(shop_.at("timer/saveTime.txt"), clock);
    pos_ = std::make_unique<TerminalSession>(shop_.path());
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for a fatal failure itself.
    ASSERT_TRUE(waitForMenu(*pos_)) << pos_->transcript();
}

std::string Till::sell(const std::string& barcode, int count, const std::string& money) {
    return sellAt(*pos_, shop_.path(), {"+ " + barcode + " " + std::to_string(count)}, money);
}

void Till::refund(const std::string& code) { refundAt(*pos_, code); }

void Till::waitForSettlement(const std::string& report) {
    // The predicate ignores the screen and looks only for the file, so a report that already
    // exists ends this wait at once.
    ASSERT_TRUE(pos_->waitFor([&](const ScreenModel&) { return fs::exists(shop_.at(report)); }, 30));
    ASSERT_TRUE(waitForMenu(*pos_));
}

void Till::terminate() { terminateAt(*pos_); }

void Till::crash() {
    pos_->signal(SIGKILL);
    pos_->finish();
}

// ---- commands ------------------------------------------------------------------

Command::Command(const std::string& dir, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
    std::string pattern = (fs::temp_directory_path() / "pos-command-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    outDir_ = pattern;
    std::vector<std::string> words{POS_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so they are taken only once that vector is
    // complete: a later insertion could move the strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    for (char** entry = environ; *entry; ++entry) {
        std::string setting = *entry;
        // An inherited variable that `environment` also names is dropped, so each overridden name
        // reaches the child once, with the new value.
        if (!environment.count(setting.substr(0, setting.find('=')))) settings.push_back(setting);
    }
    for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (outDir_ + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (outDir_ + "/err").c_str(), O_WRONLY | O_CREAT, 0600);
    // The child performs these actions in the order added and executes the program after them, so
    // a relative POS_BINARY would be looked up from `dir`.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // A failed spawn does not throw: with child_ at -1, wait answers -1 and signal and the
    // destructor send nothing.
    if (posix_spawn(&child_, POS_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) child_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Command::~Command() {
    // Once the child has been reaped its pid may belong to another process, hence the test of
    // done_; the waitpid after the kill leaves no zombie.
    if (child_ > 0 && !done_) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(outDir_, ignored);
}

void Command::signal(int number) {
    if (child_ > 0 && !done_) kill(child_, number);
}

int Command::wait(double seconds) {
    if (child_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done_) {
        // WNOHANG returns 0 while the child runs. The deadline is looked at only after such a
        // poll, so a child found ended counts as in time. Later calls skip the loop and repeat the
        // same answer.
        pid_t ended = waitpid(child_, &status_, WNOHANG);
        if (ended == child_ || (ended < 0 && errno != EINTR)) {
            done_ = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, &status_, 0);
            done_ = true;
            inTime_ = false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return inTime_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Command::out() const { return readFile(outDir_ + "/out"); }

std::string Command::err() const { return readFile(outDir_ + "/err"); }

Ran Command::ran(double seconds) {
    Ran ran;
    // Waiting comes first so that the files are complete when read; after a timeout they hold what
    // was written before the kill.
    ran.status = wait(seconds);
    ran.out = out();
    ran.err = err();
    return ran;
}

Ran runPosIn(const std::string& dir, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, double seconds) {
    return Command(dir, arguments, environment).ran(seconds);
}

// ---- what the till left --------------------------------------------------------

std::vector<std::string> tillIds(const ShopDir& shop) {
    Result<std::unique_ptr<EventLogReader>> log = openEventLog(shop.at("timer/pos.db"));
    // A failed open hands its problem on to `tills`, so the check below can report either failure
    // from one place.
    Result<std::vector<TillIdentity>> tills = log ? (*log)->tills() : log.problem();
    EXPECT_TRUE(log && tills) << tills.problem().message;
    std::vector<std::string> ids;
    if (tills)
        for (const TillIdentity& till : *tills) ids.push_back(till.id);
    return ids;
}

ReceiptFiles receiptFiles(const ShopDir& shop, const ShopDir* except) {
    ReceiptFiles receipts;
    const std::string label = "sale amount : ";
    for (const std::string& name : filesStartingWith(shop.path(), "sale_")) {
        // Receipts are matched by file name alone, and a skipped one adds to neither count, amount
        // nor units.
        if (except && fs::exists(except->at(name))) continue;
        std::string text = readFile(shop.at(name));
        ++receipts.count;
        std::size_t at = text.rfind(label);
        EXPECT_NE(at, std::string::npos) << name << ":\n" << text;
        if (at != std::string::npos) receipts.amount += std::stoll(text.substr(at + label.size()));
        // A product's line: " name\t\t price\t count".
        std::istringstream in(text);
        for (std::string row; std::getline(in, row);) {
            std::size_t tab = row.find('\t');
            std::size_t last = row.rfind("\t ");
            // For " cola\t\t 1200\t 3", tab is 5 and last is 12, giving the name "cola" and the
            // count 3. Rows without this shape are passed over, as are names the catalogue lacks.
            if (row.empty() || row[0] != ' ' || tab == std::string::npos || last == std::string::npos) continue;
            for (const CatalogueEntry& entry : CATALOGUE)
                if (row.substr(1, tab - 1) == entry.name)
                    receipts.units[entry.code] += std::stoll(row.substr(last + 2));
        }
    }
    return receipts;
}

std::map<std::string, long long> storeStock(const ShopDir& shop) {
    std::map<std::string, long long> stock;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(shop.at("timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    std::string columns;
    // Column names count from 1 and result columns from 0: three catalogue entries give "v1, v2,
    // v3", and v1 is read below as column 0 for CATALOGUE[0].
    for (std::size_t i = 1; i <= CATALOGUE.size(); ++i) columns += (i > 1 ? ", v" : "v") + std::to_string(i);
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM shop").c_str(), -1, &row, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_step(row), SQLITE_ROW) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        stock[CATALOGUE[i].code] = sqlite3_column_int64(row, static_cast<int>(i));
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(row);
    sqlite3_close(db);
    return stock;
}
