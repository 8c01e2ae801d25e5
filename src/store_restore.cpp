// A backup taken back as data. See store_restore.h.
#include "store_restore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "calendar.h"
#include "event_log.h"
#include "records.h"
#include "store_check.h"
#include "store_schema.h"
#include "store_sql.h"

namespace {

// The numbers the till keeps are C ints.
constexpr long long INT_LOW = INT_MIN;
constexpr long long INT_HIGH = INT_MAX;
// The stock file's size limit, which the bytes last written to it keep too.
constexpr std::size_t INVENTORY_WRITTEN_MOST = 4096;

const char* typeName(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "a whole number";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "bytes";
        default: return "nothing (NULL)";
    }
}

// One row of the backup as it is checked: its columns by name, each read
// with its type checked. The first thing wrong is kept in `why`, and every
// later read fails.
class Row {
public:
    Row(const Statement& s, const std::vector<std::string>& columns) : s_(s), columns_(columns) {}

    bool isNull(const std::string& column) const { return s_.isNull(at(column)); }

    // A whole number within [low, high].
    bool number(const std::string& column, long long low, long long high, long long& value) {
        if (!why.empty()) return false;
        int type = s_.type(at(column));
        if (type != SQLITE_INTEGER) return fail(column + " holds " + typeName(type) + ", not a whole number");
        value = s_.integer(at(column));
        if (value < low || value > high)
            return fail(column + " holds " + std::to_string(value) + ", not a number the till keeps there (" +
                        std::to_string(low) + " to " + std::to_string(high) + ")");
        return true;
    }

    // A whole number of the till's int range, as an int.
    bool whole(const std::string& column, int& value, long long low = INT_LOW) {
        long long read = 0;
        if (!number(column, low, INT_HIGH, read)) return false;
        value = static_cast<int>(read);
        return true;
    }

    // A text without NUL bytes, of at most `most` bytes.
    bool text(const std::string& column, std::string& value, std::size_t most = 1 << 20) {
        if (!why.empty()) return false;
        int type = s_.type(at(column));
        if (type != SQLITE_TEXT) return fail(column + " holds " + typeName(type) + ", not text");
        value = s_.text(at(column));
        std::size_t size = value.size();
        if (size > most) return fail(column + " holds " + std::to_string(size) + " bytes, more than the till writes");
        if (value.find('\0') != std::string::npos) return fail(column + " holds a NUL byte");
        return true;
    }

    // The stamp in year, month, day, hour, minute, second: a time of the calendar.
    bool time(ClockTime& t) {
        if (!whole("year", t.year) || !whole("month", t.month) || !whole("day", t.day) || !whole("hour", t.hour) ||
            !whole("minute", t.minute) || !whole("second", t.second))
            return false;
        std::string problem = clockProblem(t);
        return problem.empty() || fail("its time " + problem);
    }

    bool fail(const std::string& reason) {
        if (why.empty()) why = reason;
        return false;
    }

    std::string why;

private:
    int at(const std::string& column) const {
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i] == column) return static_cast<int>(i);
        return -1;  // a column the copy does not read: a fault of this file, never of the backup
    }
    const Statement& s_;
    const std::vector<std::string>& columns_;
};

std::string codeText(const Word& word) { return std::string(word.data(), ::strnlen(word.data(), word.size())); }

// What the rows read so far tell about those still to come.
struct Seen {
    std::map<long long, int> settlementDays;  // each settlement's id and the day it ran
    std::set<std::string> tills;              // every till id
    std::string eventTill;                    // the till of the last event read
    long long eventSequence = 0;              // and its sequence number
};

// A record's settlement: none yet, or one of the store that ran on a later
// day than the record's (a settlement closes the records of earlier days).
bool settledBy(Row& row, const Seen& seen, const ClockTime& stamp) {
    if (row.isNull("settlement")) return true;
    long long id = 0;
    if (!row.number("settlement", LLONG_MIN, LLONG_MAX, id)) return false;
    auto found = seen.settlementDays.find(id);
    if (found == seen.settlementDays.end()) return row.fail("its settlement " + std::to_string(id) + " is no settlement of the store");
    if (found->second <= dayNumber(stamp))
        return row.fail("it is closed by settlement " + std::to_string(id) + " of day " + std::to_string(found->second) +
                        ", which never closes a record of its own day or later");
    return true;
}

