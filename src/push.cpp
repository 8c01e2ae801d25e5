// `pos push`. See push.h.
#include "push.h"

#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "calendar.h"
#include "pg.h"
#include "push_rows.h"
#include "safe_text.h"
#include "server_schema.h"
#include "shop_lock.h"
#include "stop_signals.h"
#include "store.h"
#include "store_check.h"

namespace {

constexpr const char* STORE_FILE = "timer/pos.db";

// Events a batch holds, each batch one server transaction: enough that a
// round trip is little beside its rows, few enough that a batch takes a few
// megabytes whatever the length of the history.
constexpr int BATCH_EVENTS = 5000;
// A server that does not answer a connection is given up on after this
// long, so a watch waiting for one goes on trying (and sees its signals).
constexpr int CONNECT_TIMEOUT_SECONDS = 10;
// --watch looks at the store's files this often: a stat of two files, no
// more than the till's own clock costs.
constexpr int LOOK_EVERY_MS = 1000;
// The longest wait between two tries of a server that cannot be reached.
constexpr int LONGEST_BACKOFF_SECONDS = 60;
// --watch pushes this often with nothing new as well, so a server that lost
// events since (a restored server) gets them again, and the till's last
// push on the server shows that it is still there.
constexpr int HEARTBEAT_SECONDS = 60;

// The till's row, made at its first push; the batch's newest sequence is
// on the server once the batch commits. A name is changed only when given.
// Inserted or updated, the row stays locked until the batch ends, so no
// other batch of the same till id, from any push, runs beside this one:
// the events the server holds then stay as this batch reads them.
constexpr const char* UPSERT_TILL =
    "INSERT INTO pos.till AS t (till_id, name, previous_till_id, first_push, last_push, last_sequence)"
    " VALUES ($1, coalesce($2, ''), nullif($3, ''), now(), now(), $4)"
    " ON CONFLICT (till_id) DO UPDATE SET name = coalesce($2, t.name),"
    " previous_till_id = coalesce(t.previous_till_id, EXCLUDED.previous_till_id), last_push = now(),"
    " last_sequence = greatest(t.last_sequence, EXCLUDED.last_sequence)";

// The first of the batch's events that the server held already (their
// sequence, kind, store time and body as arrays, the till id as $5) which it
// holds with other bytes.
constexpr const char* FIRST_DIFFERENCE =
    "SELECT s.sequence FROM unnest($1::bigint[], $2::text[], $3::timestamp[], $4::text[])"
    " AS s (sequence, kind, store_time, body)"
    " JOIN pos.event e ON e.till_id = $5 AND e.sequence = s.sequence"
    " WHERE e.kind <> s.kind OR e.store_time <> s.store_time OR e.body <> s.body"
    " ORDER BY s.sequence LIMIT 1";

constexpr const char* SERVER_NEWEST = "SELECT coalesce(max(sequence), 0) FROM pos.event WHERE till_id = $1";

// Who holds till ids on the server, asked after a statement was refused:
// the connection's role, and the roles that hold an id and its previous
// (null for an id the server does not hold). pos.till_owner sees past the
// policies; it tells only the holder of an id one names.
constexpr const char* HOLDERS = "SELECT current_user, pos.till_owner($1), pos.till_owner(nullif($2, ''))";

// The server's SQLSTATEs the push tells apart.
constexpr const char* INSUFFICIENT_PRIVILEGE = "42501";  // a grant missing, or a policy's refusal
constexpr const char* CHECK_VIOLATION = "23514";         // pos.till's one CHECK: the name's length

// How a step ended.
enum class Outcome {
    DONE,
    SERVER_AWAY,  // the server could not be reached, the connection broke, or a wait for it passed its
                  // limit (a lock held there, a server that stopped, a silent network): try again later
    SHOP_BUSY,    // a restore holds the shop: try again later
    STOPPED,      // a stop signal came; the batch in flight was cancelled
    FAILED,       // for a person to look at: a difference, a store that cannot be read, an id of another
                  // role, a schema the push cannot use, anything else the server refused
};

int exitStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::DONE: return 0;
        case Outcome::SERVER_AWAY:
        case Outcome::SHOP_BUSY:
        case Outcome::STOPPED: return EX_TEMPFAIL;
        case Outcome::FAILED: break;
    }
    return 1;
}
static_assert(EX_TEMPFAIL == PUSH_TRY_AGAIN_LATER);

