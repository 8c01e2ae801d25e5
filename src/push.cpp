// `pos push`. See push.h.
#include "push.h"

#include <malloc.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "calendar.h"
#include "pg.h"
#include "push_batch.h"
#include "push_rows.h"
#include "safe_text.h"
#include "server_schema.h"
#include "shop_lock.h"
#include "stop_signals.h"
#include "store.h"
#include "store_check.h"
#include "store_log.h"

namespace {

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

// The till's row, made at the till's first push and brought up to date at
// the first batch of every transaction, and at its end when it sent more
// batches (a newest sequence is on the server once the transaction
// commits). A name is
// changed only when given. Inserted or updated, the row stays locked until
// the transaction ends, so no other transaction of the same till id, from
// any push, runs beside this one: the events the server holds then stay as
// this one reads them.
constexpr const char* UPSERT_TILL =
    "INSERT INTO pos.till AS t (till_id, name, previous_till_id, first_push, last_push, last_sequence)"
    " VALUES ($1, coalesce($2, ''), nullif($3, ''), now(), now(), $4)"
    " ON CONFLICT (till_id) DO UPDATE SET name = coalesce($2, t.name),"
    " previous_till_id = coalesce(t.previous_till_id, EXCLUDED.previous_till_id), last_push = now(),"
    " last_sequence = greatest(t.last_sequence, EXCLUDED.last_sequence)";

// The first of the batch's events that the server held already (their
// sequence, kind, store time and body as arrays, the till id as $5, their
// first and last sequence as $6 and $7) which it holds with other bytes.
// The range lets the server find them by its index: a join's key cannot
// reach into the view of the role's own events.
constexpr const char* FIRST_DIFFERENCE =
    "SELECT s.sequence FROM unnest($1::bigint[], $2::text[], $3::timestamp[], $4::text[])"
    " AS s (sequence, kind, store_time, body)"
    " JOIN (SELECT * FROM pos.own_event WHERE till_id = $5 AND sequence BETWEEN $6 AND $7) e"
    " ON e.sequence = s.sequence"
    " WHERE e.kind <> s.kind OR e.store_time <> s.store_time OR e.body <> s.body"
    " ORDER BY s.sequence LIMIT 1";

// The newest event the server holds of a till id: through the view of the
// role's own till ids (a till's role reads pos.event no more), or, on a
// server older than the views, pos.event itself.
constexpr const char* SERVER_NEWEST =
    "SELECT coalesce((SELECT sequence FROM pos.own_newest WHERE till_id = $1), 0)";
constexpr const char* SERVER_NEWEST_BEFORE_VIEW = "SELECT coalesce(max(sequence), 0) FROM pos.event WHERE till_id = $1";
constexpr int VIEW_OF_OWN_EVENTS = 4;  // the server schema's version that made the views

// Who holds till ids on the server, asked after a statement was refused:
// the connection's role, and the roles that hold an id and its previous
// (null for an id the server does not hold). pos.till_owner sees past the
// policies; it tells only the holder of an id one names.
constexpr const char* HOLDERS = "SELECT current_user, pos.till_owner($1), pos.till_owner(nullif($2, ''))";

// The tables of the till's rows that a role which pos.till's policies hold
// (a till's) may read whole: none, unless a grant gave back what the
// schema's migration took.
constexpr const char* READS_EVERY_TILL =
    "SELECT string_agg('pos.' || t, ', ') FROM unnest(ARRAY['event', 'sale', 'sale_line', 'refund', 'refund_line',"
    " 'settlement', 'stock_movement']) AS t"
    " WHERE row_security_active('pos.till') AND has_table_privilege('pos.' || t, 'SELECT')";

// The server's SQLSTATEs the push tells apart.
constexpr const char* INSUFFICIENT_PRIVILEGE = "42501";  // a grant missing, a policy's or a trigger's refusal
constexpr const char* CHECK_VIOLATION = "23514";         // pos.till's one CHECK: the name's length

static_assert(EX_TEMPFAIL == PUSH_TRY_AGAIN_LATER);

// What a failure on the server means for the push, as a problem: the one
// place that tells a failure worth another try later from one a person must
// look at. A connection that could not be made or was lost, a wait past its
// limit, a stop signal (the transaction in flight cancelled), or a refusal that
// passes by itself (the server starting or shutting down, out of
// connections, a lock or statement timeout) may work again; whatever else
// the server refused will not.
Problem serverProblem(PgFailure failure, bool mayPass, std::string message) {
    bool later = failure == PgFailure::STOPPED || mayPass;
    return {later ? ProblemKind::TRY_LATER : ProblemKind::FOR_A_PERSON, std::move(message)};
}
Problem serverProblem(const PgConnection& server, std::string message) {
    return serverProblem(server.lastFailure(), server.lastFailureMayPass(), std::move(message));
}
// Whether a connection that could not be made may be made later.
bool openMayPass(PgFailure failure) { return failure == PgFailure::LOST || failure == PgFailure::TIMED_OUT; }

// `text` as one line: libpq's messages run over lines (an indented second
// line, a DETAIL, a HINT), joined here with a space.
std::string oneLine(const std::string& text) {
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        line += ' ';
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    }
    return line;
}

