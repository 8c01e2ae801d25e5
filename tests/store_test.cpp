// The SQLite store: what a commit keeps, what start-up finds again, the
// faults it refuses to start on and pending commits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "library.h"
#include "store.h"
#include "store_schema.h"
#include "support.h"

namespace {

constexpr const char* DB = "./timer/pos.db";

// The stock line's money is this sale's amount alone and not a running total. snacksLeft is the
// count after the sale, and the caller works it out.
StoreEvent paid(const SaleRecord& sale, int snacksLeft) {
    StoreEvent event{StoreEvent::PAYMENT};
    event.sale = sale;
    event.stock = {{snacksLeft, 100, 100, 100, 100, 100, 100}, sale.amount, 0};
    return event;
}

// The refund carries a full copy of the receipt, already marked '1' as refunded. The stock is left
// at its default, so a test that checks the stock after a refund has to set it.
StoreEvent refunded(const SaleRecord& sale, ClockTime when) {
    StoreEvent event{StoreEvent::REFUND};
    event.refund.receipt = sale;
    event.refund.receipt.status = '1';
    event.refund.date = when;
    event.refund.code = stampCode(when);
    return event;
}

class SqliteStoreTest : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { std::filesystem::create_directory("timer"); }
    // Gives null after recording a failure if the store does not open. The fault callable lets a
    // test switch commits between failing and working while the store stays open.
    std::unique_ptr<Store> open(StoreFault fault = {}) {
        auto store = openSqliteStore(DB, std::move(fault));
        EXPECT_TRUE(store) << store.problem().message;
        return store ? std::move(*store) : nullptr;
    }
    StoreContents load(Store& store) {
        Result<StoreContents> contents = store.load();
        EXPECT_TRUE(contents) << contents.problem().message;
        return contents ? *contents : StoreContents{};
    }
    // The reason the database was refused, or "" with a failure recorded if it was opened after
    // all.
    std::string refusal() {
        auto store = openSqliteStore(DB);
        EXPECT_FALSE(store);
        return store ? "" : store.problem().message;
    }
};

