// `pos push`. See push.h.
#include "push.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "event_log.h"
#include "pg.h"
#include "server_schema.h"
#include "shop_lock.h"
#include "store.h"

namespace {

constexpr const char* STORE_FILE = "timer/pos.db";

// Events a batch holds, each batch one server transaction: enough that a
// round trip is little beside its rows, few enough that a batch takes a few
// megabytes whatever the length of the history.
constexpr int BATCH_EVENTS = 5000;
// The COPY of a batch goes to libpq in pieces of about this many bytes.
constexpr std::size_t COPY_PIECE = 256 * 1024;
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

// The staging table of a connection; it empties at every commit.
constexpr const char* MAKE_STAGE =
    "CREATE TEMPORARY TABLE IF NOT EXISTS pos_push_stage ("
    " till_id text NOT NULL, sequence bigint NOT NULL, kind text NOT NULL,"
    " store_time timestamp NOT NULL, body text NOT NULL) ON COMMIT DELETE ROWS";

constexpr const char* COPY_STAGE =
    "COPY pg_temp.pos_push_stage (till_id, sequence, kind, store_time, body) FROM STDIN";

// The till's row, made at its first push; the batch's newest sequence is
// on the server once the batch commits. A name is changed only when given.
constexpr const char* UPSERT_TILL =
    "INSERT INTO pos.till AS t (till_id, name, previous_till_id, first_push, last_push, last_sequence)"
    " VALUES ($1, coalesce($2, ''), nullif($3, ''), now(), now(), $4)"
    " ON CONFLICT (till_id) DO UPDATE SET name = coalesce($2, t.name),"
    " previous_till_id = coalesce(t.previous_till_id, EXCLUDED.previous_till_id), last_push = now(),"
    " last_sequence = greatest(t.last_sequence, EXCLUDED.last_sequence)";

// The staged events the server does not hold yet; the server answers
// their sequence numbers, whose rows the push then copies in.
constexpr const char* INSERT_EVENTS =
    "INSERT INTO pos.event (till_id, sequence, kind, store_time, body)"
    " SELECT till_id, sequence, kind, store_time, body FROM pg_temp.pos_push_stage"
    " ON CONFLICT (till_id, sequence) DO NOTHING RETURNING sequence";

// The tables made from the events, each filled by one COPY of a batch's
// new events, in the order of `Made`.
constexpr const char* COPY_MADE[] = {
    "COPY pos.sale (till_id, sequence, receipt_code, store_time, store_day, amount, money, change) FROM STDIN",
    "COPY pos.sale_line (till_id, sequence, product_code, product, price, count) FROM STDIN",
    "COPY pos.refund (till_id, sequence, refund_code, receipt_code, store_time, store_day, amount) FROM STDIN",
    "COPY pos.refund_line (till_id, sequence, product_code, product, price, count) FROM STDIN",
    ("COPY pos.settlement (till_id, sequence, store_time, closed_day, total_sales, sale_count, total_refund,"
     " refund_count) FROM STDIN"),
    "COPY pos.stock_movement (till_id, sequence, product_code, product, change, why) FROM STDIN",
};
enum Made { SALES, SALE_LINES, REFUNDS, REFUND_LINES, SETTLEMENTS, MOVEMENTS, MADE_TABLES };

// The first staged event the server holds with other bytes. Read in a
// statement of its own, after the insert: it sees the rows a push beside
// this one committed while the insert waited for them.
constexpr const char* FIRST_DIFFERENCE =
    "SELECT s.sequence FROM pg_temp.pos_push_stage s"
    " JOIN pos.event e ON e.till_id = s.till_id AND e.sequence = s.sequence"
    " WHERE e.kind <> s.kind OR e.store_time <> s.store_time OR e.body <> s.body"
    " ORDER BY s.sequence LIMIT 1";

constexpr const char* SERVER_NEWEST = "SELECT coalesce(max(sequence), 0) FROM pos.event WHERE till_id = $1";

// How a step ended.
enum class Outcome {
    DONE,
    UNREACHABLE,  // no server, or the connection broke: try again later
    STORE,        // the store cannot be read now (missing, a restore running, an older schema)
    FAILED,       // stop: a difference, a newer schema, the server refused
};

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

// "2026-12-22 11:04:00" as the receipts write a stamp: "2026.12.22.11.04".
std::string stampOf(const std::string& storeTime) {
    if (storeTime.size() < 16) return storeTime;
    return storeTime.substr(0, 4) + "." + storeTime.substr(5, 2) + "." + storeTime.substr(8, 2) + "." +
           storeTime.substr(11, 2) + "." + storeTime.substr(14, 2);
}

std::string lagLine(const Lag& lag) {
    return "till " + lag.till + (lag.name.empty() ? "" : " \"" + lag.name + "\"") + ": newest event here " +
           std::to_string(lag.here) + ", on the server " + std::to_string(lag.there) + ", " +
           std::to_string(lag.notPushed) + " not pushed";
}

// Rows in COPY's text format, a field at a time.
class CopyRows {
public:
    CopyRows& field(const std::string& value) {
        if (!atLineStart_) text_ += '\t';
        atLineStart_ = false;
        for (char c : value) {
            switch (c) {
                case '\\': text_ += "\\\\"; break;
                case '\t': text_ += "\\t"; break;
                case '\n': text_ += "\\n"; break;
                case '\r': text_ += "\\r"; break;
                default: text_ += c;
            }
        }
        return *this;
    }
    CopyRows& field(long long value) { return field(std::to_string(value)); }
    void endRow() {
        text_ += '\n';
        atLineStart_ = true;
    }
    bool empty() const { return text_.empty(); }
    // Hands the rows to COPY, a piece at a time.
    CopyProducer producer() const {
        return [this, at = std::size_t{0}]() mutable {
            if (at >= text_.size()) return CopyPiece{CopyPiece::DONE, ""};
            std::string piece = text_.substr(at, COPY_PIECE);
            at += piece.size();
            return CopyPiece{CopyPiece::ROWS, std::move(piece)};
        };
    }

private:
    std::string text_;
    bool atLineStart_ = true;
};

// The rows of the tables made from `event`, of till `till`, added to
// `made`. False when its body cannot be read.
bool addMadeRows(const LoggedEvent& event, std::array<CopyRows, MADE_TABLES>& made) {
    BodyFacts facts;
    if (!readBody(event.body, facts)) return false;
    const std::string& till = event.tillId;
    std::string day = event.storeTime.substr(0, 10);
    auto lines = [&](CopyRows& rows) {
        for (const BodyProduct& line : facts.lines) {
            rows.field(till).field(event.sequence).field(line.code).field(line.product).field(line.price);
            rows.field(line.count).endRow();
        }
    };
    const char* why = EVENT_STOCK_SET;
    if (event.kind == EVENT_SALE) {
        made[SALES].field(till).field(event.sequence).field(facts.receipt).field(event.storeTime).field(day);
        made[SALES].field(facts.amount).field(facts.money).field(facts.change).endRow();
        lines(made[SALE_LINES]);
        why = "sale";
    } else if (event.kind == EVENT_REFUND) {
        made[REFUNDS].field(till).field(event.sequence).field(facts.refund).field(facts.receipt);
        made[REFUNDS].field(event.storeTime).field(day).field(facts.amount).endRow();
        lines(made[REFUND_LINES]);
        why = "refund";
    } else if (event.kind == EVENT_SETTLEMENT) {
        made[SETTLEMENTS].field(till).field(event.sequence).field(event.storeTime).field(facts.closedDay);
        made[SETTLEMENTS].field(facts.totalSales).field(facts.saleCount).field(facts.totalRefund);
        made[SETTLEMENTS].field(facts.refundCount).endRow();
        why = "restock";
    }
    for (const BodyProduct& change : facts.stock) {
        made[MOVEMENTS].field(till).field(event.sequence).field(change.code).field(change.product);
        made[MOVEMENTS].field(change.change).field(why).endRow();
    }
    return true;
}

// The push's side of the server: one connection, made again when it broke.
class Pusher {
public:
    Pusher(std::string conninfo, std::optional<std::string> name)
        : conninfo_(std::move(conninfo)), name_(std::move(name)) {}

