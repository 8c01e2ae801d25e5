// No wait for the server without end: a statement held by a lock on the
// server, a backend that stopped (SIGSTOP, as a hung server or a host that
// froze would), a server that accepts a connection and never answers, and
// a stop signal: each ends the wait by its limit or at once, the
// statement cancelled and the connection closed, and says which it was.
// The limits are a second or two here; the deadlines the tests wait on are
// generous, so a busy machine only makes them slower, never wrong.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "pg.h"
#include "pg_support.h"
#include "stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::unique_ptr<PgConnection> connect(const std::string& conninfo, const PgWaits& waits = PgWaits{}) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error, waits);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// The server process of `connection`, stopped while this lives.
class StoppedBackend {
public:
    explicit StoppedBackend(PgConnection& connection) {
        PgResult pid = connection.query("SELECT pg_backend_pid()");
        pid_ = static_cast<pid_t>(pid.integer(0, 0).value_or(0));
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the backend");
    }
    ~StoppedBackend() { kill(pid_, SIGCONT); }

private:
    pid_t pid_ = 0;
};

// A pipe whose read end serves as a stop descriptor.
class StopPipe {
public:
    StopPipe() {
        if (pipe(ends_) != 0) throw std::runtime_error("no pipe");
    }
    ~StopPipe() {
        close(ends_[0]);
        close(ends_[1]);
    }
    int fd() const { return ends_[0]; }
    void stop() { (void)!write(ends_[1], "x", 1); }

private:
    int ends_[2];
};

void expectGivenUp(const PgResult& result, PgFailure failure, const PgConnection& connection) {
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failure(), failure) << result.error();
    EXPECT_TRUE(result.connectionLost());
    EXPECT_FALSE(connection.connected());
    EXPECT_EQ(connection.lastFailure(), failure);
}

TEST(PgWaits, AStatementOnAStoppedBackendEndsByItsQuietLimitAsTryAgain) {
    std::string conninfo = freshDatabase();
    auto db = connect(conninfo, PgWaits{10, 1, -1});
    StoppedBackend stopped(*db);
    Clock::time_point start = Clock::now();
    PgResult result = db->query("SELECT 1");
    expectGivenUp(result, PgFailure::TIMED_OUT, *db);
    EXPECT_TRUE(result.tryAgainLater());
    EXPECT_NE(result.error().find("no word from the server for 1 s"), std::string::npos) << result.error();
    EXPECT_LT(secondsSince(start), 30);
    // Nothing more is sent on a connection given up.
    EXPECT_EQ(db->query("SELECT 1").failure(), PgFailure::LOST);
}

TEST(PgWaits, ACopyIntoAStoppedBackendEndsByItsQuietLimit) {
    std::string conninfo = freshDatabase();
    auto owner = connect(conninfo);
    std::string error;
    ASSERT_TRUE(owner->exec("CREATE TABLE note(id integer, body text)", error)) << error;
    auto db = connect(conninfo, PgWaits{10, 1, -1});
    PgResult pid = db->query("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid.ok()) << pid.error();
    const pid_t backend = static_cast<pid_t>(pid.integer(0, 0).value_or(0));
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += std::to_string(i) + "\t" + std::string(200, 'x') + "\n";
    // Stopped once the COPY has begun: the socket's buffers fill while the
    // backend reads nothing, and then nothing moves.
    int handed = 0;
    CopyProducer producer = [&]() {
        if (handed == 1 && kill(backend, SIGSTOP) != 0) ADD_FAILURE() << "cannot stop the backend";
        if (handed++ == 20000) return CopyPiece{CopyPiece::DONE, ""};
        return CopyPiece{CopyPiece::ROWS, rows};
    };
    Clock::time_point start = Clock::now();
    PgResult copied = db->copyIn("COPY note (id, body) FROM STDIN", producer);
    kill(backend, SIGCONT);
    EXPECT_LT(secondsSince(start), 60);
    expectGivenUp(copied, PgFailure::TIMED_OUT, *db);
    EXPECT_LT(handed, 20000) << "the copy was given up before all was handed";
    EXPECT_EQ(owner->query("SELECT count(*) FROM note").integer(0, 0), 0) << "nothing of the copy is kept";
}

// A lock held on the server ends the wait: the server's own lock_timeout
// (its backend still able to act), or else the client's limit; either way
// worth trying again later.
TEST(PgWaits, ALockHeldOnTheServerEndsTheWaitAsTryAgain) {
    std::string conninfo = freshDatabase();
    auto holder = connect(conninfo);
    std::string error;
    ASSERT_TRUE(holder->exec("CREATE TABLE note(id integer); INSERT INTO note VALUES (1)", error)) << error;
    ASSERT_TRUE(holder->exec("BEGIN; SELECT * FROM note FOR UPDATE", error)) << error;
    auto db = connect(conninfo, PgWaits{10, 2, -1});
    Clock::time_point start = Clock::now();
    PgResult result = db->query("UPDATE note SET id = 2");
    EXPECT_FALSE(result.ok());
    // The server's lock_timeout (half the limit) mostly ends it first; on a
    // busy machine the client's limit may.
    EXPECT_TRUE(result.tryAgainLater()) << result.error();
    if (result.failure() == PgFailure::REFUSED) {
        EXPECT_EQ(result.sqlState(), "55P03") << result.error();
    }
    EXPECT_LT(secondsSince(start), 30);
    ASSERT_TRUE(holder->exec("ROLLBACK", error)) << error;
}

TEST(PgWaits, AStopEndsAnyWaitAtOnceAndCancelsTheStatement) {
    std::string conninfo = freshDatabase();
    StopPipe stop;
    auto db = connect(conninfo, PgWaits{10, 0, stop.fd()});  // no quiet limit: only the stop ends it
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.stop();
    });
    Clock::time_point start = Clock::now();
    PgResult result = db->query("SELECT pg_sleep(600)");
    stopper.join();
    expectGivenUp(result, PgFailure::STOPPED, *db);
    EXPECT_FALSE(result.tryAgainLater());
    EXPECT_NE(result.error().find("stopped by a signal"), std::string::npos) << result.error();
    EXPECT_LT(secondsSince(start), 30);
    // The server was told: the sleep does not go on for its ten minutes.
    auto watcher = connect(conninfo);
    bool gone = false;
    for (Clock::time_point until = Clock::now() + std::chrono::seconds(30); !gone && Clock::now() < until;) {
        PgResult sleeping = watcher->query(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE '%pg_sleep(600)%'"
            " AND pid <> pg_backend_pid()");
        gone = sleeping.integer(0, 0) == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the cancelled statement still runs on the server";

    // A stop that came before a connection is made ends that too.
    std::string error;
    PgFailure failure = PgFailure::NONE;
    EXPECT_EQ(PgConnection::open(conninfo, error, PgWaits{10, 0, stop.fd()}, &failure), nullptr);
    EXPECT_EQ(failure, PgFailure::STOPPED) << error;
}

