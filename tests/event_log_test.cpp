// The till's event log in its store: every committed event logged once, in
// order, in its commit's transaction, with its stock changes; a store from
// before the log logging what it held; a restore that keeps the backup's
// events and gives the store a new till id. Read back through the reader
// `pos push` uses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "event_log.h"
#include "store.h"
#include "store_log.h"
#include "store_schema.h"
#include "support.h"

namespace {

constexpr const char* DB = "./timer/pos.db";

StoredStock stockOf(int snacks, int others = 100) {
    return {{snacks, others, others, others, others, others, others}, 0, 0};
}

StoreEvent paid(const SaleRecord& sale, int snacksLeft) {
    StoreEvent event{StoreEvent::PAYMENT};
    event.sale = sale;
    event.stock = stockOf(snacksLeft);
    return event;
}

StoreEvent refunded(const SaleRecord& sale, ClockTime when, int snacksAfter) {
    StoreEvent event{StoreEvent::REFUND};
    event.refund.receipt = sale;
    event.refund.receipt.status = '1';
    event.refund.date = when;
    event.refund.code = stampCode(when);
    event.stock = stockOf(snacksAfter);
    return event;
}

StoreEvent stockSet(const StoredStock& stock, ClockTime openDay) {
    StoreEvent event{StoreEvent::STOCK_SET};
    event.stock = stock;
    event.openDay = openDay;
    return event;
}

StoreEvent settled(ClockTime at, int snacksAfter) {
    StoreEvent event{StoreEvent::SETTLEMENT};
    event.settledAt = at;
    event.report = "settle_" + dateDigits(at) + ".txt";
    event.stock = stockOf(snacksAfter);
    return event;
}

std::unique_ptr<Store> openStore(StoreFault fault = {}) {
    auto store = openSqliteStore(DB, std::move(fault));
    EXPECT_TRUE(store) << store.problem().message;
    return store ? std::move(*store) : nullptr;
}

// Every till id of the store and every event logged under each, in order.
struct Log {
    std::vector<TillIdentity> tills;
    std::map<std::string, std::vector<LoggedEvent>> events;
};

Log readLog() {
    auto reader = openEventLog(DB);
    EXPECT_TRUE(reader) << reader.problem().message;
    Log log;
    if (!reader) return log;
    auto tills = (*reader)->tills();
    EXPECT_TRUE(tills) << tills.problem().message;
    if (tills) log.tills = *tills;
    for (const TillIdentity& till : log.tills) {
        // Small batches, so reading on from a batch's end is exercised too.
        std::vector<LoggedEvent> batch;
        long long after = 0;
        do {
            auto read = (*reader)->read(till.id, after, 2);
            EXPECT_TRUE(read) << read.problem().message;
            batch = read ? *read : std::vector<LoggedEvent>{};
            for (const LoggedEvent& event : batch) log.events[till.id].push_back(event);
            if (!batch.empty()) after = batch.back().sequence;
        } while (!batch.empty());
        auto newest = (*reader)->newest(till.id);
        EXPECT_TRUE(newest) << newest.problem().message;
        EXPECT_EQ(newest ? *newest : -1, static_cast<long long>(log.events[till.id].size()));
    }
    return log;
}

// The units of each product by the stock changes of `events`, by code.
std::map<std::string, long long> stockByChanges(const std::vector<LoggedEvent>& events) {
    std::map<std::string, long long> stock;
    for (const LoggedEvent& event : events) {
        BodyFacts facts;
        EXPECT_TRUE(readBody(event.body, facts)) << event.body;
        for (const BodyProduct& change : facts.stock) stock[change.code] += change.change;
    }
    return stock;
}

std::map<std::string, long long> stockByCode(const StoredStock& stock) {
    std::map<std::string, long long> units;
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
        if (stock.volume[i] != 0) units[CATALOGUE[i].code] = stock.volume[i];
    return units;
}

std::vector<std::string> kinds(const std::vector<LoggedEvent>& events) {
    std::vector<std::string> names;
    for (const LoggedEvent& event : events) names.push_back(event.kind);
    return names;
}

bool execute(const char* sql, const char* path = DB) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open(path, &db) == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// Makes a store one from before the log: the schema of the version before it.
void dropTheLog(const char* path = DB) {
    ASSERT_TRUE(execute(("DROP TABLE print_job; DROP TABLE event; DROP TABLE till; PRAGMA user_version = " +
                         std::to_string(STORE_LOG_VERSION - 1)).c_str(), path));
}

class EventLogTest : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override {
        std::filesystem::create_directory("timer");
        publishPosTime({2026, 12, 22, 9, 0, 0});
    }
};

