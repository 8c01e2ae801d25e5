// The PostgreSQL connection, its results, COPY and transactions. See pg.h.
#include "pg.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// libpq ends its messages with a newline; ours are joined into lines.
std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "no message from libpq" : text;
}

void replaceAll(std::string& text, const std::string& part, const std::string& with) {
    if (part.empty()) return;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + with.size()))
        text.replace(at, part.size(), with);
}

// Whether every place `piece` stands in `conninfo` is a keyword's: after
// the start, a space, "?" or "&", and before "=". A keyword is no secret,
// and naming a misspelt one is the most useful thing a message can do.
// Settings with a quoted value are not looked at: a value in quotes may
// look like anything.
bool onlyAsKeyword(const std::string& piece, const std::string& conninfo) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (conninfo.find('\'') != std::string::npos || !std::all_of(piece.begin(), piece.end(), word)) return false;
    for (std::size_t at = conninfo.find(piece); at != std::string::npos; at = conninfo.find(piece, at + 1)) {
        std::size_t after = conninfo.find_first_not_of(' ', at + piece.size());
        bool keywordStart = at == 0 || std::string(" ?&").find(conninfo[at - 1]) != std::string::npos;
        if (!keywordStart || after == std::string::npos || conninfo[after] != '=') return false;
    }
    return true;
}

// `message` with every "quoted" piece longer than one character that is
// taken from `conninfo` cut out, keywords apart. A message about settings
// libpq could not read may quote any part of them, the password too, and
// an unreadable string has no password we could look for.
std::string withoutQuotedSettings(std::string message, const std::string& conninfo) {
    std::size_t open = message.find('"');
    while (open != std::string::npos) {
        std::size_t close = message.find('"', open + 1);
        if (close == std::string::npos) break;
        std::string quoted = message.substr(open + 1, close - open - 1);
        if (quoted.size() > 1 && conninfo.find(quoted) != std::string::npos && !onlyAsKeyword(quoted, conninfo)) {
            message.replace(open + 1, quoted.size(), "...");
            close = open + 4;
        }
        open = message.find('"', close + 1);
    }
    return message;
}

