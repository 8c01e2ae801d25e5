// What `pos push` and `pos push --watch` promise, through the real program
// and a real PostgreSQL server: a log longer than many batches arrives
// whole, every event once, and a second push sends nothing; a watch waits
// one second again at every new outage, and stops by itself at what needs
// a hand (a row changed on the server, a newer schema); a push in the
// middle of a batch keeps a restore out of the shop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "event_log.h"
#include "pg.h"
#include "pg_support.h"
#include "push_batch.h"
#include "support_push.h"
#include "records.h"
#include "server_schema.h"
#include "store.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// ---- a long log --------------------------------------------------------------------

// Stock movements on the server by their `why`: how many rows, and their sum.
using Movements = std::map<std::string, std::pair<long long, long long>>;

// Appends events to the log of a store the real terminal made and left, in
// the shapes the till logs them, built by the till's own body builders:
// store days of 99 records from 09:00, one every five minutes (sales of
// one to three lines, every tenth record a refund of the sale before it),
// each day closed by the next day's settlement at midnight, which restocks
// every product to full. It keeps what the log adds up to, as the server's
// tables must: the store's own tables know nothing of these events.
class LongLog {
public:
    // `till` the store's own id, its log one stock set of `stock`.
    LongLog(const ShopDir& shop, std::string till, const std::map<std::string, long long>& stock)
        : shop_(shop), till_(std::move(till)), newest_(1) {
        for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
            auto at = stock.find(CATALOGUE[p].code);
            stock_[p] = at == stock.end() ? 0 : at->second;
            if (stock_[p] != 0) moved("stock set", stock_[p]);
        }
    }

    // `count` more events, in one transaction of the store.
    void append(int count) {
        write(count, [this] { return next(); });
    }

    // One more event: a sale whose body no push can read.
    void appendUnreadable() {
        write(1, [] { return std::pair<const char*, std::string>{EVENT_SALE, "not a sale's body"}; });
    }

    const std::string& till() const { return till_; }
    long long newest() const { return newest_; }
    // The newest event's store time as the push tells it: "2026.12.23.17.10".
    std::string newestStamp() const {
        char text[32];
        std::snprintf(text, sizeof text, "%04d.%02d.%02d.%02d.%02d", last_.year, last_.month, last_.day, last_.hour,
                      last_.minute);
        return text;
    }
    // What the whole log adds up to.
    Figures figures() const {
        Figures f = figures_;
        for (std::size_t p = 0; p < CATALOGUE.size(); ++p) addUnits(f.stock, CATALOGUE[p].code, stock_[p]);
        return f;
    }
    const Movements& movements() const { return movements_; }

