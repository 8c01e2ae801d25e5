// The program's one door to a PostgreSQL server: a connection, the results
// of its statements, statements with bound text parameters, COPY FROM STDIN
// and one transaction at a time, over libpq.
//
// No wait is without end. libpq is used without blocking, and every wait
// for the server polls its socket beside a descriptor that a stop signal
// makes readable: a connection not made within its limit, a statement
// during which nothing was sent or received for the quiet limit (a lock
// held on the server, a stopped backend, a network gone silent) and a stop
// signal each end the wait. The statement is then cancelled (the server
// rolls its transaction back) and the connection closed. The server's own
// lock_timeout and statement_timeout are set from the same limit, and TCP
// keepalives and tcp_user_timeout are on unless the settings say otherwise,
// so a backend that can still act ends its own waits too.
//
// Every failure is told as what was being done followed by libpq's own
// message. A password never appears in a message made here: the connection
// settings are never echoed, and a password they hold is cut out of
// whatever libpq says.
//
// Threads: a connection, its transaction and its results are used by one
// thread at a time; the programs that talk to the server (the push, the
// report) are processes of their own. A cancel request is sent from a
// short-lived thread of its own, so that a silent network cannot hold the
// caller past a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// libpq's own types, so that callers need not include libpq-fe.h.
struct pg_conn;
struct pg_result;

// How long the program waits for a server, and what else ends a wait.
struct PgWaits {
    // A connection not made after this long is given up (unless the
    // settings or PGCONNECT_TIMEOUT give another limit). 0: no limit.
    int connectSeconds = 10;
    // A statement during which nothing is sent or received for this long
    // is given up; the server's lock_timeout is set to half of it (so the
    // server, which can end a lock wait cleanly, mostly comes first) and
    // its statement_timeout to ten times it. 0: no limit.
    int quietSeconds = 30;
    // A descriptor that becomes readable when the program is asked to stop
    // (a signalfd); every wait ends when it does. -1: none.
    int stopFd = -1;
};

// Why a statement or a connection failed.
enum class PgFailure {
    NONE,       // it did not
    REFUSED,    // the server (or libpq, before asking it) refused it; the connection stands
    LOST,       // the connection broke, the server ended the session, or none could be made
    TIMED_OUT,  // nothing moved for the quiet limit (or the connection's limit); cancelled and closed
    STOPPED,    // a stop signal came; cancelled and closed
};

// Frees a result with PQclear (null is fine).
struct PgResultClearer {
    void operator()(pg_result* result) const;
};

// Closes a connection with PQfinish (null is fine).
struct PgConnectionCloser {
    void operator()(pg_conn* connection) const;
};

// The outcome of one statement: its rows in text form, or why it failed.
class PgResult {
public:
    // A failure with no result from the server; `error` says what,
    // `connectionLost` whether the connection went with it.
    explicit PgResult(std::string error, bool connectionLost = false);
    // A failure of the kind `failure` (not NONE) with no result from the server.
    PgResult(std::string error, PgFailure failure);
    // Takes over `result` (not null); `context` says what was being done,
    // for the error.
    PgResult(pg_result* result, const std::string& context);