// A listener that takes connections and never says a word, as a host whose
// server hangs does.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(PgWaits, AServerThatNeverAnswersIsGivenUpByTheConnectionsLimitAsTryAgain) {
    SilentListener silent;
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=x dbname=x sslmode=disable";
    std::string error;
    PgFailure failure = PgFailure::NONE;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(PgConnection::open(conninfo, error, PgWaits{1, 1, -1}, &failure), nullptr);
    EXPECT_EQ(failure, PgFailure::TIMED_OUT) << error;
    EXPECT_NE(error.find("no answer within 1 s"), std::string::npos) << error;
    EXPECT_LT(secondsSince(start), 30);
    // The settings' own limit wins over the caller's.
    failure = PgFailure::NONE;
    EXPECT_EQ(PgConnection::open(conninfo + " connect_timeout=2", error, PgWaits{600, 1, -1}, &failure), nullptr);
    EXPECT_EQ(failure, PgFailure::TIMED_OUT) << error;
    EXPECT_NE(error.find("no answer within 2 s"), std::string::npos) << error;
}

// What a refused connection is: the server's answer needs a person; no
// server at all is worth another try.
TEST(PgWaits, AConnectionRefusedByTheServerNeedsAPersonAndNoServerIsTryAgain) {
    const PgServerPlace& server = sharedServer();
    std::string error;
    PgFailure failure = PgFailure::NONE;
    std::string missing = conninfoFor(server, "no_such_database_here");
    EXPECT_EQ(PgConnection::open(missing, error, PgWaits{}, &failure), nullptr);
    EXPECT_EQ(failure, PgFailure::REFUSED) << error;
    failure = PgFailure::NONE;
    EXPECT_EQ(PgConnection::open("host=/nonexistent-socket-dir port=5999 dbname=x", error, PgWaits{}, &failure),
              nullptr);
    EXPECT_EQ(failure, PgFailure::LOST) << error;
}

// SIGTERM reaches the descriptor of StopSignals, and the signal is taken
// when it goes, so the process is not ended by it afterwards.
TEST(StopSignals, ASignalMakesTheDescriptorReadableAndIsTakenAtTheEnd) {
    {
        StopSignals stop;
        ASSERT_GE(stop.fd(), 0);
        EXPECT_FALSE(stop.requested());
        raise(SIGTERM);  // to this thread: another may not hold it back
        EXPECT_TRUE(stop.waitFor(10000));
        EXPECT_EQ(stop.which(), SIGTERM);
        EXPECT_TRUE(stop.requested()) << "it stays true";
        pollfd watched{stop.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&watched, 1, 0), 1) << "still readable for every later wait";
    }
    // Still here: the signal was taken, not delivered.
    SUCCEED();
}

}  // namespace
