// A till's role holds only its own till on the server, against the real
// PostgreSQL and the real program. The roles are the README's, made for
// each test: a non-superuser owner who makes the schema with `pos push
// --init`, and two tills' roles, neither a member of the other (a
// superuser would not be held by the policies). A till's role reads
// nothing of the other till, changes nothing of it, adds nothing under its
// id, and a store forged to carry the other till's id is refused at push;
// both tills then go on pushing exactly once. A server of the schema
// before the roles is brought up and its ids handed to the tills' roles.
// Besides: two pushes of one till at once, the push's exit statuses, and
// that text from the server never reaches the terminal with its control
// characters.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pg.h"
#include "pg_support.h"
#include "support_push.h"
#include "server_schema.h"

namespace fs = std::filesystem;

namespace {


// Every table of the schema that holds a till's rows.
const char* const TILL_TABLES[] = {"till",   "event",       "sale",       "sale_line",
                                   "refund", "refund_line", "settlement", "stock_movement"};

// `count` times `text`.
std::string times(int count, const std::string& text) {
    std::string repeated;
    for (int i = 0; i < count; ++i) repeated += text;
    return repeated;
}

// The control characters of `text` but its line ends, each as \xNN.
std::string rawControls(const std::string& text) {
    std::string found;
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F) found += "\\x" + std::to_string(c / 16) + "0123456789abcdef"[c % 16];
    return found;
}

