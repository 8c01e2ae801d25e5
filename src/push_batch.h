// One batch of `pos push` as it is sent: the store's events after a
// sequence number and the rows made from them, read and made ready on a
// thread of its own (BatchReader) while the server takes the batch before.
//
// Threads: a BatchReader is driven by one thread (the push's) and reads the
// store on its own; the functions are called by either, one at a time for
// one reader of the store.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "problem.h"
#include "push_rows.h"
#include "store_log.h"

// Events a batch holds, each batch one server transaction: enough that a
// round trip is little beside its rows, few enough that a batch takes a few
// megabytes whatever the length of the history.
inline constexpr int BATCH_EVENTS = 5000;

// Batches one server transaction holds at most: a transaction begins by
// bringing the till's row up to date and asking the server's newest, and
// its commit waits for the server's disk; four batches to one take three
// of every four of those away, and memory stays one batch sent and the
// next made ready.
inline constexpr int TRANSACTION_BATCHES = 4;

// One table's rows of a batch, in COPY's binary format.
struct TableRows {
    bool empty = true;
    std::string copyData;
};

// A batch as it is sent: the store's events after a sequence number, and
// the rows of those after `held` (those the server is taken to hold no more
// of), made ready before the batch begins on the server.
struct PreparedBatch {
    std::vector<LoggedEvent> events;
    long long held = 0;
    TableRows eventRows;
    std::vector<TableRows> madeRows;    // in the order of copyMadeStatements()
    std::optional<Problem> unreadable;  // a body of the new events that cannot be read
};

// The events of `till` after sequence `after`, the rows of those after
// `held` made. Only the store is read: it runs beside the
// server's work.
Result<PreparedBatch> prepareBatch(EventLogReader& log, const TillIdentity& till, long long after, long long held);

// The rows of `batch`'s events after `held`: its events and the rows made
// from their bodies (made again when the server turned out to hold more).
void makeRows(const TillIdentity& till, PreparedBatch& batch, long long held);

// One thread, for the push of a till id, that makes the next batch ready
// (the store read, the rows made) while the caller sends one: asked for the
// batch after a sequence number, it has it taken once ready. The store's
// reader is used by one thread at a time: the caller neither reads it
// between ask() and take() nor after an ask() not taken, but lets the
// reader go first (its end waits for the thread).
class BatchReader {
public:
    BatchReader(EventLogReader& log, const TillIdentity& till);
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // The batch after sequence `after` (the server holds up to it) made ready.
    void ask(long long after);
    // The batch asked for, once ready.
    Result<PreparedBatch> take();

private:
    void run(EventLogReader& log, const TillIdentity& till);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<long long> asked_;
    std::optional<Result<PreparedBatch>> ready_;
    bool quit_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};
