// The event log's reader beside the till: `pos push` reads the shop's log
// through a read-only connection of its own.
//
// Every call is one statement and so one short read transaction: a till
// committing beside it is never held up, nor its checkpoints, and a store
// left by a crashed till is read as it stands (its write-ahead log read,
// never checkpointed or changed). A row it reads that holds what the till
// never logs (a till id or a kind of another shape, a time outside the
// calendar) fails the read that meets it.
//
// Threads: one thread of a process beside the till (`pos push`).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "problem.h"
#include "store_rows.h"

// One event of the log as it was appended.
struct LoggedEvent {
    std::string tillId;
    long long sequence = 0;
    std::string kind;       // EVENT_SALE ... of event_log.h
    std::string storeTime;  // "2026-12-22 11:04:00"
    std::string body;       // its canonical text
};

class EventLogReader {
public:
    virtual ~EventLogReader() = default;
    // Every till id the store has had, oldest first; the last is its own.
    virtual Result<std::vector<TillIdentity>> tills() = 0;
    // The highest sequence number logged under `till`; 0 for none.
    virtual Result<long long> newest(const std::string& till) = 0;
    // How many events of `till` have a sequence number above `after`.
    virtual Result<long long> countAfter(const std::string& till, long long after) = 0;
    // Up to `limit` events of `till` with sequence numbers above `after`, in order.
    virtual Result<std::vector<LoggedEvent>> read(const std::string& till, long long after, int limit) = 0;
};

// Opens the event log of the shop's own store at `path` read-only, never
// through a link, its schema checked. A problem when it is missing, not a
// store, of an older schema (the till brings it up to date at its next
// start), of a newer one or of another schema.
Result<std::unique_ptr<EventLogReader>> openEventLog(const std::string& path);

// What `pos push --watch` compares to see that the store at `path` changed:
// its file and its write-ahead log, where every commit lands, and the
// header of the log's index (the store's -shm file), which is what makes a
// commit visible. A commit's frames are in the log (its size and time
// changed) before the commit can be read: during its sync, the index still
// says the log ends where it ended. A push in that window finds nothing
// new; the look it went with holds the index's header as it stood, so the
// next look, once the commit became visible, sees the header changed.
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
    // The first copy of the log index's header: its change counter, the
    // log's last valid frame, the store's size in pages, checksums and
    // salts (SQLite's file format, "WAL-Index Format"). Empty without an index.
    std::string logIndexHeader;
    bool operator==(const StoreLook&) const = default;
};
StoreLook lookAtStore(const std::string& path);
