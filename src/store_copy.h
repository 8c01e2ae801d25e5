// Copies of a store and its till ids, for the commands beside the till
// (`pos backup`, `pos restore`): a store file summed up without changing
// it, copied whole, its write-ahead log emptied into it, and a restored
// copy given a till id of its own.
//
// Every store is opened defensively and its schema checked before it is
// queried (store_check.h).
//
// Threads: the main thread of a `pos` process of its own.
#pragma once

#include <optional>
#include <string>

#include "problem.h"
#include "records.h"
#include "store_rows.h"

// What a store file holds.
struct StoreSummary {
    int version = 0;                  // its schema version
    long long sales = 0;
    long long refunds = 0;
    long long settlements = 0;
    std::optional<ClockTime> newest;  // the latest stamp of any record
    StoredStock stock{};              // the stock and totals of its last commit
};

// How long a backup waits for a store that another connection holds (a
// till's commit or checkpoint holds it for milliseconds).
constexpr int STORE_BUSY_WAIT_MS = 10000;

// Reads the store at `path` (the shop's own, or a copy this program just
// made; never through a link) read-only and sums it up. A problem, worded
// to follow the store's name, when it is not a store this program can
// read: missing, not a database, damaged, of a newer or another schema,
// empty or another program's; to try again later when another connection
// held it for the whole wait.
Result<StoreSummary> readStoreSummary(const std::string& path);

// Copies the shop's store at `from` into `to`, a new empty file, with
// VACUUM INTO: one consistent state (one read transaction), also while a
// till commits to `from`, and a database with a rollback journal from the
// start, so nothing but `to` is ever written (no log and no shared memory
// beside it, also when the disk fills up). A problem on any failure (to
// try again later when the store stayed busy); `to` is then the caller's
// to remove.
Done copyStore(const std::string& from, const std::string& to);

// Moves everything the store at `path` holds in its write-ahead log into the
// store itself and empties the log, so that removing the log loses nothing.
// A problem when it cannot (a damaged store: its log is then worth nothing).
Done checkpointStore(const std::string& path);

// Gives the store at `path`, a copy of a backup not yet put in place (a
// rollback journal, used by nothing else; see store_restore.h), a new till
// id, noting the one it had, and logs its stock as the new id's first
// event: a stock set at `at`, counted from zero. Its earlier events keep
// their ids and numbers, so what was pushed of them is never pushed again
// under another id. An older schema is first brought up to date; when that
// makes the log, the records the store at `replacing` (the one the copy
// replaces; "" or a missing file for none) logged the same way, byte for
// byte, before anything else, keep that store's first till id and numbers.
// One synced transaction; then the new id and the one it came from. A
// problem when it cannot be done (nothing is then changed).
Result<TillIdentity> renewTillId(const std::string& path, const std::string& replacing, const ClockTime& at);