private:
    static constexpr int RECORDS_A_DAY = 99;

    // `count` events made by `make` (their kind and body, their time in
    // `last_`), in one transaction of the store.
    void write(int count, const std::function<std::pair<const char*, std::string>()>& make) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(shop_.at("timer/pos.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO event(till_id, sequence, kind, store_time, body)"
                                     " VALUES(?, ?, ?, ?, ?)",
                                     -1, &insert, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < count; ++i) {
            auto [kind, body] = make();
            sqlite3_bind_text(insert, 1, till_.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, ++newest_);
            sqlite3_bind_text(insert, 3, kind, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, storeTimeText(last_).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, body.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(insert);
        }
        EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    // A time of the `day`th store day after the terminal's first.
    static ClockTime dayTime(int day, int minuteOfDay) {
        using namespace std::chrono;
        year_month_day date{sys_days{year{2026} / December / 23} + days{day}};
        return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                static_cast<int>(static_cast<unsigned>(date.day())), minuteOfDay / 60, minuteOfDay % 60, 0};
    }

    static Word codeOf(const ClockTime& t) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute);
        return toWord(text);
    }

    void moved(const std::string& why, long long change) {
        movements_[why].first += 1;
        movements_[why].second += change;
    }

    // The next event: its kind and body, its time in `last_`.
    std::pair<const char*, std::string> next() {
        int day = position_ / (RECORDS_A_DAY + 1);
        int record = position_ % (RECORDS_A_DAY + 1);
        ++position_;
        StockChanges changes{};
        if (record == RECORDS_A_DAY) {
            last_ = dayTime(day + 1, 0);
            SettlementTotals totals{dayTime(day, 0), daySales_, daySaleCount_, dayRefund_, dayRefundCount_};
            figures_.settlements.push_back("total sales : " + std::to_string(daySales_) + ", count : " +
                                           std::to_string(daySaleCount_) + " / total refund : " +
                                           std::to_string(dayRefund_) + ", count : " +
                                           std::to_string(dayRefundCount_));
            daySales_ = daySaleCount_ = dayRefund_ = dayRefundCount_ = 0;
            for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
                changes[p] = FULL_STOCK - stock_[p];
                if (changes[p] != 0) moved("restock", changes[p]);
                stock_[p] = FULL_STOCK;
            }
            return {EVENT_SETTLEMENT, settlementBody(last_, totals, changes)};
        }
        last_ = dayTime(day, 9 * 60 + 5 * record);
        if (record % 10 == 9) {
            RefundRecord refund{lastSale_, last_, codeOf(last_)};
            refund.receipt.status = '1';
            ++figures_.refunds;
            figures_.refundsAmount += lastSale_.amount;
            dayRefund_ += lastSale_.amount;
            ++dayRefundCount_;
            for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
                changes[p] = lastSale_.item[p].count;
                addUnits(figures_.unitsRefunded, CATALOGUE[p].code, changes[p]);
                stock_[p] += changes[p];
                if (changes[p] != 0) moved("refund", changes[p]);
            }
            return {EVENT_REFUND, refundBody(refund, changes)};
        }
        SaleRecord sale{};
        init_SU(&sale);
        for (int line = 0; line <= sales_ % 3; ++line) {
            std::size_t p = static_cast<std::size_t>((sales_ + 3 * line) % 7);  // three different products at most
            sale.item[p].count = 1 + (sales_ + line) % 3;
            sale.amount += sale.item[p].price * sale.item[p].count;
        }
        ++sales_;
        sale.money = sale.amount + 500;
        sale.change = 500;
        sale.date = last_;
        sale.code = codeOf(last_);
        ++figures_.sales;
        figures_.salesAmount += sale.amount;
        daySales_ += sale.amount;
        ++daySaleCount_;
        for (std::size_t p = 0; p < CATALOGUE.size(); ++p) {
            changes[p] = -sale.item[p].count;
            addUnits(figures_.unitsSold, CATALOGUE[p].code, sale.item[p].count);
            stock_[p] += changes[p];
            if (changes[p] != 0) moved("sale", changes[p]);
        }
        lastSale_ = sale;
        return {EVENT_SALE, saleBody(sale, changes)};
    }

    const ShopDir& shop_;
    std::string till_;
    long long newest_;
    int position_ = 0;  // events appended
    int sales_ = 0;
    ClockTime last_{};
    SaleRecord lastSale_{};
    std::array<long long, PRODUCT_COUNT> stock_{};
    long long daySales_ = 0, daySaleCount_ = 0, dayRefund_ = 0, dayRefundCount_ = 0;
    Figures figures_;
    Movements movements_;
};

