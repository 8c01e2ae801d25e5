// The store's schema, version by version: the steps that make it, and the
// migration that brings a store of an older version up to date, each step
// in one transaction with what SQL alone cannot do at it (the step that
// made the event log logs the records the store held before it).
//
// A new version appends a step (store_schema.cpp), never editing an older
// one: a store's schema is compared with the steps' at its version
// (store_check.h).
//
// Threads: those of the connection handed in (store_sql.h); nothing here
// keeps state.
#pragma once

#include "problem.h"

struct sqlite3;

// The schema's versions: step v brings a store of version v to v + 1.
constexpr int STORE_SCHEMA_VERSION = 5;
// The version whose step made the event log (and the table of till ids).
constexpr int STORE_LOG_VERSION = 4;

// The version whose step made the receipt printer's queue (print_job).
constexpr int STORE_PRINT_VERSION = 5;

// This program's schema version: stores up to it can be read and migrated.
constexpr int storeSchemaVersion() { return STORE_SCHEMA_VERSION; }

// The SQL of step `from`, 0 <= from < STORE_SCHEMA_VERSION.
const char* schemaStep(int from);

// Runs the steps from `version` up on `db`, each with its fill and its
// version stamp in one transaction. At the first that fails it is rolled
// back and the problem is SQLite's message on `db` as the rollback leaves
// it; the steps before stay done.
Done migrateStore(sqlite3* db, int version);