const SaleRecord FIRST = snackReceipt(1, {2026, 12, 22, 9, 4, 0});
const SaleRecord SECOND = snackReceipt(2, {2026, 12, 22, 9, 12, 0});
const std::string FIRST_BODY =
    R"({"receipt":"202612220904","time":"2026-12-22 09:04:00","amount":1000,"money":1500,"change":500,)"
    R"("lines":[{"code":"001","product":"snack","price":1000,"count":1}],)";

// What one day of a till commits: its stock, two sales (the first one
// pending after a failed commit), the stock file written, the settlement
// that restocks, a refund of the second sale, and a stock file edited by hand.
void commitADay(Store& store, bool& diskFull) {
    ASSERT_TRUE(store.commit(stockSet(stockOf(100), {2026, 12, 22, 0, 0, 0})));
    diskFull = true;
    EXPECT_FALSE(store.commit(paid(FIRST, 99)));
    diskFull = false;
    ASSERT_TRUE(store.commit(paid(SECOND, 97)));
    StoreEvent written{StoreEvent::STOCK_WRITTEN};
    written.stock = stockOf(97);
    ASSERT_TRUE(store.commit(written));
    ASSERT_TRUE(store.commit(settled({2026, 12, 23, 0, 4, 0}, 100)));
    ASSERT_TRUE(store.commit(refunded(SECOND, {2026, 12, 23, 0, 20, 0}, 102)));
    publishPosTime({2026, 12, 23, 0, 28, 0});
    ASSERT_TRUE(store.commit(stockSet(stockOf(50, 40), {2026, 12, 23, 0, 0, 0})));
}

TEST_F(EventLogTest, EveryCommittedEventIsLoggedOnceInOrderWithItsStockChanges) {
    bool diskFull = false;
    {
        auto store = openStore([&] { return diskFull; });
        commitADay(*store, diskFull);
    }
    Log log = readLog();
    ASSERT_EQ(log.tills.size(), 1u);
    const std::string& till = log.tills[0].id;
    EXPECT_EQ(till.size(), 32u);
    EXPECT_EQ(till.find_first_not_of("0123456789abcdef"), std::string::npos) << till;
    EXPECT_EQ(log.tills[0].previous, "");
    const std::vector<LoggedEvent>& events = log.events[till];
    EXPECT_EQ(kinds(events), (std::vector<std::string>{EVENT_STOCK_SET, EVENT_SALE, EVENT_SALE, EVENT_SETTLEMENT,
                                                       EVENT_REFUND, EVENT_STOCK_SET}))
        << "the stock file's write changed no stock: no event";
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, static_cast<long long>(i + 1));

    EXPECT_EQ(events[0].storeTime, "2026-12-22 09:00:00") << "a stock set at the store clock";
    EXPECT_EQ(events[1].storeTime, "2026-12-22 09:04:00");
    EXPECT_EQ(events[1].body,
              FIRST_BODY + R"("stock":[{"code":"001","product":"snack","change":-1}]})")
        << "the pending sale, logged when it was committed";
    EXPECT_EQ(events[3].body,
              R"({"time":"2026-12-23 00:04:00","closed_day":"2026-12-22","total_sales":3000,"sale_count":2,)"
              R"("total_refund":0,"refund_count":0,"stock":[{"code":"001","product":"snack","change":3}]})");
    EXPECT_EQ(events[4].body,
              R"({"refund":"202612230020","receipt":"202612220912","time":"2026-12-23 00:20:00","amount":2000,)"
              R"("lines":[{"code":"001","product":"snack","price":1000,"count":2}],)"
              R"("stock":[{"code":"001","product":"snack","change":2}]})");
    EXPECT_EQ(events[5].storeTime, "2026-12-23 00:28:00");
    EXPECT_EQ(stockByChanges(events), stockByCode(stockOf(50, 40))) << "the stock is the sum of the changes";
}

