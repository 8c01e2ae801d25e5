// The receipt printer's queue in the store. See store_print.h.
#include "store_print.h"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

#include "calendar.h"
#include "event_log.h"
#include "store_check.h"
#include "store_rows.h"
#include "store_schema.h"
#include "store_sql.h"

// ---- made in the commit ----------------------------------------------------------

namespace {

// Carries print jobs from the till's commits to the printer thread through the table print_job. A
// commit adds its row with insertPrintJob inside its own transaction, and notePrintJobQueued then
// wakes a thread in waitForPrintJobs. That thread takes oldest(), calls markSending before any
// byte goes out, and ends with remove or markFailed. The jobs live in the database, while the
// threads share a counter, a stop flag and a trouble text under one mutex. Reprints bypass the
// queue and are built from the sale, refund and settlement records.
PrintQueueing queueing;  // set before the till's threads start

// Indexed by PrintKind's numeric value, so the order must match the enum. The words are also
// stored in the table, so changing one leaves existing rows unrecognised by kindOfWord.
constexpr const char* KIND_WORDS[] = {"sale", "refund", "settlement"};

std::optional<PrintKind> kindOfWord(const std::string& word) {
    for (int i = 0; i < 3; ++i)
        if (word == KIND_WORDS[i]) return static_cast<PrintKind>(i);
    return std::nullopt;
}

std::string money(long long amount) { return std::to_string(amount); }

// "label" and "value" on one line of 32 characters, the value at its right.
std::string row(const std::string& label, const std::string& value) {
    // "sales 12" and "34500" take 8 + 5 characters, so 19 spaces fill the line to 32. From 32
    // characters upwards one space still parts the two, and the line runs past 32 rather than
    // losing digits.
    std::size_t width = label.size() + value.size() < 32 ? 32 - label.size() - value.size() : 1;
    return label + std::string(width, ' ') + value + "\n";
}

}  // namespace

const char* printKindWord(PrintKind kind) { return KIND_WORDS[static_cast<int>(kind)]; }

void setPrintQueueing(const PrintQueueing& settings) { queueing = settings; }

PrintQueueing printQueueing() { return queueing; }

const char* const INSERT_PRINT_JOB_SQL =
    "INSERT INTO print_job(kind, code, text, barcode, made_at, drawer) VALUES(?,?,?,?,?,?)";

bool insertPrintJob(Statement& insert, const NewPrintJob& job) {
    // The binds fill the placeholders from left to right, so their order here and on the next line
    // must stay that of the columns in INSERT_PRINT_JOB_SQL.
    insert.bind(printKindWord(job.kind)).bind(job.code).bind(job.text).bind(job.barcode);
    return insert.bind(job.madeAt).bind(job.drawer ? 1 : 0).run();
}

std::string settlementSummaryText(const std::string& closedDay, const std::string& ranAt, const std::string& report,
                                  long long sales, long long saleCount, long long refunds, long long refundCount) {
    std::string text = "settlement of " + closedDay + "\n";
    text += "run at " + ranAt + "\n";
    text += "report " + report + "\n";
    text += "\n";
    text += row("sales " + std::to_string(saleCount), money(sales));
    text += row("refunds " + std::to_string(refundCount), money(refunds));
    // The net goes below zero when refunds exceed sales: 100 sold and 300 refunded prints -200.
    text += row("net", money(sales - refunds));
    return text;
}

long long wallMilliseconds() {
    using namespace std::chrono;
    // The system clock can jump when the machine's time is set, so these values suit records, not
    // measuring a wait; waitForPrintJobs takes a steady_clock deadline.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the till's threads -----------------------------------------------------------

namespace {

// State shared by the threads; the fields below the mutex are read and written while holding it.
struct Wake {
    std::mutex lock;
    std::condition_variable changed;
    // Counts notes since the program started and is never reset. A waiter compares it with its own
    // last count, so a note made while nobody waits is not lost.
    unsigned long long queued = 0;
    bool stopped = false;
    std::string trouble;
};

Wake& wake() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static Wake shared;
    return shared;
}

}  // namespace

void notePrintJobQueued() {
    Wake& w = wake();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        ++w.queued;
    }
    w.changed.notify_all();
}

