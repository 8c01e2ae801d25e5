// The receipt printer's queue in the store: a store of the version before
// it brought up to date, a job stored in its record's transaction or not at
// all (and with the record once a failed commit is caught up), and the
// printer thread's marks on a connection of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "library.h"
#include "store.h"
#include "store_print.h"
#include "store_schema.h"
#include "support.h"

namespace {

constexpr const char* DB = "./timer/pos.db";

// A receipt of one item paid with the exact amount. The code is stamped from the time, so receipts
// in one store need times at least a minute apart, such as 10:00 and 10:01.
SaleRecord receipt(ClockTime when) {
    SaleRecord sale{};
    init_SU(&sale);
    sale.item[0].count = 1;
    sale.amount = 1000;
    sale.money = 1000;
    sale.date = when;
    sale.code = stampCode(when);
    return sale;
}

// The event a till would commit for a sale. The stock is the same fixed line for each call, since
// these tests look at the jobs and not at the stock. The job uses the sale's code both as its own
// code and as its barcode, asks for the drawer, and carries 42 as an easily recognised madeAt.
StoreEvent paid(const SaleRecord& sale, bool withJob) {
    StoreEvent event{StoreEvent::PAYMENT};
    event.sale = sale;
    event.stock = {{99, 100, 100, 100, 100, 100, 100}, sale.amount, 0};
    if (withJob) event.print = NewPrintJob{PrintKind::SALE, sale.code.data(), "receipt\ttext\n", sale.code.data(), 42, true};
    return event;
}

// The queueing setting lives outside the store and would leak into the next test. The destructor
// puts it back even when an ASSERT leaves the test early. It goes back to the default {} and not
// to the value before, so nesting two of these does not restore the outer one.
class ScopedQueueing {
public:
    explicit ScopedQueueing(PrintQueueing q) { setPrintQueueing(q); }
    ~ScopedQueueing() { setPrintQueueing({}); }
};

class PrintQueueStore : public ::testing::Test {
protected:
    // Built before SetUp runs, so the relative timer directory and DB land in the scratch
    // directory.
    ScratchDir dir;
    void SetUp() override { std::filesystem::create_directory("timer"); }
    // The fault is a callable the test can keep changing through a captured variable. When the
    // store does not open, the failure is recorded and null comes back, so a caller has to check
    // before using it.
    std::unique_ptr<Store> open(StoreFault fault = {}) {
        auto store = openSqliteStore(DB, std::move(fault));
        EXPECT_TRUE(store) << store.problem().message;
        return store ? std::move(*store) : nullptr;
    }
    // Opens a connection of its own for each call and reads from the file, so it sees only what
    // the store has committed, never a job inside an unfinished transaction. An error records a
    // failure and gives an empty list.
    std::vector<QueuedJob> jobs() {
        Result<PrintQueue> queue = PrintQueue::open(DB, false);
        EXPECT_TRUE(queue) << queue.problem().message;
        if (!queue) return {};
        Result<std::vector<QueuedJob>> all = queue->all();
        EXPECT_TRUE(all) << all.problem().message;
        return all ? *all : std::vector<QueuedJob>{};
    }
};

TEST_F(PrintQueueStore, AStoreOfVersion4IsBroughtUpToDateWithAnEmptyQueue) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DB, &db), SQLITE_OK);
        // Runs steps 0 to 3, which build version 4, the last one without a queue. The version is
        // then set by hand, because it tells the program which steps the file has already had.
        for (int step = 0; step < STORE_PRINT_VERSION - 1; ++step)
            ASSERT_EQ(sqlite3_exec(db, schemaStep(step), nullptr, nullptr, nullptr), SQLITE_OK) << step;
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 4", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // Opening the queue does not upgrade the file. It refuses an older schema, and only opening
    // the store below brings it up to date.
    Result<PrintQueue> before = PrintQueue::open(DB, false);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.problem().message,
              "its schema version 4 is older than this program's 5: start the till once to bring it up to date");
    // The store returned here is a temporary and is closed at the end of the statement, so the
    // later open() starts from an upgraded file instead of upgrading it again.
    ASSERT_TRUE(open());
    EXPECT_EQ(storeNumber(".", "PRAGMA user_version"), STORE_PRINT_VERSION);
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM print_job"), 0);
    EXPECT_TRUE(open()) << "a store of version 5 passes the schema's check";
    EXPECT_TRUE(jobs().empty());
}

