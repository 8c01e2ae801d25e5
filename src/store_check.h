// The store's schema, version by version, and the checked opening of a
// store file.
//
// A store file is anyone's to edit who runs as the shop's user, and a backup
// may come from anywhere; SQLite runs what a database defines besides its
// data (a trigger on a write, a view's query on a read). So every connection
// to a store file is opened defensively: no trigger fires and no view runs,
// the schema cannot be written through the connection, and functions in
// the schema must be harmless. And before the first query of a store the
// program did not just make, its schema is compared both ways with the one
// the program's own steps make at the file's version (an in-memory database
// built by the steps, compared entry by entry: type, name, table and SQL):
// nothing extra, nothing missing, nothing defined otherwise. SQLite's own
// statistics table, sqlite_stat1 (made by ANALYZE, rows for the query
// planner and never code), is let stand; no other entry is.
//
// Also the shapes of the few values the readers beside the till check in
// the rows they read: till ids and store times.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <memory>
#include <string>

#include "records.h"

struct sqlite3;

// The schema's versions: step v brings a store of version v to v + 1, and a
// new version appends a step (store_check.cpp), never editing an older one.
constexpr int STORE_SCHEMA_VERSION = 4;
// The version whose step made the event log (and the table of till ids).
constexpr int STORE_LOG_VERSION = 4;
// The SQL of step `from`, 0 <= from < STORE_SCHEMA_VERSION.
const char* schemaStep(int from);

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteCloser>;

// How a store file is opened.
struct StoreOpening {
    bool write = false;       // read-write; else read-only
    bool followLink = false;  // a file the user named; the shop's own files are never opened through a link
    bool asItStands = false;  // a backup: read as a file that nothing changes, without locks, without
                              // reading or making a journal or a log beside it
    int busyMilliseconds = 2000;  // how long a statement waits for a store another connection holds
};

// Opens the database at `path` (it must exist) defensively, with SQLite's
// extended result codes. Null, with `error` set to SQLite's message, when it
// cannot be opened or made defensive.
SqliteDatabase openStoreFile(const std::string& path, const StoreOpening& how, std::string& error);

// A store file opened and checked, before any query of its tables.
struct CheckedStore {
    SqliteDatabase db;  // null when it could not be opened, read or checked
    int version = 0;    // its PRAGMA user_version
    int entries = 0;    // the entries of its schema (0: a database with nothing in it)
    bool damaged = false;  // SQLite found it damaged, or no database at all
    bool busy = false;     // it could not be read for another connection's lock, for the whole wait
    bool otherSchema = false;  // its schema is not the program's at its version
};

// Opens the store at `path` as `how` says, reads its version and, for a
// version this program knows (1 to STORE_SCHEMA_VERSION), checks its
// schema. A store of version 0 (or below, which this program never makes)
// or of a newer version comes back open and unchecked, for the caller to
// refuse in its own words. Null `db`, with
// `error` set, when the file cannot be opened or read (SQLite's message;
// `damaged` and `busy` tell why) or its schema is not the program's at its
// version ("its schema is not this program's: index notes on sale is not
// part of a store of version 4").
CheckedStore openCheckedStore(const std::string& path, const StoreOpening& how, std::string& error);

// Whether `text` is a till id as a store makes one: 32 lower-case hex digits.
bool isTillId(const std::string& text);

// Whether `name` is a settlement report's name as the till gives it to a
// settlement run at `at`: settle_<date>.txt, or settle_<date>.<n>.txt (n
// from 2) when a report of that day existed. Never a path.
bool isSettlementReportName(const std::string& name, const ClockTime& at);

// Reads a store time as the event log writes it, "2026-12-22 11:04:00",
// into `t`. "" when it has that shape and lies inside the calendar;
// otherwise why not.
std::string storeTimeProblem(const std::string& text, ClockTime& t);
