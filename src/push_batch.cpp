// One transaction of `pos push` made ready beside the server's work. See push_batch.h.
#include "push_batch.h"

#include <algorithm>
#include <utility>

namespace {

// The piece of the events table of `events`.
BatchRows eventRowsOf(const std::vector<LoggedEvent>& events) {
    // The newest event is taken from the back, so `events` must be in ascending sequence order. An
    // empty batch leaves the counts at 0, and makeEventPieces then adds no range for it.
    BatchRows piece;
    ColumnArrays rows = eventArrays();
    for (const LoggedEvent& event : events) {
        rows.field(event.tillId).field(event.sequence).field(event.kind).field(event.storeTime);
        rows.field(event.body).endRow();
    }
    piece.rows = rows.takeRows();
    piece.events = static_cast<long long>(events.size());
    if (!events.empty()) {
        piece.lastSequence = events.back().sequence;
        piece.newestTime = events.back().storeTime;
    }
    return piece;
}

// The rows of the made tables of the events in `ranges`, read again from
// the store, added to `made` (madeArrays()).
Done makeRowsOf(EventLogReader& log, const TillIdentity& till, const std::vector<BatchRange>& ranges,
                std::vector<ColumnArrays>& made) {
    for (const BatchRange& range : ranges) {
        Result<std::vector<LoggedEvent>> events = log.read(till.id, range.after, BATCH_EVENTS);
        if (!events) return events.problem();
        for (const LoggedEvent& event : *events) {
            // A batch that first held 2000 events may return more on this second read. Those have
            // no event row in this transaction, so their made rows must wait for the next one too.
            if (event.sequence > range.last) break;  // logged since the transaction began
            if (!addMadeRows(event, made))
                return problem("till " + till.id + ", sequence " + std::to_string(event.sequence) +
                               ": its body in this store cannot be read");
        }
    }
    return {};
}

}  // namespace

// The thread keeps references to `log` and `till`, so both must outlive this object.
TransactionReader::TransactionReader(EventLogReader& log, const TillIdentity& till)
    : thread_([this, &log, &till] { run(log, till); }) {}

// Setting quit_ under the mutex keeps a thread about to wait from missing it. It ends the waits in
// both run and handOver, and the join keeps the thread from using members already destroyed.
TransactionReader::~TransactionReader() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Does not wait for the thread: raising asks_ makes the transaction in progress stale, and
// handOver refuses its next piece.
void TransactionReader::start(long long after, long long held) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        asked_ = Ask{after, held};
        ++asks_;
        ready_.reset();  // a piece of the ask before
    }
    changed_.notify_all();
}

// Blocks until a piece or a problem is there. Call it only after start, and not again after a
// problem or the piece with transactionEnds, since nothing more would come.
Result<BatchRows> TransactionReader::take() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return ready_.has_value(); });
    Result<BatchRows> piece = std::move(*ready_);
    ready_.reset();
    changed_.notify_all();
    return piece;
}

void TransactionReader::run(EventLogReader& log, const TillIdentity& till) {
    for (;;) {
        Ask ask{0, 0};
        unsigned number = 0;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait(hold, [this] { return quit_ || asked_.has_value(); });
            if (quit_) return;
            // The ask and its number are copied under one lock so that they belong together, and
            // clearing asked_ keeps the transaction from being made twice.
            ask = *asked_;
            number = asks_;
            asked_.reset();
        }
        makeTransaction(log, till, ask.after, ask.held, number);
    }
}

bool TransactionReader::makeTransaction(EventLogReader& log, const TillIdentity& till, long long after,
                                        long long held, unsigned ask) {
    std::vector<BatchRange> ranges;
    // With after 100 and held 250, events 101 to 250 go out to be compared and the copying starts
    // after 250.
    return makeHeldPieces(log, till, after, held, ask) && makeEventPieces(log, till, std::max(after, held), ask, ranges) &&
           makeMadePieces(log, till, ranges, ask);
}

bool TransactionReader::makeHeldPieces(EventLogReader& log, const TillIdentity& till, long long after, long long held,
                                       unsigned ask) {
    while (after < held) {
        Result<std::vector<LoggedEvent>> events = log.read(till.id, after, BATCH_EVENTS);
        if (!events) {
            handOver(events.problem(), ask);
            return false;
        }
        BatchRows piece;
        for (LoggedEvent& event : *events)
            if (event.sequence <= held) piece.held.push_back(std::move(event));
        // An empty or short result means no more events up to `held` are left, so `after` jumps
        // there to end the loop. This is worked out before the piece is moved away.
        bool past = piece.held.empty() || events->size() < static_cast<std::size_t>(BATCH_EVENTS);
        after = past ? held : piece.held.back().sequence;
        if (!piece.held.empty() && !handOver(std::move(piece), ask)) return false;
    }
    return true;
}

bool TransactionReader::makeEventPieces(EventLogReader& log, const TillIdentity& till, long long after, unsigned ask,
                                        std::vector<BatchRange>& ranges) {
    for (int batch = 0; batch < TRANSACTION_BATCHES; ++batch) {
        Result<std::vector<LoggedEvent>> events = log.read(till.id, after, BATCH_EVENTS);
        if (!events) {
            handOver(events.problem(), ask);
            return false;
        }
        BatchRows piece = eventRowsOf(*events);
        if (piece.events > 0) {
            ranges.push_back({after, piece.lastSequence});
            after = piece.lastSequence;
        }
        // 12000 new events give pieces of 5000, 5000 and 2000, the last ending the table. Exactly
        // 5000 give a full piece, then one without rows that carries tableEnds.
        piece.tableEnds = piece.events < BATCH_EVENTS || batch + 1 == TRANSACTION_BATCHES;
        // Without new events no made pieces follow, so this empty piece has to end the transaction
        // itself.
        piece.transactionEnds = piece.tableEnds && ranges.empty();
        bool ends = piece.tableEnds;
        if (!handOver(std::move(piece), ask)) return false;
        if (ends) break;
    }
    return true;
}

bool TransactionReader::makeMadePieces(EventLogReader& log, const TillIdentity& till,
                                       const std::vector<BatchRange>& ranges, unsigned ask) {
    for (std::size_t first = 0; first < ranges.size(); first += MADE_ROWS_BATCHES) {
        std::size_t end = std::min(ranges.size(), first + MADE_ROWS_BATCHES);
        std::vector<ColumnArrays> made = madeArrays();
        Done madeRows = makeRowsOf(log, till, {ranges.begin() + first, ranges.begin() + end}, made);
        if (!madeRows) {
            handOver(madeRows.problem(), ask);
            return false;
        }
        for (std::size_t table = 0; table < made.size(); ++table) {
            BatchRows piece;
            piece.table = EVENT_LOG_TABLE + 1 + table;
            piece.rows = made[table].takeRows();
            piece.tableEnds = true;
            // A table without rows gets a piece too, so the last table is there to carry
            // transactionEnds.
            piece.transactionEnds = end == ranges.size() && table + 1 == made.size();
            if (!handOver(std::move(piece), ask)) return false;
        }
    }
    return true;
}

bool TransactionReader::handOver(Result<BatchRows> piece, unsigned ask) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return quit_ || asks_ != ask || !ready_.has_value(); });
    // A free slot and a new ask can come together, so both are checked again; a stale piece stored
    // here would be taken as the new transaction's first.
    if (quit_ || asks_ != ask) return false;
    ready_.emplace(std::move(piece));
    changed_.notify_all();
    return true;
}