// The server holds every event of the long log exactly once, numbered from
// 1 without a gap, byte for byte as the store holds it, and its tables add
// up to what the log does.
void expectServerHoldsTheLog(const std::string& conninfo, const ShopDir& shop, const LongLog& log) {
    std::string till;
    std::vector<LoggedEvent> events = tillEvents(shop, till);
    ASSERT_EQ(till, log.till());
    ASSERT_EQ(static_cast<long long>(events.size()), log.newest());
    auto db = connectTo(conninfo);
    PgResult held = db->query(
        "SELECT sequence, kind, store_time, body FROM pos.event WHERE till_id = $1 ORDER BY sequence", {till});
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_EQ(held.rows(), static_cast<int>(events.size())) << "events of till " << till << " on the server";
    int differing = 0;
    for (int r = 0; r < held.rows() && differing < 5; ++r) {
        const LoggedEvent& event = events[static_cast<std::size_t>(r)];
        bool same = held.integer(r, 0) == r + 1 && held.text(r, 1) == event.kind &&
                    held.text(r, 2) == event.storeTime && held.text(r, 3) == event.body;
        if (!same) ++differing;
        EXPECT_TRUE(same) << "row " << r + 1 << " on the server: sequence " << held.text(r, 0) << " "
                          << held.text(r, 1) << " " << held.text(r, 3) << "\nin the store: sequence " << event.sequence
                          << " " << event.kind << " " << event.body;
    }
    EXPECT_EQ(serverFigures(*db, till), log.figures()) << "server (left) and log (right)";
    Movements movements;
    PgResult byWhy = db->query(
        "SELECT why, count(*), sum(change) FROM pos.stock_movement WHERE till_id = $1 GROUP BY 1", {till});
    ASSERT_TRUE(byWhy.ok()) << byWhy.error();
    for (int r = 0; r < byWhy.rows(); ++r)
        movements[byWhy.text(r, 0)] = {byWhy.integer(r, 1).value_or(-1), byWhy.integer(r, 2).value_or(-1)};
    EXPECT_EQ(movements, log.movements()) << "stock movements by why: rows and their sum";
    expectMovementsNamedByTheirEvents(*db, till);
    expectEveryTillAtItsNewestEvent(*db);
}

// How many rows each of the server's tables holds, as one line.
std::string tableRows(PgConnection& db) {
    std::string rows;
    for (const char* table : {"till", "event", "sale", "sale_line", "refund", "refund_line", "settlement",
                              "stock_movement"}) {
        PgResult count = db.query(std::string("SELECT count(*) FROM pos.") + table);
        rows += std::string(table) + " " + (count.ok() ? count.text(0, 0) : count.error()) + "; ";
    }
    return rows;
}

// The first push sends one transaction of batches whole and two batches
// more in another; the second starts in the middle of the log and crosses
// into a second batch.
TEST(PushPromises, ALogOfManyBatchesArrivesWholeEveryEventOnceAndAgainSendsNothing) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    std::string id;
    std::vector<LoggedEvent> opening = tillEvents(shop, id);
    ASSERT_EQ(opening.size(), 1u);
    ASSERT_EQ(opening[0].kind, EVENT_STOCK_SET);
    LongLog log(shop, id, storeFigures(shop).stock);
    std::string conninfo = freshDatabase();

    long long onServer = 0;
    for (int more : {BATCH_EVENTS * (TRANSACTION_BATCHES + 1) + 2344, BATCH_EVENTS + 500}) {
        SCOPED_TRACE(std::to_string(more) + " events more");
        ASSERT_NO_FATAL_FAILURE(log.append(more));
        long long sent = log.newest() - onServer;
        onServer = log.newest();
        Ran pushed = push(shop, conninfo);
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(pushed.err, "");
        std::string newest = std::to_string(log.newest());
        EXPECT_EQ(pushed.out, "pushed " + std::to_string(sent) + " events of till " + id + ", the newest of " +
                                  log.newestStamp() + "\ntill " + id + ": newest event here " + newest +
                                  ", on the server " + newest + ", 0 not pushed\n");
        ASSERT_NO_FATAL_FAILURE(expectServerHoldsTheLog(conninfo, shop, log));
    }

    auto db = connectTo(conninfo);
    std::string before = tableRows(*db);
    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    std::string newest = std::to_string(log.newest());
    EXPECT_EQ(again.out, "nothing to push\ntill " + id + ": newest event here " + newest + ", on the server " +
                             newest + ", 0 not pushed\n");
    EXPECT_EQ(tableRows(*db), before);
}