bool dayKeyOf(Row& row, const ClockTime& stamp) {
    long long key = 0;
    if (!row.number("day_key", LLONG_MIN, LLONG_MAX, key)) return false;
    return key == dayNumber(stamp) ||
           row.fail("its day_key " + std::to_string(key) + " is not the day of its time, " + std::to_string(dayNumber(stamp)));
}

bool codeOf(Row& row, const char* column, const ClockTime& stamp) {
    std::string code;
    if (!row.text(column, code)) return false;
    const std::string expected = codeText(stampCode(stamp));
    return code == expected ||
           row.fail(std::string("its ") + column + " " + code + " is not the stamp of its time, " + expected);
}

void checkShop(Row& row, Seen&) {
    long long id = 0;
    if (!row.number("id", 1, 1, id)) return;
    int value = 0;
    for (int i = 1; i <= PRODUCT_COUNT; ++i)
        if (!row.whole("v" + std::to_string(i), value)) return;  // stock: negative too, as the till makes it
    if (!row.whole("total_sales", value, 0) || !row.whole("total_refund", value, 0)) return;
    ClockTime open{};
    if (!row.whole("open_year", open.year) || !row.whole("open_month", open.month) || !row.whole("open_day", open.day))
        return;
    std::string problem = clockProblem(open);
    if (!problem.empty()) {
        row.fail("its open day " + problem);
        return;
    }
    std::string written;
    row.text("inventory_written", written, INVENTORY_WRITTEN_MOST);
}

void checkSettlement(Row& row, Seen& seen, bool hasReport) {
    long long id = 0;
    ClockTime at{};
    if (!row.number("id", LLONG_MIN, LLONG_MAX, id) || !row.time(at)) return;
    if (hasReport && !row.isNull("report")) {
        std::string report;
        if (!row.text("report", report)) return;
        if (!isSettlementReportName(report, at)) {
            row.fail("its report name " + report + " is not one the till gives (settle_" + dateDigits(at) +
                     ".txt, or settle_" + dateDigits(at) + ".<n>.txt)");
            return;
        }
    }
    seen.settlementDays[id] = dayNumber(at);
}

void checkSale(Row& row, Seen& seen) {
    long long id = 0;
    ClockTime at{};
    if (!row.number("id", LLONG_MIN, LLONG_MAX, id) || !row.time(at) || !codeOf(row, "code", at)) return;
    std::string status;
    if (!row.text("status", status)) return;
    if (status != "0" && status != "1") {
        row.fail("its status " + status + " is neither 0 (sold) nor 1 (refunded)");
        return;
    }
    long long lines = 0;
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        int count = 0, price = 0;
        if (!row.whole("c" + n, count, 0) || !row.whole("p" + n, price, 0)) return;
        if (price != CATALOGUE[i].price) {
            row.fail("its price of " + std::string(CATALOGUE[i].name) + " (p" + n + ") is " + std::to_string(price) +
                     ", not the catalogue's " + std::to_string(CATALOGUE[i].price));
            return;
        }
        lines += static_cast<long long>(count) * price;
    }
    int amount = 0, money = 0, change = 0;
    if (!row.whole("amount", amount, 0)) return;
    if (amount != lines) {
        row.fail("its amount " + std::to_string(amount) + " is not its lines at the catalogue's prices, " +
                 std::to_string(lines));
        return;
    }
    if (!row.whole("money", money, 0) || !row.whole("change_given", change)) return;
    if (money < amount) {
        row.fail("its money " + std::to_string(money) + " is less than its amount " + std::to_string(amount));
        return;
    }
    if (change != money - amount) {
        row.fail("its change " + std::to_string(change) + " is not its money less its amount, " +
                 std::to_string(money - amount));
        return;
    }
    if (dayKeyOf(row, at)) settledBy(row, seen, at);
}

void checkRefund(Row& row, Seen& seen) {
    long long id = 0;
    ClockTime at{};
    if (!row.number("id", LLONG_MIN, LLONG_MAX, id) || !row.time(at) || !codeOf(row, "code", at)) return;
    std::string receipt;
    if (!row.text("receipt", receipt)) return;
    if (receipt.size() != 12 || receipt.find_first_not_of("0123456789") != std::string::npos) {
        row.fail("its receipt " + receipt + " is not a receipt code of 12 digits");
        return;
    }
    if (dayKeyOf(row, at)) settledBy(row, seen, at);
}