    // The statement ran (a command, or a query with its rows).
    bool ok() const { return error_.empty(); }
    // Empty when ok(); else what was being done and libpq's message.
    const std::string& error() const { return error_; }
    // The statement failed because the session ended: the server went or
    // ended it (FATAL), libpq lost it, or a wait was given up (timed out or
    // stopped). Only a new connection helps; a statement the server merely
    // refused leaves this false.
    bool connectionLost() const { return failure_ != PgFailure::NONE && failure_ != PgFailure::REFUSED; }
    // Why it failed; NONE when ok().
    PgFailure failure() const { return failure_; }
    // The server's SQLSTATE for the failure ("42501"); "" when ok() or the
    // server gave none.
    const std::string& sqlState() const { return sqlState_; }
    // Whether trying again later may well work: the connection was lost or
    // timed out, or the server refused for a passing reason (it is
    // starting or shutting down, out of connections, a lock or statement
    // timeout, a serialization failure or deadlock). False for a stop
    // signal and for a refusal a person must look at.
    bool tryAgainLater() const;
    // The rows returned (0 for a command or a failure).
    int rows() const;
    int columns() const;
    // The value at (row, column) as text; "" for NULL or outside the result.
    std::string text(int row, int column) const;
    // Whether the value is NULL; true outside the result too.
    bool isNull(int row, int column) const;
    // The value as a 64-bit whole number; empty for NULL, outside the
    // result, or text that is not a whole number in range.
    std::optional<std::int64_t> integer(int row, int column) const;
    // The rows a command touched (INSERT, UPDATE, DELETE, COPY ...); 0 when
    // it says none.
    std::int64_t affected() const;
    // The command's tag as the server gave it ("INSERT 0 1", "COMMIT");
    // "" for a failure.
    std::string tag() const;

private:
    std::unique_ptr<pg_result, PgResultClearer> result_;
    std::string error_;
    PgFailure failure_ = PgFailure::NONE;
    std::string sqlState_;
};

// One piece handed to copyIn by its producer.
struct CopyPiece {
    enum Kind {
        ROWS,   // `text` holds rows in COPY text format; a chunk may end mid-row
        DONE,   // every row has been handed
        ABORT,  // give up: nothing of this COPY is kept; `text` says why
    };
    Kind kind;
    std::string text;
};

// Called by copyIn until it answers DONE or ABORT.
using CopyProducer = std::function<CopyPiece()>;

// A connection to one database, closed when it goes.
class PgConnection {
    struct Key {
        explicit Key() = default;
    };

public:
    // Connects with `conninfo`: a PostgreSQL URL, a key=value list, or ""
    // for libpq's environment alone (PGHOST, PGDATABASE, PGPASSWORD,
    // ~/.pgpass, PGSSLMODE ... work as libpq has them), waiting as `waits`
    // allows. Null, with `error` set (and `failure`, when given, saying
    // why), when the settings cannot be read or the server cannot be
    // reached or refuses; the error never holds the conninfo nor its
    // password.
    static std::unique_ptr<PgConnection> open(const std::string& conninfo, std::string& error,
                                              const PgWaits& waits = PgWaits{}, PgFailure* failure = nullptr);