// A failure rolls back the transaction it is in, and the push stops: the
// transactions before it stay on the server, the till's row at their newest
// event, and the next push starts after them.
TEST(PushPromises, ABodyThatCannotBeReadStopsThePushAfterTheTransactionsBeforeIt) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    std::string id;
    tillEvents(shop, id);
    LongLog log(shop, id, storeFigures(shop).stock);
    const int committed = BATCH_EVENTS * TRANSACTION_BATCHES;  // the first transaction's, the stock set among them
    ASSERT_NO_FATAL_FAILURE(log.append(committed - 1));
    ASSERT_NO_FATAL_FAILURE(log.append(BATCH_EVENTS + 10));  // a batch whole in the second transaction
    log.appendUnreadable();
    std::string unreadable = std::to_string(log.newest());
    ASSERT_NO_FATAL_FAILURE(log.append(5));
    std::string conninfo = freshDatabase();

    for (int time = 1; time <= 2; ++time) {
        SCOPED_TRACE("push " + std::to_string(time));
        Ran pushed = push(shop, conninfo);
        EXPECT_EQ(pushed.status, 1);
        EXPECT_EQ(pushed.out, "");
        EXPECT_EQ(pushed.err, "pos: cannot push: till " + id + ", sequence " + unreadable +
                                  ": its body in this store cannot be read\n");
        auto db = connectTo(conninfo);
        PgResult held = db->query("SELECT count(*), max(e.sequence), max(t.last_sequence) FROM pos.event e"
                                  " JOIN pos.till t USING (till_id) WHERE till_id = $1",
                                  {id});
        ASSERT_TRUE(held.ok()) << held.error();
        std::string at = std::to_string(committed);
        EXPECT_EQ(held.text(0, 0) + " " + held.text(0, 1) + " " + held.text(0, 2), at + " " + at + " " + at);
    }
}

// ---- the watch -----------------------------------------------------------------------

// The waits the watch told on standard error, in order ("pos: push: trying
// again in 2 s: ...").
std::vector<int> retryWaits(const Command& watch) {
    const std::string told = "pos: push: trying again in ";
    std::vector<int> waits;
    std::istringstream err(watch.err());
    for (std::string line; std::getline(err, line);)
        if (line.rfind(told, 0) == 0) waits.push_back(std::stoi(line.substr(told.size())));
    return waits;
}

// How many pushes the watch told of: each ends with the till's status line.
int statusLines(const Command& watch) {
    int lines = 0;
    std::istringstream out(watch.out());
    for (std::string line; std::getline(out, line);) lines += line.rfind("till ", 0) == 0;
    return lines;
}

// Every outage is waited for from one second on, however long the one
// before lasted: the waits are read from the watch's own lines.
TEST(PushPromises, AWatchWaitsOneSecondAgainAtEveryNewOutage) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 1);
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    ASSERT_TRUE(eventually([&] { return statusLines(watch) == 1; })) << watch.err();

    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        std::size_t told = retryWaits(watch).size();
        int pushes = statusLines(watch);
        server.stopImmediately();
        aFewSales(till, 1, outage);  // the watch sees the store change and finds no server
        ASSERT_TRUE(eventually([&] { return retryWaits(watch).size() >= told + 2; })) << watch.err();
        std::vector<int> waits = retryWaits(watch);
        EXPECT_EQ(waits[told], 1) << watch.err();
        EXPECT_EQ(waits[told + 1], 2) << watch.err();
        server.start();
        ASSERT_TRUE(eventually([&] { return statusLines(watch) > pushes; }))
            << "the watch pushes once the server is back: " << watch.err();
    }
    till.terminate();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    expectServerHoldsTheTill(conninfo, shop);
}

// A row the server holds with other bytes needs a hand: the watch stops at
// once by itself, with status 1, naming the till and the sequence.
TEST(PushPromises, AWatchThatMeetsARowChangedOnTheServerStopsByItself) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    std::string conninfo = freshDatabase();
    Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
    ASSERT_TRUE(eventually([&] { return statusLines(watch) == 1; })) << watch.err();
    std::string id;
    std::vector<LoggedEvent> events = tillEvents(shop, id);
    std::string newest = std::to_string(events.back().sequence);
    auto db = connectTo(conninfo);
    ASSERT_TRUE(db->query("UPDATE pos.event SET body = body || ' ' WHERE till_id = $1 AND sequence = $2", {id, newest})
                    .ok());

    aFewSales(till, 1, 2);  // the watch's next push sends the changed row again
    EXPECT_EQ(watch.wait(60), 1) << "it stops without a signal: " << watch.err();
    EXPECT_EQ(watch.err(), "pos: cannot push: till " + id + ", sequence " + newest +
                               ": the server holds this event with other content than this store's; the server's "
                               "row is kept, and nothing more of this till is pushed\n");
    PgResult kept = db->query("SELECT body FROM pos.event WHERE till_id = $1 AND sequence = $2", {id, newest});
    EXPECT_EQ(kept.text(0, 0), events.back().body + " ");
    EXPECT_EQ(serverEvents(conninfo), events.back().sequence) << "nothing more of the till";
    till.terminate();
}