// A store of the schema before the log: its records are logged in the
// order of their stamps, without stock changes (none were kept), and then
// its stock as one stock set from zero, so the changes add up to it.
TEST_F(EventLogTest, AStoreFromBeforeTheLogLogsItsRecordsThenItsStock) {
    std::string before;
    {
        bool diskFull = false;
        auto store = openStore([&] { return diskFull; });
        commitADay(*store, diskFull);
        before = readLog().tills[0].id;
    }
    ASSERT_NO_FATAL_FAILURE(dropTheLog());
    openStore();
    Log log = readLog();
    ASSERT_EQ(log.tills.size(), 1u);
    EXPECT_NE(log.tills[0].id, before) << "made anew, at random";
    const std::vector<LoggedEvent>& events = log.events[log.tills[0].id];
    EXPECT_EQ(kinds(events),
              (std::vector<std::string>{EVENT_SALE, EVENT_SALE, EVENT_SETTLEMENT, EVENT_REFUND, EVENT_STOCK_SET}));
    EXPECT_EQ(events[0].body, FIRST_BODY + R"("stock":[]})");
    EXPECT_EQ(events[2].body,
              R"({"time":"2026-12-23 00:04:00","closed_day":"2026-12-22","total_sales":3000,"sale_count":2,)"
              R"("total_refund":0,"refund_count":0,"stock":[]})");
    EXPECT_EQ(events[4].storeTime, "2026-12-23 00:20:00") << "the newest record's time";
    EXPECT_EQ(stockByChanges(events), stockByCode(stockOf(50, 40)));

    auto store = openStore();
    ASSERT_TRUE(store->commit(paid(snackReceipt(1, {2026, 12, 23, 0, 36, 0}), 49)));
    EXPECT_EQ(readLog().events[log.tills[0].id].size(), 6u) << "and logs on from there";
}

// The backup's events keep their till id and numbers; the store logs under
// a new id from the restore on, its first event the restored stock.
TEST_F(EventLogTest, ARestoreKeepsTheBackupsEventsAndLogsItsStockUnderANewTillId) {
    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(stockSet(stockOf(100), {2026, 12, 22, 0, 0, 0})));
        ASSERT_TRUE(store->commit(paid(FIRST, 99)));
    }
    Log backedUp = readLog();
    ASSERT_EQ(backedUp.tills.size(), 1u);
    const std::string old = backedUp.tills[0].id;
    Ran backup = runPosCommand({"backup", "shop.backup"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(paid(SECOND, 97)));
    }
    writeFile("timer/saveTime.txt", "2026 12 22 09 30 00");

    Ran restore = runPosCommand({"restore", "shop.backup"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    Log log = readLog();
    ASSERT_EQ(log.tills.size(), 2u);
    EXPECT_EQ(log.tills[0].id, old);
    const TillIdentity renewed = log.tills[1];
    EXPECT_NE(renewed.id, old);
    EXPECT_EQ(renewed.previous, old);
    EXPECT_NE(restore.out.find("It now pushes as till " + renewed.id + " (it was " + old + ")."), std::string::npos)
        << restore.out;

    ASSERT_EQ(log.events[old].size(), 2u) << "the backup's events, not the sale after it";
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(log.events[old][i].body, backedUp.events[old][i].body);
    ASSERT_EQ(log.events[renewed.id].size(), 1u);
    const LoggedEvent& first = log.events[renewed.id][0];
    EXPECT_EQ(first.kind, EVENT_STOCK_SET);
    EXPECT_EQ(first.storeTime, "2026-12-22 09:30:00") << "the clock the next start resumes at";
    EXPECT_EQ(stockByChanges(log.events[renewed.id]), stockByCode(stockOf(99))) << "from zero";

    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(paid(snackReceipt(1, {2026, 12, 22, 9, 36, 0}), 98)));
    }
    log = readLog();
    ASSERT_EQ(log.events[renewed.id].size(), 2u);
    EXPECT_EQ(log.events[renewed.id][1].kind, EVENT_SALE);
    EXPECT_EQ(log.events[old].size(), 2u);
}