    // For open() only (the key is private): takes over `connection`.
    PgConnection(Key, pg_conn* connection, std::string password, PgWaits waits);
    ~PgConnection();
    PgConnection(PgConnection&&) noexcept;
    PgConnection& operator=(PgConnection&&) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs `sql`, one or more statements without parameters (DDL, BEGIN,
    // COMMIT). False, with `error` set, when one of them fails; the later
    // ones are then not run.
    bool exec(const std::string& sql, std::string& error);
    // Runs one statement with `params` bound as text to $1, $2 ...; an
    // empty optional is NULL. The values never become part of the SQL. A
    // value holding a NUL byte is refused without asking the server.
    PgResult query(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
    // Runs `sql`, a COPY ... FROM STDIN, and sends what `producer` hands
    // until it says DONE (the rows are then kept) or ABORT (the server is
    // told why and keeps none of them). The result holds the rows copied,
    // or the error: the server's, or "aborted: <why>".
    PgResult copyIn(const std::string& sql, const CopyProducer& producer);
    // `name` quoted as an SQL identifier, for the DDL that cannot bind a
    // name (CREATE DATABASE); empty when libpq cannot quote it.
    std::string quoteIdentifier(const std::string& name);
    // Whether the connection still stands, as far as has been seen: false
    // once a statement found the session lost (connectionLost()). It asks
    // the server nothing, so a server gone since the last statement is
    // noticed at the next one.
    bool connected() const;
    // Why the latest statement failed (NONE when it did not), also for exec().
    PgFailure lastFailure() const { return lastFailure_; }
    // Whether the latest statement's failure may pass when tried again
    // later (PgResult::tryAgainLater), also for exec().
    bool lastFailureMayPass() const { return lastMayPass_; }

private:
    // libpq's latest message on this connection, the password cut out.
    std::string lastMessage() const;
    // `result` as a PgResult, a null one (no connection, no memory) told
    // with libpq's message; notes whether it lost the connection.
    PgResult resultOf(pg_result* result, const std::string& context);
    // Notes whether `result` lost the connection, and returns it.
    PgResult noted(PgResult result);
    // Waits until the socket can be read (or, with `write`, written), as
    // waits_ allows; NONE when it can.
    PgFailure awaitSocket(bool write) const;
    // Sends what libpq holds; NONE once all is sent.
    PgFailure flushAll();
    // The results of the statement sent, the last one kept (a COPY's start
    // ends them); a wait given up abandons the statement.
    PgResult collect(const std::string& context);
    // Gives up the statement in flight after `failure` (TIMED_OUT or
    // STOPPED): a cancel request, then the connection closed.
    PgResult abandon(PgFailure failure, const std::string& context);
    // Sends a statement with `send`, then waits for its results.
    PgResult run(const std::string& context, const std::function<int(pg_conn*)>& send);
    // Waits until a result can be taken without waiting; NONE when it can.
    PgFailure awaitResult();
    // What to say of a statement given to copyIn that started no COPY FROM
    // STDIN (its first result `start`, taken over), its results read to the end.
    PgResult notCopyIn(pg_result* start, const std::string& context);
    // Hands `rows` to the COPY in flight and sends them; NONE once sent.
    PgFailure sendCopyData(const std::string& rows);
    // Ends the COPY in flight (`why` not null: aborted) and sends the end.
    PgFailure endCopy(const char* why);

    std::unique_ptr<pg_conn, PgConnectionCloser> connection_;
    std::string password_;  // only to be cut out of messages
    PgWaits waits_;
    bool lost_ = false;     // a statement found the session gone
    PgFailure lastFailure_ = PgFailure::NONE;
    bool lastMayPass_ = false;
};

// One transaction on a connection, rolled back when it goes uncommitted.
// The connection must outlive it.
class PgTransaction {
    struct Key {
        explicit Key() = default;
    };

public:
    // Sends BEGIN. Null, with `error` set, when the server refuses it.
    static std::unique_ptr<PgTransaction> begin(PgConnection& connection, std::string& error);

    // Sends ROLLBACK unless committed or rolled back; a failure of it is
    // not told (the server rolls back a transaction whose connection ends).
    // For begin() only (the key is private): a transaction already begun.
    PgTransaction(Key, PgConnection& connection) : connection_(connection) {}
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    // Sends COMMIT. True only when the server says it committed; false,
    // with `error` set, when a statement in it had failed (the server then
    // rolls it all back) or COMMIT failed. When the connection broke during
    // COMMIT, whether it committed is unknown and the error says so.
    bool commit(std::string& error);
    // Sends ROLLBACK now. False, with `error` set, when that fails.
    bool rollback(std::string& error);

private:
    PgConnection& connection_;
    bool open_ = true;
};

// Whether `conninfo` (a URL or a key=value list) sets a non-empty password,
// so the caller can warn that a password on the command line is visible to
// other users and point to ~/.pgpass or PGPASSWORD. False for settings that
// cannot be read: open() refuses those anyway.
bool conninfoHasPassword(const std::string& conninfo);

// The server a command talks to: `given` (what its --to or --from says)
// when it is there and not empty, else POS_SERVER, else "" for libpq's own
// environment (PGHOST, PGDATABASE, ~/.pgpass ...). A password inside `given`
// works, but other users can read a command line in the list of processes:
// it draws a warning on standard error, naming `option`, that points to
// ~/.pgpass or PGPASSWORD. The password itself is never printed.
std::string chooseServer(const std::optional<std::string>& given, const std::string& option);
