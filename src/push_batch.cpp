// A batch of `pos push` made ready beside the server's work. See push_batch.h.
#include "push_batch.h"

#include <utility>

namespace {

TableRows rowsOf(ColumnArrays& rows) {
    TableRows taken;
    taken.empty = rows.empty();
    if (!taken.empty) taken.copyData = rows.takeCopyData();
    return taken;
}

}  // namespace

Result<PreparedBatch> prepareBatch(EventLogReader& log, const TillIdentity& till, long long after, long long held) {
    PreparedBatch batch;
    Result<std::vector<LoggedEvent>> events = log.read(till.id, after, BATCH_EVENTS);
    if (!events) return events.problem();
    batch.events = std::move(*events);
    makeRows(till, batch, held);
    return batch;
}

void makeRows(const TillIdentity& till, PreparedBatch& batch, long long held) {
    batch.held = held;
    batch.unreadable.reset();
    ColumnArrays added = eventArrays();
    std::vector<ColumnArrays> made = madeArrays();
    for (const LoggedEvent& event : batch.events) {
        if (event.sequence <= held) continue;
        added.field(event.tillId).field(event.sequence).field(event.kind).field(event.storeTime);
        added.field(event.body).endRow();
        if (!batch.unreadable && !addMadeRows(event, made))
            batch.unreadable = problem("till " + till.id + ", sequence " + std::to_string(event.sequence) +
                                       ": its body in this store cannot be read");
    }
    batch.eventRows = rowsOf(added);
    batch.madeRows.clear();
    for (ColumnArrays& table : made) batch.madeRows.push_back(rowsOf(table));
}

BatchReader::BatchReader(EventLogReader& log, const TillIdentity& till)
    : thread_([this, &log, &till] { run(log, till); }) {}

BatchReader::~BatchReader() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BatchReader::ask(long long after) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        asked_ = after;
    }
    changed_.notify_all();
}

Result<PreparedBatch> BatchReader::take() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return ready_.has_value(); });
    Result<PreparedBatch> batch = std::move(*ready_);
    ready_.reset();
    return batch;
}

void BatchReader::run(EventLogReader& log, const TillIdentity& till) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return quit_ || asked_.has_value(); });
        if (quit_) return;
        long long after = *asked_;
        asked_.reset();
        hold.unlock();
        Result<PreparedBatch> batch = prepareBatch(log, till, after, after);
        hold.lock();
        ready_.emplace(std::move(batch));
        changed_.notify_all();
    }
}
