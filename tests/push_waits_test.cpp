// No wait without end for the push and the report: a lock held on the
// server and a backend that stopped (SIGSTOP, as a hung server or a frozen
// host would) end a push by its --timeout as "try again later"; SIGTERM ends
// a push, a watch and a report at once whatever they wait on, the batch in
// flight cancelled; and what was cut off is pushed whole the next time.
// The limits the tests wait on are generous, so a busy machine only makes
// them slower; a test that must show a wait did NOT run to its limit gives
// the program a limit of ten minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "pg.h"
#include "pg_support.h"
#include "push.h"
#include "support_push.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A till that sold a few things and stopped, pushed once, then sold more:
// its next push has a batch to send.
void aTillWithEventsToPush(const ShopDir& shop, const std::string& conninfo) {
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    aFewSales(till, 2);
    ASSERT_EQ(push(shop, conninfo).status, 0);
    aFewSales(till, 3, 2);
    till.terminate();
}

// The backend of the one session of the program's (application_name pos)
// that waits for a lock, stopped while this lives; the lock held until then
// by `locker` is let go once it is stopped, so that nothing but the stopped
// backend holds the session up.
class StoppedBackend {
public:
    StoppedBackend(PgConnection& watcher, std::unique_ptr<PgConnection> locker) {
        PgResult pid = watcher.query(
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend'"
            " AND application_name = 'pos' AND wait_event_type = 'Lock'");
        pid_ = pid.rows() == 1 ? static_cast<pid_t>(pid.integer(0, 0).value_or(0)) : 0;
        if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) pid_ = 0;
        std::string error;
        locker->exec("ROLLBACK", error);
    }
    ~StoppedBackend() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

TEST(PushWaits, ARowLockHeldOnTheTillsRowEndsThePushByItsTimeoutAsTryAgain) {
    ShopDir shop;
    std::string conninfo = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(aTillWithEventsToPush(shop, conninfo));
    // A session that may read the till's row holds it locked, as any role
    // with the push's grants could.
    auto holder = connectTo(conninfo);
    std::string error;
    ASSERT_TRUE(holder->exec("BEGIN; SELECT * FROM pos.till FOR UPDATE", error)) << error;
    Clock::time_point start = Clock::now();
    Ran held = push(shop, conninfo, {"--timeout", "2"});
    EXPECT_EQ(held.status, PUSH_TRY_AGAIN_LATER) << held.err;
    EXPECT_LT(secondsSince(start), 60);
    EXPECT_EQ(held.err.rfind("pos: cannot push: ", 0), 0u) << held.err;
    EXPECT_EQ(held.out, "");
    ASSERT_TRUE(holder->exec("ROLLBACK", error)) << error;

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    expectServerHoldsTheTill(conninfo, shop);
}

TEST(PushWaits, AStoppedBackendEndsThePushByItsTimeoutAsTryAgain) {
    ShopDir shop;
    std::string conninfo = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(aTillWithEventsToPush(shop, conninfo));
    auto locker = holdBatchesUp(conninfo);
    auto watcher = connectTo(conninfo);
    Command cutOff(shop.path(), {"push", "--to", conninfo, "--timeout", "2"});
    ASSERT_TRUE(pushWaitsForALock(*watcher)) << cutOff.err();
    Clock::time_point start = Clock::now();
    {
        StoppedBackend stopped(*watcher, std::move(locker));
        ASSERT_TRUE(stopped.stopped());
        EXPECT_EQ(cutOff.wait(60), PUSH_TRY_AGAIN_LATER) << cutOff.err();
        EXPECT_LT(secondsSince(start), 60);
    }
    EXPECT_NE(cutOff.err().find("no word from the server for 2 s"), std::string::npos) << cutOff.err();

    Ran again = push(shop, conninfo);
    ASSERT_EQ(again.status, 0) << again.err;
    expectServerHoldsTheTill(conninfo, shop);
}

// SIGTERM while the batch waits on a backend that will not answer (its
// limit ten minutes away): the push says what it did and exits to be tried
// again later; the watch ends with 0. Neither waits for the server.
TEST(PushWaits, SigtermEndsAPushAndAWatchAtOnceWhateverTheyWaitOn) {
    for (bool watching : {false, true}) {
        SCOPED_TRACE(watching ? "pos push --watch" : "pos push");
        ShopDir shop;
        std::string conninfo = freshDatabase();
        ASSERT_NO_FATAL_FAILURE(aTillWithEventsToPush(shop, conninfo));
        auto locker = holdBatchesUp(conninfo);
        auto watcher = connectTo(conninfo);
        std::vector<std::string> arguments{"push", "--to", conninfo, "--timeout", "600"};
        if (watching) arguments.push_back("--watch");
        Command pushing(shop.path(), arguments);
        ASSERT_TRUE(pushWaitsForALock(*watcher)) << pushing.err();
        {
            StoppedBackend stopped(*watcher, std::move(locker));
            ASSERT_TRUE(stopped.stopped());
            Clock::time_point start = Clock::now();
            pushing.signal(SIGTERM);
            EXPECT_EQ(pushing.wait(60), watching ? 0 : PUSH_TRY_AGAIN_LATER) << pushing.err();
            EXPECT_LT(secondsSince(start), 60);
        }
        if (!watching) {
            EXPECT_EQ(pushing.err(),
                      "pos: push: stopped by a signal: nothing was pushed; the rest is sent by the next push\n");
            EXPECT_EQ(pushing.out(), "");
        }
        Ran again = push(shop, conninfo);
        ASSERT_EQ(again.status, 0) << again.err;
        expectServerHoldsTheTill(conninfo, shop);
    }
}

