// A backup file is data and never code: the real program's `pos restore`
// refuses a table of hostile backups (made from a real backup of a shop
// with sales, a refund and a settlement by SQL written into it), each with
// its table, row and reason and the shop unchanged byte for byte; those
// with a schema of their own are refused by `pos report --store` and `pos
// push` too, before any server is asked. Backups the program itself made
// (a store with negative stock, every older schema version, statistics
// from ANALYZE) restore, and the till then starts and sells.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "store.h"
#include "store_check.h"
#include "store_log.h"
#include "store_schema.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Runs the till in `dir` on the keyboard `script` without a terminal (the
// script kept outside the shop), and returns its exit status and what it
// said on standard error.
Ran till(const std::string& dir, const std::string& script) {
    std::string keys = (fs::temp_directory_path() / "pos-keys-XXXXXX").string();
    int fd = mkstemp(keys.data());
    if (fd < 0) return {};
    ::close(fd);
    writeFile(keys, script);
    const std::string said = keys + ".err";
    std::string command = "cd '" + dir + "' && '" + POS_BINARY + "' < '" + keys + "' > /dev/null 2> '" + said + "'";
    int status = std::system(command.c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.err = readFile(said);
    fs::remove(keys);
    fs::remove(said);
    return ran;
}

int runTill(const std::string& dir, const std::string& script) { return till(dir, script).status; }

// Runs the program with `arguments` in `dir`.
Ran posIn(const std::string& dir, const std::vector<std::string>& arguments) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    Ran ran = runPosCommand(arguments);
    fs::current_path(before);
    return ran;
}

bool execute(const std::string& path, const std::string& sql, std::string& error) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done) error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return done;
}

// One whole number the database at `path` gives for `sql`; -1 for none.
long long numberIn(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    long long value = -1;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
}

// Every entry under `dir` and the bytes of each regular file.
std::map<std::string, std::string> everything(const std::string& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        found[name] = entry.is_symlink()        ? "<link>"
                      : entry.is_directory()    ? "<directory>"
                      : entry.is_regular_file() ? readFile(entry.path().string())
                                                : "<other>";
    }
    return found;
}

// A shop that ran two store days through the real program (three sales, the
// first refunded on the second day, the first day settled at the second
// start), and its backup, made once per test process.
class ShopAndBackup {
public:
    static const ShopAndBackup& get() {
        static const ShopAndBackup made;
        return made;
    }
    ~ShopAndBackup() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const std::string& shop() const { return shop_; }
    std::string backup() const { return shop_ + "/shop.backup"; }
    std::string refunded;  // the code of the refunded receipt

private:
    ShopAndBackup() {
        std::string pattern = (fs::temp_directory_path() / "pos-restore-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        shop_ = root_ + "/shop";
        fs::create_directories(shop_ + "/timer");
        writeFile(shop_ + "/timer/saveTime.txt", "2026 12 22 10 00 00");
        if (runTill(shop_, "0\n001\nquit\ny\n1000\n0\n011\nquit\ny\n5000\n3\n") != 0)
            throw std::runtime_error("the first day did not run");
        std::vector<std::string> sales = filesStartingWith(shop_, "sale_");
        if (sales.size() != 2) throw std::runtime_error("the first day did not pay two sales");
        refunded = sales.front().substr(5, 12);
        writeFile(shop_ + "/timer/saveTime.txt", "2026 12 23 00 04 00");  // settled at the next start
        {
            TerminalSession second(shop_);
            const std::string report = shop_ + "/settle_20261223.txt";
            bool settled = second.waitFor([&](const ScreenModel& screen) {
                return fs::exists(report) && screen.text(17, 4, MENU_ENTRIES.size()) == MENU_ENTRIES;
            }, 60);
            if (!settled) throw std::runtime_error("the second start did not settle the first day");
            second.type("1\n" + refunded + "\ny\n0\n100\nquit\ny\n500\n3");
            if (second.finish(60) != 0) throw std::runtime_error("the second day did not run");
        }
        if (posIn(shop_, {"backup", "shop.backup"}).status != 0) throw std::runtime_error("no backup");
    }
    std::string root_;
    std::string shop_;
};

class RestoreChecks : public ::testing::Test {
protected:
    ScratchDir dir;
    const ShopAndBackup& made = ShopAndBackup::get();

