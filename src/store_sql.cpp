// The store's one way to SQLite. See store_sql.h.
#include "store_sql.h"

#include <sqlite3.h>

// Every Statement on the connection must be gone first: sqlite3_close refuses to close while one
// is still unfinalized.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Statement::Statement(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in `sql` is compiled, as the tail pointer is null; SQL of several
    // statements goes through exec.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return;
    }
    s_.reset(raw);
}

Statement& Statement::bind(long long number) {
    // After one failed bind the && skips the later ones, `at_` included, so bound() stays false
    // until reset().
    bound_ = bound_ && sqlite3_bind_int64(s_.get(), ++at_, number) == SQLITE_OK;
    return *this;
}

Statement& Statement::bindNull() {
    bound_ = bound_ && sqlite3_bind_null(s_.get(), ++at_) == SQLITE_OK;
    return *this;
}

Statement& Statement::bind(const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be passed; the length -1
    // ends it at the first NUL.
    bound_ = bound_ && sqlite3_bind_text(s_.get(), ++at_, text.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
}

Statement& Statement::bindTime(const ClockTime& t) {
    return bind(t.year).bind(t.month).bind(t.day).bind(t.hour).bind(t.minute).bind(t.second);
}

Statement& Statement::bindValueOf(const Statement& row, int column) {
    // Copying the value itself keeps its type, so NULL stays NULL and a blob stays a blob; `row`
    // must still stand on its row.
    bound_ = bound_ && sqlite3_bind_value(s_.get(), ++at_, sqlite3_column_value(row.s_.get(), column)) == SQLITE_OK;
    return *this;
}

int Statement::step() { return sqlite3_step(s_.get()); }

bool Statement::run() {
    // A statement that yields a row gives SQLITE_ROW here and counts as failed.
    bool done = bound_ && sqlite3_step(s_.get()) == SQLITE_DONE;
    reset();
    return done;
}

void Statement::reset() {
    sqlite3_reset(s_.get());
    sqlite3_clear_bindings(s_.get());
    at_ = 0;
    bound_ = true;
}

int Statement::type(int column) const { return sqlite3_column_type(s_.get(), column); }

bool Statement::isNull(int column) const { return type(column) == SQLITE_NULL; }

long long Statement::integer(int column) const { return sqlite3_column_int64(s_.get(), column); }

int Statement::integer32(int column) const { return sqlite3_column_int(s_.get(), column); }

std::string Statement::text(int column) const {
    const unsigned char* value = sqlite3_column_text(s_.get(), column);
    if (!value) return "";
    // The size is asked after the text, since reading a number as text converts it and the size
    // must be that of the result.
    return std::string(reinterpret_cast<const char*>(value),
                       static_cast<std::size_t>(sqlite3_column_bytes(s_.get(), column)));
}

std::string Statement::cString(int column) const {
    const unsigned char* value = sqlite3_column_text(s_.get(), column);
    return value ? reinterpret_cast<const char*>(value) : "";
}

ClockTime Statement::time(int first) const {
    return {integer32(first),     integer32(first + 1), integer32(first + 2),
            integer32(first + 3), integer32(first + 4), integer32(first + 5)};
}

Word Statement::word(int column) const { return toWord(cString(column).c_str()); }

bool exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool readInteger(sqlite3* db, const std::string& sql, long long& value) {
    Statement s(db, sql);
    // No row at all is also false, and `value` is then left as it was.
    if (!s || s.step() != SQLITE_ROW) return false;
    value = s.integer(0);
    return true;
}

std::string sqliteMessage(sqlite3* db) { return sqlite3_errmsg(db); }

bool sqliteBusy(sqlite3* db) {
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5, SQLITE_BUSY.
    int code = sqlite3_errcode(db) & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool sqliteDamaged(sqlite3* db) {
    int code = sqlite3_errcode(db) & 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}