// What a failure on the server means for the push: the one place that
// tells a failure worth another try later from one a person must look at.
// A connection that could not be made or was lost, a wait past its limit,
// or a refusal that passes by itself (the server starting or shutting
// down, out of connections, a lock or statement timeout) may work again;
// whatever else the server refused will not.
Outcome serverFailure(PgFailure failure, bool mayPass) {
    if (failure == PgFailure::STOPPED) return Outcome::STOPPED;
    return mayPass ? Outcome::SERVER_AWAY : Outcome::FAILED;
}
Outcome serverFailure(const PgResult& failed) { return serverFailure(failed.failure(), failed.tryAgainLater()); }
Outcome serverFailure(const PgConnection& server) {
    return serverFailure(server.lastFailure(), server.lastFailureMayPass());
}
// A connection that could not be made.
Outcome openFailure(PgFailure failure) {
    return serverFailure(failure, failure == PgFailure::LOST || failure == PgFailure::TIMED_OUT);
}

// `text` as one line that is safe on a terminal: libpq's messages run over
// lines (an indented second line, a DETAIL, a HINT), joined here with a
// space; every other control character, and every byte that is not UTF-8,
// shows as '?'.
std::string shownLine(const std::string& text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        line += ' ';
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    }
    return terminalSafe(line);
}