// A backup from before the log, restored into the shop whose store has logged
// (and may have pushed) the same records since: they keep the till id and
// numbers they were logged under, so that a push never sends them twice.
TEST_F(EventLogTest, ABackupFromBeforeTheLogKeepsTheTillIdItsRecordsWereLoggedUnder) {
    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(stockSet(stockOf(100), {2026, 12, 22, 0, 0, 0})));
        ASSERT_TRUE(store->commit(paid(FIRST, 99)));
        ASSERT_TRUE(store->commit(paid(SECOND, 97)));
    }
    ASSERT_EQ(runPosCommand({"backup", "before-the-log.db"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(dropTheLog("before-the-log.db"));
    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(paid(snackReceipt(1, {2026, 12, 22, 9, 36, 0}), 96)));
    }
    ASSERT_NO_FATAL_FAILURE(dropTheLog());
    openStore();  // brought up to date: the log begins
    Log shop = readLog();
    ASSERT_EQ(shop.tills.size(), 1u);
    const std::string till = shop.tills[0].id;
    ASSERT_EQ(kinds(shop.events[till]), (std::vector<std::string>{EVENT_SALE, EVENT_SALE, EVENT_SALE, EVENT_STOCK_SET}));
    writeFile("timer/saveTime.txt", "2026 12 22 09 40 00");

    Ran restore = runPosCommand({"restore", "before-the-log.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    Log log = readLog();
    ASSERT_EQ(log.tills.size(), 2u) << "no till id of the copy's own for records the shop logged";
    EXPECT_EQ(log.tills[0].id, till);
    EXPECT_EQ(log.tills[0].previous, "");
    const TillIdentity renewed = log.tills[1];
    EXPECT_EQ(renewed.previous, till);
    EXPECT_NE(restore.out.find("It now pushes as till " + renewed.id + " (it was " + till + ")."), std::string::npos)
        << restore.out;
    ASSERT_EQ(log.events[till].size(), 2u) << "the backup's two sales, without its opening stock";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(log.events[till][i].sequence, shop.events[till][i].sequence);
        EXPECT_EQ(log.events[till][i].body, shop.events[till][i].body);
    }
    EXPECT_EQ(kinds(log.events[renewed.id]), std::vector<std::string>{EVENT_STOCK_SET});
    EXPECT_EQ(stockByChanges(log.events[renewed.id]), stockByCode(stockOf(97))) << "the backup's stock, from zero";
}

// Only the records both logs begin with, in the same order and byte for
// byte, keep the shop's till id; the rest are the copy's own, from 1 on.
TEST_F(EventLogTest, ABackupFromBeforeTheLogKeepsAnIdOfItsOwnForWhatTheShopNeverLogged) {
    {
        auto store = openStore();
        ASSERT_TRUE(store->commit(stockSet(stockOf(100), {2026, 12, 22, 0, 0, 0})));
        ASSERT_TRUE(store->commit(paid(FIRST, 99)));
        ASSERT_TRUE(store->commit(paid(SECOND, 97)));
    }
    ASSERT_NO_FATAL_FAILURE(dropTheLog());
    ASSERT_EQ(runPosCommand({"backup", "before-the-log.db"}).status, 0);
    // The shop's own store never held the second sale.
    ASSERT_TRUE(execute("DELETE FROM sale WHERE code = '202612220912'"));
    openStore();
    const std::string till = readLog().tills.at(0).id;
    writeFile("timer/saveTime.txt", "2026 12 22 09 40 00");

    Ran restore = runPosCommand({"restore", "before-the-log.db"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    Log log = readLog();  // every till numbered from 1 without a gap
    ASSERT_EQ(log.tills.size(), 3u);
    EXPECT_EQ(log.tills[0].id, till);
    const std::string own = log.tills[1].id;
    EXPECT_NE(own, till);
    EXPECT_EQ(log.tills[2].previous, own);
    ASSERT_EQ(kinds(log.events[till]), std::vector<std::string>{EVENT_SALE});
    EXPECT_EQ(log.events[till][0].body, FIRST_BODY + R"("stock":[]})");
    ASSERT_EQ(kinds(log.events[own]), (std::vector<std::string>{EVENT_SALE, EVENT_STOCK_SET}));
    EXPECT_NE(log.events[own][0].body.find(R"("receipt":"202612220912")"), std::string::npos);
    EXPECT_EQ(kinds(log.events[log.tills[2].id]), std::vector<std::string>{EVENT_STOCK_SET});

    // Into a directory with no store, nothing is shared.
    std::filesystem::remove_all("timer");
    Ran fresh = runPosCommand({"restore", "before-the-log.db"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    log = readLog();
    ASSERT_EQ(log.tills.size(), 2u);
    EXPECT_EQ(kinds(log.events[log.tills[0].id]), (std::vector<std::string>{EVENT_SALE, EVENT_SALE, EVENT_STOCK_SET}));
}

}  // namespace

namespace {

// A body read back gives what it was made of; anything else is refused.
TEST(EventBody, ReadBackGivesWhatItWasMadeOf) {
    StockChanges stock{};
    stock[0] = -2;
    stock[6] = 5;
    BodyFacts facts;
    ASSERT_TRUE(readBody(saleBody(SECOND, stock), facts));
    EXPECT_EQ(facts.receipt, "202612220912");
    EXPECT_EQ(facts.time, "2026-12-22 09:12:00");
    EXPECT_EQ(facts.amount, 2000);
    EXPECT_EQ(facts.money, 2500);
    EXPECT_EQ(facts.change, 500);
    ASSERT_EQ(facts.lines.size(), 1u);
    EXPECT_EQ(facts.lines[0].code, "001");
    EXPECT_EQ(facts.lines[0].product, "snack");
    EXPECT_EQ(facts.lines[0].price, 1000);
    EXPECT_EQ(facts.lines[0].count, 2);
    ASSERT_EQ(facts.stock.size(), 2u);
    EXPECT_EQ(facts.stock[1].code, "111");
    EXPECT_EQ(facts.stock[1].product, "coffee");
    EXPECT_EQ(facts.stock[1].change, 5);

    SettlementTotals totals{{2026, 12, 22, 0, 0, 0}, 3000, 2, 1000, 1};
    ASSERT_TRUE(readBody(settlementBody({2026, 12, 23, 0, 4, 0}, totals, stock), facts));
    EXPECT_EQ(facts.closedDay, "2026-12-22");
    EXPECT_EQ(facts.totalSales, 3000);
    EXPECT_EQ(facts.saleCount, 2);
    EXPECT_EQ(facts.totalRefund, 1000);
    EXPECT_EQ(facts.refundCount, 1);
    EXPECT_TRUE(facts.lines.empty());

    RefundRecord refund{SECOND, {2026, 12, 23, 0, 20, 0}, toWord("20\"2\\6\n")};
    ASSERT_TRUE(readBody(refundBody(refund, stock), facts));
    EXPECT_EQ(facts.refund, "20\"2\\6\n") << "escaped and read back";
    EXPECT_EQ(facts.receipt, "202612220912");

    for (const char* bad : {"", "{", "{}x", R"({"amount":"1"})", R"({"unknown":1})", R"({"amount":99999999999999999999})",
                            R"({"lines":[{"price":1,}]})", R"({ "amount":1})", R"({"time":"\ud800"})"})
        EXPECT_FALSE(readBody(bad, facts)) << bad;
    EXPECT_TRUE(readBody(R"({"time":"\u00e9\/"})", facts));
    EXPECT_EQ(facts.time, "\xc3\xa9/");
}

}  // namespace