// A server whose schema a newer pos made is never pushed to by this one:
// the watch stops at once by itself, with status 1.
// Also when the owner migrates the server to a newer schema while the watch
// runs: it looks at the schema at every push.
TEST(PushPromises, AWatchStopsByItselfAtANewerServerSchema) {
    for (bool whileWatching : {false, true}) {
        SCOPED_TRACE(whileWatching ? "made newer while the watch runs" : "newer before the watch starts");
        ShopDir shop;
        Till till(shop);
        till.start("2026 12 22 09 00 00");
        aFewSales(till, 1);
        std::string conninfo = freshDatabase();
        ASSERT_EQ(push(shop, conninfo).status, 0);
        auto db = connectTo(conninfo);
        auto newer = [&] { ASSERT_TRUE(db->query("UPDATE pos.schema_version SET version = version + 1").ok()); };
        if (!whileWatching) newer();

        Command watch(shop.path(), {"push", "--to", conninfo, "--watch"});
        if (whileWatching) {
            ASSERT_TRUE(eventually([&] { return watch.out().find(" not pushed\n") != std::string::npos; }))
                << watch.err();
            newer();
            aFewSales(till, 1, 1);  // the store changes: the watch pushes
        }
        long long pushed = serverEvents(conninfo);
        EXPECT_EQ(watch.wait(60), 1) << "it stops without a signal: " << watch.err();
        EXPECT_EQ(watch.err(), "pos: cannot push: the server's schema pos is at version " +
                                   std::to_string(serverSchemaVersion() + 1) + ", newer than this program's " +
                                   std::to_string(serverSchemaVersion()) + ": push with a newer pos\n");
        EXPECT_EQ(watch.out().find("pushed "), std::string::npos) << watch.out();
        EXPECT_EQ(serverEvents(conninfo), pushed);
        till.terminate();
    }
}

// ---- a push and a restore --------------------------------------------------------------

// Every file under `dir` by its path there, with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = readFile(entry.path().string());
    return files;
}

// A push holds the shop against a restore while it works: the restore is
// refused and changes nothing, and the push goes on to its end.
TEST(PushPromises, ARestoreIsRefusedWhileAPushIsInTheMiddleOfABatch) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    std::string conninfo = freshDatabase();
    ASSERT_EQ(push(shop, conninfo).status, 0);
    long long pushedBefore = serverEvents(conninfo);
    aFewSales(till, 2, 2);
    till.terminate();
    Command backup(shop.path(), {"backup", "shop.backup"});
    ASSERT_EQ(backup.wait(), 0) << backup.err();

    auto locker = holdBatchesUp(conninfo);
    Command held(shop.path(), {"push", "--to", conninfo});
    ASSERT_TRUE(pushWaitsForALock(*connectTo(conninfo))) << held.err();
    std::map<std::string, std::string> before = filesUnder(shop.path());
    Command restore(shop.path(), {"restore", "shop.backup"});
    EXPECT_EQ(restore.wait(), 1);
    EXPECT_EQ(restore.err(),
              "pos: cannot restore shop.backup: a terminal or another pos command is using this directory\n");
    EXPECT_EQ(restore.out(), "");
    EXPECT_TRUE(filesUnder(shop.path()) == before) << "the restore changed the shop's files";

    std::string error;
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
    EXPECT_EQ(held.wait(), 0) << held.err();
    std::string id;
    std::size_t events = tillEvents(shop, id).size();
    EXPECT_EQ(held.out().rfind("pushed " + std::to_string(static_cast<long long>(events) - pushedBefore) +
                                   " events of till " + id + ", the newest of ",
                               0),
              0u)
        << held.out();
    expectServerHoldsTheTill(conninfo, shop);
}

}  // namespace