    // The backup with `sql` run on it, at `name` in directory `where`.
    std::string hostileCopy(const std::string& where, const std::string& name, const std::string& sql) {
        std::string path = where + "/" + name;
        fs::copy_file(made.backup(), path, fs::copy_options::overwrite_existing);
        std::string error;
        EXPECT_TRUE(execute(path, sql, error)) << sql << ": " << error;
        return path;
    }
};

struct Hostile {
    std::string what;
    std::string sql;
    std::string says;     // in the restore's message, after "pos: cannot restore hostile.db: "
    bool schema = false;  // a schema of its own: also refused as a shop's store
};

std::vector<Hostile> hostileBackups() {
    std::vector<Hostile> cases;
    // What would run: a trigger on each table the till writes.
    for (const char* table : {"shop", "sale", "refund", "settlement", "till", "event", "print_job"})
        cases.push_back({std::string("a trigger on ") + table,
                         std::string("CREATE TRIGGER meddle BEFORE INSERT ON ") + table +
                             " BEGIN SELECT RAISE(ABORT, 'no'); END",
                         std::string("its schema is not this program's: trigger meddle on ") + table +
                             " is not part of a store of version 5",
                         true});
    const std::vector<Hostile> more = {
        {"an endless view in place of the sales",
         "DROP TABLE sale; CREATE VIEW sale AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
         " SELECT i AS id, i AS day_key, i AS amount FROM n",
         "its schema is not this program's: view sale is not part of a store of version 5", true},
        {"a table of its own", "CREATE TABLE notes(text)",
         "its schema is not this program's: table notes is not part of a store of version 5", true},
        {"an index of its own", "CREATE INDEX sale_amount ON sale(amount)",
         "its schema is not this program's: index sale_amount on sale is not part of a store of version 5", true},
        {"an index defined otherwise", "DROP INDEX sale_day; CREATE INDEX sale_day ON sale(amount)",
         "its schema is not this program's: index sale_day on sale is not defined as in a store of version 5", true},
        {"an index missing", "DROP INDEX refund_day",
         "its schema is not this program's: index refund_day on refund of a store of version 5 is missing", true},
        {"a sale on 2026-13-45", "UPDATE sale SET month = 13, day = 45 WHERE id = 1",
         "table sale, row id 1: its time holds month 13, not 1-12"},
        {"a settlement on 9999-12-31", "UPDATE settlement SET year = 9999, month = 12, day = 31",
         "table settlement, row id 1: its time holds 9999-12-31"},
        {"a stock beyond the till's int", "UPDATE shop SET v1 = 9223372036854775807",
         "table shop, row id 1: v1 holds 9223372036854775807, not a number the till keeps there"},
        {"an amount beyond the till's numbers", "UPDATE sale SET amount = 9223372036854775807 WHERE id = 2",
         "table sale, row id 2: amount holds 9223372036854775807, not a number the till keeps there"},
        {"a report name with a slash", "UPDATE settlement SET report = '/tmp/settle_20261223.txt'",
         "table settlement, row id 1: its report name /tmp/settle_20261223.txt is not one the till gives"},
        {"a report name holding a terminal's commands and a line break",
         "UPDATE settlement SET report = 'settle_' || char(27) || ']0;owned' || char(7) || char(10) || '.txt'",
         "table settlement, row id 1: its report name settle_?]0;owned??.txt is not one the till gives"},
        {"a till id of the wrong shape", "UPDATE till SET till_id = 'x' || substr(till_id, 2)",
         "table till, row id 1: its till_id"},
        {"an unreadable body", "UPDATE event SET body = substr(body, 2) WHERE sequence = 2",
         "table event, row of till"},
        {"a sale whose amount is not its lines' sum", "UPDATE sale SET amount = 13000 WHERE id = 2",
         "table sale, row id 2: its amount 13000 is not its lines at the catalogue's prices, 3000"},
        {"a refund of a sale not marked refunded", "UPDATE sale SET status = '0' WHERE id = 1",
         "table refund, row id 1: it refunds receipt"},
        {"a sale marked refunded that no refund names", "UPDATE sale SET status = '1' WHERE id = 2",
         "table sale, row id 2: it is marked refunded (status 1), and no refund names receipt"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// Each hostile backup is refused by the restore with its table, row and
// reason, and nothing of the shop changes; one with a schema of its own,
// put in place as a shop's store by hand, is refused by the report and the
// push as well, before any query runs and before any server is asked.
TEST_F(RestoreChecks, AHostileBackupIsRefusedWithItsTableRowAndReasonAndNothingChanges) {
    fs::copy(made.shop(), dir.path(), fs::copy_options::recursive);
    fs::rename("shop.backup", "look.db");
    // The cases change rows of every kind: they must be there.
    const std::pair<const char*, long long> holds[] = {
        {"SELECT count(*) FROM sale", 3},
        {"SELECT count(*) FROM refund", 1},
        {"SELECT status = '1' FROM sale WHERE id = 1", 1},
        {"SELECT amount FROM sale WHERE id = 2", 3000},
        {"SELECT report = 'settle_20261223.txt' FROM settlement WHERE id = 1", 1},
        {"SELECT count(*) FROM till", 1},
        {"SELECT count(*) FROM event WHERE sequence = 2", 1},
    };
    for (const auto& [sql, value] : holds) ASSERT_EQ(numberIn("look.db", sql), value) << sql;
    fs::remove("look.db");
    ScratchDir store;  // another shop, whose store is the hostile file itself
    fs::current_path(dir.path());
    fs::create_directories(store.path() + "/timer");
    for (const Hostile& c : hostileBackups()) {
        SCOPED_TRACE(c.what);
        hostileCopy(dir.path(), "hostile.db", c.sql);
        const std::map<std::string, std::string> before = everything(dir.path());
        Ran restore = runPosCommand({"restore", "hostile.db"});
        EXPECT_EQ(restore.status, 1);
        EXPECT_EQ(restore.out, "");
        EXPECT_EQ(restore.err.rfind("pos: cannot restore hostile.db: " + c.says, 0), 0u) << restore.err;
        EXPECT_EQ(std::count(restore.err.begin(), restore.err.end(), '\n'), 1) << restore.err;
        EXPECT_EQ(everything(dir.path()), before) << "the shop as it was, byte for byte";
        if (!c.schema) continue;

        hostileCopy(store.path(), "timer/pos.db", c.sql);
        const std::map<std::string, std::string> asItWas = everything(store.path());
        Ran report = posIn(store.path(), {"report", "--store", "."});
        EXPECT_EQ(report.status, 1);
        EXPECT_EQ(report.err, "pos: cannot report on ./timer/pos.db: " + c.says + "\n");
        Ran push = posIn(store.path(), {"push", "--to", "host=/nonexistent dbname=none"});
        EXPECT_EQ(push.status, 1);
        EXPECT_EQ(push.err, "pos: cannot push: cannot read timer/pos.db: " + c.says + "\n");
        Ran start = till(store.path(), "3\n");
        EXPECT_EQ(start.status, 1);
        EXPECT_NE(start.err.find("./timer/pos.db: " + c.says + "\n"), std::string::npos) << start.err;
        EXPECT_EQ(everything(store.path()), asItWas) << "the till started nowhere near it";
    }
}

// A store whose schema version is below zero, which this program never
// makes, is no store of this program to any command: each refuses it in its
// own words, before its schema (left unchecked at such a version) is queried.
TEST_F(RestoreChecks, AStoreOfANegativeSchemaVersionIsRefusedByEveryCommand) {
    fs::current_path(dir.path());
    hostileCopy(dir.path(), "hostile.db", "PRAGMA user_version = -1");
    Ran restore = runPosCommand({"restore", "hostile.db"});
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(restore.err,
              "pos: cannot restore hostile.db: it is not a store this program can read: it is not a store of this program\n");
    EXPECT_FALSE(fs::exists("timer")) << "the shop as it was";

    ScratchDir store;
    fs::create_directories(store.path() + "/timer");
    hostileCopy(store.path(), "timer/pos.db", "PRAGMA user_version = -1");
    const std::map<std::string, std::string> asItWas = everything(store.path());
    const std::pair<std::vector<std::string>, std::string> commands[] = {
        {{"report", "--store", "."}, "pos: cannot report on ./timer/pos.db: it is not a store of this program\n"},
        {{"push", "--to", "host=/nonexistent dbname=none"},
         "pos: cannot push: cannot read timer/pos.db: it is not a store of this program\n"},
        {{"backup", "copy.db"}, "pos: cannot back up timer/pos.db: it is not a store of this program\n"},
    };
    for (const auto& [arguments, says] : commands) {
        Ran ran = posIn(store.path(), arguments);
        EXPECT_EQ(ran.status, 1) << arguments[0];
        EXPECT_EQ(ran.err, says);
    }
    Ran start = till(store.path(), "3\n");
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "pos: cannot use the store ./timer/pos.db: it holds tables of another program\n");
    EXPECT_TRUE(everything(store.path()) == asItWas) << "nothing written to it or beside it";
}

// What the program's own backups hold restores, and the till then starts
// and sells: negative stock (a stock file edited by hand), every older schema
// version (made from a backup by dropping what each later version added),
// and the statistics ANALYZE leaves, which are not copied.
TEST_F(RestoreChecks, TheProgramsOwnBackupsRestoreAndTheTillThenSells) {
    struct Good {
        std::string what;
        std::string sql;
    };
    const std::string toVersion3 = "DROP TABLE print_job; DROP TABLE event; DROP TABLE till; PRAGMA user_version = 3;";
    const std::string toVersion2 = toVersion3 + "DROP INDEX sale_day; DROP INDEX refund_day; PRAGMA user_version = 2;";
    const std::string toVersion1 = toVersion2 +
                                   "DROP INDEX sale_settled; DROP INDEX refund_settled;"
                                   " ALTER TABLE settlement DROP COLUMN report; PRAGMA user_version = 1;";
    const Good cases[] = {
        {"version 3, before the event log", toVersion3},
        {"version 2, before the day indexes", toVersion2},
        {"version 1, before the settlements' report names", toVersion1},
        {"the statistics of ANALYZE", "ANALYZE"},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir machine;  // a new machine each time, where the shop starts again
        hostileCopy(machine.path(), "old.db", c.sql);
        Ran restore = runPosCommand({"restore", "old.db"});
        ASSERT_EQ(restore.status, 0) << restore.err;
        EXPECT_EQ(storeNumber(".", "PRAGMA user_version"), storeSchemaVersion()) << "brought up to date";
        EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 3);
        EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'"), 0);
        EXPECT_EQ(runTill(machine.path(), "0\n010\nquit\ny\n2000\n3\n"), 0);
        EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 4) << "the till sold";
    }

    ScratchDir shop;  // stock below zero, made by the till from a stock file edited by hand
    fs::create_directories("timer");
    writeFile("timer/saveTime.txt", "2026 12 22 10 00 00");
    writeFile("timer/inventory.txt", "-5\t100\t100\t100\t100\t100\t100\t");
    // A sale too, so the restore resumes the clock at it, on the same day.
    ASSERT_EQ(runTill(shop.path(), "0\n100\nquit\ny\n500\n3\n"), 0);
    ASSERT_EQ(storeNumber(".", "SELECT v1 FROM shop"), -5);
    ASSERT_EQ(runPosCommand({"backup", "negative.db"}).status, 0);
    ScratchDir machine;
    fs::copy_file(shop.path() + "/negative.db", "negative.db");
    Ran restore = runPosCommand({"restore", "negative.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(readFile("timer/inventory.txt"), "-5\t100\t100\t99\t100\t100\t100\t");
    EXPECT_EQ(runTill(machine.path(), "0\n010\nquit\ny\n2000\n3\n"), 0);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 2);
    EXPECT_EQ(readFile("timer/inventory.txt"), "-5\t99\t100\t99\t100\t100\t100\t");
}

// The readers beside the till check the rows they read, not only the
// schema: the report a store day outside the calendar, the push's reader of
// the log a till id or an event of a shape the till never logs.
TEST_F(RestoreChecks, TheReadersBesideTheTillRefuseRowsTheTillNeverWrites) {
    fs::create_directories("timer");
    const std::string store = dir.path() + "/timer/pos.db";
    hostileCopy(dir.path(), "timer/pos.db", "UPDATE sale SET day_key = 20261345 WHERE id = 3");
    Ran report = runPosCommand({"report"});
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.err, "pos: cannot report on ./timer/pos.db: its records hold the store day 20261345, which is no"
                          " day of the calendar\n");

    struct Case {
        const char* sql;
        const char* says;
    } cases[] = {
        {"UPDATE till SET till_id = 'x' || substr(till_id, 2)", "table till, row id 1: its till ids are not 32"},
        {"UPDATE event SET kind = 'gift' WHERE sequence = 2", "sequence 2: its kind is not one the till logs"},
        {"UPDATE event SET store_time = '2026-12-22 25:00:00' WHERE sequence = 2",
         "sequence 2: its store time holds hour 25, not 0-23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        hostileCopy(dir.path(), "timer/pos.db", c.sql);
        Result<std::unique_ptr<EventLogReader>> log = openEventLog(store);
        ASSERT_TRUE(log) << log.problem().message;
        Result<std::vector<TillIdentity>> tills = (*log)->tills();
        Result<std::vector<LoggedEvent>> events = tills ? (*log)->read(tills->at(0).id, 0, 100) : tills.problem();
        EXPECT_FALSE(events);
        const std::string error = events.problem().message;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// A connection to a store file runs no trigger and no view, whatever was
// added to the file after its schema was checked.
TEST(StoreFile, ItsConnectionRunsNoTriggerAndNoView) {
    ScratchDir dir;
    sqlite3* made = nullptr;
    ASSERT_EQ(sqlite3_open("any.db", &made), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(made,
                           "CREATE TABLE sale(amount); CREATE TABLE seen(n);"
                           "CREATE TRIGGER meddle AFTER INSERT ON sale BEGIN INSERT INTO seen VALUES(1); END;"
                           "CREATE VIEW totals AS SELECT sum(amount) FROM sale",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(made);
    StoreOpening how;
    how.write = true;
    Result<SqliteDatabase> opened = openStoreFile("any.db", how);
    ASSERT_TRUE(opened) << opened.problem().message;
    SqliteDatabase db = std::move(*opened);
    EXPECT_EQ(sqlite3_exec(db.get(), "INSERT INTO sale VALUES(3000)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(numberIn("any.db", "SELECT count(*) FROM seen"), 0) << "the trigger did not fire";
    EXPECT_NE(sqlite3_exec(db.get(), "SELECT * FROM totals", nullptr, nullptr, nullptr), SQLITE_OK)
        << "the view does not run";
    EXPECT_NE(sqlite3_exec(db.get(), "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << "defensive: the schema cannot be written";
}

}  // namespace