void checkTill(Row& row, Seen& seen) {
    long long id = 0;
    std::string till, previous;
    if (!row.number("id", LLONG_MIN, LLONG_MAX, id) || !row.text("till_id", till)) return;
    if (!isTillId(till)) {
        row.fail("its till_id " + till + " is not 32 lower-case hex digits");
        return;
    }
    if (!row.isNull("previous_till_id")) {
        if (!row.text("previous_till_id", previous)) return;
        if (!isTillId(previous)) {
            row.fail("its previous_till_id " + previous + " is not 32 lower-case hex digits");
            return;
        }
    }
    seen.tills.insert(till);
}

// A settlement of version 2 on names its report; an earlier one does not.
void checkReportedSettlement(Row& row, Seen& seen) { checkSettlement(row, seen, true); }
void checkEarlySettlement(Row& row, Seen& seen) { checkSettlement(row, seen, false); }

// The kind of event a body's keys make it: a refund names its own code, a
// sale its receipt, a settlement the day it closed; a stock set none.
std::string bodyKind(const BodyFacts& facts) {
    if (!facts.refund.empty()) return EVENT_REFUND;
    if (!facts.receipt.empty()) return EVENT_SALE;
    if (!facts.closedDay.empty()) return EVENT_SETTLEMENT;
    return facts.lines.empty() ? EVENT_STOCK_SET : "";
}

void checkEvent(Row& row, Seen& seen) {
    std::string till, kind, time, body;
    long long sequence = 0;
    if (!row.text("till_id", till) || !row.number("sequence", LLONG_MIN, LLONG_MAX, sequence)) return;
    if (!seen.tills.count(till)) {
        row.fail("its till " + till + " is none of the store's till ids");
        return;
    }
    // Numbered from 1 without a gap under each till id.
    long long expected = till == seen.eventTill ? seen.eventSequence + 1 : 1;
    if (sequence != expected) {
        row.fail("its sequence " + std::to_string(sequence) + " leaves a gap: the next of its till is " +
                 std::to_string(expected));
        return;
    }
    seen.eventTill = till;
    seen.eventSequence = sequence;
    if (!row.text("kind", kind) || !row.text("store_time", time) || !row.text("body", body)) return;
    if (kind != EVENT_SALE && kind != EVENT_REFUND && kind != EVENT_SETTLEMENT && kind != EVENT_STOCK_SET) {
        row.fail("its kind " + kind + " is not one the till logs");
        return;
    }
    if (Result<ClockTime> at = readStoreTime(time); !at) {
        row.fail("its store_time " + at.problem().message);
        return;
    }
    BodyFacts facts;
    if (!readBody(body, facts)) {
        row.fail("its body is not one the till writes");
        return;
    }
    if (facts.time.empty()) {
        row.fail("its body holds no time");
        return;
    }
    if (facts.time != time) {
        row.fail("its body's time " + facts.time + " is not its store_time " + time);
        return;
    }
    if (bodyKind(facts) != kind) row.fail("its body is not that of a " + kind);
}

// One table of the backup: its columns at the backup's version, the order
// its rows are read in, the label of a row and its check.
struct Table {
    const char* name;
    std::vector<std::string> columns;
    const char* order;
    void (*check)(Row&, Seen&);
};