// A push beside this one may send events after this one asked the
// server's newest and before its transaction holds the till's row (here the
// test's session, holding the row, sends the next event as that push
// would): the push then compares that event too and sends only those after
// it, each once; sent with other bytes, it stops the push, naming it.
TEST(PushWaits, AnEventSentBesideThePushWhileItWaitedIsComparedAndNotSentAgain) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "sent as the store holds it" : "sent with other bytes");
        ShopDir shop;
        std::string conninfo = freshDatabase();
        ASSERT_NO_FATAL_FAILURE(aTillWithEventsToPush(shop, conninfo));
        std::string till;
        std::vector<LoggedEvent> events = tillEvents(shop, till);
        long long there = serverEvents(conninfo);
        ASSERT_GT(static_cast<long long>(events.size()), there + 1);
        const LoggedEvent& next = events[static_cast<std::size_t>(there)];
        auto holder = connectTo(conninfo);
        std::string error;
        ASSERT_TRUE(holder->exec("BEGIN; SELECT * FROM pos.till FOR UPDATE", error)) << error;
        Command pushing(shop.path(), {"push", "--to", conninfo, "--timeout", "600"});
        auto watcher = connectTo(conninfo);
        ASSERT_TRUE(pushWaitsForALock(*watcher)) << pushing.err();
        PgResult beside = holder->query(
            "INSERT INTO pos.event (till_id, sequence, kind, store_time, body) VALUES ($1, $2, $3, $4, $5)",
            {till, std::to_string(next.sequence), next.kind, next.storeTime, same ? next.body : next.body + " "});
        ASSERT_TRUE(beside.ok()) << beside.error();
        ASSERT_TRUE(holder->exec("COMMIT", error)) << error;

        EXPECT_EQ(pushing.wait(60), same ? 0 : 1) << pushing.err();
        PgResult held = watcher->query("SELECT count(*), count(DISTINCT sequence), max(sequence) FROM pos.event");
        ASSERT_TRUE(held.ok()) << held.error();
        long long count = same ? static_cast<long long>(events.size()) : there + 1;
        EXPECT_EQ(held.text(0, 0) + " " + held.text(0, 1) + " " + held.text(0, 2),
                  std::to_string(count) + " " + std::to_string(count) + " " + std::to_string(events[count - 1].sequence));
        if (same) {
            PgResult bodies = watcher->query("SELECT string_agg(body, '|' ORDER BY sequence) FROM pos.event");
            std::string store;
            for (const LoggedEvent& event : events) store += (store.empty() ? "" : "|") + event.body;
            EXPECT_EQ(bodies.text(0, 0), store);
        } else {
            EXPECT_NE(pushing.err().find("till " + till + ", sequence " + std::to_string(next.sequence) +
                                         ": the server holds this event with other content than this store's"),
                      std::string::npos)
                << pushing.err();
        }
    }
}

// The report's waits: a lock held on a table it reads ends it by its
// --timeout, and SIGTERM ends it at once; both are "try again later".
TEST(ReportWaits, ALockOnTheServerEndsTheReportByItsTimeoutAndSigtermAtOnce) {
    ShopDir shop;
    std::string conninfo = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(aTillWithEventsToPush(shop, conninfo));
    auto locker = connectTo(conninfo);
    std::string error;
    ASSERT_TRUE(locker->exec("BEGIN; LOCK TABLE pos.sale IN ACCESS EXCLUSIVE MODE", error)) << error;

    Clock::time_point start = Clock::now();
    Command timedOut(shop.path(), {"report", "--from", conninfo, "--timeout", "2"});
    EXPECT_EQ(timedOut.wait(60), 75) << timedOut.err();
    EXPECT_LT(secondsSince(start), 60);
    EXPECT_EQ(timedOut.err().rfind("pos: cannot report from the server: ", 0), 0u) << timedOut.err();
    EXPECT_EQ(timedOut.out(), "");

    Command stopped(shop.path(), {"report", "--from", conninfo, "--timeout", "600"});
    auto watcher = connectTo(conninfo);
    ASSERT_TRUE(pushWaitsForALock(*watcher)) << stopped.err();
    start = Clock::now();
    stopped.signal(SIGTERM);
    EXPECT_EQ(stopped.wait(60), 75) << stopped.err();
    EXPECT_LT(secondsSince(start), 60);
    EXPECT_NE(stopped.err().find("stopped by a signal"), std::string::npos) << stopped.err();
    ASSERT_TRUE(locker->exec("ROLLBACK", error)) << error;
}

// What a connection is refused for decides the status: a login the server
// refuses (no such database) needs a person, 1; no server at all may pass, 75.
TEST(PushWaits, ALoginTheServerRefusesIsForAPersonAndNoServerIsForLater) {
    ShopDir shop;
    Till till(shop);
    till.start("2026 12 22 09 00 00");
    till.terminate();
    const PgServerPlace& server = sharedServer();
    Ran refused = push(shop, conninfoFor(server, "no_database_of_this_name"));
    EXPECT_EQ(refused.status, 1) << refused.err;
    Ran away = push(shop, "host=/nonexistent-socket-directory port=5999 dbname=x");
    EXPECT_EQ(away.status, PUSH_TRY_AGAIN_LATER) << away.err;
    Command report(shop.path(), {"report", "--from", conninfoFor(server, "no_database_of_this_name")});
    EXPECT_EQ(report.wait(), 1) << report.err();
}

}  // namespace