bool waitForPrintJobs(unsigned long long& seen, std::chrono::steady_clock::time_point until) {
    Wake& w = wake();
    std::unique_lock<std::mutex> hold(w.lock);
    // The condition is tested before sleeping and after every wake-up, so a note made earlier
    // returns at once and a spurious wake-up does not. With seen at 3 and queued at 5 it returns
    // once for both jobs, so the caller should drain the queue rather than print one job per
    // wake-up.
    w.changed.wait_until(hold, until, [&] { return w.stopped || w.queued != seen; });
    seen = w.queued;
    return w.stopped;
}

void stopPrinting() {
    Wake& w = wake();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        // The flag stays set, so later waits also return at once until resumePrinting clears it.
        w.stopped = true;
    }
    w.changed.notify_all();
}

void resumePrinting() {
    Wake& w = wake();
    std::lock_guard<std::mutex> hold(w.lock);
    w.stopped = false;
    w.trouble.clear();
}

bool printingStopped() {
    Wake& w = wake();
    std::lock_guard<std::mutex> hold(w.lock);
    return w.stopped;
}

void setPrinterTrouble(const std::string& why) {
    Wake& w = wake();
    std::lock_guard<std::mutex> hold(w.lock);
    w.trouble = why;
}

std::string printerTrouble() {
    Wake& w = wake();
    std::lock_guard<std::mutex> hold(w.lock);
    return w.trouble;
}