// Says on standard error, through tellProblem, why `what` could not be
// done, the reason in one line; the exit status of its kind.
int tell(const std::string& what, const Problem& problem) {
    return tellProblem(what, {problem.kind, oneLine(problem.message)});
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

// One server transaction of a till id, before it commits.
struct OpenTransaction {
    std::unique_ptr<PgTransaction> transaction;
    long long events = 0;        // inserted
    std::string newest;          // the store time of the newest of them
    long long lastSequence = 0;  // the newest it sent or compared
    long long rowSequence = 0;   // what the till's row says of them
    bool more = false;           // its batches were all full: more may follow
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
    Result<ClockTime> at = readStoreTime(storeTime);
    return at ? dottedStamp(*at) : storeTime;
}

std::string lagLine(const Lag& lag) {
    return "till " + terminalSafe(lag.till) + (lag.name.empty() ? "" : " \"" + terminalSafe(lag.name) + "\"") +
           ": newest event here " + std::to_string(lag.here) + ", on the server " + std::to_string(lag.there) +
           ", " + std::to_string(lag.notPushed) + " not pushed";
}

// What a read of the store's log gave, kept in `value`.
template <typename T>
Done keep(Result<T> read, T& value) {
    if (!read) return read.problem();
    value = std::move(*read);
    return {};
}

// The push's side of the server: one connection, made again when it broke.
class Pusher {
public:
    Pusher(std::string conninfo, std::optional<std::string> name, PgWaits waits)
        : conninfo_(std::move(conninfo)), name_(std::move(name)), waits_(waits) {}

    // Connects unless connected. To push (`forPush`), the server's schema
    // is made or migrated first, when this role may, and looked at again
    // at every push (a watch meets an owner's migration to a newer schema).
    Done connect(bool forPush) {
        stopped_ = false;
        std::string error;
        if (!server_ || !server_->connected()) {
            PgFailure failure = PgFailure::NONE;
            server_ = PgConnection::open(conninfo_, error, waits_, &failure);
            if (!server_) return failed(failure, openMayPass(failure), error);
        }
        if (!forPush) return {};
        int found = 0;
        SchemaResult schema = ensureServerSchema(*server_, found, error);
        if (schema != SchemaResult::READY) return schema == SchemaResult::FAILED ? broken(error) : problem(error);
        if (!looked_) warnOfReadsOfEveryTill();
        return {};
    }

    // Pushes every event of `log` the server lacks, each till id the store
    // has had in turn, oldest first, into `pushed`. Stops after the batch in
    // flight when `stopping` says so.
    Done push(EventLogReader& log, const std::function<bool()>& stopping, std::vector<Pushed>& pushed) {
        std::string error;
        std::vector<TillIdentity> tills;
        if (Done read = keep(log.tills(), tills); !read) return read.problem();
        for (std::size_t i = 0; i < tills.size(); ++i) {
            long long here = 0;
            if (Done read = keep(log.newest(tills[i].id), here); !read) return read.problem();
            Result<long long> there = serverNewest(tills[i].id);
            if (!there) return there.problem();
            // The server's events of an earlier id may go beyond the store's
            // (pushed before a restore); of the store's own id they never do.
            if (i + 1 == tills.size() && *there > here)
                return problem("till " + tills[i].id + ": the server holds its events up to sequence " +
                               std::to_string(*there) + ", beyond this store's newest, " + std::to_string(here) +
                               ": another store pushes under this till id (a copy of this store?)");
            if (here == 0) continue;
            Result<bool> stoppedAfter = pushTill(log, tills, i, std::min(here, *there), stopping, pushed);
            if (!stoppedAfter) return stoppedAfter.problem();
            if (*stoppedAfter) break;
        }
        return {};
    }

    // How far the server is behind `log`; a server without the schema
    // holds nothing yet, and an id of another role shows nothing.
    Result<Lag> lag(EventLogReader& log) {
        std::string error;
        std::vector<TillIdentity> tills;
        if (Done read = keep(log.tills(), tills); !read) return read.problem();
        if (tills.empty()) return problem("the store has no till id");
        int version = 0;
        if (!readServerSchemaVersion(*server_, version, error)) return broken(error);
        Lag lag{tills.back().id, "", 0, 0, 0};
        if (Done read = keep(log.newest(lag.till), lag.here); !read) return read.problem();
        for (const TillIdentity& till : tills) {
            Result<long long> there = version > 0 ? serverNewest(till.id, version >= VIEW_OF_OWN_EVENTS)
                                                  : Result<long long>(0);
            if (!there) return there.problem();
            long long notPushed = 0;
            if (Done read = keep(log.countAfter(till.id, *there), notPushed); !read) return read.problem();
            lag.notPushed += notPushed;
            lag.there = *there;  // the last is the store's own
        }
        if (version > 0) {
            PgResult name = server_->query("SELECT name FROM pos.till WHERE till_id = $1", {lag.till});
            if (!name.ok()) return refused(name);
            lag.name = name.text(0, 0);
        }
        return lag;
    }

    // Whether a stop signal ended the latest failure on the server (the
    // transaction in flight was cancelled).
    bool stopped() const { return stopped_; }

private:
    // Said once a push (or a watch): a till's role that may read every
    // till's rows, through a grant given after the schema took it away.
    void warnOfReadsOfEveryTill() {
        PgResult reads = server_->query(READS_EVERY_TILL);
        if (!reads.ok()) return;  // the push itself tells what the server refuses
        looked_ = true;
        if (reads.text(0, 0).empty()) return;
        std::fprintf(stderr,
                     "pos: push: warning: this till's role may read every till's rows of %s: the owner should "
                     "take that back (REVOKE SELECT ON those tables FROM the tills' roles); a till reads its own "
                     "events through pos.own_event\n",
                     terminalSafe(reads.text(0, 0)).c_str());
    }

    Result<long long> serverNewest(const std::string& till, bool view = true) {
        PgResult result = server_->query(view ? SERVER_NEWEST : SERVER_NEWEST_BEFORE_VIEW, {till});
        if (!result.ok()) return refused(result);
        return result.integer(0, 0).value_or(0);
    }

    // Pushes the events of `tills[at]` from sequence `from` on (the newest
    // the server holds, sent again to be compared), up to
    // TRANSACTION_BATCHES batches a server transaction, the pushed into
    // `pushed` as each transaction commits. Whether `stopping` ended it
    // after a transaction. The store is read and the rows made on a thread
    // of its own while the server takes the piece before, so the server
    // seldom waits for the store.
    Result<bool> pushTill(EventLogReader& log, const std::vector<TillIdentity>& tills, std::size_t at, long long from,
                          const std::function<bool()>& stopping, std::vector<Pushed>& pushed) {
        const TillIdentity& till = tills[at];
        const bool own = at + 1 == tills.size();
        Pushed done{till.id, 0, ""};
        TransactionReader reader(log, till);
        long long after = std::max(0LL, from - 1);
        reader.start(after, from);
        for (bool more = true; more;) {
            OpenTransaction open;
            Done sent = sendTransaction(reader, till, own, after, from, open);
            if (sent && open.transaction) sent = commitTransaction(till, own, open);
            if (!sent) {
                open = OpenTransaction{};  // rolled back before the server is asked why
                if (done.events > 0) pushed.push_back(done);  // the transactions before it are on the server
                const Problem& refusal = sent.problem();
                bool notAllowed = refusal.kind == ProblemKind::FOR_A_PERSON && refusal_ == INSUFFICIENT_PRIVILEGE;
                return notAllowed ? whyNotAllowed(tills, at, refusal) : refusal;
            }
            if (open.events > 0) {
                done.events += open.events;
                done.newest = open.newest;
            }
            more = open.more;
            if (stopping()) {
                if (done.events > 0) pushed.push_back(done);
                return true;
            }
            after = from = open.lastSequence;
        }
        if (done.events > 0) pushed.push_back(done);
        return false;
    }

    // The next piece of the transaction in `piece`; a problem when the
    // store could not be read or a body cannot be.
    Done takePiece(TransactionReader& reader, BatchRows& piece) {
        Result<BatchRows> taken = reader.take();
        if (!taken) return taken.problem();
        piece = std::move(*taken);
        return {};
    }

    // One transaction of the events after `after`, those up to `held` held
    // by the server as far as the push knows (as the reader was started):
    // begun only when there is something to send or compare, the events new
    // to the server that it inserted counted in `open`, the next
    // transaction's reading started when it may follow. A failure or a
    // difference rolls it back whole.
    Done sendTransaction(TransactionReader& reader, const TillIdentity& till, bool own, long long after,
                         long long held, OpenTransaction& open) {
        refusal_.clear();
        std::string error;
        BatchRows piece;
        if (Done taken = takePiece(reader, piece); !taken) return taken;
        if (piece.held.empty() && piece.transactionEnds) return {};  // nothing new
        open.transaction = PgTransaction::begin(*server_, error);
        if (!open.transaction) return broken(error);
        if (Done row = upsertTill(till, own, after); !row) return row;
        open.rowSequence = open.lastSequence = after;
        // The events after the newest the server holds are new (the till's
        // row holds every other transaction of this id away); those before
        // it are compared. A push beside this one may have sent more since
        // the reader began: it begins again.
        PgResult newest = server_->query(SERVER_NEWEST, {till.id});
        if (!newest.ok()) return refused(newest);
        if (long long there = newest.integer(0, 0).value_or(0); there != held) {
            after = std::min(after, there);  // a server that lost events since gets them again
            held = there;
            reader.start(after, held);
            if (Done taken = takePiece(reader, piece); !taken) return taken;
        }
        while (!piece.held.empty()) {
            if (Done same = compareHeld(till, piece.held, held); !same) return same.problem();
            open.lastSequence = std::max(open.lastSequence, piece.held.back().sequence);
            if (Done taken = takePiece(reader, piece); !taken) return taken;
        }
        for (;;) {
            Result<long long> rows = sendTable(reader, piece, open);
            if (!rows) return rows.problem();
            if (piece.table == EVENT_LOG_TABLE) open.events = *rows;
            if (piece.transactionEnds) break;
            if (Done taken = takePiece(reader, piece); !taken) return taken;
        }
        if (open.more) reader.start(open.lastSequence, open.lastSequence);
        return {};
    }

    // The pieces of one table, from `piece` (taken) to the one that ends
    // the table, copied in one COPY (none when they hold no rows): how many
    // rows it inserted. `piece` is left the table's last. The events'
    // pieces say in `open` how far the transaction goes.
    Result<long long> sendTable(TransactionReader& reader, BatchRows& piece, OpenTransaction& open) {
        auto note = [&open](const BatchRows& taken) {
            if (taken.table != EVENT_LOG_TABLE || taken.events == 0) return;
            open.lastSequence = taken.lastSequence;
            open.newest = taken.newestTime;
            open.more = taken.events == BATCH_EVENTS;
        };
        note(piece);
        while (piece.rows.empty() && !piece.tableEnds) {
            if (Done taken = takePiece(reader, piece); !taken) return taken.problem();
            note(piece);
        }
        if (piece.rows.empty()) return 0;
        const std::string& copy = piece.table == EVENT_LOG_TABLE ? copyEventsStatement()
                                                              : copyMadeStatements()[piece.table - 1];
        std::optional<Problem> failure;
        bool first = true, ended = false;
        PgResult result = server_->copyIn(copy, [&]() -> CopyPiece {
            if (ended) return {CopyPiece::DONE, {}};
            std::string data;
            if (first) {
                first = false;
                data.reserve(copyHeader().size() + piece.rows.size() + copyTrailer().size());
                data.append(copyHeader()).append(piece.rows);
            } else if (Done taken = takePiece(reader, piece); !taken) {
                failure = taken.problem();
                return {CopyPiece::ABORT, failure->message};
            } else {
                note(piece);
                data = std::move(piece.rows);
            }
            piece.rows.clear();
            if (piece.tableEnds) {
                data.append(copyTrailer());
                ended = true;
            }
            return {CopyPiece::ROWS, std::move(data)};
        });
        if (failure) return *failure;
        if (!result.ok()) return refused(result);
        return result.affected();
    }

    // The till's row made, or brought up to date and its newest sequence
    // on the server moved to `last`, locked until the transaction ends.
    Done upsertTill(const TillIdentity& till, bool own, long long last) {
        PgResult row = server_->query(UPSERT_TILL, {till.id, own ? name_ : std::nullopt, till.previous,
                                                    std::to_string(last)});
        if (row.sqlState() == CHECK_VIOLATION)
            return problem("till " + till.id + ": its name on the server is longer than " +
                           std::to_string(TILL_NAME_CHARACTERS) +
                           " characters, which the server takes no more (it was given by an earlier version of pos): "
                           "push once with a shorter --name");
        if (!row.ok()) return refused(row);
        return {};
    }

    // The transaction `open` committed, the till's row brought up to date.
    Done commitTransaction(const TillIdentity& till, bool own, OpenTransaction& open) {
        std::string error;
        if (open.rowSequence != open.lastSequence)
            if (Done row = upsertTill(till, own, open.lastSequence); !row) return row;
        if (!open.transaction->commit(error)) return broken(error);
        return {};
    }

    // The batch's events the server held (up to sequence `held`) against
    // its rows: the first it holds with other bytes stops the push.
    Done compareHeld(const TillIdentity& till, const std::vector<LoggedEvent>& events, long long held) {
        ColumnArrays compared(4);  // FIRST_DIFFERENCE's $1 to $4
        long long first = 0, last = 0;
        for (const LoggedEvent& event : events) {
            if (event.sequence > held) continue;
            compared.field(event.sequence).field(event.kind).field(event.storeTime).field(event.body).endRow();
            first = first == 0 ? event.sequence : std::min(first, event.sequence);
            last = std::max(last, event.sequence);
        }
        if (compared.empty()) return {};
        std::vector<std::optional<std::string>> parameters = compared.take();
        parameters.push_back(till.id);
        parameters.push_back(std::to_string(first));
        parameters.push_back(std::to_string(last));
        PgResult differs = server_->query(FIRST_DIFFERENCE, parameters);
        if (!differs.ok()) return refused(differs);
        if (differs.rows() == 0) return {};
        return problem("till " + till.id + ", sequence " + differs.text(0, 0) +
                       ": the server holds this event with other content than this store's; the server's row is "
                       "kept, and nothing more of this till is pushed");
    }

    // A batch of till `tills[at]` was not allowed (its transaction rolled
    // back by now): when the server holds that id, or the one it was
    // restored from, for another role, the problem says so, with the SQL
    // that hands the store's ids to this role; otherwise (a grant missing)
    // it stays `refusal`, the server's message.
    Problem whyNotAllowed(const std::vector<TillIdentity>& tills, std::size_t at, const Problem& refusal) {
        PgResult holders = server_->query(HOLDERS, {tills[at].id, tills[at].previous});
        if (!holders.ok() || holders.rows() != 1) return refusal;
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
        if (held.empty()) return refusal;
        std::string ids;
        for (const TillIdentity& till : tills) ids += (ids.empty() ? "" : ", ") + sqlLiteral(till.id);
        // A name given before names were held to their length is cut to it
        // on the way, or the CHECK would refuse the row.
        return problem(held +
                       ". If they are this till's own ids (pushed before it had a role of its own, or it moved to a "
                       "new role), the owner hands them over: UPDATE pos.till SET owner_role = " +
                       sqlLiteral(role) + ", name = left(name, " + std::to_string(TILL_NAME_CHARACTERS) +
                       ") WHERE till_id IN (" + ids + ");");
    }

    // The problem of a failure on the server; notes whether a stop signal ended it.
    Problem failed(PgFailure failure, bool mayPass, const std::string& message) {
        stopped_ = failure == PgFailure::STOPPED;
        return serverProblem(failure, mayPass, message);
    }

    Problem refused(const PgResult& result) {
        refusal_ = result.sqlState();
        return failed(result.failure(), result.tryAgainLater(), result.error());
    }

    // A failure told by `message` alone: worth another try later when it
    // lost the connection (the next connect() makes a new one; this one may
    // still have a transaction of the caller's to end).
    Problem broken(const std::string& message) {
        if (!server_) return passingProblem(message);
        return failed(server_->lastFailure(), server_->lastFailureMayPass(), message);
    }

    std::string conninfo_;
    std::optional<std::string> name_;
    PgWaits waits_;
    std::unique_ptr<PgConnection> server_;
    std::string refusal_;   // the SQLSTATE of the batch's refused statement
    bool stopped_ = false;  // a stop signal ended the latest failure on the server
    bool looked_ = false;   // whether the role's reads were looked at
};

// What one push of the shop came to.
struct PushRun {
    Done done;                   // or why not
    bool shopHeld = false;       // a restore held the shop, so nothing was tried
    bool stopped = false;        // a stop signal ended it: the transaction in flight was cancelled
    std::vector<Pushed> pushed;  // the tills' batches on the server, also before a failure
    Lag lag;                     // how far the server is behind, when done
};

// One push of the shop: the lock taken (and let go again before this
// returns), the store read, everything the server lacks sent.
PushRun pushOnce(Pusher& pusher, const std::function<bool()>& stopping) {
    PushRun run;
    std::string error;
    ShopLock lock;
    // A reader's lock is refused only while a restore holds the shop.
    if (!lock.take(ShopUse::Reader, ".", error)) {
        run.shopHeld = true;
        run.done = passingProblem(error);
        return run;
    }
    Result<std::unique_ptr<EventLogReader>> log = openEventLog(STORE_FILE);
    if (!log) {
        // Of the log's own kind: a store held busy (a till's checkpoint on a
        // slow disk) is tried again later, a damaged one is not.
        run.done = Problem{log.problem().kind, std::string("cannot read ") + STORE_FILE + ": " + log.problem().message};
        return run;
    }
    run.done = pusher.connect(true);
    if (run.done) run.done = pusher.push(**log, stopping, run.pushed);
    if (run.done) {
        Result<Lag> lag = pusher.lag(**log);
        if (lag) run.lag = *lag;
        else run.done = lag.problem();
    }
    run.stopped = !run.done && pusher.stopped();
    return run;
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
        StoreLook now = lookAtStore(STORE_FILE);
        bool due = !pushedAt || now != *pushedAt || backoff > 0 ||
                   Clock::now() - lastPush >= std::chrono::seconds(HEARTBEAT_SECONDS);
        int wait = LOOK_EVERY_MS;
        if (due) {
            PushRun run = pushOnce(pusher, stopping);
            if (run.stopped || stop.requested()) return 0;
            if (run.done) {
                if (!run.pushed.empty() || !told) tellPushed(run.pushed, run.lag);
                told = true;
                pushedAt = now;
                lastPush = Clock::now();
                backoff = 0;
                lastProblem.clear();
            } else if (run.shopHeld) {  // a restore holds the shop: looked at again when the store changes
                pushedAt = now;
                backoff = 0;
                if (run.done.problem().message != lastProblem) tell("push: waiting", run.done.problem());
                lastProblem = run.done.problem().message;
            } else if (run.done.problem().kind == ProblemKind::TRY_LATER) {  // the server away
                backoff = backoff == 0 ? 1 : std::min(2 * backoff, LONGEST_BACKOFF_SECONDS);
                wait = backoff * 1000;
                told = false;
                tell("push: trying again in " + std::to_string(backoff) + " s", run.done.problem());
            } else {
                return tell("cannot push", run.done.problem());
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
    if (!server) return tell(what, serverProblem(failure, openMayPass(failure), error));
    int found = 0;
    SchemaResult schema = ensureServerSchema(*server, found, error);
    if (schema != SchemaResult::READY)
        return tell(what, schema == SchemaResult::FAILED ? serverProblem(*server, error) : problem(error));
    std::string version = std::to_string(serverSchemaVersion());
    if (found == serverSchemaVersion())
        std::printf("the server's schema pos is at version %s already\n", version.c_str());
    else if (found == 0)
        std::printf("made the server's schema pos, version %s\n", version.c_str());
    else
        std::printf("brought the server's schema pos from version %d to version %s\n", found, version.c_str());
    return 0;
}

// `pos push --status`: how far the server is behind, nothing pushed.
int tellStatus(Pusher& pusher) {
    const char* what = "cannot tell how far the server is behind";
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, ".", error)) return tell(what, passingProblem(error));
    Result<std::unique_ptr<EventLogReader>> log = openEventLog(STORE_FILE);
    if (!log) return tell(what, {log.problem().kind, std::string("cannot read ") + STORE_FILE + ": " + log.problem().message});
    Done connected = pusher.connect(false);
    Result<Lag> lag = connected ? pusher.lag(**log) : Result<Lag>(connected.problem());
    if (!lag) return tell(what, lag.problem());
    std::printf("%s\n", lagLine(*lag).c_str());
    return 0;
}

}  // namespace

