// Shops run end to end beside a server. See support_shop.h.
#include "support_shop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "records.h"
#include "store.h"
#include "store_log.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";

}  // namespace

// ---- the till ------------------------------------------------------------------

void PtyTill::start(const std::string& clock) {
    if (!clock.empty()) writeFile(shop_.at("timer/saveTime.txt"), clock);
    pos_ = std::make_unique<TerminalSession>(shop_.path());
    ASSERT_TRUE(atMenu()) << pos_->transcript();
}

std::string PtyTill::sell(const std::string& barcode, int count, const std::string& money) {
    std::vector<std::string> before = filesStartingWith(shop_.path(), "sale_");
    answer("command: ", "0");
    answer("command: ", "+ " + barcode + " " + std::to_string(count));
    answer("command: ", "quit");
    EXPECT_TRUE(freshPrompt(QUESTION)) << pos_->screen().row(19);
    pos_->type("y");
    answer("money : ", money);
    EXPECT_TRUE(atMenu()) << pos_->screen().row(20);
    for (const std::string& name : filesStartingWith(shop_.path(), "sale_"))
        if (std::find(before.begin(), before.end(), name) == before.end()) return name.substr(5, 12);
    ADD_FAILURE() << "no new receipt";
    return "";
}

void PtyTill::terminate() {
    answer("command: ", "3");
    ASSERT_TRUE(pos_->waitForText(21, 2, "[POS] terminate..."));
    EXPECT_EQ(pos_->finish(), 0);
}

bool PtyTill::freshPrompt(const std::string& prompt) {
    int column = 2 + static_cast<int>(prompt.size());
    return pos_->waitFor([&](const ScreenModel& s) {
        return s.text(19, 2, 63) == prompt + std::string(63 - prompt.size(), ' ') && s.cursorRow() == 19 &&
               s.cursorColumn() == column;
    });
}

bool PtyTill::atMenu() { return pos_->waitForText(17, 4, MENU_ENTRIES) && freshPrompt("command: "); }

void PtyTill::answer(const std::string& prompt, const std::string& line) {
    ASSERT_TRUE(freshPrompt(prompt)) << "waiting for '" << prompt << "': " << pos_->screen().row(19);
    pos_->type(line);
}

// ---- commands ------------------------------------------------------------------

PosCommand::PosCommand(const std::string& dir, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
    std::string pattern = (fs::temp_directory_path() / "pos-command-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    outDir_ = pattern;
    std::vector<std::string> words{POS_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    for (char** entry = environ; *entry; ++entry) {
        std::string setting = *entry;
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
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (posix_spawn(&child_, POS_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) child_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

PosCommand::~PosCommand() {
    if (child_ > 0 && !done_) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(outDir_, ignored);
}

Ran PosCommand::wait(double seconds) {
    Ran ran;
    if (child_ <= 0) return ran;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    bool inTime = true;
    while (!done_) {
        pid_t ended = waitpid(child_, &status, WNOHANG);
        if (ended == child_ || (ended < 0 && errno != EINTR)) {
            done_ = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
            done_ = true;
            inTime = false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ran.status = inTime && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = readFile(outDir_ + "/out");
    ran.err = readFile(outDir_ + "/err");
    return ran;
}

Ran runPosIn(const std::string& dir, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, double seconds) {
    return PosCommand(dir, arguments, environment).wait(seconds);
}

// ---- what the till left --------------------------------------------------------

std::vector<std::string> tillIds(const ShopDir& shop) {
    Result<std::unique_ptr<EventLogReader>> log = openEventLog(shop.at("timer/pos.db"));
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
    for (std::size_t i = 1; i <= CATALOGUE.size(); ++i) columns += (i > 1 ? ", v" : "v") + std::to_string(i);
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM shop").c_str(), -1, &row, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_step(row), SQLITE_ROW) << sqlite3_errmsg(db);
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        stock[CATALOGUE[i].code] = sqlite3_column_int64(row, static_cast<int>(i));
    sqlite3_finalize(row);
    sqlite3_close(db);
    return stock;
}