Result<long long> countPrintJobs(const std::string& path) {
    // A missing file counts as an empty queue, and checking first keeps that apart from a failure
    // to open.
    if (!storeEntryAt(path).present) return 0LL;
    StoreOpening how;
    how.asItStands = true;
    how.followLink = true;
    Result<SqliteDatabase> opened = openStoreFile(path, how);
    if (!opened) return opened.problem();
    sqlite3* db = opened->get();
    long long tables = 0, jobs = 0;
    // Looks the table up in the schema first, because preparing a count on a table that does not
    // exist is an error in SQLite, while an older store should give 0.
    if (!readInteger(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'print_job'", tables))
        return problem(sqliteMessage(db));
    if (tables == 0) return 0LL;
    if (!readInteger(db, "SELECT count(*) FROM print_job", jobs)) return problem(sqliteMessage(db));
    return jobs;
}

// ---- the printer thread's connection ---------------------------------------------

struct PrintQueue::Connection {
    SqliteDatabase db;
    Statement oldest, all, forget, sending, failed, remove;
};

namespace {

constexpr const char* JOB_COLUMNS =
    "SELECT job, kind, code, text, barcode, made_at, tries, first_try, last_error, sent_partly, drawer, restored"
    " FROM print_job";

QueuedJob jobRow(const Statement& s) {
    QueuedJob job;
    job.job = s.integer(0);
    // A kind word not in KIND_WORDS is read as a sale, so an unknown row still yields a job
    // instead of an error.
    job.made.kind = kindOfWord(s.cString(1)).value_or(PrintKind::SALE);
    job.made.code = s.text(2);
    job.made.text = s.text(3);
    job.made.barcode = s.text(4);
    job.made.madeAt = s.integer(5);
    job.tries = s.integer32(6);
    // first_try is NULL until markSending first runs for the job, and firstTry is then left empty.
    if (!s.isNull(7)) job.firstTry = s.integer(7);
    job.lastError = s.text(8);
    job.sentPartly = s.integer(9) != 0;
    job.made.drawer = s.integer(10) != 0;
    job.restored = s.integer(11) != 0;
    return job;
}

// SQLite's latest message, to try again later when the store was busy.
Problem queueProblem(sqlite3* db) {
    // Reads the connection's latest error, so call this before any other statement runs on the
    // same connection.
    std::string why = sqliteMessage(db);
    return sqliteBusy(db) ? passingProblem(why) : problem(why);
}

}  // namespace

PrintQueue::PrintQueue(std::unique_ptr<Connection> connection) : c_(std::move(connection)) {}
// The moves and the destructor are defaulted here, where Connection is complete; unique_ptr could
// not delete it from the header.
PrintQueue::PrintQueue(PrintQueue&&) noexcept = default;
PrintQueue& PrintQueue::operator=(PrintQueue&&) noexcept = default;
PrintQueue::~PrintQueue() = default;

Result<PrintQueue> PrintQueue::open(const std::string& path, bool write) {
    StoreOpening how;
    how.write = write;
    how.busyMilliseconds = PRINT_QUEUE_BUSY_MS;
    Result<CheckedStore> checked = openCheckedStore(path, how);
    if (!checked) return checked.problem();
    VersionWords words;
    // Versions older than the current schema are refused, since the statements below name its
    // columns; this connection does not upgrade a store.
    words.oldest = STORE_SCHEMA_VERSION;
    words.olderAdvice = ": start the till once to bring it up to date";
    if (Done taken = checkStoreVersion(checked->version, checked->entries, words); !taken) return taken.problem();
    auto c = std::make_unique<Connection>();
    c->db = std::move(checked->db);
    sqlite3* db = c->db.get();
    // FULL makes SQLite sync at each commit, so the mark set by markSending is on disk before the
    // send begins. The setting belongs to this connection alone.
    if (write && !exec(db, "PRAGMA synchronous = FULL")) return queueProblem(db);
    c->oldest = Statement(db, std::string(JOB_COLUMNS) + " WHERE restored = 0 ORDER BY job LIMIT 1");
    c->all = Statement(db, std::string(JOB_COLUMNS) + " ORDER BY job");
    // A read-only queue leaves these four statements unprepared, so forgetDrawers, markSending,
    // markFailed and remove need a queue opened with write.
    if (write) {
        c->forget = Statement(db, "UPDATE print_job SET drawer = 0 WHERE drawer = 1");
        // coalesce keeps the first time already stored: the first send makes tries 1 and sets
        // first_try, the second makes tries 2 and leaves first_try alone.
        c->sending = Statement(db,
                               "UPDATE print_job SET drawer = 0, sent_partly = 1, tries = tries + 1,"
                               " first_try = coalesce(first_try, ?) WHERE job = ?");
        c->failed = Statement(db, "UPDATE print_job SET last_error = ?, sent_partly = ? WHERE job = ?");
        c->remove = Statement(db, "DELETE FROM print_job WHERE job = ?");
        if (!c->forget || !c->sending || !c->failed || !c->remove) return queueProblem(db);
    }
    if (!c->oldest || !c->all) return queueProblem(db);
    return PrintQueue(std::move(c));
}

Result<std::optional<QueuedJob>> PrintQueue::oldest() {
    Statement& s = c_->oldest;
    int rc = s.step();
    std::optional<QueuedJob> found;
    if (rc == SQLITE_ROW) found = jobRow(s);
    // LIMIT 1 stops on the row without finishing the statement; the reset ends its read
    // transaction, so no read lock is held while the job prints. The row has been copied out by
    // then.
    s.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return queueProblem(c_->db.get());
    return found;
}

Result<std::vector<QueuedJob>> PrintQueue::all() {
    Statement& s = c_->all;
    std::vector<QueuedJob> jobs;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) jobs.push_back(jobRow(s));
    s.reset();
    // A failure midway discards the rows already gathered, so a caller never takes a partial list
    // for the whole queue.
    if (rc != SQLITE_DONE) return queueProblem(c_->db.get());
    return jobs;
}

Done PrintQueue::forgetDrawers() {
    // Clears the flag on every job present, including one just queued, so it belongs before this
    // run's commits start adding jobs.
    if (!c_->forget.run()) return queueProblem(c_->db.get());
    return {};
}

Done PrintQueue::markSending(long long job) {
    if (!c_->sending.bind(wallMilliseconds()).bind(job).run()) return queueProblem(c_->db.get());
    return {};
}

Done PrintQueue::markFailed(long long job, const std::string& error, bool sentPartly) {
    // Overwrites the mark markSending made: false withdraws it, so the caller must pass true if an
    // earlier try sent bytes, even when this one sent none.
    if (!c_->failed.bind(error).bind(sentPartly ? 1 : 0).bind(job).run()) return queueProblem(c_->db.get());
    return {};
}

Done PrintQueue::remove(long long job) {
    if (!c_->remove.bind(job).run()) return queueProblem(c_->db.get());
    return {};
}

Done PrintQueue::keepRestored(const std::vector<QueuedJob>& jobs) {
    sqlite3* db = c_->db.get();
    if (!exec(db, "BEGIN IMMEDIATE")) return queueProblem(db);
    // The old job number is not among the columns, so each job gets a new one here. The fixed 0
    // and 1 at the end are drawer and restored, and oldest() skips restored rows.
    Statement insert(db,
                     "INSERT INTO print_job(kind, code, text, barcode, made_at, tries, first_try, last_error,"
                     " sent_partly, drawer, restored) VALUES(?,?,?,?,?,?,?,?,?,0,1)");
    bool kept = static_cast<bool>(insert);
    for (std::size_t i = 0; kept && i < jobs.size(); ++i) {
        const QueuedJob& job = jobs[i];
        insert.bind(printKindWord(job.made.kind)).bind(job.made.code).bind(job.made.text).bind(job.made.barcode);
        insert.bind(job.made.madeAt).bind(job.tries);
        if (job.firstTry) insert.bind(*job.firstTry);
        else insert.bindNull();
        kept = insert.bind(job.lastError).bind(job.sentPartly ? 1 : 0).run();
    }
    if (kept && exec(db, "COMMIT")) return {};
    // Taken before the rollback, which would replace the connection's error message. A failed
    // COMMIT comes through here too.
    Problem failed = queueProblem(db);
    exec(db, "ROLLBACK");
    return failed;
}

Result<std::optional<SaleRecord>> PrintQueue::findSale(const std::string& code) {
    sqlite3* db = c_->db.get();
    Statement s(db, saleSelect(" WHERE code = ?"));
    if (!s || !s.bind(code).bound()) return queueProblem(db);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<SaleRecord>();
    if (rc != SQLITE_ROW) return queueProblem(db);
    return std::optional<SaleRecord>(saleRow(s));
}

Result<std::optional<RefundRecord>> PrintQueue::findRefund(const std::string& code) {
    sqlite3* db = c_->db.get();
    Statement s(db, refundSelect("", " WHERE refund.code = ?"));
    if (!s || !s.bind(code).bound()) return queueProblem(db);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<RefundRecord>();
    if (rc != SQLITE_ROW) return queueProblem(db);
    return std::optional<RefundRecord>(refundRow(s));
}

Result<std::optional<std::string>> PrintQueue::settlementSummary(const std::string& date) {
    sqlite3* db = c_->db.get();
    // The day it closed is the one the settlement before it opened; the
    // first closed the day of its oldest record.
    Statement s(db,
                "SELECT s.id, s.year, s.month, s.day, s.hour, s.minute, s.second, coalesce(s.report, ''),"
                " (SELECT p.year * 10000 + p.month * 100 + p.day FROM settlement p WHERE p.id < s.id"
                "  ORDER BY p.id DESC LIMIT 1),"
                " (SELECT min(k) FROM (SELECT min(day_key) AS k FROM sale WHERE settlement = s.id"
                "  UNION ALL SELECT min(day_key) FROM refund WHERE settlement = s.id))"
                " FROM settlement s WHERE s.year * 10000 + s.month * 100 + s.day = ? ORDER BY s.id DESC LIMIT 1");
    // The date is compared as one number: year 2024, month 5, day 4 gives 20240504. It must be
    // digits, since stoll throws on text that does not start with a number.
    if (!s || !s.bind(std::stoll(date)).bound()) return queueProblem(db);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return queueProblem(db);
    const ClockTime at = s.time(1);
    std::string report = s.cString(7);
    // A settlement without a stored report name gets the plain one for its date, such as
    // settle_20240504.txt.
    if (report.empty()) report = "settle_" + dateDigits(at) + ".txt";
    // Column 8 is the previous settlement's day and column 9 the earliest day among the records
    // this one closed. With no previous settlement, a first sale on 20240501 and a first refund on
    // 20240502 give 20240501; with no records either, its own day is used.
    const long long closed = !s.isNull(8) ? s.integer(8) : !s.isNull(9) ? s.integer(9) : dayNumber(at);
    SettlementTotals totals;
    if (!readSettlementTotals(db, s.integer(0), totals)) return queueProblem(db);
    return std::optional<std::string>(settlementSummaryText(std::to_string(closed), dottedStamp(at), report,
                                                            totals.totalSales, totals.saleCount, totals.totalRefund,
                                                            totals.refundCount));
}