struct OptionsFreer {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFreer>;

// The settings of `conninfo` as libpq reads them; null, with `error` set
// (quoted settings cut out), when it cannot.
Options parsed(const std::string& conninfo, std::string& error) {
    char* message = nullptr;
    Options options(PQconninfoParse(conninfo.c_str(), &message));
    if (!options) error = message ? withoutQuotedSettings(trimmed(message), conninfo) : "out of memory";
    PQfreemem(message);
    return options;
}

// The password `conninfo` sets; "" for none or for unreadable settings.
std::string passwordOf(const std::string& conninfo) {
    std::string ignored;
    Options options = parsed(conninfo, ignored);
    for (PQconninfoOption* o = options.get(); o && o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val) return o->val;
    return "";
}

// The server's notices (a DROP ... IF EXISTS that found nothing) would go
// to stderr, over whatever the program shows; nothing here needs them.
void ignoreNotice(void*, const char*) {}

// The first word of `sql`, to say which statement failed without quoting
// values that a statement may hold.
std::string verbOf(const std::string& sql) {
    std::size_t start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return "an empty statement";
    std::size_t end = sql.find_first_of(" \t\r\n;(", start);
    return sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void PgResultClearer::operator()(pg_result* result) const { PQclear(result); }

void PgConnectionCloser::operator()(pg_conn* connection) const { PQfinish(connection); }

// ---- results ------------------------------------------------------------------------

PgResult::PgResult(std::string error, bool connectionLost)
    : PgResult(std::move(error), connectionLost ? PgFailure::LOST : PgFailure::REFUSED) {}

PgResult::PgResult(std::string error, PgFailure failure)
    : error_(error.empty() ? "failed" : std::move(error)),
      failure_(failure == PgFailure::NONE ? PgFailure::REFUSED : failure) {}

PgResult::PgResult(pg_result* result, const std::string& context) : result_(result) {
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    error_ = context + ": " + trimmed(PQresultErrorMessage(result));
    // An error the server did not send has no SQLSTATE: libpq lost the
    // server. One the server sent as FATAL or PANIC ended the session.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    sqlState_ = state ? state : "";
    bool lost = !state || (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0));
    failure_ = lost ? PgFailure::LOST : PgFailure::REFUSED;
}

bool PgResult::tryAgainLater() const {
    if (failure_ == PgFailure::LOST || failure_ == PgFailure::TIMED_OUT) return true;
    if (failure_ != PgFailure::REFUSED) return false;
    // Connection exceptions, insufficient resources, the server shutting
    // down or starting, lock and statement timeouts (55P03, 57014),
    // serialization failures and deadlocks: each passes by itself.
    for (const char* passing : {"08", "53", "57P", "55P03", "57014", "40001", "40P01"})
        if (sqlState_.starts_with(passing)) return true;
    return false;
}

int PgResult::rows() const { return ok() ? PQntuples(result_.get()) : 0; }

int PgResult::columns() const { return ok() ? PQnfields(result_.get()) : 0; }

std::string PgResult::text(int row, int column) const {
    if (isNull(row, column)) return "";
    return PQgetvalue(result_.get(), row, column);
}

bool PgResult::isNull(int row, int column) const {
    bool inside = row >= 0 && row < rows() && column >= 0 && column < columns();
    return !inside || PQgetisnull(result_.get(), row, column);
}

std::optional<std::int64_t> PgResult::integer(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    const char* text = PQgetvalue(result_.get(), row, column);
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

std::int64_t PgResult::affected() const { return ok() ? std::strtoll(PQcmdTuples(result_.get()), nullptr, 10) : 0; }

std::string PgResult::tag() const { return ok() ? PQcmdStatus(result_.get()) : ""; }

// ---- waiting for the server ---------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

// How a wait for a descriptor ended.
enum class Ready { YES, TIMED_OUT, STOPPED };

// Waits until `fd` is ready for `events`, `deadline` passes (none when
// max()) or `stopFd` becomes readable.
Ready awaitDescriptor(int fd, short events, SteadyClock::time_point deadline, int stopFd) {
    for (;;) {
        int timeout = -1;
        if (deadline != SteadyClock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) return Ready::TIMED_OUT;
            timeout = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
        }
        pollfd watched[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(watched, stopFd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Ready::YES;  // let libpq find out what is wrong with its socket
        if (stopFd >= 0 && (watched[1].revents & (POLLIN | POLLERR | POLLHUP))) return Ready::STOPPED;
        if (n > 0) return Ready::YES;
        if (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline) return Ready::TIMED_OUT;
    }
}

SteadyClock::time_point deadlineAfter(int seconds) {
    return seconds > 0 ? SteadyClock::now() + std::chrono::seconds(seconds) : SteadyClock::time_point::max();
}

// Asks the server to cancel what `connection` runs, waiting a second at
// most: over a network gone silent the request itself could wait for
// minutes, and the connection is closed after it anyway (which rolls back
// the transaction as soon as the server notices). The request goes on in
// its own thread, which frees what it used when it ends.
void cancelBriefly(pg_conn* connection) {
    PGcancel* cancel = PQgetCancel(connection);
    if (!cancel) return;
    struct Sent {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    };
    auto sent = std::make_shared<Sent>();
    std::thread([cancel, sent] {
        char ignored[256];
        PQcancel(cancel, ignored, sizeof ignored);
        PQfreeCancel(cancel);
        std::lock_guard<std::mutex> hold(sent->lock);
        sent->finished = true;
        sent->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(sent->lock);
    sent->done.wait_for(hold, std::chrono::seconds(1), [&] { return sent->finished; });
}

// The value libpq settled on for `keyword` of a connection; "" for none.
std::string settingOf(pg_conn* connection, const char* keyword) {
    Options options(PQconninfo(connection));
    for (PQconninfoOption* o = options.get(); o && o->keyword; ++o)
        if (std::strcmp(o->keyword, keyword) == 0 && o->val) return o->val;
    return "";
}

// Whether a connection the server refused was refused for a passing reason
// (it is starting, shutting down or has no free connection slot): libpq
// gives no SQLSTATE for a failed connection, only the server's words. Any
// other answer of the server (a wrong password, no such database) needs a
// person. A server that never answered is always worth another try.
PgFailure connectionFailure(const std::string& message) {
    if (message.find("FATAL:") == std::string::npos) return PgFailure::LOST;
    for (const char* passing : {"the database system is starting up", "the database system is shutting down",
                                "the database system is in recovery mode", "too many clients",
                                "remaining connection slots are reserved"})
        if (message.find(passing) != std::string::npos) return PgFailure::LOST;
    return PgFailure::REFUSED;
}

std::string secondsText(int seconds) { return std::to_string(seconds) + " s"; }

}  // namespace

// ---- the connection -------------------------------------------------------------------

std::unique_ptr<PgConnection> PgConnection::open(const std::string& conninfo, std::string& error,
                                                 const PgWaits& waits, PgFailure* failure) {
    PgFailure ignored;
    PgFailure& why = failure ? *failure : ignored;
    why = PgFailure::REFUSED;
    if (!conninfo.empty() && !parsed(conninfo, error)) {
        error = "cannot read the connection settings (a PostgreSQL URL or key=value list): " + error;
        return nullptr;
    }
    // The settings stand in for dbname, which libpq then reads as a whole
    // conninfo; the server's list of sessions shows the program's name
    // unless the settings name another. libpq keeps the last value of a
    // keyword given twice, so what stands before dbname is only a default
    // that the settings may override: TCP keepalives, and a limit on how
    // long sent bytes may go unacknowledged before the connection is
    // dropped (a network gone silent). Unix sockets ignore both.
    std::string unacknowledged = std::to_string(std::max(waits.quietSeconds, 1) * 1000);
    std::vector<const char*> keywords{"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"};
    std::vector<const char*> values{"1", "30", "10", "3"};
    if (waits.quietSeconds > 0) {
        keywords.push_back("tcp_user_timeout");
        values.push_back(unacknowledged.c_str());
    }
    keywords.insert(keywords.end(), {"dbname", "fallback_application_name", nullptr});
    values.insert(values.end(), {conninfo.c_str(), "pos", nullptr});
    auto connection = std::make_unique<PgConnection>(Key{}, PQconnectStartParams(keywords.data(), values.data(), 1),
                                                     passwordOf(conninfo), waits);
    pg_conn* c = connection->connection_.get();
    if (!c) {
        error = "cannot connect to the PostgreSQL server: out of memory";
        return nullptr;
    }
    // The settings' own connect_timeout (or PGCONNECT_TIMEOUT) wins over the
    // caller's limit; libpq keeps it only when it waits itself.
    int limit = waits.connectSeconds;
    if (std::string own = settingOf(c, "connect_timeout"); !own.empty()) limit = std::max(std::atoi(own.c_str()), 0);
    SteadyClock::time_point deadline = deadlineAfter(limit);
    PostgresPollingStatusType polled = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        Ready ready = awaitDescriptor(PQsocket(c), polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline,
                                      waits.stopFd);
        if (ready == Ready::TIMED_OUT) {
            why = PgFailure::TIMED_OUT;
            error = "cannot connect to the PostgreSQL server: no answer within " + secondsText(limit);
            return nullptr;
        }
        if (ready == Ready::STOPPED) {
            why = PgFailure::STOPPED;
            error = "cannot connect to the PostgreSQL server: stopped by a signal";
            return nullptr;
        }
        polled = PQconnectPoll(c);
    }
    if (polled == PGRES_POLLING_FAILED) {
        std::string message = connection->lastMessage();
        why = connectionFailure(message);
        error = "cannot connect to the PostgreSQL server: " + message;
        return nullptr;
    }
    PQsetNoticeProcessor(c, ignoreNotice, nullptr);
    if (PQsetnonblocking(c, 1) != 0) {
        why = PgFailure::LOST;
        error = "cannot connect to the PostgreSQL server: " + connection->lastMessage();
        return nullptr;
    }
    // The server ends its own waits too, where it still can.
    if (waits.quietSeconds > 0) {
        std::string limits = "SET lock_timeout = " + std::to_string(waits.quietSeconds * 500) +
                             "; SET statement_timeout = " + std::to_string(waits.quietSeconds * 10000);
        if (!connection->exec(limits, error)) {
            why = connection->lastFailure();
            error = "cannot connect to the PostgreSQL server: " + error;
            return nullptr;
        }
    }
    why = PgFailure::NONE;
    return connection;
}

PgConnection::PgConnection(Key, pg_conn* connection, std::string password, PgWaits waits)
    : connection_(connection), password_(std::move(password)), waits_(waits) {}

PgConnection::~PgConnection() = default;
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;

bool PgConnection::connected() const {
    return connection_ && !lost_ && PQstatus(connection_.get()) == CONNECTION_OK;
}

std::string PgConnection::lastMessage() const {
    if (!connection_) return "no connection";
    std::string message = trimmed(PQerrorMessage(connection_.get()));
    // Any message could echo a setting; a password must never be shown.
    replaceAll(message, password_, "********");
    return message;
}

PgResult PgConnection::resultOf(pg_result* result, const std::string& context) {
    if (!result)
        return noted(PgResult(context + ": " + lastMessage(),
                              !connection_ || PQstatus(connection_.get()) != CONNECTION_OK));
    return noted(PgResult(result, context));
}

PgResult PgConnection::noted(PgResult result) {
    lost_ = lost_ || result.connectionLost();
    lastFailure_ = result.ok() ? PgFailure::NONE : result.failure();
    lastMayPass_ = !result.ok() && result.tryAgainLater();
    return result;
}

PgFailure PgConnection::awaitSocket(bool write) const {
    Ready ready = awaitDescriptor(PQsocket(connection_.get()), write ? POLLIN | POLLOUT : POLLIN,
                                  deadlineAfter(waits_.quietSeconds), waits_.stopFd);
    return ready == Ready::YES ? PgFailure::NONE : ready == Ready::STOPPED ? PgFailure::STOPPED : PgFailure::TIMED_OUT;
}

PgFailure PgConnection::flushAll() {
    pg_conn* c = connection_.get();
    for (int left; (left = PQflush(c)) != 0;) {
        if (left < 0) return PgFailure::LOST;
        // Waiting to write, read too: a server answering while it is sent
        // to must be heard, or both sides wait for ever.
        if (PgFailure failure = awaitSocket(true); failure != PgFailure::NONE) return failure;
        if (!PQconsumeInput(c)) return PgFailure::LOST;
    }
    return PgFailure::NONE;
}

PgResult PgConnection::abandon(PgFailure failure, const std::string& context) {
    if (connection_) cancelBriefly(connection_.get());
    connection_.reset();
    std::string why = failure == PgFailure::STOPPED
                          ? "stopped by a signal; the statement was cancelled"
                          : "no word from the server for " + secondsText(waits_.quietSeconds) +
                                " (a lock held there, a server that stopped, or a network gone silent); the statement "
                                "was cancelled";
    return noted(PgResult(context + ": " + why, failure));
}

PgResult PgConnection::collect(const std::string& context) {
    pg_conn* c = connection_.get();
    std::optional<PgResult> last;
    for (;;) {
        while (PQisBusy(c)) {
            if (PgFailure failure = awaitSocket(false); failure != PgFailure::NONE) return abandon(failure, context);
            if (!PQconsumeInput(c)) return resultOf(nullptr, context);
        }
        pg_result* next = PQgetResult(c);
        if (!next) break;
        ExecStatusType status = PQresultStatus(next);
        last.emplace(next, context);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    if (!last) return resultOf(nullptr, context);
    return noted(std::move(*last));
}

PgResult PgConnection::run(const std::string& context, const std::function<int(pg_conn*)>& send) {
    if (!connection_) return noted(PgResult(context + ": no connection", PgFailure::LOST));
    if (!send(connection_.get())) return resultOf(nullptr, context);
    if (PgFailure failure = flushAll(); failure == PgFailure::LOST) return resultOf(nullptr, context);
    else if (failure != PgFailure::NONE) return abandon(failure, context);
    return collect(context);
}

bool PgConnection::exec(const std::string& sql, std::string& error) {
    PgResult result = run("running " + verbOf(sql), [&](pg_conn* c) { return PQsendQuery(c, sql.c_str()); });
    if (!result.ok()) error = result.error();
    return result.ok();
}

PgResult PgConnection::query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::string context = "running " + verbOf(sql);
    std::vector<const char*> values;
    for (const auto& param : params) {
        if (param && param->find('\0') != std::string::npos)
            return noted(PgResult(context + ": parameter $" + std::to_string(values.size() + 1) + " holds a NUL byte"));
        values.push_back(param ? param->c_str() : nullptr);
    }
    return run(context, [&](pg_conn* c) {
        return PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    });
}

std::string PgConnection::quoteIdentifier(const std::string& name) {
    if (!connection_) return "";
    char* quoted = PQescapeIdentifier(connection_.get(), name.c_str(), name.size());
    std::string text = quoted ? quoted : "";
    PQfreemem(quoted);
    return text;
}

// ---- COPY -------------------------------------------------------------------------------

PgFailure PgConnection::awaitResult() {
    pg_conn* c = connection_.get();
    while (PQisBusy(c)) {
        if (PgFailure failure = awaitSocket(false); failure != PgFailure::NONE) return failure;
        if (!PQconsumeInput(c)) return PgFailure::LOST;
    }
    return PgFailure::NONE;
}

PgResult PgConnection::notCopyIn(pg_result* start, const std::string& context) {
    pg_conn* c = connection_.get();
    ExecStatusType status = PQresultStatus(start);
    PgResult first(start, context);
    // A COPY TO STDOUT is read to its end and dropped, so the connection
    // takes statements again.
    for (char* row = nullptr; status == PGRES_COPY_OUT;) {
        int got = PQgetCopyData(c, &row, 1);
        if (got > 0) PQfreemem(row);
        if (got == -1) break;
        if (got == -2) return resultOf(nullptr, context);
        if (got == 0) {
            if (PgFailure failure = awaitSocket(false); failure != PgFailure::NONE) return abandon(failure, context);
            if (!PQconsumeInput(c)) return resultOf(nullptr, context);
        }
    }
    PgResult rest = collect(context);
    if (rest.connectionLost()) return rest;
    if (status != PGRES_COPY_OUT && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return noted(std::move(first));
    return noted(PgResult(context + ": the statement is not a COPY ... FROM STDIN"));
}

PgFailure PgConnection::sendCopyData(const std::string& rows) {
    pg_conn* c = connection_.get();
    for (;;) {
        int put = PQputCopyData(c, rows.data(), static_cast<int>(rows.size()));
        if (put == 1) return flushAll();
        if (put < 0) return PgFailure::LOST;
        if (PgFailure failure = awaitSocket(true); failure != PgFailure::NONE) return failure;
        if (!PQconsumeInput(c)) return PgFailure::LOST;
    }
}

PgFailure PgConnection::endCopy(const char* why) {
    pg_conn* c = connection_.get();
    for (;;) {
        int ended = PQputCopyEnd(c, why);
        if (ended == 1) return flushAll();
        if (ended < 0) return PgFailure::LOST;
        if (PgFailure failure = awaitSocket(true); failure != PgFailure::NONE) return failure;
        if (!PQconsumeInput(c)) return PgFailure::LOST;
    }
}

PgResult PgConnection::copyIn(const std::string& sql, const CopyProducer& producer) {
    std::string context = "copying in (" + verbOf(sql) + ")";
    if (!connection_) return noted(PgResult(context + ": no connection", PgFailure::LOST));
    pg_conn* c = connection_.get();
    if (!PQsendQuery(c, sql.c_str())) return resultOf(nullptr, context);
    PgFailure failure = flushAll();
    if (failure == PgFailure::NONE) failure = awaitResult();
    if (failure == PgFailure::LOST) return resultOf(nullptr, context);
    if (failure != PgFailure::NONE) return abandon(failure, context);
    pg_result* start = PQgetResult(c);
    if (!start) return resultOf(nullptr, context);
    if (PQresultStatus(start) != PGRES_COPY_IN) return notCopyIn(start, context);
    PQclear(start);

    // The producer's rows, a piece at a time. Should it throw, the COPY is
    // ended first, so the connection can still be used.
    std::string why;
    for (;;) {
        CopyPiece piece{CopyPiece::DONE, {}};
        try {
            piece = producer();
        } catch (...) {
            if (endCopy("the rows could not be made") == PgFailure::NONE) collect(context);
            throw;
        }
        if (piece.kind == CopyPiece::DONE) break;
        if (piece.kind == CopyPiece::ABORT) {
            why = piece.text.empty() ? "no reason given" : piece.text;
            break;
        }
        if (piece.text.empty()) continue;
        if (failure = sendCopyData(piece.text); failure != PgFailure::NONE) break;
    }
    if (failure == PgFailure::TIMED_OUT || failure == PgFailure::STOPPED) return abandon(failure, context);
    std::string sendError = failure == PgFailure::NONE ? "" : lastMessage();
    // The COPY is ended whatever happened, so its results can be read.
    const char* endWith = failure != PgFailure::NONE ? "the rows could not be sent" : why.empty() ? nullptr : why.c_str();
    PgFailure ended = endCopy(endWith);
    if (ended == PgFailure::TIMED_OUT || ended == PgFailure::STOPPED) return abandon(ended, context);
    if (ended != PgFailure::NONE && sendError.empty()) sendError = lastMessage();
    PgResult result = collect(context);
    if (!why.empty()) return noted(PgResult(context + ": aborted: " + why, result.connectionLost()));
    // The server's own word, when it has one, says more than libpq's.
    if (result.ok() && !sendError.empty()) return noted(PgResult(context + ": " + sendError, !connected()));
    return result;
}

// ---- transactions ---------------------------------------------------------------------------

std::unique_ptr<PgTransaction> PgTransaction::begin(PgConnection& connection, std::string& error) {
    if (!connection.exec("BEGIN", error)) return nullptr;
    return std::make_unique<PgTransaction>(Key{}, connection);
}

PgTransaction::~PgTransaction() {
    std::string ignored;
    if (open_) rollback(ignored);
}

bool PgTransaction::commit(std::string& error) {
    open_ = false;
    PgResult result = connection_.query("COMMIT");
    // COMMIT of a transaction in which a statement failed succeeds as a
    // ROLLBACK: only the server's "COMMIT" means the work is kept.
    if (result.ok() && result.tag() == "COMMIT") return true;
    if (!connection_.connected())
        error = "the connection broke during COMMIT, so whether it committed is unknown: " + result.error();
    else if (result.ok())
        error = "not committed: a statement in the transaction had failed, so the server rolled it back";
    else
        error = result.error();
    return false;
}

bool PgTransaction::rollback(std::string& error) {
    open_ = false;
    return connection_.exec("ROLLBACK", error);
}

// ---- settings ------------------------------------------------------------------------------

bool conninfoHasPassword(const std::string& conninfo) { return !passwordOf(conninfo).empty(); }

std::string chooseServer(const std::optional<std::string>& given, const std::string& option) {
    if (given && !given->empty()) {
        if (conninfoHasPassword(*given))
            std::fprintf(stderr,
                         "pos: warning: the password in %s can be read by other users of this machine in its list "
                         "of processes; keep it in ~/.pgpass or PGPASSWORD instead\n",
                         option.c_str());
        return *given;
    }
    const char* fromEnvironment = std::getenv("POS_SERVER");
    return fromEnvironment ? fromEnvironment : "";
}
