// The one way the store's modules talk to SQLite: a connection
// (SqliteDatabase, closed when it goes out of scope) and a statement
// (Statement: prepared, bound from ?1 in order, stepped, its columns read,
// finalized when it goes out of scope); the few things asked of a
// connection after a failure (its message, whether the store was busy or
// damaged); and SQL run whole, for the schema's steps and the pragmas.
//
// Only the store's modules (store*.cpp) include this or call SQLite.
//
// Threads: a connection and its statements are used by one thread at a
// time (the store's callers see to it: store.h); nothing here keeps state.
#pragma once

#include <memory>
#include <string>

#include "records.h"

struct sqlite3;
struct sqlite3_stmt;

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteCloser>;

class Statement {
public:
    Statement() = default;
    // Prepares `sql` on `db`; false (operator bool) when SQLite refused it,
    // its message then on `db`.
    Statement(sqlite3* db, const std::string& sql);
    explicit operator bool() const { return s_ != nullptr; }

    // Binds the next parameter, from ?1 on. A parameter that cannot be
    // bound is kept: bound() is then false, and run() runs nothing.
    Statement& bind(long long number);
    Statement& bind(const std::string& text);
    Statement& bindNull();
    // Six parameters: year, month, day, hour, minute, second.
    Statement& bindTime(const ClockTime& t);
    // The value of `row`'s column as it was read, byte for byte.
    Statement& bindValueOf(const Statement& row, int column);
    bool bound() const { return bound_; }

    // One step: SQLITE_ROW, SQLITE_DONE or SQLite's error code.
    int step();
    // Steps a statement that returns no rows and readies it for reuse;
    // true when it ran to its end with every parameter bound.
    bool run();
    // Readies it for reuse: its transaction ended, its parameters cleared
    // and bound from ?1 again.
    void reset();

    // The current row's columns, from 0.
    int type(int column) const;  // SQLITE_INTEGER ... SQLITE_NULL
    bool isNull(int column) const;
    long long integer(int column) const;
    // As a C int: the low 32 bits of the column's integer.
    int integer32(int column) const;
    // Every byte of the column's text ("" for NULL).
    std::string text(int column) const;
    // The column's text up to its first NUL byte, as a C string holds it.
    std::string cString(int column) const;
    // Six columns from `first`: year, month, day, hour, minute, second.
    ClockTime time(int first) const;
    // A code column as the records hold one.
    Word word(int column) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const;
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> s_;
    int at_ = 0;
    bool bound_ = true;
};

// Runs `sql`, one statement or several, to its end; false on the first
// failure, its message then on `db`.
bool exec(sqlite3* db, const std::string& sql);

// Reads the integer the first row of `sql` holds in its first column; false
// when it cannot be read.
bool readInteger(sqlite3* db, const std::string& sql, long long& value);

// SQLite's latest message on `db`.
std::string sqliteMessage(sqlite3* db);
// Whether the latest failure on `db` was another connection's lock held
// for the whole wait.
bool sqliteBusy(sqlite3* db);
// Whether the latest failure on `db` was a damaged file, or one that is no
// database.
bool sqliteDamaged(sqlite3* db);
