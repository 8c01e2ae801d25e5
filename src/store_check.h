// The checks of a store file and its checked opening: what stands at the
// store's names, who may read it, its schema and its version.
//
// A store file is anyone's to edit who runs as the shop's user, and a backup
// may come from anywhere; SQLite runs what a database defines besides its
// data (a trigger on a write, a view's query on a read). So every connection
// to a store file is opened defensively: no trigger fires and no view runs,
// the schema cannot be written through the connection, and functions in
// the schema must be harmless. And before the first query of a store the
// program did not just make, its schema is compared both ways with the one
// the program's own steps make at the file's version (store_schema.h; an
// in-memory database built by the steps, compared entry by entry: type,
// name, table and SQL): nothing extra, nothing missing, nothing defined
// otherwise. SQLite's own statistics table, sqlite_stat1 (made by ANALYZE,
// rows for the query planner and never code), is let stand; no other entry
// is.
//
// Also the shapes of the few values the readers beside the till check in
// the rows they read: till ids, store times and report names.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <string>

#include "problem.h"
#include "records.h"
#include "store_sql.h"

// ---- the store's names --------------------------------------------------------

// What stands at one of the store's names, never followed: nothing, or an
// entry of some kind (lstat's mode) and size.
struct StoreEntry {
    bool present = false;
    mode_t mode = 0;
    off_t size = 0;
};
StoreEntry storeEntryAt(const std::string& path);

// Done when the store at `path` and its two companions (`path`-wal and
// `path`-shm) are each a regular file or missing; otherwise which one is
// not ("timer/pos.db-wal is a directory"; a link, a FIFO or a device alike
// are never used).
Done checkCompanions(const std::string& path);

// Done when this process may read the store at `path`: it runs as the user
// who owns the store (a reader run by another user would leave -shm and
// -wal files the till cannot open), or nothing stands there. Otherwise why
// not.
Done checkStoreReader(const std::string& path);

// ---- the checked opening --------------------------------------------------------

// How a store file is opened.
struct StoreOpening {
    bool write = false;       // read-write; else read-only
    bool followLink = false;  // a file the user named; the shop's own files are never opened through a link
    bool asItStands = false;  // a backup: read as a file that nothing changes, without locks, without
                              // reading or making a journal or a log beside it
    int busyMilliseconds = 2000;  // how long a statement waits for a store another connection holds
    // The caller's words before a file that cannot be opened or read (not
    // before a schema of another making), and before SQLite's message when
    // it finds the file damaged or no database.
    const char* unreadable = "";
    const char* damaged = "";
};

// Opens the database at `path` (it must exist) defensively, with SQLite's
// extended result codes. A problem (SQLite's message) when it cannot be
// opened or made defensive.
Result<SqliteDatabase> openStoreFile(const std::string& path, const StoreOpening& how);

// A store file opened and checked, before any query of its tables.
struct CheckedStore {
    SqliteDatabase db;
    int version = 0;  // its PRAGMA user_version
    int entries = 0;  // the entries of its schema (0: a database with nothing in it)
};

// Opens the store at `path` as `how` says, reads its version and, for a
// version this program knows (1 to STORE_SCHEMA_VERSION), checks its
// schema. A store of version 0 (or below, which this program never makes)
// or of a newer version comes back open and unchecked, for the caller to
// refuse in its own words (checkStoreVersion).
// A problem when the file cannot be opened or read (SQLite's message; to
// try again later when another connection held it for the whole wait) or
// its schema is not the program's at its version ("its schema is not this
// program's: index notes on sale is not part of a store of version 4").
Result<CheckedStore> openCheckedStore(const std::string& path, const StoreOpening& how);

// What a caller says of a store whose version it does not take, in its own
// words. N is the store's version, M this program's.
struct VersionWords {
    int oldest = 1;  // the oldest version taken
    // A newer one: "its schema version N is newer than <newerThan> M<newerAdvice>".
    const char* newerThan = "this program's";
    const char* newerAdvice = "";
    // An older one: "its schema version N is older than this program's M<olderAdvice>".
    const char* olderAdvice = "";
    // Version 0 (or below), with tables of its own and with nothing in it.
    const char* otherProgram = "it is not a store of this program";
    const char* nothing = "it is not a store of this program";
    // When set, said of any version not taken instead of the words above.
    const char* anyOther = nullptr;
};

// Done when a store of `version`, whose schema has `entries` entries, is
// one the caller takes (from words.oldest to STORE_SCHEMA_VERSION);
// otherwise why not, in the caller's words.
Done checkStoreVersion(int version, int entries, const VersionWords& words);

// ---- values in the rows -------------------------------------------------------

// Whether `text` is a till id as a store makes one: 32 lower-case hex digits.
bool isTillId(const std::string& text);

// Whether `name` is a settlement report's name as the till gives it to a
// settlement run at `at`: settle_<date>.txt, or settle_<date>.<n>.txt (n
// from 2) when a report of that day existed. Never a path.
bool isSettlementReportName(const std::string& name, const ClockTime& at);

// Reads a store time as the event log writes it, "2026-12-22 11:04:00". A
// problem when it has not that shape or lies outside the calendar.
Result<ClockTime> readStoreTime(const std::string& text);