    // Connects unless connected. To push (`forPush`), the server's schema
    // is made or migrated first and the staging table made.
    Outcome connect(bool forPush, std::string& error) {
        if (server_ && server_->connected() && (ready_ || !forPush)) return Outcome::DONE;
        if (!server_ || !server_->connected()) {
            ready_ = false;
            server_ = PgConnection::open(conninfo_, error, PgWaits{CONNECT_TIMEOUT_SECONDS});
            if (!server_) return Outcome::UNREACHABLE;
        }
        if (!forPush) return Outcome::DONE;
        if (!ensureServerSchema(*server_, error) || !server_->exec(MAKE_STAGE, error)) return broken();
        ready_ = true;
        return Outcome::DONE;
    }

    // Pushes every event of `log` the server lacks, each till id the store
    // has had in turn, oldest first. Stops after the batch in flight when
    // `stopping` says so.
    Outcome push(EventLogReader& log, const std::function<bool()>& stopping, std::vector<Pushed>& pushed,
                 std::string& error) {
        std::vector<TillIdentity> tills;
        if (!log.tills(tills, error)) return Outcome::STORE;
        for (std::size_t i = 0; i < tills.size(); ++i) {
            bool own = i + 1 == tills.size();
            long long here = 0, there = 0;
            if (!log.newest(tills[i].id, here, error)) return Outcome::STORE;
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
                if (!log.read(tills[i].id, after, BATCH_EVENTS, events, error)) return Outcome::STORE;
                if (events.empty()) break;
                long long inserted = 0;
                if (Outcome sent = sendBatch(tills[i], own, events, inserted, error); sent != Outcome::DONE)
                    return sent;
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
    // holds nothing yet.
    Outcome lag(EventLogReader& log, Lag& lag, std::string& error) {
        std::vector<TillIdentity> tills;
        if (!log.tills(tills, error)) return Outcome::STORE;
        if (tills.empty()) {
            error = "the store has no till id";
            return Outcome::STORE;
        }
        int version = 0;
        if (!readServerSchemaVersion(*server_, version, error)) return broken();
        lag = Lag{tills.back().id, "", 0, 0, 0};
        if (!log.newest(lag.till, lag.here, error)) return Outcome::STORE;
        for (const TillIdentity& till : tills) {
            long long there = 0, notPushed = 0;
            if (version > 0)
                if (Outcome asked = serverNewest(till.id, there, error); asked != Outcome::DONE) return asked;
            if (!log.countAfter(till.id, there, notPushed, error)) return Outcome::STORE;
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
        std::unique_ptr<PgTransaction> batch = PgTransaction::begin(*server_, error);
        if (!batch) return broken();
        PgResult row = server_->query(UPSERT_TILL, {till.id, own ? name_ : std::nullopt, till.previous,
                                                    std::to_string(events.back().sequence)});
        if (!row.ok()) return refused(row, error);
        CopyRows staged;
        for (const LoggedEvent& event : events) {
            staged.field(event.tillId).field(event.sequence).field(event.kind).field(event.storeTime);
            staged.field(event.body).endRow();
        }
        PgResult copied = server_->copyIn(COPY_STAGE, staged.producer());
        if (!copied.ok()) return refused(copied, error);
        PgResult added = server_->query(INSERT_EVENTS);
        if (!added.ok()) return refused(added, error);
        inserted = added.rows();

        // The rows of the new events only: the others have theirs from the
        // push that brought them.
        std::vector<bool> isNew(events.size(), false);
        for (int r = 0; r < added.rows(); ++r) {
            long long sequence = added.integer(r, 0).value_or(0);
            auto at = std::lower_bound(events.begin(), events.end(), sequence,
                                       [](const LoggedEvent& e, long long s) { return e.sequence < s; });
            if (at != events.end() && at->sequence == sequence) isNew[static_cast<std::size_t>(at - events.begin())] = true;
        }
        std::array<CopyRows, MADE_TABLES> made;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (isNew[i] && !addMadeRows(events[i], made)) {
                error = "till " + till.id + ", sequence " + std::to_string(events[i].sequence) +
                        ": its body in this store cannot be read";
                return Outcome::FAILED;
            }
        }
        for (int table = 0; table < MADE_TABLES; ++table) {
            if (made[static_cast<std::size_t>(table)].empty()) continue;
            PgResult rows = server_->copyIn(COPY_MADE[table], made[static_cast<std::size_t>(table)].producer());
            if (!rows.ok()) return refused(rows, error);
        }

        if (inserted < static_cast<long long>(events.size())) {
            PgResult differs = server_->query(FIRST_DIFFERENCE);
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

    Outcome refused(const PgResult& result, std::string& error) {
        error = result.error();
        return broken();
    }

    // A failure that lost the connection is worth another try later (the
    // next connect() makes a new one; this one may still have a transaction
    // of the caller's to end); one the server gave on a connection that
    // stands is not.
    Outcome broken() const {
        return server_ && server_->connected() ? Outcome::FAILED : Outcome::UNREACHABLE;
    }

    std::string conninfo_;
    std::optional<std::string> name_;
    std::unique_ptr<PgConnection> server_;
    bool ready_ = false;  // the schema checked and the staging table made on this connection
};

// One push of the shop: the lock taken, the store read, everything the
// server lacks sent. `pushed` and `lag` say what came of it.
Outcome pushOnce(Pusher& pusher, const std::function<bool()>& stopping, std::vector<Pushed>& pushed, Lag& lag,
                 std::string& error) {
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, ".", error)) return Outcome::STORE;
    std::unique_ptr<EventLogReader> log = openEventLog(STORE_FILE, error);
    if (!log) {
        error = std::string("cannot read ") + STORE_FILE + ": " + error;
        return Outcome::STORE;
    }
    Outcome outcome = pusher.connect(true, error);
    if (outcome == Outcome::DONE) outcome = pusher.push(*log, stopping, pushed, error);
    if (outcome == Outcome::DONE) outcome = pusher.lag(*log, lag, error);
    return outcome;
}

void tellPushed(const std::vector<Pushed>& pushed, const Lag& lag) {
    for (const Pushed& done : pushed)
        std::printf("pushed %lld event%s of till %s, the newest of %s\n", done.events, done.events == 1 ? "" : "s",
                    done.till.c_str(), stampOf(done.newest).c_str());
    if (pushed.empty()) std::printf("nothing to push\n");
    std::printf("%s\n", lagLine(lag).c_str());
    std::fflush(stdout);
}

int cannot(const std::string& error, const char* what = "cannot push") {
    std::fprintf(stderr, "pos: %s: %s\n", what, error.c_str());
    return 1;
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

// The signals that end a watch, held back while it works so a batch is
// never cut off, and waited for while it sleeps.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool stopSignalPending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// Sleeps `milliseconds`; true when a stop signal came.
bool stopSignalWithin(int milliseconds) {
    sigset_t set = stopSignals();
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

int watch(Pusher& pusher) {
    sigset_t set = stopSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    using Clock = std::chrono::steady_clock;
    std::optional<StoreLook> pushedAt;  // the store as the last push found it
    Clock::time_point lastPush{};
    int backoff = 0;  // seconds; 0 while the server answers
    bool told = false;  // the lag was printed since the server last answered
    std::string lastProblem;
    for (;;) {
        StoreLook now = lookAtStore();
        bool due = !pushedAt || now != *pushedAt || backoff > 0 ||
                   Clock::now() - lastPush >= std::chrono::seconds(HEARTBEAT_SECONDS);
        int wait = LOOK_EVERY_MS;
        if (due) {
            std::vector<Pushed> pushed;
            Lag lag;
            std::string error;
            Outcome outcome = pushOnce(pusher, stopSignalPending, pushed, lag, error);
            if (outcome == Outcome::FAILED) return cannot(error);
            if (outcome == Outcome::DONE) {
                if (!pushed.empty() || !told) tellPushed(pushed, lag);
                told = true;
                pushedAt = now;
                lastPush = Clock::now();
                backoff = 0;
                lastProblem.clear();
            } else if (outcome == Outcome::UNREACHABLE) {
                backoff = backoff == 0 ? 1 : std::min(2 * backoff, LONGEST_BACKOFF_SECONDS);
                wait = backoff * 1000;
                told = false;
                std::fprintf(stderr, "pos: push: trying again in %d s: %s\n", backoff, error.c_str());
            } else {  // the store cannot be read now: looked at again when it changes
                pushedAt = now;
                backoff = 0;
                if (error != lastProblem) std::fprintf(stderr, "pos: push: waiting: %s\n", error.c_str());
                lastProblem = error;
            }
        }
        if (stopSignalWithin(wait)) return 0;
    }
}

}  // namespace

int pushShop(const PushRequest& request) {
    std::string conninfo = chooseServer(request.to, "--to");
    std::string problem = storeReaderProblem(STORE_FILE);
    if (!problem.empty()) return cannot(problem);
    Pusher pusher(conninfo, request.name);
    if (request.watch) return watch(pusher);

    std::string error;
    if (request.status) {
        const char* what = "cannot tell how far the server is behind";
        ShopLock lock;
        if (!lock.take(ShopUse::Reader, ".", error)) return cannot(error, what);
        std::unique_ptr<EventLogReader> log = openEventLog(STORE_FILE, error);
        if (!log) return cannot(std::string("cannot read ") + STORE_FILE + ": " + error, what);
        Lag lag;
        if (pusher.connect(false, error) != Outcome::DONE || pusher.lag(*log, lag, error) != Outcome::DONE)
            return cannot(error, what);
        std::printf("%s\n", lagLine(lag).c_str());
        return 0;
    }
    std::vector<Pushed> pushed;
    Lag lag;
    if (pushOnce(pusher, [] { return false; }, pushed, lag, error) != Outcome::DONE) return cannot(error);
    tellPushed(pushed, lag);
    return 0;
}
