// One server transaction of `pos push` as it is sent: the store's events
// after a sequence number, up to TRANSACTION_BATCHES batches of them, copied
// in table by table (the transaction's events in one COPY, each made table's
// rows of every MADE_ROWS_BATCHES batches in one), and the pieces of those
// COPYs (a batch's events, a made table's rows of its batches) read from the
// store and made ready on a thread of its own (TransactionReader) while the
// server takes the piece before.
//
// Threads: a TransactionReader is driven by one thread (the push's) and
// reads the store on its own; the functions are called by either, one at a
// time for one reader of the store.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "problem.h"
#include "push_rows.h"
#include "store_log.h"

// Events a batch holds: the store is read and the rows made a batch at a
// time, so a push takes a few megabytes whatever the length of the history.
inline constexpr int BATCH_EVENTS = 5000;

// Batches one server transaction holds at most. The server's own work for
// each COPY grows with the rows it buffers (up to a thousand, each checked
// in and out of the statement's resources past all the others), so few
// large COPYs take it much less time than many small ones: a table's rows
// of four batches go in one. A transaction also begins by bringing the
// till's row up to date and asking the server's newest, and its commit
// waits for the server's disk.
inline constexpr int TRANSACTION_BATCHES = 4;

// Batches whose made rows are made at once, each body read once, and held
// until each table's rows of them are copied: two, the batches a push of
// ten thousand events holds in all, so memory stays what a short push takes.
inline constexpr int MADE_ROWS_BATCHES = 2;

// The tables a transaction fills, in the order it copies them: the events,
// then the tables made from them (copyMadeStatements()'s order, after 0).
inline constexpr std::size_t EVENT_LOG_TABLE = 0;
inline constexpr std::size_t TRANSACTION_TABLES = 1 + MADE_TABLES;

// The events of one batch, (after, last], as first read.
struct BatchRange {
    long long after;
    long long last;
};

// A piece of a transaction: first the events the server holds already, to
// be compared (`held`, pieces before the tables'), then one table's rows of
// one batch, in COPY's binary format without its header and trailer.
struct BatchRows {
    std::vector<LoggedEvent> held;
    std::size_t table = EVENT_LOG_TABLE;
    std::string rows;
    long long events = 0;        // the batch's events (in the events' pieces)
    long long lastSequence = 0;  // the newest of them
    std::string newestTime;      // its store time
    bool tableEnds = false;      // the last piece of its table in the transaction
    bool transactionEnds = false;
};

// A thread, for the push of a till id, that makes the pieces of one
// transaction ready in the order they are sent: asked for the transaction
// of the events after a sequence number, it has each piece taken once ready
// and makes the next meanwhile, then waits to be asked again; asked again
// before the end, it leaves the pieces it made and starts anew. The store's
// reader is used by this thread alone once it is made.
class TransactionReader {
public:
    TransactionReader(EventLogReader& log, const TillIdentity& till);
    ~TransactionReader();
    TransactionReader(const TransactionReader&) = delete;
    TransactionReader& operator=(const TransactionReader&) = delete;

    // The transaction of the events after sequence `after`, those up to
    // `held` (which the server holds) in pieces to compare.
    void start(long long after, long long held);
    // The next piece, once ready; a problem (the store could not be read, a
    // body cannot be) ends the transaction.
    Result<BatchRows> take();

private:
    void run(EventLogReader& log, const TillIdentity& till);
    // The pieces of the transaction of ask `ask`, the events after `after`
    // and those up to `held` to compare, made ready in turn; false once
    // the pieces end early (a problem, the reader to end, an ask anew).
    bool makeTransaction(EventLogReader& log, const TillIdentity& till, long long after, long long held,
                         unsigned ask);
    // Its pieces of the events up to `held`, to compare.
    bool makeHeldPieces(EventLogReader& log, const TillIdentity& till, long long after, long long held,
                        unsigned ask);
    // Its events' pieces, batch by batch up to a batch not full; `ranges`
    // the batches' (those of the made tables' pieces after them).
    bool makeEventPieces(EventLogReader& log, const TillIdentity& till, long long after, unsigned ask,
                         std::vector<BatchRange>& ranges);
    // The made tables' pieces of the batches of `ranges`, MADE_ROWS_BATCHES
    // batches at a time, each body read once: each table's rows of those
    // batches one piece, copied in a COPY of its own.
    bool makeMadePieces(EventLogReader& log, const TillIdentity& till, const std::vector<BatchRange>& ranges,
                        unsigned ask);
    // Hands `piece` of the ask numbered `ask` over once the one before was
    // taken; false once the reader is to end or was asked again.
    bool handOver(Result<BatchRows> piece, unsigned ask);

    std::mutex mutex_;
    std::condition_variable changed_;
    struct Ask {
        long long after;
        long long held;
    };
    std::optional<Ask> asked_;
    unsigned asks_ = 0;  // the latest ask's number: pieces of an earlier are left
    std::optional<Result<BatchRows>> ready_;
    bool quit_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};