int pushShop(const PushRequest& request) {
    // The push's memory stays that of a piece or two however many it sends:
    // a piece's large buffers (its rows, a few megabytes) are mapped and
    // given back whole, where the allocator's own threshold would rise with
    // the first one freed and keep the next in its heaps; and the reading
    // thread shares the main thread's heap, where a heap of its own would
    // hold what the main thread freed of its pieces. (This is a process
    // of its own: the push is all it does.)
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 1);
    // Before anything else, so that a signal at any moment ends the push
    // through its waits, never half way through anything.
    StopSignals stop;
    PgWaits waits{CONNECT_TIMEOUT_SECONDS, request.timeoutSeconds, stop.fd()};
    std::string conninfo = chooseServer(request.to, "--to");
    if (request.init) return initServer(conninfo, waits);
    if (Done reader = checkStoreReader(STORE_FILE); !reader) return tell("cannot push", reader.problem());
    Pusher pusher(conninfo, request.name, waits);
    if (request.watch) return watch(pusher, stop);
    if (request.status) return tellStatus(pusher);

    PushRun run = pushOnce(pusher, [&stop] { return stop.requested(); });
    if (run.stopped || (run.done && stop.requested())) {  // the latter between two transactions
        // What is on the server stays there; the rest goes with the next push.
        for (const Pushed& done : run.pushed) tellOnePush(done);
        std::fflush(stdout);
        return tellProblem("push", passingProblem(std::string("stopped by a signal: ") +
                                                  (run.pushed.empty() ? "nothing was pushed"
                                                                      : "the batches above are on the server") +
                                                  "; the rest is sent by the next push"));
    }
    if (!run.done) return tell("cannot push", run.done.problem());
    tellPushed(run.pushed, run.lag);
    return 0;
}