// The store at `path` made to carry the till id `id` as its own, in its
// till table and its log, with plain SQL: a store forged by hand.
void giveTheStoreTheId(const std::string& path, const std::string& id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    for (const char* sql : {"UPDATE event SET till_id = ?1", "UPDATE till SET till_id = ?1"}) {
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
}

// A copy of the store of `shop`, made by `pos backup` into `file` there.
void backUp(const ShopDir& shop, const std::string& file) {
    Command backup(shop.path(), {"backup", file});
    ASSERT_EQ(backup.wait(), 0) << backup.err();
}

long long number(PgConnection& db, const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) {
    PgResult result = db.query(sql, params);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error();
    return result.integer(0, 0).value_or(-1);
}

// Waits until `ready` holds, or a generous deadline passes.
bool within(double seconds, const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The shop of the README: its roles, an owner who made the schema with
// `pos push --init` (in a directory with no store) and granted the tills
// their rights, and two tills that pushed once each as their own role. The
// back till also refunded and settled, so it has rows in every table.
class PushRoles : public ::testing::Test {
protected:
    void SetUp() override {
        roles = std::make_unique<ShopRoles>(conninfo);
        Till frontTill(front);
        frontTill.start("2026 12 22 09 00 00");
        aFewSales(frontTill, 2);
        frontTill.terminate();
        Till backTill(back);
        backTill.start("2026 12 22 23 28 00");  // midnight some four seconds away
        std::string sold = backTill.sell("011", 2, "10000");
        backTill.sell("101", 1, "1000");
        backTill.refund(sold);
        backTill.waitForSettlement("settle_20261223.txt");
        backTill.terminate();
        frontId = tillIdOf(front);
        backId = tillIdOf(back);

        ShopDir noStore;
        Ran init = push(noStore, roles->as("pos_owner"), {"--init"});
        ASSERT_EQ(init.status, 0) << init.err;
        EXPECT_EQ(init.out, "made the server's schema pos, version " + std::to_string(serverSchemaVersion()) + "\n");
        roles->grantTheTills();
        Ran pushed = push(front, roles->as("pos_till_front"), {"--name", "front till"});
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        pushed = push(back, roles->as("pos_till_back"), {"--name", "back till"});
        ASSERT_EQ(pushed.status, 0) << pushed.err;
    }

    std::string conninfo = freshDatabase();  // the superuser's, whom nothing holds: the truth
    std::unique_ptr<ShopRoles> roles;
    ShopDir front, back;
    std::string frontId, backId;
};

TEST_F(PushRoles, ATillsRoleReadsChangesAndAddsNothingOfAnotherTill) {
    auto truth = connectTo(conninfo);
    auto asFront = connectTo(roles->as("pos_till_front"));
    EXPECT_EQ(number(*truth, "SELECT count(DISTINCT owner_role) FROM pos.till"), 2);

    // Reads: the back till's rows are there, and the front till's role sees
    // none of them: of its row and its events its own only, and the tables
    // made from the events not at all.
    for (const char* table : TILL_TABLES) {
        std::string theirs = std::string("SELECT count(*) FROM pos.") + table + " WHERE till_id = $1";
        EXPECT_GT(number(*truth, theirs, {backId}), 0) << table;
        EXPECT_EQ(asFront->query(theirs, {backId}).sqlState(), std::string(table) == "till" ? "" : "42501")
            << table << ": a till's role reads no till table but its row's";
    }
    for (const char* own : {"till", "own_event"}) {
        std::string theirs = std::string("SELECT count(*) FROM pos.") + own + " WHERE till_id = $1";
        EXPECT_EQ(number(*asFront, theirs, {backId}), 0) << own;
        EXPECT_EQ(number(*asFront, std::string("SELECT count(*) FROM pos.") + own),
                  number(*truth, theirs, {frontId}))
            << own << ": the front till's role sees its own rows only";
    }
    EXPECT_EQ(number(*truth, "SELECT count(*) FROM pos.own_event"), number(*truth, "SELECT count(*) FROM pos.event"))
        << "the superuser sees every till's events through the view";

    // Adds under the back till's id, its next sequence number taken, and a
    // new id claiming to be restored from it: each refused by the server.
    std::string next = std::to_string(number(*truth, "SELECT last_sequence FROM pos.till WHERE till_id = $1", {backId}) + 1);
    struct Forgery {
        const char* what;
        std::string sql;
        std::vector<std::optional<std::string>> params;
    } forgeries[] = {
        {"an event", "INSERT INTO pos.event VALUES ($1, $2, 'sale', '2026-12-23 10:00', '{}')", {backId, next}},
        {"an event, as the push adds them",
         "INSERT INTO pos.event VALUES ($1, $2, 'sale', '2026-12-23 10:00', '{}') ON CONFLICT DO NOTHING",
         {backId, next}},
        {"a sale", "INSERT INTO pos.sale VALUES ($1, $2, '202612231000', '2026-12-23 10:00', '2026-12-23', 99999999, 99999999, 0)",
         {backId, next}},
        {"a sale's line", "INSERT INTO pos.sale_line VALUES ($1, $2, '001', 'snack', 1000, 99)", {backId, next}},
        {"a refund", "INSERT INTO pos.refund VALUES ($1, $2, '202612231000', '202612231000', '2026-12-23 10:00', '2026-12-23', 1)",
         {backId, next}},
        {"a refund's line", "INSERT INTO pos.refund_line VALUES ($1, $2, '001', 'snack', 1000, 1)", {backId, next}},
        {"a settlement", "INSERT INTO pos.settlement VALUES ($1, $2, '2026-12-23 10:00', '2026-12-22', 1, 1, 0, 0)",
         {backId, next}},
        {"a stock movement", "INSERT INTO pos.stock_movement VALUES ($1, $2, '001', 'snack', 1000, 'restock')",
         {backId, next}},
        {"the till's row, as the push brings it up to date",
         "INSERT INTO pos.till AS t (till_id, first_push, last_push, last_sequence) VALUES ($1, now(), now(), 999999)"
         " ON CONFLICT (till_id) DO UPDATE SET last_sequence = EXCLUDED.last_sequence",
         {backId}},
        {"a new till restored from it",
         "INSERT INTO pos.till (till_id, previous_till_id, first_push, last_push, last_sequence)"
         " VALUES ('0123456789abcdef0123456789abcdef', $1, now(), now(), 1)",
         {backId}},
    };
    for (const Forgery& forgery : forgeries) {
        PgResult refused = asFront->query(forgery.sql, forgery.params);
        EXPECT_EQ(refused.sqlState(), "42501") << forgery.what << ": " << refused.error();
    }
    // Copied as the push copies its rows: a statement of a new row of the
    // front till's own and one of the back till's is refused whole.
    std::string frontNext =
        std::to_string(number(*truth, "SELECT last_sequence FROM pos.till WHERE till_id = $1", {frontId}) + 1);
    for (const char* table : TILL_TABLES) {
        if (std::string(table) == "till") continue;
        PgResult columns = truth->query(
            "SELECT string_agg(column_name, ', ' ORDER BY ordinal_position) FROM information_schema.columns"
            " WHERE table_schema = 'pos' AND table_name = $1",
            {table});
        PgResult row = truth->query("SELECT * FROM pos." + std::string(table) + " WHERE till_id = $1 LIMIT 1",
                                    {backId});  // the back till's rows are of every kind
        ASSERT_EQ(row.rows(), 1) << table;
        std::string own = frontId, theirs = backId;
        for (int column = 1; column < row.columns(); ++column) {
            own += "\t" + (column == 1 ? frontNext : row.text(0, column));
            theirs += "\t" + (column == 1 ? next : row.text(0, column));
        }
        PgResult copied = asFront->copyIn("COPY pos." + std::string(table) + " (" + columns.text(0, 0) + ") FROM STDIN",
                                          [pieces = std::vector<std::string>{own + "\n" + theirs + "\n"}]() mutable {
                                              if (pieces.empty()) return CopyPiece{CopyPiece::DONE, {}};
                                              std::string rows = std::move(pieces.back());
                                              pieces.pop_back();
                                              return CopyPiece{CopyPiece::ROWS, std::move(rows)};
                                          });
        EXPECT_EQ(copied.sqlState(), "42501") << table << ": " << copied.error();
    }

    // Changes: of the back till's row, nothing; a till's role, deletes and DDL: not its to make.
    PgResult updated = asFront->query("UPDATE pos.till SET name = 'owned', last_sequence = 999999 WHERE till_id = $1",
                                      {backId});
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(updated.affected(), 0);
    for (const char* forbidden :
         {"UPDATE pos.till SET owner_role = current_user", "DELETE FROM pos.event", "DELETE FROM pos.till",
          "UPDATE pos.sale SET amount = 0", "CREATE TABLE pos.notes (text text)", "DROP TABLE pos.refund",
          "ALTER TABLE pos.till DISABLE ROW LEVEL SECURITY"})
        EXPECT_EQ(asFront->query(forbidden).sqlState(), "42501") << forbidden;

    PgResult backRow = truth->query("SELECT name, owner_role FROM pos.till WHERE till_id = $1", {backId});
    EXPECT_EQ(backRow.text(0, 0), "back till");
    EXPECT_EQ(backRow.text(0, 1), roles->name("pos_till_back"));
    EXPECT_EQ(number(*truth, "SELECT count(*) FROM pos.till"), 2);
    expectServerHoldsTheTill(conninfo, front);
    expectServerHoldsTheTill(conninfo, back);
}

// A store made to carry the back till's id, put in place by hand or
// restored with `pos restore` (which gives it a new id, restored from the
// back till's): the front till's role may push neither.
TEST_F(PushRoles, AStoreForgedToCarryAnotherTillsIdIsRefusedAndBothTillsGoOnExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(backUp(front, "forged.db"));
    ASSERT_NO_FATAL_FAILURE(giveTheStoreTheId(front.at("forged.db"), backId));
    ShopDir placed, restored;
    fs::copy_file(front.at("forged.db"), placed.at("timer/pos.db"));
    Command restore(restored.path(), {"restore", front.at("forged.db")});
    ASSERT_EQ(restore.wait(), 0) << restore.err();

    for (const ShopDir* forged : {&placed, &restored}) {
        Ran refused = push(*forged, roles->as("pos_till_front"));
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("pos: cannot push: till " + backId + ": the server holds this till id for the role " +
                                   roles->name("pos_till_back") + ", and this push connects as " +
                                   roles->name("pos_till_front")),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    auto truth = connectTo(conninfo);
    EXPECT_EQ(number(*truth, "SELECT count(*) FROM pos.till"), 2);
    expectServerHoldsTheTill(conninfo, back);

    for (auto [shop, role] : {std::pair{&front, "pos_till_front"}, std::pair{&back, "pos_till_back"}}) {
        Till till(*shop);
        till.start();
        aFewSales(till, 1, 3);
        till.terminate();
        Ran pushed = push(*shop, roles->as(role));
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(pushed.out.rfind("pushed 1 event of till " + tillIdOf(*shop), 0), 0u) << pushed.out;
    }
    expectServerHoldsTheTill(conninfo, front);
    expectServerHoldsTheTill(conninfo, back);
    // The owner's report of the server has both tills, each as its own report.
    expectTheServersReportHoldsEachTill(roles->as("pos_owner"), {&front, &back});
}

// A read of every till's rows given back to the tills after the schema took
// it (an older guide's grant): each till's push says so, once, and pushes;
// the owner's push, whom no policy holds, says nothing. Rights to change
// pushed rows, given too, change nothing.
TEST_F(PushRoles, ATillsRoleThatMayReadEveryTillIsWarnedAndStillPushes) {
    std::string error;
    ASSERT_TRUE(connectTo(roles->as("pos_owner"))
                    ->exec("GRANT SELECT ON pos.sale, pos.stock_movement TO " + roles->name("pos_tills") +
                               "; GRANT UPDATE, DELETE, TRUNCATE ON pos.sale TO " + roles->name("pos_tills"),
                           error))
        << error;
    auto asFront = connectTo(roles->as("pos_till_front"));
    for (const char* change : {"UPDATE pos.sale SET amount = 0", "DELETE FROM pos.sale WHERE till_id = $1",
                               "TRUNCATE pos.sale"}) {
        PgResult refused = std::string(change).find("$1") != std::string::npos ? asFront->query(change, {frontId})
                                                                                 : asFront->query(change);
        EXPECT_EQ(refused.sqlState(), "42501") << change << ": " << refused.error();
    }
    Till till(front);
    till.start();
    aFewSales(till, 1, 3);
    till.terminate();
    Ran pushed = push(front, roles->as("pos_till_front"));
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err,
              "pos: push: warning: this till's role may read every till's rows of pos.sale, pos.stock_movement: "
              "the owner should take that back (REVOKE SELECT ON those tables FROM the tills' roles); a till reads "
              "its own events through pos.own_event\n");
    EXPECT_EQ(pushed.out.rfind("pushed 1 event of till " + frontId, 0), 0u) << pushed.out;
    expectServerHoldsTheTill(conninfo, front);

    Ran asOwner = push(back, roles->as("pos_owner"));
    EXPECT_EQ(asOwner.status, 0) << asOwner.err;
    EXPECT_EQ(asOwner.err, "");
}

// The GRANTs the README showed for a role that every till shared, on the
// schema of version 1.
constexpr const char* SHARED_ROLE_GRANTS = R"(
GRANT USAGE ON SCHEMA pos TO pos_push;
GRANT SELECT ON pos.schema_version TO pos_push;
GRANT SELECT, INSERT ON pos.till, pos.event TO pos_push;
GRANT UPDATE (name, previous_till_id, last_push, last_sequence) ON pos.till TO pos_push;
GRANT INSERT ON pos.sale, pos.sale_line, pos.refund, pos.refund_line, pos.settlement, pos.stock_movement TO pos_push;
)";

// Every row of every till table of `from` added to `to`, column by column
// as `to` has them.
void copyRows(PgConnection& from, PgConnection& to) {
    for (const char* table : TILL_TABLES) {
        PgResult columns = to.query(
            "SELECT string_agg(column_name, ', ' ORDER BY ordinal_position), count(*) FROM information_schema.columns"
            " WHERE table_schema = 'pos' AND table_name = $1",
            {table});
        ASSERT_TRUE(columns.ok()) << columns.error();
        int count = static_cast<int>(columns.integer(0, 1).value_or(0));
        std::string names = columns.text(0, 0), values;
        for (int c = 1; c <= count; ++c) values += (c > 1 ? ", $" : "$") + std::to_string(c);
        PgResult rows = from.query("SELECT " + names + " FROM pos." + table);
        ASSERT_TRUE(rows.ok()) << rows.error();
        for (int r = 0; r < rows.rows(); ++r) {
            std::vector<std::optional<std::string>> row;
            for (int c = 0; c < count; ++c)
                row.push_back(rows.isNull(r, c) ? std::nullopt : std::optional<std::string>(rows.text(r, c)));
            PgResult added = to.query("INSERT INTO pos." + std::string(table) + " (" + names + ") VALUES (" + values + ")", row);
            ASSERT_TRUE(added.ok()) << table << ": " << added.error();
        }
    }
}

// The owner's UPDATE that a refused push says hands the ids over.
std::string handOver(const std::string& said) {
    std::size_t at = said.find("UPDATE pos.till SET owner_role");
    return at == std::string::npos ? "" : said.substr(at, said.find(';', at) + 1 - at);
}

// A server of schema version 1 into which two tills pushed as the role they
// shared (the rows the push makes, pushed into a database of their own and
// added here as that role), one of them with a name longer than version 2
// takes. The owner brings it up; every id there becomes the owner's, so
// each till's push is refused, telling the owner's UPDATE, until the owner
// runs it; then both push again exactly once.
TEST(PushRolesUpgrade, AServerOfTheSharedRoleIsBroughtUpAndEachTillPushesOnceItsIdsAreHandedOver) {
    std::string conninfo = freshDatabase();
    ShopRoles roles(conninfo, {"pos_push"});
    auto owner = connectTo(roles.as("pos_owner"));
    std::string error;
    int found = 0;
    ASSERT_EQ(ensureServerSchema(*owner, found, error, 1), SchemaResult::READY) << error;
    std::string grants = SHARED_ROLE_GRANTS;
    for (std::size_t at = grants.find("pos_push"); at != std::string::npos; at = grants.find("pos_push", at + 1))
        grants.replace(at, 8, roles.name("pos_push"));
    ASSERT_TRUE(owner->exec(grants, error)) << error;

    ShopDir front, back;
    for (ShopDir* shop : {&front, &back}) {
        Till till(*shop);
        till.start("2026 12 22 09 00 00");
        aFewSales(till, 2, shop == &front ? 0 : 3);
        till.terminate();
    }
    std::string pushedBefore = freshDatabase();
    for (ShopDir* shop : {&front, &back}) ASSERT_EQ(push(*shop, pushedBefore).status, 0);
    ASSERT_NO_FATAL_FAILURE(copyRows(*connectTo(pushedBefore), *connectTo(roles.as("pos_push"))));
    std::string frontId = tillIdOf(front), backId = tillIdOf(back);
    // A name longer than the limit to come, given before it.
    ASSERT_TRUE(owner->query("UPDATE pos.till SET name = repeat('é', 65) WHERE till_id = $1", {frontId}).ok());

    ShopDir noStore;
    Ran init = push(noStore, roles.as("pos_owner"), {"--init"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "brought the server's schema pos from version 1 to version " + std::to_string(serverSchemaVersion()) + "\n");
    EXPECT_EQ(number(*owner, "SELECT count(*) FROM pos.till WHERE owner_role = $1", {roles.name("pos_owner")}), 2);
    EXPECT_EQ(number(*owner, "SELECT char_length(name) FROM pos.till WHERE till_id = $1", {frontId}), 65);
    // The shared role, which could insert into the pushed tables, reads
    // them no more (and never did most of them); its till rows it does.
    for (const char* table : TILL_TABLES)
        EXPECT_EQ(number(*owner, "SELECT has_table_privilege($1, $2, 'SELECT')::int",
                         {roles.name("pos_push"), std::string("pos.") + table}),
                  std::string(table) == "till" ? 1 : 0)
            << table;
    roles.grantTheTills();

    // Refused, each with the owner's UPDATE; a watch ends.
    Command watch(front.path(), {"push", "--to", roles.as("pos_till_front"), "--watch"});
    EXPECT_EQ(watch.wait(20), 1) << watch.err();
    Ran refused = push(back, roles.as("pos_till_back"));
    EXPECT_EQ(refused.status, 1) << refused.err;
    auto handing = [&](const std::string& role, const std::string& id) {
        return "UPDATE pos.till SET owner_role = '" + roles.name(role) + "', name = left(name, 64) WHERE till_id IN ('" +
               id + "');";
    };
    EXPECT_EQ(handOver(watch.err()), handing("pos_till_front", frontId)) << watch.err();
    EXPECT_EQ(handOver(refused.err), handing("pos_till_back", backId)) << refused.err;
    EXPECT_NE(refused.err.find("for the role " + roles.name("pos_owner")), std::string::npos) << refused.err;
    EXPECT_EQ(number(*owner, "SELECT count(*) FROM pos.event"), number(*connectTo(pushedBefore), "SELECT count(*) FROM pos.event"));

    for (const std::string& said : {watch.err(), refused.err}) {
        PgResult handed = owner->query(handOver(said));
        ASSERT_TRUE(handed.ok()) << handed.error();
        EXPECT_EQ(handed.affected(), 1);
    }
    for (ShopDir* shop : {&front, &back}) {
        Till till(*shop);
        till.start();
        aFewSales(till, 1, 5);
        till.terminate();
    }
    EXPECT_EQ(number(*owner, "SELECT char_length(name) FROM pos.till WHERE till_id = $1", {frontId}), 64);
    for (auto [shop, role] : {std::pair{&front, "pos_till_front"}, std::pair{&back, "pos_till_back"}}) {
        Ran again = push(*shop, roles.as(role));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out.rfind("pushed 1 event of till " + tillIdOf(*shop), 0), 0u) << again.out;
    }
    expectServerHoldsTheTill(conninfo, front);
    expectServerHoldsTheTill(conninfo, back);
}

// How many sessions of this database wait for a lock.
long long waitingForLocks(PgConnection& db) {
    return number(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                      " AND wait_event_type = 'Lock'");
}

// Two pushes of one store at once (a watch and a push by hand): the first
// is held in the middle of its batch by a lock the test takes on a table
// the batch writes, the second waits for the first's batch, and once the
// lock goes both end well with each event on the server once.
TEST(PushConcurrency, TwoPushesOfOneTillAtOnceSendEachEventOnce) {
    std::string conninfo = freshDatabase();
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    till.start();
    aFewSales(till, 3, 2);
    till.terminate();

    auto locker = connectTo(conninfo);
    auto watcher = connectTo(conninfo);
    std::string error;
    ASSERT_TRUE(locker->exec("BEGIN; LOCK TABLE pos.stock_movement IN SHARE MODE", error)) << error;
    Command first(shop.path(), {"push", "--to", conninfo});
    ASSERT_TRUE(within(30, [&] { return waitingForLocks(*watcher) == 1; })) << first.err();
    Command second(shop.path(), {"push", "--to", conninfo});
    ASSERT_TRUE(within(30, [&] { return waitingForLocks(*watcher) == 2; })) << second.err();
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.wait(), 0) << second.err();
    std::string said = first.out() + second.out();
    EXPECT_NE(said.find("pushed 3 events"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing to push"), std::string::npos) << said;
    expectServerHoldsTheTill(conninfo, shop);
}

// 0, 1, 2 and 75, on a server of the test's own that it stops.
TEST(PushStatus, EachFailureExitsWithItsKindAndTheWatchGoesOnOnlyThroughTryAgainLater) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    auto run = [&](std::vector<std::string> arguments) {
        Command command(shop.path(), arguments);
        Ran ran;
        ran.status = command.wait();
        ran.out = command.out();
        ran.err = command.err();
        return ran;
    };

    // 2: a wrong command line, a name beyond 64 characters among them.
    struct Wrong {
        std::vector<std::string> arguments;
        std::string says;
    } wrong[] = {
        {{"push", "--init", "--status"}, ""},
        {{"push", "--init", "--watch"}, ""},
        {{"push", "--init", "--name", "front"}, ""},
        {{"push", "--to", conninfo, "--name", times(65, "é")}, "pos push: --name takes at most 64 characters\n"},
    };
    for (const Wrong& w : wrong) {
        Ran ran = run(w.arguments);
        EXPECT_EQ(ran.status, 2) << w.arguments[1];
        EXPECT_EQ(ran.err.rfind(w.says + "usage: pos push ", 0), 0u) << ran.err;
    }
    // 0: 64 characters of two bytes each are a name.
    Ran named = push(shop, conninfo, {"--name", times(64, "é")});
    ASSERT_EQ(named.status, 0) << named.err;
    PgResult name = connectTo(conninfo)->query("SELECT char_length(name), octet_length(name) FROM pos.till");
    EXPECT_EQ(name.integer(0, 0), 64);
    EXPECT_EQ(name.integer(0, 1), 128);

    // 1: a name longer than 64 characters, given before the server held
    // names to it, until the push gives a shorter one.
    auto db = connectTo(conninfo);
    std::string error;
    ASSERT_TRUE(db->exec("ALTER TABLE pos.till DROP CONSTRAINT till_name_length;"
                         "UPDATE pos.till SET name = repeat('x', 65);"
                         "ALTER TABLE pos.till ADD CONSTRAINT till_name_length CHECK (char_length(name) <= 64) NOT VALID",
                         error))
        << error;
    Ran tooLong = push(shop, conninfo);
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("its name on the server is longer than 64 characters"), std::string::npos) << tooLong.err;
    EXPECT_EQ(push(shop, conninfo, {"--name", "front till"}).status, 0);

    // 1: a row the server holds with other content; a watch ends with it.
    ASSERT_TRUE(db->query("UPDATE pos.event SET body = body || ' ' WHERE sequence = 3").ok());
    Ran differs = push(shop, conninfo);
    EXPECT_EQ(differs.status, 1) << differs.err;
    EXPECT_NE(differs.err.find("sequence 3: the server holds this event with other content"), std::string::npos)
        << differs.err;
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    EXPECT_EQ(watch.wait(), 1) << watch.err();
    // 1: a schema newer than this program's.
    ASSERT_TRUE(db->query("UPDATE pos.schema_version SET version = 99").ok());
    for (const std::vector<std::string>& newer : {std::vector<std::string>{"push", "--to", conninfo},
                                                  {"push", "--to", conninfo, "--init"}}) {
        Ran ran = run(newer);
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find("newer than this program's"), std::string::npos) << ran.err;
    }
    db.reset();

    // 75: a restore holds the shop (its lock, taken as pos restore takes it).
    int shopDir = open(shop.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(shopDir, LOCK_EX), 0);
    for (const std::vector<std::string>& held : {std::vector<std::string>{"push", "--to", conninfo},
                                                 {"push", "--to", conninfo, "--status"}}) {
        Ran ran = run(held);
        EXPECT_EQ(ran.status, 75) << ran.err;
        EXPECT_NE(ran.err.find("a restore is running in this directory"), std::string::npos) << ran.err;
    }
    close(shopDir);

    // 75: the server is gone; a watch goes on trying until its signal.
    server.stopImmediately();
    for (const std::vector<std::string>& away : {std::vector<std::string>{"push", "--to", conninfo},
                                                 {"push", "--to", conninfo, "--status"},
                                                 {"push", "--to", conninfo, "--init"}}) {
        Ran ran = run(away);
        EXPECT_EQ(ran.status, 75) << away.back() << ": " << ran.err;
        EXPECT_NE(ran.err.find("cannot connect to the PostgreSQL server"), std::string::npos) << ran.err;
    }
    Command waiting(shop.path(), {"push", "--to", conninfo, "--watch"});
    EXPECT_TRUE(within(60, [&] { return waiting.err().find("trying again in 2 s") != std::string::npos; }))
        << waiting.err();
    waiting.signal(SIGTERM);
    EXPECT_EQ(waiting.wait(), 0) << waiting.err();
}

