// `pos push` against a real PostgreSQL server: the real program as tills
// in pseudo-terminals, each in a shop directory of its own, and `pos push`
// run beside them. After every push the server must hold every event of a
// till exactly once, byte for byte as the till logged it, and its sales,
// refunds, units, settlements and stock by movements must equal the till's
// store and its receipt, refund and settlement files: also after a push was
// killed mid-batch, the server was stopped mid-push, a till crashed, tills
// pushed at once, a store was restored. A row changed on the server stops
// the push; an unreachable server is an error, or waited for by --watch.
//
// A push is caught in the middle of a batch without timing: the test holds
// a lock on a table the batch writes, and waits until the push's statement
// waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "pg.h"
#include "pg_support.h"
#include "store.h"
#include "support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string QUESTION = "[POS] Are you sure that you wnnna this?(y, n) : ";

// A shop directory of its own under /tmp, removed with everything in it.
class ShopDir {
public:
    ShopDir() {
        std::string pattern = (fs::temp_directory_path() / "pos-push-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        fs::create_directory(path_ + "/timer");
    }
    ~ShopDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The real program as a till in a pseudo-terminal in `shop`.
class Till {
public:
    explicit Till(const ShopDir& shop) : shop_(shop) {}

    void start(const std::string& clock = "") {
        if (!clock.empty()) writeFile(shop_.at("timer/saveTime.txt"), clock);
        pos_ = std::make_unique<TerminalSession>(shop_.path());
        ASSERT_TRUE(atMenu()) << pos_->transcript();
    }

    // One sale of `count` units of `barcode`, paid with `money`; its receipt code.
    std::string sell(const std::string& barcode, int count, const std::string& money) {
        std::vector<std::string> before = filesStartingWith(shop_.path(), "sale_");
        command("0");
        command("+ " + barcode + " " + std::to_string(count));
        command("quit");
        EXPECT_TRUE(freshPrompt(QUESTION));
        pos_->type("y");
        answer("money : ", money);
        EXPECT_TRUE(atMenu());
        for (const std::string& name : filesStartingWith(shop_.path(), "sale_"))
            if (std::find(before.begin(), before.end(), name) == before.end()) return name.substr(5, 12);
        ADD_FAILURE() << "no new receipt";
        return "";
    }

    void refund(const std::string& code) {
        command("1");
        answer("receipt code :", code);
        ASSERT_TRUE(freshPrompt(QUESTION)) << pos_->screen().row(20);
        pos_->type("y");
        ASSERT_TRUE(atMenu());
    }

    // Waits, at the menu, until the store clock's day change has been settled.
    void waitForSettlement(const std::string& report) {
        ASSERT_TRUE(pos_->waitFor([&](const ScreenModel&) { return fs::exists(shop_.at(report)); }, 30));
        ASSERT_TRUE(atMenu());
    }

    void terminate() {
        command("3");
        ASSERT_TRUE(pos_->waitForText(21, 2, "[POS] terminate..."));
        EXPECT_EQ(pos_->finish(), 0);
    }

    // Killed as a power cut would: its write-ahead log not checkpointed.
    void crash() {
        pos_->signal(SIGKILL);
        pos_->finish();
    }

    const std::string& transcript() const { return pos_->transcript(); }

private:
    bool freshPrompt(const std::string& prompt) {
        int column = 2 + static_cast<int>(prompt.size());
        return pos_->waitFor([&](const ScreenModel& s) {
            return s.text(19, 2, 63) == prompt + std::string(63 - prompt.size(), ' ') && s.cursorRow() == 19 &&
                   s.cursorColumn() == column;
        });
    }
    bool atMenu() { return pos_->waitForText(17, 4, MENU_ENTRIES) && freshPrompt("command: "); }
    void answer(const std::string& prompt, const std::string& line) {
        ASSERT_TRUE(freshPrompt(prompt)) << "waiting for '" << prompt << "': " << pos_->screen().row(19);
        pos_->type(line);
    }
    void command(const std::string& line) { answer("command: ", line); }

    const ShopDir& shop_;
    std::unique_ptr<TerminalSession> pos_;
};

// `pos ARGUMENTS` started in `dir`, its output kept in files.
class Command {
public:
    Command(const std::string& dir, const std::vector<std::string>& arguments) {
        std::string pattern = (fs::temp_directory_path() / "pos-push-out-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        outDir_ = pattern;
        std::vector<std::string> words{POS_BINARY};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (outDir_ + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (outDir_ + "/err").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (posix_spawn(&child_, POS_BINARY, &actions, nullptr, argv.data(), environ) != 0) child_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Command() {
        if (child_ > 0 && !done_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(outDir_, ignored);
    }
    void signal(int number) { kill(child_, number); }
    // Its exit status once it ends; -1 when a signal ended it or it did not
    // end within `seconds` (it is then killed).
    int wait(double seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done_) {
            if (waitpid(child_, &status_, WNOHANG) == child_) {
                done_ = true;
            } else if (std::chrono::steady_clock::now() > deadline) {
                kill(child_, SIGKILL);
                waitpid(child_, &status_, 0);
                done_ = true;
                return -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string out() const { return readFile(outDir_ + "/out"); }
    std::string err() const { return readFile(outDir_ + "/err"); }

private:
    std::string outDir_;
    pid_t child_ = -1;
    bool done_ = false;
    int status_ = 0;
};

// Runs `pos push --to CONNINFO MORE...` in `shop` to its end.
Ran push(const ShopDir& shop, const std::string& conninfo, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"push", "--to", conninfo});
    Command command(shop.path(), more);
    Ran ran;
    ran.status = command.wait();
    ran.out = command.out();
    ran.err = command.err();
    return ran;
}

std::unique_ptr<PgConnection> connect(const std::string& conninfo) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// ---- what the till holds ---------------------------------------------------------

// The figures both sides must agree on, for one till id.
struct Figures {
    long long sales = 0, salesAmount = 0, refunds = 0, refundsAmount = 0;
    std::map<std::string, long long> unitsSold, unitsRefunded, stock;  // by product code, zero left out
    std::vector<std::string> settlements;  // "total sales : X, count : N / total refund : Y, count : M", in order
    bool operator==(const Figures&) const = default;
};

void PrintTo(const Figures& f, std::ostream* out) {
    *out << "sales " << f.sales << " (" << f.salesAmount << "), refunds " << f.refunds << " (" << f.refundsAmount
         << "), units sold";
    for (const auto& [code, units] : f.unitsSold) *out << " " << code << ":" << units;
    *out << ", refunded";
    for (const auto& [code, units] : f.unitsRefunded) *out << " " << code << ":" << units;
    *out << ", stock";
    for (const auto& [code, units] : f.stock) *out << " " << code << ":" << units;
    for (const std::string& settlement : f.settlements) *out << ", [" << settlement << "]";
}

void addUnits(std::map<std::string, long long>& units, const std::string& code, long long count) {
    if (count != 0) units[code] += count;
}

long long sqliteNumber(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return value;
}

// The figures of the till's store, read-only and as it stands.
Figures storeFigures(const ShopDir& shop) {
    Figures store;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(shop.at("timer/pos.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    store.sales = sqliteNumber(db, "SELECT count(*) FROM sale");
    store.salesAmount = sqliteNumber(db, "SELECT coalesce(sum(amount), 0) FROM sale");
    store.refunds = sqliteNumber(db, "SELECT count(*) FROM refund");
    store.refundsAmount =
        sqliteNumber(db, "SELECT coalesce(sum(sale.amount), 0) FROM refund JOIN sale ON sale.code = refund.receipt");
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        std::string column = "c" + std::to_string(i + 1);
        addUnits(store.unitsSold, CATALOGUE[i].code, sqliteNumber(db, "SELECT coalesce(sum(" + column + "), 0) FROM sale"));
        addUnits(store.unitsRefunded, CATALOGUE[i].code,
                 sqliteNumber(db, "SELECT coalesce(sum(sale." + column +
                                      "), 0) FROM refund JOIN sale ON sale.code = refund.receipt"));
        addUnits(store.stock, CATALOGUE[i].code, sqliteNumber(db, "SELECT v" + std::to_string(i + 1) + " FROM shop"));
    }
    sqlite3_close(db);
    return store;
}

// The figures of the till's record files; the stock is not among them.
Figures fileFigures(const ShopDir& shop) {
    Figures files;
    // A receipt's line: " name\t\t price\t count".
    auto readRecord = [&](const std::string& name, const char* amountLabel, long long& count, long long& amount,
                          std::map<std::string, long long>& units) {
        std::string text = readFile(shop.at(name));
        ++count;
        std::size_t at = text.rfind(amountLabel);
        amount += at == std::string::npos ? -1000000 : std::stoll(text.substr(at + std::strlen(amountLabel)));
        std::istringstream in(text);
        for (std::string row; std::getline(in, row);) {
            std::size_t tab = row.find('\t');
            std::size_t last = row.rfind("\t ");
            if (row.empty() || row[0] != ' ' || tab == std::string::npos || last == std::string::npos) continue;
            std::string product = row.substr(1, tab - 1);
            for (const CatalogueEntry& entry : CATALOGUE)
                if (product == entry.name) addUnits(units, entry.code, std::stoll(row.substr(last + 2)));
        }
    };
    for (const std::string& name : filesStartingWith(shop.path(), "sale_"))
        readRecord(name, "sale amount : ", files.sales, files.salesAmount, files.unitsSold);
    for (const std::string& name : filesStartingWith(shop.path(), "refund_"))
        readRecord(name, "refund amount : ", files.refunds, files.refundsAmount, files.unitsRefunded);
    for (const std::string& name : filesStartingWith(shop.path(), "settle_")) {
        std::string text = readFile(shop.at(name));
        auto lineOf = [&](const std::string& start) {
            std::size_t at = text.find(start);
            return at == std::string::npos ? "<missing>" : text.substr(at, text.find('\n', at) - at);
        };
        files.settlements.push_back(lineOf("total sales : ") + " / " + lineOf("total refund : "));
    }
    return files;
}

// The till's own figures: its store's and its files', which must agree.
Figures tillFigures(const ShopDir& shop) {
    Figures store = storeFigures(shop);
    Figures files = fileFigures(shop);
    files.stock = store.stock;              // the files keep no stock
    store.settlements = files.settlements;  // the store keeps no settlement totals
    EXPECT_EQ(store, files) << "the store and the files of " << shop.path();
    return store;
}

// The till's event log: its own id and every event of it, in order.
std::vector<LoggedEvent> tillEvents(const ShopDir& shop, std::string& till) {
    std::string error;
    auto log = openEventLog(shop.at("timer/pos.db"), error);
    EXPECT_TRUE(log) << error;
    std::vector<TillIdentity> tills;
    EXPECT_TRUE(log && log->tills(tills, error)) << error;
    till = tills.empty() ? "" : tills.back().id;
    std::vector<LoggedEvent> events;
    EXPECT_TRUE(log && log->read(till, 0, 1000000, events, error)) << error;
    return events;
}

// ---- what the server holds ---------------------------------------------------------

Figures serverFigures(PgConnection& db, const std::string& till) {
    Figures f;
    auto rows = [&](const std::string& sql) {
        PgResult result = db.query(sql, {till});
        EXPECT_TRUE(result.ok()) << result.error();
        return result;
    };
    PgResult sales = rows("SELECT count(*), coalesce(sum(amount), 0) FROM pos.sale WHERE till_id = $1");
    f.sales = sales.integer(0, 0).value_or(-1);
    f.salesAmount = sales.integer(0, 1).value_or(-1);
    PgResult refunds = rows("SELECT count(*), coalesce(sum(amount), 0) FROM pos.refund WHERE till_id = $1");
    f.refunds = refunds.integer(0, 0).value_or(-1);
    f.refundsAmount = refunds.integer(0, 1).value_or(-1);
    auto byProduct = [&](const std::string& sql, std::map<std::string, long long>& into) {
        PgResult result = rows(sql);
        for (int r = 0; r < result.rows(); ++r) addUnits(into, result.text(r, 0), result.integer(r, 1).value_or(0));
    };
    byProduct("SELECT product_code, sum(count) FROM pos.sale_line WHERE till_id = $1 GROUP BY 1", f.unitsSold);
    byProduct("SELECT product_code, sum(count) FROM pos.refund_line WHERE till_id = $1 GROUP BY 1", f.unitsRefunded);
    byProduct("SELECT product_code, sum(change) FROM pos.stock_movement WHERE till_id = $1 GROUP BY 1", f.stock);
    PgResult settled = rows(
        "SELECT total_sales, sale_count, total_refund, refund_count FROM pos.settlement WHERE till_id = $1"
        " ORDER BY sequence");
    for (int r = 0; r < settled.rows(); ++r)
        f.settlements.push_back("total sales : " + settled.text(r, 0) + ", count : " + settled.text(r, 1) +
                                " / total refund : " + settled.text(r, 2) + ", count : " + settled.text(r, 3));
    return f;
}

// The server holds every event of the till in `shop` exactly once, as the
// till logged it, and its tables add up to the till's store and files.
void expectServerHoldsTheTill(const std::string& conninfo, const ShopDir& shop) {
    std::string till;
    std::vector<LoggedEvent> events = tillEvents(shop, till);
    auto db = connect(conninfo);
    PgResult held = db->query("SELECT sequence, kind, store_time, body FROM pos.event WHERE till_id = $1 ORDER BY sequence", {till});
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_EQ(held.rows(), static_cast<int>(events.size())) << "till " << till;
    for (int r = 0; r < held.rows(); ++r) {
        const LoggedEvent& event = events[static_cast<std::size_t>(r)];
        EXPECT_EQ(held.integer(r, 0), event.sequence);
        EXPECT_EQ(held.text(r, 1), event.kind);
        EXPECT_EQ(held.text(r, 2), event.storeTime);
        EXPECT_EQ(held.text(r, 3), event.body) << "sequence " << event.sequence;
    }
    PgResult row = db->query("SELECT last_sequence FROM pos.till WHERE till_id = $1", {till});
    EXPECT_EQ(row.integer(0, 0), static_cast<long long>(events.size()));
    EXPECT_EQ(serverFigures(*db, till), tillFigures(shop)) << "server (left) and till (right) of " << shop.path();
}

long long serverEvents(const std::string& conninfo) {
    PgResult count = connect(conninfo)->query("SELECT count(*) FROM pos.event");
    return count.ok() ? count.integer(0, 0).value_or(-1) : -1;
}

// Waits until a statement of the push waits for a lock the test holds.
bool pushWaitsForALock(PgConnection& db) {
    for (int i = 0; i < 3000; ++i) {
        PgResult waiting = db.query(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        if (waiting.integer(0, 0).value_or(0) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Holds a lock on a table every batch writes, so a push started meanwhile
// stops in the middle of its batch (its events staged and inserted, the
// copy of their stock movements waiting).
std::unique_ptr<PgConnection> holdBatchesUp(const std::string& conninfo) {
    auto locker = connect(conninfo);
    std::string error;
    EXPECT_TRUE(locker->exec("BEGIN; LOCK TABLE pos.stock_movement IN SHARE MODE", error)) << error;
    return locker;
}

// A till that sold a few things, then stopped or crashed.
void aFewSales(Till& till, int sales, int from = 0) {
    const char* barcodes[] = {"001", "010", "011", "100", "101", "110", "111"};
    for (int i = from; i < from + sales; ++i) till.sell(barcodes[i % 7], 1 + i % 3, "10000");
}

// ---- the tests ----------------------------------------------------------------------

TEST(Push, ADayOfATillIsPushedAndPushedAgainAddsNothing) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 23 28 00");  // midnight some eight seconds away
    std::string first = till.sell("001", 2, "5000");
    till.sell("111", 1, "2000");
    till.refund(first);
    till.waitForSettlement("settle_20261223.txt");
    std::string late = till.sell("010", 3, "4500");
    till.refund(late);
    till.sell("100", 1, "500");
    till.terminate();

    std::string conninfo = freshDatabase();
    Ran pushed = push(shop, conninfo, {"--name", "front till"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string till_id;
    EXPECT_EQ(tillEvents(shop, till_id).size(), 8u) << "the stock, four sales, two refunds, a settlement";
    std::string stamp = tillEvents(shop, till_id).back().storeTime.substr(0, 16);  // "2026-12-23 00:36"
    std::replace_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ' ' || c == ':'; }, '.');
    EXPECT_EQ(pushed.out, "pushed 8 events of till " + till_id + ", the newest of " + stamp + "\ntill " + till_id +
                              " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
    EXPECT_EQ(pushed.err, "");
    expectServerHoldsTheTill(conninfo, shop);

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to push\ntill " + till_id + " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
    EXPECT_EQ(serverEvents(conninfo), 8);
    expectServerHoldsTheTill(conninfo, shop);
    Ran status = push(shop, conninfo, {"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "till " + till_id + " \"front till\": newest event here 8, on the server 8, 0 not pushed\n");
}

TEST(Push, ThreeTillsPushingAtOnceIntoOneServer) {
    ShopDir shops[3];
    std::vector<std::unique_ptr<Till>> tills;
    for (const ShopDir& shop : shops) {
        tills.push_back(std::make_unique<Till>(shop));
        tills.back()->start("2026 12 22 09 00 00");
    }
    // The three tills sell by turns, each run by its own program.
    for (int round = 0; round < 3; ++round)
        for (std::size_t t = 0; t < tills.size(); ++t) aFewSales(*tills[t], 1, round + static_cast<int>(t));
    tills[1]->refund(filesStartingWith(shops[1].path(), "sale_").front().substr(5, 12));

    // The first pushes, all at once, race to make the schema too.
    std::string conninfo = freshDatabase();
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::unique_ptr<Command>> pushes;
        for (const ShopDir& shop : shops)
            pushes.push_back(std::make_unique<Command>(shop.path(), std::vector<std::string>{"push", "--to", conninfo}));
        for (auto& running : pushes) EXPECT_EQ(running->wait(), 0) << running->err();
        for (std::size_t t = 0; t < tills.size(); ++t) aFewSales(*tills[t], 2, 5);
    }
    for (auto& till : tills) till->terminate();
    for (const ShopDir& shop : shops) ASSERT_EQ(push(shop, conninfo).status, 0);
    for (const ShopDir& shop : shops) expectServerHoldsTheTill(conninfo, shop);
    auto db = connect(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.till").integer(0, 0), 3);

    // The owner's report of the server: each till's rows are its own report's.
    Command fromServer(shops[0].path(), {"report", "--from", conninfo, "--csv"});
    ASSERT_EQ(fromServer.wait(), 0) << fromServer.err();
    std::istringstream serverRows(fromServer.out());
    std::map<std::string, std::string> perTill;  // till id -> its rows, the till column emptied
    for (std::string line; std::getline(serverRows, line);) {
        std::size_t first = line.find(','), second = line.find(',', first + 1);
        if (line.starts_with("day,")) continue;
        perTill[line.substr(first + 1, second - first - 1)] += line.substr(0, first + 1) + line.substr(second) + "\n";
    }
    for (const ShopDir& shop : shops) {
        std::string till;
        tillEvents(shop, till);
        Command own(shop.path(), {"report", "--csv"});
        ASSERT_EQ(own.wait(), 0) << own.err();
        std::string rows = own.out().substr(own.out().find('\n') + 1);
        EXPECT_EQ(perTill[till], rows) << "till " << till;
    }
    EXPECT_EQ(perTill.size(), 3u);
}

// Killed with SIGKILL while its batch waits in the server: the batch's
// transaction goes with its connection, and the next push sends it whole.
// The till itself crashed, so the store is read with its log unmerged.
TEST(Push, APushKilledInTheMiddleOfABatchIsPushedAgain) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 3);
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    aFewSales(till, 4, 3);
    till.crash();
    ASSERT_TRUE(fs::exists(shop.at("timer/pos.db-wal")) && fs::file_size(shop.at("timer/pos.db-wal")) > 0);

    auto locker = holdBatchesUp(conninfo);
    Command killed(shop.path(), {"push", "--to", conninfo});
    auto watcher = connect(conninfo);
    ASSERT_TRUE(pushWaitsForALock(*watcher)) << killed.err();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), -1);
    std::string error;
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
    EXPECT_EQ(serverEvents(conninfo), 4) << "the stock and three sales; nothing of the killed batch";

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("pushed 4 events"), std::string::npos) << again.out;
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, AServerStoppedInTheMiddleOfAPushThenStartedIsPushedAgain) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    ASSERT_EQ(push(shop, conninfo).status, 0);
    aFewSales(till, 3, 2);
    till.terminate();

    auto locker = holdBatchesUp(conninfo);
    Command cutOff(shop.path(), {"push", "--to", conninfo});
    ASSERT_TRUE(pushWaitsForALock(*connect(conninfo))) << cutOff.err();
    server.stopImmediately();
    EXPECT_EQ(cutOff.wait(), 75) << "try again later";
    EXPECT_NE(cutOff.err().find("pos: cannot push: "), std::string::npos) << cutOff.err();
    locker.reset();

    server.start();
    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, ARowChangedOnTheServerStopsTheNextPushAndIsNeverOverwritten) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    std::string till_id;
    std::vector<LoggedEvent> events = tillEvents(shop, till_id);
    std::string changed = events.back().body;
    changed.replace(changed.find("\"money\":10000"), 13, "\"money\":20000");
    auto db = connect(conninfo);
    ASSERT_TRUE(db->query("UPDATE pos.event SET body = $1 WHERE till_id = $2 AND sequence = 3", {changed, till_id}).ok());
    aFewSales(till, 1, 2);
    till.terminate();

    Ran refused = push(shop, conninfo);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("pos: cannot push: till " + till_id + ", sequence 3: the server holds this event with "
                               "other content than this store's"),
              std::string::npos)
        << refused.err;
    PgResult kept = db->query("SELECT body FROM pos.event WHERE till_id = $1 AND sequence = 3", {till_id});
    EXPECT_EQ(kept.text(0, 0), changed);
    EXPECT_EQ(serverEvents(conninfo), 3) << "nothing more of the till";
}

TEST(Push, AnUnreachableServerIsAnErrorAndWaitedForByTheWatch) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    server.stopImmediately();

    Ran refused = push(shop, conninfo);
    EXPECT_EQ(refused.status, 75) << "try again later";
    EXPECT_NE(refused.err.find("pos: cannot push: cannot connect to the PostgreSQL server: connection to server on "
                               "socket"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");

    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (serverEvents(conninfo) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_NE(watch.err().find("pos: push: trying again in 1 s: cannot connect"), std::string::npos) << watch.err();
    EXPECT_NE(watch.out().find("pushed 3 events"), std::string::npos) << watch.out();
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(Push, EverySaleOfATillIsOnTheServerWithinSecondsOfTheWatch) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    std::string conninfo = freshDatabase();
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    auto db = connect(conninfo);
    for (int i = 0; i < 8; ++i) {
        std::string code = till.sell(i % 2 ? "011" : "101", 1 + i % 2, "10000");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool there = false;
        while (!there && std::chrono::steady_clock::now() < deadline) {
            PgResult found = db->query("SELECT count(*) FROM pos.sale WHERE receipt_code = $1", {code});
            there = found.ok() && found.integer(0, 0) == 1;
            if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(there) << "sale " << code << " not on the server; the watch said: " << watch.err();
    }
    till.terminate();
    EXPECT_EQ(till.transcript().find(STORE_FAULT_MESSAGE), std::string::npos) << "a commit of the till failed";
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.err(), "");
    expectServerHoldsTheTill(conninfo, shop);
}

// The restored store's events from the backup were pushed already: they are
// compared, not added; its new id carries on from its restored stock.
TEST(Push, ARestoredTillPushesUnderItsNewIdAndNothingTwice) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    Command backup(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    std::string old;
    tillEvents(shop, old);
    till.start();
    aFewSales(till, 2, 2);
    till.terminate();
    ASSERT_EQ(push(shop, conninfo).status, 0);  // the old id up to its fifth event

    Command restore(shop.path(), {"restore", "shop.backup"});
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    till.start();
    aFewSales(till, 1, 4);
    till.terminate();
    Ran pushed = push(shop, conninfo);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string renewed;
    tillEvents(shop, renewed);
    EXPECT_NE(renewed, old);
    std::string first = "pushed 2 events of till " + renewed + ", the newest of ";
    EXPECT_EQ(pushed.out.rfind(first, 0), 0u) << pushed.out;
    EXPECT_EQ(pushed.out.find("\ntill ", first.size()), first.size() + 16)
        << "nothing of the old id again: " << pushed.out;

    auto db = connect(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.event WHERE till_id = $1", {old}).integer(0, 0), 5);
    EXPECT_EQ(db->query("SELECT previous_till_id FROM pos.till WHERE till_id = $1", {renewed}).text(0, 0), old);
    // The new id's stock by movements is the till's stock.
    std::map<std::string, long long> stock;
    PgResult moved = db->query(
        "SELECT product_code, sum(change) FROM pos.stock_movement WHERE till_id = $1 GROUP BY 1 ORDER BY 1", {renewed});
    for (int r = 0; r < moved.rows(); ++r) addUnits(stock, moved.text(r, 0), moved.integer(r, 1).value_or(0));
    EXPECT_EQ(stock, storeFigures(shop).stock) << "the receipts paid after the backup stay on disk, so only the store";
}

// A store made before the log, as a program without it left the shop.
void dropTheLog(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "DROP TABLE event; DROP TABLE till; PRAGMA user_version = " + std::to_string(storeSchemaVersion() - 1);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A backup from before the log, restored after the shop's store logged and
// pushed its records: every sale stands on the server once.
TEST(Push, ABackupFromBeforeTheLogRestoredAfterAPushSendsNothingTwice) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    Command backup(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
    ASSERT_NO_FATAL_FAILURE(dropTheLog(shop.at("shop.backup")));
    ASSERT_NO_FATAL_FAILURE(dropTheLog(shop.at("timer/pos.db")));
    till.start();  // the log begins
    aFewSales(till, 2, 2);
    till.terminate();
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);

    Command restore(shop.path(), {"restore", "shop.backup"});
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    till.start();
    aFewSales(till, 1, 4);
    till.terminate();
    Ran pushed = push(shop, conninfo);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    std::string renewed;
    tillEvents(shop, renewed);
    EXPECT_EQ(pushed.out.rfind("pushed 2 events of till " + renewed + ", the newest of ", 0), 0u) << pushed.out;

    auto db = connect(conninfo);
    EXPECT_EQ(db->query("SELECT count(*) FROM pos.till").integer(0, 0), 2) << "the shop's till and the restored one";
    PgResult sales = db->query("SELECT count(*), count(DISTINCT receipt_code) FROM pos.sale");
    EXPECT_EQ(sales.integer(0, 0), 5);
    EXPECT_EQ(sales.integer(0, 1), 5);
}

}  // namespace

namespace {

// No server needed: the usage, and a password that is warned of and never shown.
TEST(Push, APasswordOnTheCommandLineDrawsAWarningAndIsNeverPrinted) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    Command usage(shop.path(), {"push", "--help"});
    EXPECT_EQ(usage.wait(), 0);
    EXPECT_EQ(usage.out().rfind("usage: pos push [--to URL] [--name NAME] [--watch | --status]\n", 0), 0u)
        << usage.out();
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"push", "--status", "--watch"}, {"push", "--bogus"}, {"push", "--to"},
          {"push", "operand"}}) {
        Command refused(shop.path(), wrong);
        EXPECT_EQ(refused.wait(), 2) << wrong[1];
        EXPECT_EQ(refused.err(), usage.out()) << wrong[1];
    }

    for (const std::string& conninfo :
         {std::string("postgresql://shop:s3cret-pw@%2Ftmp%2Fno-such-dir:5999/sales"),
          std::string("host=/tmp/no-such-dir port=5999 user=shop password=s3cret-pw dbname=sales")}) {
        Ran ran = push(shop, conninfo);
        EXPECT_EQ(ran.status, 75) << "try again later";
        EXPECT_EQ(ran.err.rfind("pos: warning: the password in --to can be read by other users", 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find("~/.pgpass or PGPASSWORD"), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find("pos: cannot push: cannot connect"), std::string::npos) << ran.err;
        EXPECT_EQ((ran.out + ran.err).find("s3cret"), std::string::npos) << ran.err;
    }
}

// Runs `pos ARGUMENTS` in `dir` as the user `nobody`: its exit status and
// what it said on standard error.
std::pair<int, std::string> runAsNobody(const std::string& dir, std::vector<std::string> arguments) {
    // The checkout may lie where nobody may enter: nobody runs a copy anyone can run.
    const std::string& program = programAnyUserCanRun();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) return {-1, "no pipe"};
    pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        if (chdir(dir.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// A reader run by another user would leave -shm and -wal files beside the
// store that the till's user cannot open: the push, the backup and the
// restore refuse first.
TEST(Push, RunByAnotherUserTheReadersRefuseAndLeaveNoFileBesideTheStore) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    ASSERT_FALSE(fs::exists(shop.at("timer/pos.db-wal")));
    ASSERT_FALSE(fs::exists(shop.at("timer/pos.db-shm")));
    fs::permissions(shop.path(), fs::perms::all, fs::perm_options::add);
    const std::string why = "timer/pos.db belongs to user 0: run this as the user who runs the till, so that the "
                            "files SQLite keeps beside the store stay the till's\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"push", "--to", "host=/nonexistent"}, "pos: cannot push: " + why},
        {{"backup", "copy.db"}, "pos: cannot back up timer/pos.db: " + why},
        {{"restore", "timer/pos.db"}, "pos: cannot restore timer/pos.db: " + why},
    };
    for (const Case& c : cases) {
        auto [status, said] = runAsNobody(shop.path(), c.arguments);
        EXPECT_EQ(status, 1) << said;
        EXPECT_EQ(said, c.says);
        EXPECT_FALSE(fs::exists(shop.at("timer/pos.db-wal"))) << c.arguments[0];
        EXPECT_FALSE(fs::exists(shop.at("timer/pos.db-shm"))) << c.arguments[0];
        EXPECT_FALSE(fs::exists(shop.at("copy.db")));
    }
}

}  // namespace