std::vector<std::string> numbered(const char* prefix) {
    std::vector<std::string> names;
    for (int i = 1; i <= PRODUCT_COUNT; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<std::string> TIME = {"year", "month", "day", "hour", "minute", "second"};

std::vector<Table> tablesAt(int version) {
    std::vector<Table> tables = {
        {"shop",
         joined({{"id"}, numbered("v"), {"total_sales", "total_refund", "open_year", "open_month", "open_day",
                                          "inventory_written"}}),
         "id", checkShop},
        {"settlement", joined({{"id"}, TIME, version >= 2 ? std::vector<std::string>{"report"} : std::vector<std::string>{}}),
         "id", version >= 2 ? checkReportedSettlement : checkEarlySettlement},
        {"sale",
         joined({{"id", "code", "status", "amount", "money", "change_given"}, TIME, numbered("c"), numbered("p"),
                 {"day_key", "settlement"}}),
         "id", checkSale},
        {"refund", joined({{"id", "code", "receipt"}, TIME, {"day_key", "settlement"}}), "id", checkRefund},
    };
    if (version >= STORE_LOG_VERSION) {
        tables.push_back({"till", {"id", "till_id", "previous_till_id"}, "id", checkTill});
        tables.push_back({"event", {"till_id", "sequence", "kind", "store_time", "body"}, "till_id, sequence", checkEvent});
    }
    return tables;
}

std::string commaList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// "row id 3", or an event's "row of till 3f0c... sequence 5" (up to a NUL
// byte of the row, not yet checked).
std::string rowLabel(const Table& table, const Statement& s) {
    if (std::string(table.name) == "event") return "row of till " + s.cString(0) + " sequence " + std::to_string(s.integer(1));
    return "row id " + (s.isNull(0) ? std::string("NULL") : s.cString(0));
}

// Why a checked row could not be copied into `to`.
std::string copyFailure(sqlite3* to) {
    int code = sqlite3_extended_errcode(to);
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
        return "it repeats a value of another row that no other row may hold (" + sqliteMessage(to) + ")";
    return "cannot copy it: " + sqliteMessage(to);
}

// Copies one table, each row checked first; its values are bound as they
// were read, so every byte stays as it was.
bool copyTable(sqlite3* from, sqlite3* to, const Table& table, Seen& seen, std::string& error) {
    const std::string columns = commaList(table.columns);
    std::string places;
    for (std::size_t i = 0; i < table.columns.size(); ++i) places += i == 0 ? "?" : ",?";
    Statement read(from, "SELECT " + columns + " FROM " + table.name + " ORDER BY " + table.order);
    Statement write(to, "INSERT INTO " + std::string(table.name) + "(" + columns + ") VALUES(" + places + ")");
    if (!read || !write) {
        error = std::string("cannot read table ") + table.name + ": " + sqliteMessage(read ? to : from);
        return false;
    }
    const std::string where = std::string("table ") + table.name + ", ";
    int rc;
    while ((rc = read.step()) == SQLITE_ROW) {
        Row row(read, table.columns);
        table.check(row, seen);
        if (!row.why.empty()) {
            error = where + rowLabel(table, read) + ": " + row.why;
            return false;
        }
        for (int i = 0; i < static_cast<int>(table.columns.size()); ++i) write.bindValueOf(read, i);
        if (write.step() != SQLITE_DONE) {
            error = where + rowLabel(table, read) + ": " + copyFailure(to);
            return false;
        }
        write.reset();
    }
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read table ") + table.name + ": " + sqliteMessage(from);
        return false;
    }
    return true;
}

// The first row a query finds, as "table T, row id N: why"; "" for none.
std::string firstFound(sqlite3* db, const char* sql, const std::function<std::string(const Statement&)>& why,
                       std::string& error) {
    Statement s(db, sql);
    if (!s) {
        error = sqliteMessage(db);
        return "";
    }
    int rc = s.step();
    if (rc == SQLITE_ROW) return why(s);
    if (rc != SQLITE_DONE) error = sqliteMessage(db);
    return "";
}

// What the records say of one another, asked of the copy (this program's
// own schema and indexes, so no question reads a table for each row): every
// refund names a sale of the store marked refunded, no sale is refunded
// twice, every sale marked refunded is named by a refund, and the shop's
// row is there.
std::string recordsProblem(sqlite3* db, std::string& error) {
    const std::string found[] = {
        firstFound(db,
                   "SELECT refund.id, refund.receipt, sale.status FROM refund LEFT JOIN sale ON sale.code = refund.receipt"
                   " WHERE sale.id IS NULL OR sale.status != '1' ORDER BY refund.id LIMIT 1",
                   [](const Statement& s) {
                       return "table refund, row id " + s.cString(0) + ": " +
                              (s.isNull(2) ? "it refunds receipt " + s.cString(1) + ", which is no sale of the store"
                                           : "it refunds receipt " + s.cString(1) +
                                                 ", a sale not marked refunded (status " + s.cString(2) + ")");
                   },
                   error),
        firstFound(db,
                   "SELECT max(id), receipt FROM refund GROUP BY receipt HAVING count(*) > 1 ORDER BY 1 LIMIT 1",
                   [](const Statement& s) {
                       return "table refund, row id " + s.cString(0) + ": receipt " + s.cString(1) +
                              " is refunded by another refund already, and a receipt is refunded once";
                   },
                   error),
        firstFound(db,
                   "SELECT id, code FROM sale WHERE status = '1' AND code NOT IN (SELECT receipt FROM refund)"
                   " ORDER BY id LIMIT 1",
                   [](const Statement& s) {
                       return "table sale, row id " + s.cString(0) + ": it is marked refunded (status 1), and no refund"
                              " names receipt " + s.cString(1);
                   },
                   error),
        firstFound(db, "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM shop)",
                   [](const Statement&) { return std::string("table shop: it has no row: a store no till ever opened"); },
                   error),
    };
    for (const std::string& problem : found)
        if (!problem.empty()) return problem;
    return "";
}

// Said before why a backup is refused, but for a schema of another making,
// which is told as it is: what the file defines.
constexpr const char* CANNOT_READ = "it is not a store this program can read: ";

// A backup opened as it stands and checked whole, and its version.
struct CheckedBackup {
    SqliteDatabase db;
    int version = 0;
};

// The backup opened as it stands and checked whole: SQLite's integrity
// check, its version and its schema.
Result<CheckedBackup> openBackup(const std::string& backup) {
    const std::string cannot = CANNOT_READ;
    struct stat status {};
    bool present = ::stat(backup.c_str(), &status) == 0;
    if (!present || status.st_size == 0) return problem(cannot + (present ? "it is empty" : "there is no such file"));
    // A store's write-ahead log beside it: a copy of a running store, whose
    // last commits would be lost to a file read as it stands.
    struct stat beside {};
    if (::stat((backup + "-wal").c_str(), &beside) == 0 && beside.st_size > 0)
        return problem(cannot + backup + "-wal stands beside it: a copy of a store in use; make the backup with pos backup");
    StoreOpening how;
    how.followLink = true;  // a file the user named
    how.asItStands = true;
    how.unreadable = CANNOT_READ;
    how.damaged = "it is damaged: ";
    Result<CheckedStore> checked = openCheckedStore(backup, how);
    if (!checked) return checked.problem();
    if (Done taken = checkStoreVersion(checked->version, checked->entries, VersionWords{}); !taken)
        return problem(cannot + taken.problem().message);
    sqlite3* db = checked->db.get();
    Statement check(db, "PRAGMA integrity_check");
    const bool read = check && check.step() == SQLITE_ROW && !check.isNull(0);
    const std::string verdict = read ? check.cString(0) : "";
    if (!read || verdict != "ok") return problem(cannot + "it is damaged: " + (read ? verdict : sqliteMessage(db)));
    return CheckedBackup{std::move(checked->db), checked->version};
}

}  // namespace