// A till's name set on the server and the server's own message, each
// holding escape sequences, a bell and a carriage return: what the push
// prints shows them as '?'.
TEST(PushText, ControlCharactersFromTheServerNeverReachTheTerminal) {
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\rfake";
    const std::string shown = "?]0;owned??[2J?fake";
    std::string conninfo = freshDatabase();
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    till.terminate();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    std::string id = tillIdOf(shop);
    auto db = connectTo(conninfo);
    ASSERT_TRUE(db->query("UPDATE pos.till SET name = $1", {hostile}).ok());

    std::string line = "till " + id + " \"" + shown + "\": newest event here 3, on the server 3, 0 not pushed\n";
    Ran status = push(shop, conninfo, {"--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, line);
    Ran pushed = push(shop, conninfo);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.out, "nothing to push\n" + line);

    std::string error;
    ASSERT_TRUE(db->exec("CREATE FUNCTION pos.refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
                         " RAISE EXCEPTION E'refused\\x1b[2J\\rby the server'; END$$;"
                         "CREATE TRIGGER refuse BEFORE INSERT ON pos.event FOR EACH ROW EXECUTE FUNCTION pos.refuse()",
                         error))
        << error;
    till.start();
    aFewSales(till, 1, 2);
    till.terminate();
    Ran refused = push(shop, conninfo);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused?[2J?by the server"), std::string::npos) << refused.err;
    EXPECT_EQ(rawControls(refused.err), "");
}

}  // namespace
