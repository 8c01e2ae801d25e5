// The shop's tables on a PostgreSQL server: the schema `pos`, which the
// owner makes and migrates with `pos push --init` (a plain push does too
// when its role may), and which the pushes, the owner's report and the
// owner's own SQL read. The README ("The server's tables") documents every
// table, column and policy.
//
// The migrations are an ordered list in server_schema.cpp; the version the
// server has reached is the one row of pos.schema_version. Migrating takes a
// transaction-scoped advisory lock first, so pushes starting at once never
// race, and a push whose schema is already there sends no DDL at all (a
// till's role, which may only push, needs no right to change the schema).
// From version 2 each till id belongs to one role (pos.till.owner_role),
// and every other role but the tables' owner is kept away from its rows:
// by row-level security on pos.till, and from version 4, so that a till's
// role may COPY, by triggers on the tables a push fills, which it may only
// insert into, and views of its own events.
//
// Threads: the thread that owns the connection.
#pragma once

#include <cstddef>
#include <string>

class PgConnection;

// The longest name of a till the server takes, in characters as
// char_length counts them (not bytes): the CHECK that schema version 2
// puts on pos.till.name.
constexpr std::size_t TILL_NAME_CHARACTERS = 64;

// The version this program's migrations bring the schema to.
int serverSchemaVersion();

// Reads the version of the schema on the server into `version`: 0 when it
// has none yet. False, with `error` set, when it cannot be read.
bool readServerSchemaVersion(PgConnection& server, int& version, std::string& error);

// How ensureServerSchema ended.
enum class SchemaResult {
    READY,        // the schema is at the version asked for
    NOT_ALLOWED,  // older (or missing), and this role may not migrate (or make) it
    NEWER,        // newer than the version asked for
    FAILED,       // a statement failed (the connection may have gone with it)
};

// Brings the server's schema up to `target` (this program's version unless
// a test asks for an earlier one): at once when it is there already;
// otherwise, when the connection's role may (it owns the tables, or may
// make them), every missing migration in one transaction under the
// advisory lock, the version read again once the lock is held. `found` is
// the version the server had. Anything but READY sets `error`, and changes
// nothing.
SchemaResult ensureServerSchema(PgConnection& server, int& found, std::string& error,
                                int target = serverSchemaVersion());