TEST_F(SqliteStoreTest, ANewStoreIsEmptyWithWalAndItsSchemaVersion) {
    auto store = open();
    EXPECT_TRUE(load(*store).empty);
    // A second, plain SQLite connection checks what is in the file itself. WAL mode is stored in
    // the database, so a connection that never asked for it reports it too.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DB, &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The text belongs to the statement and is valid only until it is stepped or finalized, so it
    // has to be compared first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), storeSchemaVersion());
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Start-up finds the stock of the last commit and exactly the records no
// settlement has closed, oldest first, with the refunds' copies of their
// receipts; the settled ones are still found by code.
TEST_F(SqliteStoreTest, WhatACommitKeepsIsFoundAgainAfterReopening) {
    // The two times lie on either side of the settlement at 00:04 on the 23rd, so early gets
    // closed and late stays open.
    SaleRecord early = snackReceipt(2, {2026, 12, 22, 9, 4, 0});
    SaleRecord late = snackReceipt(3, {2026, 12, 23, 0, 12, 0});
    {
        // The store is closed at the end of this block, so the checks below rest on what reached
        // the file and not on anything kept in memory.
        auto store = open();
        StoreEvent opened{StoreEvent::STOCK_SET};
        opened.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
        opened.openDay = {2026, 12, 22, 0, 0, 0};
        ASSERT_TRUE(store->commit(opened));
        // The snack counts follow the events: 100 less 2 is 98, the settlement sets 100 again, 3
        // sold leaves 97, and 2 refunded makes 99.
        ASSERT_TRUE(store->commit(paid(early, 98)));
        StoreEvent settled{StoreEvent::SETTLEMENT};
        settled.settledAt = {2026, 12, 23, 0, 4, 0};
        settled.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
        ASSERT_TRUE(store->commit(settled));
        ASSERT_TRUE(store->commit(paid(late, 97)));
        // Noted before the refund. The text must come back as 97 although the stock has moved on
        // to 99, so a later commit does not touch what was last written to the inventory file.
        store->noteInventoryWritten("97\t100\t100\t100\t100\t100\t100\t");
        // Refunds a sale that is already settled. The refund itself is still open, so load()
        // returns it with its own copy of the receipt, while the sale is missing from the open
        // sales.
        StoreEvent refund = refunded(early, {2026, 12, 23, 0, 20, 0});
        refund.stock = {{99, 100, 100, 100, 100, 100, 100}, 3000, 2000};
        ASSERT_TRUE(store->commit(refund));
    }
    auto store = open();
    StoreContents contents = load(*store);
    ASSERT_FALSE(contents.empty);
    EXPECT_EQ(contents.stock.volume[0], 99) << "the stock of the last commit";
    // The settlement moved the open day from the 22nd to the 23rd.
    EXPECT_EQ(contents.openDay.day, 23);
    EXPECT_EQ(contents.inventoryWritten, "97\t100\t100\t100\t100\t100\t100\t");
    ASSERT_EQ(contents.sales.size(), 1u) << "the settled sale stays in the store only";
    EXPECT_EQ(receiptText(contents.sales[0]), receiptText(late));
    EXPECT_EQ(contents.sales[0].money, late.money);
    ASSERT_EQ(contents.refunds.size(), 1u);
    EXPECT_STREQ(contents.refunds[0].code.data(), "202612230020");
    EXPECT_EQ(refundText(contents.refunds[0]), refundText(refunded(early, {2026, 12, 23, 0, 20, 0}).refund));
    ASSERT_TRUE(contents.newest);
    // The newest time covers refunds as well as sales: the refund at 00:20 is later than the last
    // sale at 00:12.
    EXPECT_EQ(stampNumber(*contents.newest), 202612230020LL);

    // The sale is looked up by code among the settled records. The refund's commit also changed
    // the stored sale, so a second refund can be turned down after a restart.
    auto found = store->findReceipt(early.code);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, '1') << "refunded once, ever";
    EXPECT_TRUE(store->receiptCodeTaken(late.code));
    EXPECT_FALSE(store->receiptCodeTaken(toWord("202612230013")));
    EXPECT_TRUE(store->refundCodeTaken(toWord("202612230020")));
    // Receipt codes and refund codes are separate sets: a code in use for a sale is still free for
    // a refund.
    EXPECT_FALSE(store->refundCodeTaken(late.code));
}

TEST_F(SqliteStoreTest, AFailedCommitStaysPendingAndIsCaughtUpInOrder) {
    bool diskFull = true;
    SaleRecord first = snackReceipt(1, {2026, 12, 22, 9, 4, 0});
    SaleRecord second = snackReceipt(1, {2026, 12, 22, 9, 5, 0});
    {
        auto store = open([&] { return diskFull; });
        EXPECT_FALSE(store->commit(paid(first, 99)));
        // This refund depends on a sale that is itself not stored yet, so the pending events have
        // to go in by the order they came in.
        EXPECT_FALSE(store->commit(refunded(first, {2026, 12, 22, 9, 12, 0})));
        EXPECT_TRUE(store->pending());
        EXPECT_TRUE(store->receiptCodeTaken(first.code)) << "a pending record holds its code";
        EXPECT_TRUE(store->refundCodeTaken(toWord("202612220912")));
        // Lookups count pending events too. Without that, the till could give out a code twice or
        // refund the same sale again while the disk is full.
        EXPECT_EQ(store->findReceipt(first.code)->status, '1');
        EXPECT_FALSE(store->catchUp());
        diskFull = false;
        // A commit stores the pending events ahead of its own. One call here writes the first
        // sale, its refund and then the second sale, and nothing is left pending.
        EXPECT_TRUE(store->commit(paid(second, 98)));
        EXPECT_FALSE(store->pending());
    }
    auto store = open();
    StoreContents contents = load(*store);
    ASSERT_EQ(contents.sales.size(), 2u);
    EXPECT_EQ(contents.sales[0].code, first.code);
    EXPECT_EQ(contents.sales[0].status, '1');
    EXPECT_EQ(contents.sales[1].code, second.code);
    EXPECT_EQ(contents.refunds.size(), 1u);
    // The second sale's 98 and not the 99 of the first, since the last event written decides the
    // stock.
    EXPECT_EQ(contents.stock.volume[0], 98);
}

