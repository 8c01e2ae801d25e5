// The PostgreSQL connection, its results, COPY and transactions. See pg.h.
#include "pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    : error_(error.empty() ? "failed" : std::move(error)), lost_(connectionLost) {}

PgResult::PgResult(pg_result* result, const std::string& context) : result_(result) {
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    error_ = context + ": " + trimmed(PQresultErrorMessage(result));
    // An error the server did not send has no SQLSTATE: libpq lost the
    // server. One the server sent as FATAL or PANIC ended the session.
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    lost_ = !PQresultErrorField(result, PG_DIAG_SQLSTATE) ||
            (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0));
}

std::string PgResult::sqlState() const {
    const char* state = ok() || !result_ ? nullptr : PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE);
    return state ? state : "";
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

// ---- the connection -------------------------------------------------------------------

std::unique_ptr<PgConnection> PgConnection::open(const std::string& conninfo, std::string& error,
                                                 int connectTimeoutSeconds) {
    if (!conninfo.empty() && !parsed(conninfo, error)) {
        error = "cannot read the connection settings (a PostgreSQL URL or key=value list): " + error;
        return nullptr;
    }
    // The settings stand in for dbname, which libpq then reads as a whole
    // conninfo; the server's list of sessions shows the program's name
    // unless the settings name another. libpq keeps the last value of a
    // keyword given twice, so the timeout before dbname is only a default
    // that the settings may override; a keyword given here would override
    // the environment's, so PGCONNECT_TIMEOUT, when set, is left to work.
    std::string timeout = std::to_string(connectTimeoutSeconds);
    std::vector<const char*> keywords, values;
    if (connectTimeoutSeconds > 0 && !std::getenv("PGCONNECT_TIMEOUT")) {
        keywords.push_back("connect_timeout");
        values.push_back(timeout.c_str());
    }
    keywords.insert(keywords.end(), {"dbname", "fallback_application_name", nullptr});
    values.insert(values.end(), {conninfo.c_str(), "pos", nullptr});
    auto connection = std::make_unique<PgConnection>(Key{}, PQconnectdbParams(keywords.data(), values.data(), 1),
                                                     passwordOf(conninfo));
    if (!connection->connected()) {
        error = "cannot connect to the PostgreSQL server: " + connection->lastMessage();
        return nullptr;
    }
    PQsetNoticeProcessor(connection->connection_.get(), ignoreNotice, nullptr);
    return connection;
}

PgConnection::PgConnection(Key, pg_conn* connection, std::string password)
    : connection_(connection), password_(std::move(password)) {}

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
    if (!result) return noted(PgResult(context + ": " + lastMessage(), PQstatus(connection_.get()) != CONNECTION_OK));
    return noted(PgResult(result, context));
}

PgResult PgConnection::noted(PgResult result) {
    lost_ = lost_ || result.connectionLost();
    return result;
}

bool PgConnection::exec(const std::string& sql, std::string& error) {
    PgResult result = connection_ ? resultOf(PQexec(connection_.get(), sql.c_str()), "running " + verbOf(sql))
                                  : PgResult("running " + verbOf(sql) + ": no connection");
    if (!result.ok()) error = result.error();
    return result.ok();
}

PgResult PgConnection::query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::string context = "running " + verbOf(sql);
    if (!connection_) return PgResult(context + ": no connection");
    std::vector<const char*> values;
    for (const auto& param : params) {
        if (param && param->find('\0') != std::string::npos)
            return PgResult(context + ": parameter $" + std::to_string(values.size() + 1) + " holds a NUL byte");
        values.push_back(param ? param->c_str() : nullptr);
    }
    return resultOf(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0),
                    context);
}

std::string PgConnection::quoteIdentifier(const std::string& name) {
    if (!connection_) return "";
    char* quoted = PQescapeIdentifier(connection_.get(), name.c_str(), name.size());
    std::string text = quoted ? quoted : "";
    PQfreemem(quoted);
    return text;
}

// ---- COPY -------------------------------------------------------------------------------

namespace {

using OwnedResult = std::unique_ptr<pg_result, PgResultClearer>;

// The last of the results that end a COPY; libpq needs every one read
// before the connection takes the next statement. A COPY still open (its
// end could not be sent) gives no more than one result of its own.
PgResult finalResult(pg_conn* connection, const std::string& context) {
    PgResult last(context + ": no result from the server");
    while (pg_result* next = PQgetResult(connection)) {
        ExecStatusType status = PQresultStatus(next);
        last = PgResult(next, context);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    return last;
}

// What to say of a statement given to copyIn that did not start a COPY
// FROM STDIN. A COPY TO STDOUT is read to its end and dropped, so the
// connection takes statements again.
PgResult notCopyIn(pg_conn* connection, OwnedResult start, const std::string& context) {
    ExecStatusType status = PQresultStatus(start.get());
    if (status != PGRES_COPY_OUT && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return PgResult(start.release(), context);
    char* row = nullptr;
    while (status == PGRES_COPY_OUT && PQgetCopyData(connection, &row, 0) > 0) PQfreemem(row);
    if (status == PGRES_COPY_OUT) finalResult(connection, context);
    return PgResult(context + ": the statement is not a COPY ... FROM STDIN");
}

// The producer's next piece. Should it throw, the COPY is ended first, so
// the connection can still be used.
CopyPiece nextPiece(pg_conn* connection, const CopyProducer& producer) {
    try {
        return producer();
    } catch (...) {
        PQputCopyEnd(connection, "the rows could not be made");
        finalResult(connection, "");
        throw;
    }
}

// Hands the producer's rows to libpq. DONE: true. ABORT: false with `why`
// set. False with `why` empty: libpq could not send them.
bool sendRows(pg_conn* connection, const CopyProducer& producer, std::string& why) {
    for (;;) {
        CopyPiece piece = nextPiece(connection, producer);
        if (piece.kind == CopyPiece::DONE) return true;
        if (piece.kind == CopyPiece::ABORT) return why = piece.text.empty() ? "no reason given" : piece.text, false;
        if (!piece.text.empty() &&
            PQputCopyData(connection, piece.text.data(), static_cast<int>(piece.text.size())) != 1)
            return false;
    }
}

}  // namespace

PgResult PgConnection::copyIn(const std::string& sql, const CopyProducer& producer) {
    std::string context = "copying in (" + verbOf(sql) + ")";
    if (!connection_) return PgResult(context + ": no connection");
    pg_conn* connection = connection_.get();
    OwnedResult start(PQexec(connection, sql.c_str()));
    if (!start) return resultOf(nullptr, context);
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) return noted(notCopyIn(connection, std::move(start), context));
    start.reset();

    std::string why;
    bool done = sendRows(connection, producer, why);
    std::string sendError = done || !why.empty() ? "" : lastMessage();
    // The COPY is ended whatever happened, so its results can be read.
    const char* endWith = done ? nullptr : !why.empty() ? why.c_str() : "the rows could not be sent";
    if (PQputCopyEnd(connection, endWith) != 1 && sendError.empty()) sendError = lastMessage();
    PgResult result = noted(finalResult(connection, context));
    if (!why.empty()) return PgResult(context + ": aborted: " + why, result.connectionLost());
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