TEST_F(PrintQueueStore, AJobIsStoredWithItsRecordAndOnlyWithIt) {
    // The second flag turns on the settlement summary: with it the settlement below queues a third
    // job, while {true, false} in the next test queues none.
    ScopedQueueing printing({true, true});
    bool failing = false;
    // Captures failing by reference, so one open store can be made to fail and then recover.
    std::unique_ptr<Store> store = open([&] { return failing; });
    ASSERT_TRUE(store);
    StoreEvent opened{StoreEvent::STOCK_SET};
    // The day being sold is the 22nd. The summary at the end names this day although the
    // settlement runs on the 23rd.
    opened.openDay = {2026, 12, 22, 9, 0, 0};
    opened.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
    ASSERT_TRUE(store->commit(opened));
    const SaleRecord first = receipt({2026, 12, 22, 10, 0, 0});
    const SaleRecord second = receipt({2026, 12, 22, 10, 1, 0});
    ASSERT_TRUE(store->commit(paid(first, true)));
    failing = true;
    // The commit fails as a whole, yet the event stays pending with its job. That is why catchUp()
    // can later store both without the test handing the sale over again.
    EXPECT_FALSE(store->commit(paid(second, true)));
    EXPECT_EQ(jobs().size(), 1u) << "no job without its record";
    EXPECT_EQ(storeNumber(".", "SELECT count(*) FROM sale"), 1);
    failing = false;
    ASSERT_TRUE(store->catchUp());
    std::vector<QueuedJob> queued = jobs();
    // The jobs come back oldest first, so the recovered one stands after the job committed before
    // the failure.
    ASSERT_EQ(queued.size(), 2u) << "the pending record's job with it";
    EXPECT_EQ(queued[0].made.code, std::string(first.code.data()));
    EXPECT_EQ(queued[1].made.code, std::string(second.code.data()));
    EXPECT_EQ(queued[1].made.text, "receipt\ttext\n");
    EXPECT_EQ(queued[1].made.barcode, std::string(second.code.data()));
    EXPECT_TRUE(queued[1].made.drawer);
    EXPECT_EQ(queued[1].made.madeAt, 42);

    // No print job is attached here: the store makes the summary itself. Its figures come from the
    // records it closes, two sales of 1000 each, so sales 2000, refunds 0 and net 2000. The job's
    // code is the settlement's date, 20261223, and it has neither a barcode nor a drawer kick.
    StoreEvent settled{StoreEvent::SETTLEMENT};
    settled.settledAt = {2026, 12, 23, 0, 0, 0};
    settled.report = "settle_20261223.txt";
    settled.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
    ASSERT_TRUE(store->commit(settled));
    queued = jobs();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[2].made.kind, PrintKind::SETTLEMENT);
    EXPECT_EQ(queued[2].made.code, "20261223");
    EXPECT_EQ(queued[2].made.text,
              "settlement of 20261222\nrun at 2026.12.23.00.00\nreport settle_20261223.txt\n\n"
              "sales 2                     2000\nrefunds 0                      0\nnet                         2000\n");
    EXPECT_TRUE(queued[2].made.barcode.empty());
    EXPECT_FALSE(queued[2].made.drawer);
}

TEST_F(PrintQueueStore, WithoutAPrinterNoJobAndNoSettlementSummary) {
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->commit(paid(receipt({2026, 12, 22, 10, 0, 0}), false)));
    StoreEvent settled{StoreEvent::SETTLEMENT};
    settled.settledAt = {2026, 12, 23, 0, 0, 0};
    settled.report = "settle_20261223.txt";
    ASSERT_TRUE(store->commit(settled));
    // Covers the second way to get no summary: the first settlement ran with queueing at its
    // default, this one with receipts on but summaries off.
    ScopedQueueing receiptsOnly({true, false});
    settled.settledAt = {2026, 12, 24, 0, 0, 0};
    settled.report = "settle_20261224.txt";
    ASSERT_TRUE(store->commit(settled));
    EXPECT_TRUE(jobs().empty());
}

TEST_F(PrintQueueStore, ThePrinterThreadsMarksKeepTriesFirstTryCopyAndDrawer) {
    ScopedQueueing printing({true, false});
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->commit(paid(receipt({2026, 12, 22, 10, 0, 0}), true)));
    ASSERT_TRUE(store->commit(paid(receipt({2026, 12, 22, 10, 1, 0}), true)));
    Result<PrintQueue> queue = PrintQueue::open(DB, true);
    ASSERT_TRUE(queue) << queue.problem().message;
    // Reads the job from the file again at each call, so the checks see the stored marks and not
    // an old copy. The Result holds an optional, hence the two dereferences. An empty queue
    // records a failure and gives a default job.
    auto oldest = [&] {
        Result<std::optional<QueuedJob>> job = queue->oldest();
        EXPECT_TRUE(job && *job);
        return job && *job ? **job : QueuedJob{};
    };
    QueuedJob job = oldest();
    EXPECT_EQ(job.tries, 0);
    EXPECT_FALSE(job.firstTry);
    // The marks are stored before anything is sent: the try is counted, the first try's time set,
    // the job treated as partly sent and its drawer kick dropped. If the program dies in the
    // middle of a send, the next run finds the job in this state.
    ASSERT_TRUE(queue->markSending(job.job));
    job = oldest();
    EXPECT_EQ(job.tries, 1);
    ASSERT_TRUE(job.firstTry);
    // Copied out because job is overwritten below, and the later try must not move this time.
    const long long firstTry = *job.firstTry;
    EXPECT_TRUE(job.sentPartly) << "a kill during the send leaves a COPY";
    EXPECT_FALSE(job.made.drawer) << "never again";
    ASSERT_TRUE(queue->markFailed(job.job, "connection refused by tcp://x:9100", false));
    ASSERT_TRUE(queue->markSending(job.job));
    ASSERT_TRUE(queue->markFailed(job.job, "tcp://x:9100 closed the connection", true));
    job = oldest();
    // Two markSending calls make 2. The markFailed calls add nothing to the count.
    EXPECT_EQ(job.tries, 2);
    EXPECT_EQ(*job.firstTry, firstTry) << "its first try is kept";
    EXPECT_EQ(job.lastError, "tcp://x:9100 closed the connection");
    EXPECT_TRUE(job.sentPartly);
    // With the first job gone, the second sale's job is the oldest. Its drawer flag is still set,
    // which shows that the marks above touched only the job they named.
    ASSERT_TRUE(queue->remove(job.job));
    job = oldest();
    EXPECT_TRUE(job.made.drawer);
    // Clears the drawer request but keeps the job, so its receipt can still be printed without
    // opening the drawer long after the sale.
    ASSERT_TRUE(queue->forgetDrawers());
    EXPECT_FALSE(oldest().made.drawer) << "a job an earlier run left";
    EXPECT_EQ(jobs().size(), 1u);
}

}  // namespace