TEST_F(SqliteStoreTest, ADamagedOrNewerDatabaseIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // Each damage writes a file that must be turned down for its own reason: 4096 bytes without
    // SQLite's header, a version far above the program's, and a valid database with a foreign
    // table whose version is still 0. The last one must not be mistaken for a new, empty store.
    const Case cases[] = {
        {"not a database", [] { writeFile(DB, std::string(4096, 'x')); }},
        {"a newer schema",
         [] {
             sqlite3* db = nullptr;
             sqlite3_open(DB, &db);
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"another program's tables",
         [] {
             sqlite3* db = nullptr;
             sqlite3_open(DB, &db);
             sqlite3_exec(db, "CREATE TABLE notes(text)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        // Clears the file the case before left. In the first round there is none, and remove()
        // then just returns false.
        std::filesystem::remove(DB);
        c.damage();
        std::string before = readFile(DB);
        EXPECT_NE(refusal(), "") << c.name;
        // Comparing the bytes shows that the checks come before any setup: switching to WAL alone
        // would change the file's header.
        EXPECT_EQ(readFile(DB), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists("./timer/pos.db-wal")) << c.name;
    }
}

// A settlement with the plain report name for its date, such as settle_20261223.txt. A test that
// needs another name overwrites report afterwards.
StoreEvent settledAt(ClockTime when, int snacks) {
    StoreEvent event{StoreEvent::SETTLEMENT};
    event.settledAt = when;
    event.report = "settle_" + dateDigits(when) + ".txt";
    event.stock = {{snacks, 100, 100, 100, 100, 100, 100}, 0, 0};
    return event;
}

// Each refund names the settlement that closed it, however many came after.
TEST_F(SqliteStoreTest, EachRecordNamesTheSettlementThatClosedIt) {
    auto store = open();
    SaleRecord first = snackReceipt(1, {2026, 12, 22, 10, 0, 0});
    SaleRecord second = snackReceipt(2, {2026, 12, 23, 10, 0, 0});
    // Two rounds of sale, refund and settlement, so that the second settlement meets records the
    // first has already closed.
    ASSERT_TRUE(store->commit(paid(first, 99)));
    ASSERT_TRUE(store->commit(refunded(first, {2026, 12, 22, 11, 0, 0})));
    ASSERT_TRUE(store->commit(settledAt({2026, 12, 23, 0, 4, 0}, 100)));
    ASSERT_TRUE(store->commit(paid(second, 98)));
    ASSERT_TRUE(store->commit(refunded(second, {2026, 12, 23, 11, 0, 0})));
    ASSERT_TRUE(store->commit(settledAt({2026, 12, 24, 0, 4, 0}, 100)));
    // If a settlement marked every refund instead of only the open ones, this would read 2.
    EXPECT_EQ(storeNumber(".", "SELECT settlement FROM refund WHERE code = '202612221100'"), 1);
    EXPECT_EQ(storeNumber(".", "SELECT settlement FROM refund WHERE code = '202612231100'"), 2);
    EXPECT_EQ(storeNumber(".", "SELECT settlement FROM sale WHERE code = '202612221000'"), 1);
    EXPECT_EQ(storeNumber(".", "SELECT settlement FROM sale WHERE code = '202612231000'"), 2);
    StoreContents contents = load(*store);
    ASSERT_TRUE(contents.lastSettlement);
    EXPECT_EQ(contents.lastSettlement->report, "settle_20261224.txt");
    // The last settlement comes back with just the records it closed, one sale and one refund, and
    // not those of the round before.
    ASSERT_EQ(contents.lastSettlement->sales.size(), 1u);
    EXPECT_EQ(contents.lastSettlement->sales[0].code, second.code);
    ASSERT_EQ(contents.lastSettlement->refunds.size(), 1u);
}

// The newest settlement's report is written again at start when it is
// missing, so its stored name must be one the till gives: a name edited into
// the store (a path) refuses the start rather than write anywhere else.
TEST_F(SqliteStoreTest, ASettlementsReportNameTheTillNeverGivesRefusesTheStart) {
    // The settlement is dated the 23rd, so the name for the 24th is refused even though its form
    // is right. A second report of the day is numbered from 2: ".2" is taken, while ".1" and ".02"
    // are refused. The rest are paths or have text after the ending.
    const struct {
        std::string report;
        bool taken;
    } cases[] = {
        {"settle_20261223.txt", true},     {"settle_20261223.2.txt", true}, {"/tmp/elsewhere.txt", false},
        {"../settle_20261223.txt", false}, {"settle_20261224.txt", false},  {"settle_20261223.02.txt", false},
        {"settle_20261223.1.txt", false},  {"settle_20261223.2.txt/x", false},
    };
    for (const auto& c : cases) {
        // Starts each case from a new database, so the name under test is always that of the
        // newest settlement. No store is open at this point, as both are scoped inside the loop.
        std::filesystem::remove_all("timer");
        std::filesystem::create_directory("timer");
        {
            auto store = open();
            StoreEvent settled = settledAt({2026, 12, 23, 0, 4, 0}, 100);
            settled.report = c.report;
            // The commit takes the name as it is given. It is load() after reopening that refuses
            // it, while the open itself still succeeds.
            ASSERT_TRUE(store->commit(settled));
        }
        auto store = openSqliteStore(DB);
        ASSERT_TRUE(store) << store.problem().message;
        Result<StoreContents> contents = (*store)->load();
        EXPECT_EQ(contents.ok(), c.taken) << c.report;
        if (!c.taken) {
            EXPECT_EQ(contents.problem().message,
                      "its newest settlement's report name " + c.report + " is not one the till gives");
        }
    }
}

// A failure in the middle of a transaction (after BEGIN, before COMMIT) is
// rolled back: once its cause is gone, the event and the next commit go in.
// The cause: another row holding the sale's receipt code (the store's
// connection runs no trigger, so none can make the failure).
TEST_F(SqliteStoreTest, AFailureInsideATransactionLeavesNoneOpen) {
    auto store = open();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DB, &db), SQLITE_OK);
    // Two connections now share the file. With this one waits up to 2000 ms for a lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, 2000);
    // The code equals the one stamped on the sale of 10:00 below, so that sale's insert collides
    // after its transaction has begun.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO sale(code, status, amount, money, change_given, year, month, day, hour, minute,"
                           " second, c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7, day_key)"
                           " VALUES('202612221000', '0', 0, 0, 0, 2026, 12, 22, 10, 0, 0,"
                           " 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20261222)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    SaleRecord sale = snackReceipt(1, {2026, 12, 22, 10, 0, 0});
    EXPECT_FALSE(store->commit(paid(sale, 99)));
    EXPECT_TRUE(store->pending());
    // Does two jobs: it needs the write lock, which it would not get if the failed transaction
    // were still open, and it removes the row that caused the failure.
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM sale", nullptr, nullptr, nullptr), SQLITE_OK)
        << "the store holds no transaction open: " << sqlite3_errmsg(db);
    sqlite3_close(db);
    // The sale of 10:00 goes in now that its code is free, and the one of 10:01 follows, which
    // gives the count of 2.
    EXPECT_TRUE(store->catchUp());
    EXPECT_TRUE(store->commit(paid(snackReceipt(1, {2026, 12, 22, 10, 1, 0}), 98)));
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 2);
}

}  // namespace
