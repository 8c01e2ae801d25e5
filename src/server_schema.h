// The shop's tables on a PostgreSQL server: the schema `pos`, which
// `pos push` makes on first use and migrates, and which the owner's report
// and the owner's own SQL read. The README ("The server's tables") documents
// every table and column.
//
// The migrations are an ordered list in server_schema.cpp; the version the
// server has reached is the one row of pos.schema_version. Migrating takes a
// transaction-scoped advisory lock first, so pushes starting at once never
// race, and a push whose schema is already there sends no DDL at all (a role
// that may only push needs no right to change the schema).
//
// Threads: the thread that owns the connection.
#pragma once

#include <string>

class PgConnection;

// The version this program's migrations bring the schema to.
int serverSchemaVersion();

// Reads the version of the schema on the server into `version`: 0 when it
// has none yet. False, with `error` set, when it cannot be read.
bool readServerSchemaVersion(PgConnection& server, int& version, std::string& error);

// Brings the server's schema up to this program's version: at once when it
// is there already; otherwise every missing migration in one transaction
// under the advisory lock, the version read again once the lock is held.
// False, with `error` set, when the server's schema is newer than this
// program's or a migration fails (nothing is then changed).
bool ensureServerSchema(PgConnection& server, std::string& error);