// `text` as an SQL string literal, for a statement the push only prints.
std::string sqlLiteral(const std::string& text) {
    std::string literal = "'";
    for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

// What was pushed of one till id.
struct Pushed {
    std::string till;
    long long events = 0;
    std::string newest;  // the store time of the newest event pushed
};

// How far the server is behind the store.
struct Lag {
    std::string till;  // the store's own id
    std::string name;  // its name on the server
    long long here = 0;
    long long there = 0;
    long long notPushed = 0;  // over every id the store has had
};

// "2026-12-22 11:04:00" as the receipts write a stamp: "2026.12.22.11.04"
// (the log's reader refuses a store time of any other shape).
std::string stampOf(const std::string& storeTime) {
    ClockTime at{};
    return storeTimeProblem(storeTime, at).empty() ? dottedStamp(at) : storeTime;
}

std::string lagLine(const Lag& lag) {
    return "till " + terminalSafe(lag.till) + (lag.name.empty() ? "" : " \"" + terminalSafe(lag.name) + "\"") +
           ": newest event here " + std::to_string(lag.here) + ", on the server " + std::to_string(lag.there) +
           ", " + std::to_string(lag.notPushed) + " not pushed";
}

// The push's side of the server: one connection, made again when it broke.
class Pusher {
public:
    Pusher(std::string conninfo, std::optional<std::string> name, PgWaits waits)
        : conninfo_(std::move(conninfo)), name_(std::move(name)), waits_(waits) {}

    // Connects unless connected. To push (`forPush`), the server's schema
    // is made or migrated first, when this role may, and looked at again
    // at every push (a watch meets an owner's migration to a newer schema).
    Outcome connect(bool forPush, std::string& error) {
        if (!server_ || !server_->connected()) {
            PgFailure failure = PgFailure::NONE;
            server_ = PgConnection::open(conninfo_, error, waits_, &failure);
            if (!server_) return openFailure(failure);
        }
        if (!forPush) return Outcome::DONE;
        int found = 0;
        SchemaResult schema = ensureServerSchema(*server_, found, error);
        if (schema != SchemaResult::READY) return schema == SchemaResult::FAILED ? broken() : Outcome::FAILED;
        return Outcome::DONE;
    }

    // Pushes every event of `log` the server lacks, each till id the store
    // has had in turn, oldest first. Stops after the batch in flight when
    // `stopping` says so.
    Outcome push(EventLogReader& log, const std::function<bool()>& stopping, std::vector<Pushed>& pushed,
                 std::string& error) {
        std::vector<TillIdentity> tills;
        if (!log.tills(tills, error)) return Outcome::FAILED;
        for (std::size_t i = 0; i < tills.size(); ++i) {
            bool own = i + 1 == tills.size();
            long long here = 0, there = 0;
            if (!log.newest(tills[i].id, here, error)) return Outcome::FAILED;
            if (Outcome asked = serverNewest(tills[i].id, there, error); asked != Outcome::DONE) return asked;
            // The server's events of an earlier id may go beyond the store's
            // (pushed before a restore); of the store's own id they never do.
            if (own && there > here) {
                error = "till " + tills[i].id + ": the server holds its events up to sequence " +
                        std::to_string(there) + ", beyond this store's newest, " + std::to_string(here) +
                        ": another store pushes under this till id (a copy of this store?)";
                return Outcome::FAILED;
            }
            if (here == 0) continue;
            // From the newest the server holds, sent again to be compared.
            long long after = std::max(0LL, std::min(here, there) - 1);
            Pushed done{tills[i].id, 0, ""};
            std::vector<LoggedEvent> events;
            bool stopped = false;
            for (;;) {
                if (!log.read(tills[i].id, after, BATCH_EVENTS, events, error)) return Outcome::FAILED;
                if (events.empty()) break;
                long long inserted = 0;
                if (Outcome sent = sendBatch(tills[i], own, events, inserted, error); sent != Outcome::DONE) {
                    if (sent == Outcome::FAILED && refusal_ == INSUFFICIENT_PRIVILEGE) whyNotAllowed(tills, i, error);
                    if (done.events > 0) pushed.push_back(done);  // the batches before it are on the server
                    return sent;
                }
                if (inserted > 0) {
                    done.events += inserted;
                    done.newest = events.back().storeTime;
                }
                after = events.back().sequence;
                stopped = stopping();
                if (stopped || events.size() < static_cast<std::size_t>(BATCH_EVENTS)) break;
            }
            if (done.events > 0) pushed.push_back(done);
            if (stopped) break;
        }
        return Outcome::DONE;
    }

    // How far the server is behind `log`; a server without the schema
    // holds nothing yet, and an id of another role shows nothing.
    Outcome lag(EventLogReader& log, Lag& lag, std::string& error) {
        std::vector<TillIdentity> tills;
        if (!log.tills(tills, error)) return Outcome::FAILED;
        if (tills.empty()) {
            error = "the store has no till id";
            return Outcome::FAILED;
        }
        int version = 0;
        if (!readServerSchemaVersion(*server_, version, error)) return broken();
        lag = Lag{tills.back().id, "", 0, 0, 0};
        if (!log.newest(lag.till, lag.here, error)) return Outcome::FAILED;
        for (const TillIdentity& till : tills) {
            long long there = 0, notPushed = 0;
            if (version > 0)
                if (Outcome asked = serverNewest(till.id, there, error); asked != Outcome::DONE) return asked;
            if (!log.countAfter(till.id, there, notPushed, error)) return Outcome::FAILED;
            lag.notPushed += notPushed;
            lag.there = there;  // the last is the store's own
        }
        if (version > 0) {
            PgResult name = server_->query("SELECT name FROM pos.till WHERE till_id = $1", {lag.till});
            if (!name.ok()) return refused(name, error);
            lag.name = name.text(0, 0);
        }
        return Outcome::DONE;
    }

private:
    Outcome serverNewest(const std::string& till, long long& newest, std::string& error) {
        PgResult result = server_->query(SERVER_NEWEST, {till});
        if (!result.ok()) return refused(result, error);
        newest = result.integer(0, 0).value_or(0);
        return Outcome::DONE;
    }

    // One batch in one server transaction; `inserted` the events new to the
    // server. A difference rolls the batch back whole.
    Outcome sendBatch(const TillIdentity& till, bool own, const std::vector<LoggedEvent>& events,
                      long long& inserted, std::string& error) {
        refusal_.clear();
        std::unique_ptr<PgTransaction> batch = PgTransaction::begin(*server_, error);
        if (!batch) return broken();
        PgResult row = server_->query(UPSERT_TILL, {till.id, own ? name_ : std::nullopt, till.previous,
                                                    std::to_string(events.back().sequence)});
        if (row.sqlState() == CHECK_VIOLATION) {
            error = "till " + till.id + ": its name on the server is longer than " +
                    std::to_string(TILL_NAME_CHARACTERS) +
                    " characters, which the server takes no more (it was given by an earlier version of pos): push "
                    "once with a shorter --name";
            return Outcome::FAILED;
        }
        if (!row.ok()) return refused(row, error);
        // The events after the newest the server holds are new (the till's
        // row holds every other batch of this id away); those before it are
        // compared.
        PgResult newest = server_->query(SERVER_NEWEST, {till.id});
        if (!newest.ok()) return refused(newest, error);
        long long held = newest.integer(0, 0).value_or(0);
        ColumnArrays added = eventArrays();
        for (const LoggedEvent& event : events) {
            if (event.sequence <= held) continue;
            added.field(event.tillId).field(event.sequence).field(event.kind).field(event.storeTime);
            added.field(event.body).endRow();
        }
        inserted = 0;
        if (!added.empty()) {
            PgResult rows = server_->query(insertEventsStatement(), added.take());
            if (!rows.ok()) return refused(rows, error);
            inserted = rows.affected();
        }

        // The rows of the new events only: the others have theirs from the
        // push that brought them.
        std::vector<ColumnArrays> made = madeArrays();
        ColumnArrays compared(4);  // the events the server held: FIRST_DIFFERENCE's $1 to $4
        for (const LoggedEvent& event : events) {
            if (event.sequence <= held) {
                compared.field(event.sequence).field(event.kind).field(event.storeTime).field(event.body).endRow();
            } else if (!addMadeRows(event, made)) {
                error = "till " + till.id + ", sequence " + std::to_string(event.sequence) +
                        ": its body in this store cannot be read";
                return Outcome::FAILED;
            }
        }
        for (std::size_t table = 0; table < made.size(); ++table) {
            if (made[table].empty()) continue;
            PgResult rows = server_->query(insertMadeStatements()[table], made[table].take());
            if (!rows.ok()) return refused(rows, error);
        }

        if (!compared.empty()) {
            std::vector<std::optional<std::string>> parameters = compared.take();
            parameters.push_back(till.id);
            PgResult differs = server_->query(FIRST_DIFFERENCE, parameters);
            if (!differs.ok()) return refused(differs, error);
            if (differs.rows() > 0) {
                error = "till " + till.id + ", sequence " + differs.text(0, 0) +
                        ": the server holds this event with other content than this store's; the server's row is "
                        "kept, and nothing more of this till is pushed";
                return Outcome::FAILED;
            }
        }
        if (!batch->commit(error)) return broken();
        return Outcome::DONE;
    }

    // A batch of till `tills[at]` was not allowed (its transaction rolled
    // back by now): when the server holds that id, or the one it was
    // restored from, for another role, `error` says so, with the SQL that
    // hands the store's ids to this role; otherwise (a grant missing) it
    // stays the server's message.
    void whyNotAllowed(const std::vector<TillIdentity>& tills, std::size_t at, std::string& error) {
        PgResult holders = server_->query(HOLDERS, {tills[at].id, tills[at].previous});
        if (!holders.ok() || holders.rows() != 1) return;
        std::string role = holders.text(0, 0);
        auto another = [&](int column) { return !holders.isNull(0, column) && holders.text(0, column) != role; };
        std::string held;
        if (another(1))
            held = "till " + tills[at].id + ": the server holds this till id for the role " + holders.text(0, 1) +
                   ", and this push connects as " + role + ", which may push only the till ids it holds";
        else if (another(2))
            held = "till " + tills[at].id + ": it was restored from till " + tills[at].previous +
                   ", which the server holds for the role " + holders.text(0, 2) + ", and this push connects as " +
                   role + ": a restored till pushes as the role of the till it was restored from";
        if (held.empty()) return;
        std::string ids;
        for (const TillIdentity& till : tills) ids += (ids.empty() ? "" : ", ") + sqlLiteral(till.id);
        // A name given before names were held to their length is cut to it
        // on the way, or the CHECK would refuse the row.
        error = held + ". If they are this till's own ids (pushed before it had a role of its own, or it moved to a "
                       "new role), the owner hands them over: UPDATE pos.till SET owner_role = " +
                sqlLiteral(role) + ", name = left(name, " + std::to_string(TILL_NAME_CHARACTERS) +
                ") WHERE till_id IN (" + ids + ");";
    }

    Outcome refused(const PgResult& result, std::string& error) {
        error = result.error();
        refusal_ = result.sqlState();
        return serverFailure(result);
    }

    // A failure told by `error` alone: worth another try later when it lost
    // the connection (the next connect() makes a new one; this one may still
    // have a transaction of the caller's to end).
    Outcome broken() const { return server_ ? serverFailure(*server_) : Outcome::SERVER_AWAY; }

    std::string conninfo_;
    std::optional<std::string> name_;
    PgWaits waits_;
    std::unique_ptr<PgConnection> server_;
    std::string refusal_;  // the SQLSTATE of the batch's refused statement
};

// One push of the shop: the lock taken, the store read, everything the
// server lacks sent. `pushed` and `lag` say what came of it.
Outcome pushOnce(Pusher& pusher, const std::function<bool()>& stopping, std::vector<Pushed>& pushed, Lag& lag,
                 std::string& error) {
    ShopLock lock;
    // A reader's lock is refused only while a restore holds the shop.
    if (!lock.take(ShopUse::Reader, ".", error)) return Outcome::SHOP_BUSY;
    std::unique_ptr<EventLogReader> log = openEventLog(STORE_FILE, error);
    if (!log) {
        error = std::string("cannot read ") + STORE_FILE + ": " + error;
        return Outcome::FAILED;
    }
    Outcome outcome = pusher.connect(true, error);
    if (outcome == Outcome::DONE) outcome = pusher.push(*log, stopping, pushed, error);
    if (outcome == Outcome::DONE) outcome = pusher.lag(*log, lag, error);
    return outcome;
}

void tellOnePush(const Pushed& done) {
    std::printf("pushed %lld event%s of till %s, the newest of %s\n", done.events, done.events == 1 ? "" : "s",
                terminalSafe(done.till).c_str(), terminalSafe(stampOf(done.newest)).c_str());
}

void tellPushed(const std::vector<Pushed>& pushed, const Lag& lag) {
    for (const Pushed& done : pushed) tellOnePush(done);
    if (pushed.empty()) std::printf("nothing to push\n");
    std::printf("%s\n", lagLine(lag).c_str());
    std::fflush(stdout);
}

// Says on standard error why `what` could not be done; the exit status of
// `outcome`.
int cannot(const std::string& error, Outcome outcome, const char* what = "cannot push") {
    std::fprintf(stderr, "pos: %s: %s\n", what, shownLine(error).c_str());
    return exitStatus(outcome);
}

// What the watch compares to see that the store changed: its file and its
// write-ahead log, where every commit lands.
struct StoreLook {
    struct File {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long changed = 0;  // nanoseconds
        bool operator==(const File&) const = default;
    };
    File store, log;
    bool operator==(const StoreLook&) const = default;
};

StoreLook::File lookAt(const std::string& path) {
    struct stat status {};
    StoreLook::File file;
    if (::stat(path.c_str(), &status) != 0) return file;
    file = {true, status.st_dev, status.st_ino, status.st_size,
            status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    return file;
}

StoreLook lookAtStore() { return {lookAt(STORE_FILE), lookAt(std::string(STORE_FILE) + "-wal")}; }

// Keeps pushing until a stop signal: SIGTERM or SIGINT end it with 0, also
// in the middle of a batch (the batch is cancelled, and sent again by the
// next push); it goes on through every failure that may pass and ends with
// 1 at one a person must look at.
int watch(Pusher& pusher, StopSignals& stop) {
    using Clock = std::chrono::steady_clock;
    std::optional<StoreLook> pushedAt;  // the store as the last push found it
    Clock::time_point lastPush{};
    int backoff = 0;  // seconds; 0 while the server answers
    bool told = false;  // the lag was printed since the server last answered
    std::string lastProblem;
    auto stopping = [&stop] { return stop.requested(); };
    for (;;) {
        StoreLook now = lookAtStore();
        bool due = !pushedAt || now != *pushedAt || backoff > 0 ||
                   Clock::now() - lastPush >= std::chrono::seconds(HEARTBEAT_SECONDS);
        int wait = LOOK_EVERY_MS;
        if (due) {
            std::vector<Pushed> pushed;
            Lag lag;
            std::string error;
            Outcome outcome = pushOnce(pusher, stopping, pushed, lag, error);
            if (outcome == Outcome::STOPPED || stop.requested()) return 0;
            if (outcome == Outcome::FAILED) return cannot(error, outcome);
            if (outcome == Outcome::DONE) {
                if (!pushed.empty() || !told) tellPushed(pushed, lag);
                told = true;
                pushedAt = now;
                lastPush = Clock::now();
                backoff = 0;
                lastProblem.clear();
            } else if (outcome == Outcome::SERVER_AWAY) {
                backoff = backoff == 0 ? 1 : std::min(2 * backoff, LONGEST_BACKOFF_SECONDS);
                wait = backoff * 1000;
                told = false;
                std::fprintf(stderr, "pos: push: trying again in %d s: %s\n", backoff, shownLine(error).c_str());
            } else {  // a restore holds the shop: looked at again when the store changes
                pushedAt = now;
                backoff = 0;
                if (error != lastProblem) std::fprintf(stderr, "pos: push: waiting: %s\n", shownLine(error).c_str());
                lastProblem = error;
            }
        }
        if (stop.waitFor(wait)) return 0;
    }
}

// `pos push --init`: the schema made or migrated, nothing pushed, no store needed.
int initServer(const std::string& conninfo, const PgWaits& waits) {
    const char* what = "cannot make the server's schema";
    std::string error;
    PgFailure failure = PgFailure::NONE;
    std::unique_ptr<PgConnection> server = PgConnection::open(conninfo, error, waits, &failure);
    if (!server) return cannot(error, openFailure(failure), what);
    int found = 0;
    SchemaResult schema = ensureServerSchema(*server, found, error);
    if (schema != SchemaResult::READY)
        return cannot(error, schema == SchemaResult::FAILED ? serverFailure(*server) : Outcome::FAILED, what);
    std::string version = std::to_string(serverSchemaVersion());
    if (found == serverSchemaVersion())
        std::printf("the server's schema pos is at version %s already\n", version.c_str());
    else if (found == 0)
        std::printf("made the server's schema pos, version %s\n", version.c_str());
    else
        std::printf("brought the server's schema pos from version %d to version %s\n", found, version.c_str());
    return 0;
}

}  // namespace

int pushShop(const PushRequest& request) {
    // Before anything else, so that a signal at any moment ends the push
    // through its waits, never half way through anything.
    StopSignals stop;
    PgWaits waits{CONNECT_TIMEOUT_SECONDS, request.timeoutSeconds, stop.fd()};
    std::string conninfo = chooseServer(request.to, "--to");
    if (request.init) return initServer(conninfo, waits);
    std::string problem = storeReaderProblem(STORE_FILE);
    if (!problem.empty()) return cannot(problem, Outcome::FAILED);
    Pusher pusher(conninfo, request.name, waits);
    if (request.watch) return watch(pusher, stop);

    std::string error;
    if (request.status) {
        const char* what = "cannot tell how far the server is behind";
        ShopLock lock;
        if (!lock.take(ShopUse::Reader, ".", error)) return cannot(error, Outcome::SHOP_BUSY, what);
        std::unique_ptr<EventLogReader> log = openEventLog(STORE_FILE, error);
        if (!log) return cannot(std::string("cannot read ") + STORE_FILE + ": " + error, Outcome::FAILED, what);
        Lag lag;
        Outcome outcome = pusher.connect(false, error);
        if (outcome == Outcome::DONE) outcome = pusher.lag(*log, lag, error);
        if (outcome != Outcome::DONE) return cannot(error, outcome, what);
        std::printf("%s\n", lagLine(lag).c_str());
        return 0;
    }
    std::vector<Pushed> pushed;
    Lag lag;
    Outcome outcome = pushOnce(pusher, [&stop] { return stop.requested(); }, pushed, lag, error);
    if (outcome == Outcome::DONE && stop.requested()) outcome = Outcome::STOPPED;  // between two batches
    if (outcome == Outcome::STOPPED) {
        // What is on the server stays there; the rest goes with the next push.
        for (const Pushed& done : pushed) tellOnePush(done);
        std::fflush(stdout);
        std::fprintf(stderr, "pos: push: stopped by a signal: %s; the rest is sent by the next push\n",
                     pushed.empty() ? "nothing was pushed" : "the batches above are on the server");
        return exitStatus(outcome);
    }
    if (outcome != Outcome::DONE) return cannot(error, outcome);
    tellPushed(pushed, lag);
    return 0;
}