Done copyBackup(const std::string& backup, const std::string& to) {
    Result<CheckedBackup> opened = openBackup(backup);
    if (!opened) return opened.problem();
    sqlite3* from = opened->db.get();
    const int version = opened->version;
    StoreOpening how;
    how.write = true;
    Result<SqliteDatabase> copy = openStoreFile(to, how);
    if (!copy) return copy.problem();
    sqlite3* db = copy->get();
    auto failed = [&](const std::string& why) {
        exec(db, "ROLLBACK");
        return problem(why);
    };
    if (!exec(db, "PRAGMA journal_mode = DELETE") || !exec(db, "PRAGMA synchronous = FULL") ||
        !exec(db, "BEGIN IMMEDIATE"))
        return failed("cannot make the new store: " + sqliteMessage(db));
    // The program's own schema at the backup's version; the till id the step
    // of the log makes is not the copy's: the backup's ids are.
    for (int step = 0; step < version; ++step)
        if (!exec(db, schemaStep(step))) return failed("cannot make the new store: " + sqliteMessage(db));
    if (version >= STORE_LOG_VERSION && !exec(db, "DELETE FROM till"))
        return failed("cannot make the new store: " + sqliteMessage(db));
    if (!exec(db, "PRAGMA user_version = " + std::to_string(version)))
        return failed("cannot make the new store: " + sqliteMessage(db));
    // The whole backup is one read transaction: one state of it.
    if (!exec(from, "BEGIN")) return failed("cannot read it: " + sqliteMessage(from));
    Seen seen;
    for (const Table& table : tablesAt(version)) {
        std::string why;
        if (!copyTable(from, db, table, seen, why)) return failed(why);
    }
    exec(from, "COMMIT");
    std::string unreadable;
    std::string disagreement = recordsProblem(db, unreadable);
    if (!unreadable.empty()) return failed("cannot check the copy: " + unreadable);
    if (!disagreement.empty()) return failed(disagreement);
    if (!exec(db, "COMMIT")) return failed("cannot commit the new store: " + sqliteMessage(db));
    return {};
}
