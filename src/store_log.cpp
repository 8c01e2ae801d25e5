// The event log's reader. See store_log.h.
#include "store_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "event_log.h"
#include "file_writer.h"
#include "store_check.h"
#include "store_schema.h"
#include "store_sql.h"

namespace {

// Ends a statement's read transaction when the call returns, however.
struct Reading {
    Statement& s;
    ~Reading() { s.reset(); }
};

// Why a row of the log read by `s` holds what the till never logs: text
// where it logs text, a kind it logs and a store time of the calendar (the
// body is read by the push, which refuses one it cannot read). "" for none.
std::string eventProblem(const Statement& s, const LoggedEvent& event) {
    for (int column : {0, 2, 3, 4})
        if (s.type(column) != SQLITE_TEXT) return "it holds something else than text where text belongs";
    if (s.type(1) != SQLITE_INTEGER) return "its sequence is not a whole number";
    const std::string& kind = event.kind;
    if (kind != EVENT_SALE && kind != EVENT_REFUND && kind != EVENT_SETTLEMENT && kind != EVENT_STOCK_SET)
        return "its kind is not one the till logs";
    Result<ClockTime> at = readStoreTime(event.storeTime);
    return at ? "" : "its store time " + at.problem().message;
}

// Whether a row of the till table read by `s` holds till ids the push may
// send to the server as they are.
bool tillIdsShaped(const Statement& s, const TillIdentity& till) {
    bool nullPrevious = s.isNull(1);
    return s.type(0) == SQLITE_TEXT && isTillId(till.id) &&
           (nullPrevious || (s.type(1) == SQLITE_TEXT && isTillId(till.previous)));
}

Problem badRow(const char* table, const std::string& row, const std::string& why) {
    return problem(std::string("cannot read the event log: table ") + table + ", row " + row + ": " + why);
}

// The event log through a read-only connection; see EventLogReader.
class SqliteEventLog final : public EventLogReader {
public:
    explicit SqliteEventLog(SqliteDatabase db) : db_(std::move(db)) {}

    Done prepareAll() {
        tills_ = Statement(db_.get(), "SELECT till_id, previous_till_id, id FROM till ORDER BY id");
        newest_ = Statement(db_.get(), "SELECT coalesce(max(sequence), 0) FROM event WHERE till_id = ?");
        count_ = Statement(db_.get(), "SELECT count(*) FROM event WHERE till_id = ? AND sequence > ?");
        read_ = Statement(db_.get(),
                          "SELECT till_id, sequence, kind, store_time, body FROM event"
                          " WHERE till_id = ? AND sequence > ? ORDER BY sequence LIMIT ?");
        if (tills_ && newest_ && count_ && read_) return {};
        return problem(sqliteMessage(db_.get()));
    }

    Result<std::vector<TillIdentity>> tills() override {
        std::vector<TillIdentity> ids;
        Reading reading{tills_};
        int rc;
        while ((rc = tills_.step()) == SQLITE_ROW) {
            TillIdentity till{tills_.text(0), tills_.text(1)};
            if (!tillIdsShaped(tills_, till))
                return badRow("till", "id " + std::to_string(tills_.integer(2)),
                              "its till ids are not 32 lower-case hex digits");
            ids.push_back(till);
        }
        if (rc != SQLITE_DONE) return unread();
        return ids;
    }

    Result<long long> newest(const std::string& till) override { return single(newest_.bind(till)); }

    Result<long long> countAfter(const std::string& till, long long after) override {
        return single(count_.bind(till).bind(after));
    }

    Result<std::vector<LoggedEvent>> read(const std::string& till, long long after, int limit) override {
        std::vector<LoggedEvent> events;
        Reading reading{read_};
        if (!read_.bind(till).bind(after).bind(limit).bound()) return unread();
        int rc;
        while ((rc = read_.step()) == SQLITE_ROW) {
            LoggedEvent event{read_.text(0), read_.integer(1), read_.text(2), read_.text(3), read_.text(4)};
            std::string why = eventProblem(read_, event);
            if (!why.empty())
                return badRow("event", "of till " + event.tillId + " sequence " + std::to_string(event.sequence), why);
            events.push_back(std::move(event));
        }
        if (rc != SQLITE_DONE) return unread();
        return events;
    }

private:
    // The one number `s` (its parameters bound) reads; 0 for no row.
    Result<long long> single(Statement& s) {
        Reading reading{s};
        if (!s.bound()) return unread();
        int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unread();
        return rc == SQLITE_ROW ? s.integer(0) : 0;
    }

    Problem unread() { return problem(std::string("cannot read the event log: ") + sqliteMessage(db_.get())); }

    SqliteDatabase db_;
    Statement tills_, newest_, count_, read_;
};

// What the log reader says of a store whose version it does not take.
const VersionWords LOG_VERSIONS = [] {
    VersionWords words;
    words.oldest = STORE_SCHEMA_VERSION;
    words.olderAdvice = ": start the till once, and it brings the store up to date";
    return words;
}();

}  // namespace

Result<std::unique_ptr<EventLogReader>> openEventLog(const std::string& path) {
    if (Done files = checkCompanions(path); !files) return files.problem();
    StoreEntry file = storeEntryAt(path);
    if (!file.present || file.size == 0)
        return problem(file.present ? "it is empty" : "there is no store: the till has never run here");
    Result<CheckedStore> checked = openCheckedStore(path, StoreOpening{});
    if (!checked) return checked.problem();
    if (Done taken = checkStoreVersion(checked->version, checked->entries, LOG_VERSIONS); !taken) return taken.problem();
    auto log = std::make_unique<SqliteEventLog>(std::move(checked->db));
    if (Done ready = log->prepareAll(); !ready) return ready.problem();
    return std::unique_ptr<EventLogReader>(std::move(log));
}

// ---- the watch's look at the store ------------------------------------------------

namespace {

// The bytes of the log index's header that every commit changes.
constexpr std::size_t LOG_INDEX_HEADER_BYTES = 48;

StoreLook::File lookAt(const std::string& path) {
    struct stat status {};
    StoreLook::File file;
    if (::stat(path.c_str(), &status) != 0) return file;
    file = {true, status.st_dev, status.st_ino, status.st_size,
            status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    return file;
}

// The header as the till's connections share it (the file is mapped by
// them, so a read sees what they wrote); empty when there is no index.
std::string readLogIndexHeader(const std::string& path) {
    FileDescriptor index(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!index.valid()) return "";
    std::string header(LOG_INDEX_HEADER_BYTES, '\0');
    ssize_t got = ::pread(index.get(), header.data(), header.size(), 0);
    header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return header;
}

}  // namespace

StoreLook lookAtStore(const std::string& path) {
    return {lookAt(path), lookAt(path + "-wal"), readLogIndexHeader(path + "-shm")};
}
