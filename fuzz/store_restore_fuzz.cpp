// Fuzz target: the restore's checked copy of a backup. A real store is made
// once (a sale, its refund, a settlement, the event log), the input is turned
// into rows written straight into a copy of it (any value of any type in any
// column of any table, as a hostile backup would hold), and the copy is
// taken back as `pos restore` takes it. Nothing may fault: a row the till
// never makes is refused with a message, and a copy that is taken holds
// a store this program opens and sums up.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "calendar.h"
#include "store.h"
#include "store_copy.h"
#include "store_restore.h"

namespace {

struct Table {
    const char* name;
    int columns;
};
// Every column of each table of the current schema, in their order.
constexpr std::array<Table, 6> TABLES{
    {{"shop", 14}, {"settlement", 8}, {"sale", 28}, {"refund", 11}, {"till", 3}, {"event", 5}}};

// Reads the fuzz input a piece at a time; zeros once it runs out.
struct Bytes {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t next() { return at < end ? *at++ : 0; }
    std::int64_t number() {
        std::int64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | next();
        return value;
    }
    bool left() const { return at < end; }
};

void bindValue(sqlite3_stmt* insert, int column, Bytes& bytes) {
    switch (bytes.next() % 7) {
        case 0: sqlite3_bind_null(insert, column); break;
        case 1: sqlite3_bind_int64(insert, column, bytes.number()); break;
        case 2: sqlite3_bind_double(insert, column, static_cast<double>(bytes.number()) / 7.0); break;
        case 3: {  // a text: codes, ids, bodies and what follows them
            std::string text;
            for (int n = bytes.next() % 40; n > 0; --n) text += static_cast<char>(bytes.next());
            sqlite3_bind_text(insert, column, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
        case 4: sqlite3_bind_int64(insert, column, static_cast<int8_t>(bytes.next())); break;  // small numbers
        case 5: sqlite3_bind_int64(insert, column, 202612220800LL + bytes.next()); break;     // near real codes
        default: sqlite3_bind_int64(insert, column, 20261222 + bytes.next() % 3); break;      // near real days
    }
}

void plantRows(const std::string& path, Bytes& bytes) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    for (int rows = 0; bytes.left() && rows < 16; ++rows) {
        const Table& table = TABLES[bytes.next() % TABLES.size()];
        std::string sql = std::string("INSERT OR REPLACE INTO ") + table.name + " VALUES(";
        for (int c = 0; c < table.columns; ++c) sql += c == 0 ? "?" : ",?";
        sql += ")";
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK) {
            for (int c = 1; c <= table.columns; ++c) bindValue(insert, c, bytes);
            sqlite3_step(insert);
        }
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
}

// A store as a till leaves it after a day: a sale, its refund, a settlement.
std::string makeTemplate(const std::string& dir) {
    const std::string path = dir + "/template.db";
    Result<std::unique_ptr<Store>> opened = openSqliteStore(path);
    if (!opened) return "";
    std::unique_ptr<Store> store = std::move(*opened);
    StoreEvent paid{StoreEvent::PAYMENT};
    init_SU(&paid.sale);
    paid.sale.item[0].count = 1;
    paid.sale.amount = 1000;
    paid.sale.money = 1500;
    paid.sale.change = 500;
    paid.sale.date = {2026, 12, 22, 10, 4, 0};
    paid.sale.code = stampCode(paid.sale.date);
    paid.stock = {{99, 100, 100, 100, 100, 100, 100}, 1000, 0};
    StoreEvent refunded{StoreEvent::REFUND};
    refunded.refund.receipt = paid.sale;
    refunded.refund.receipt.status = '1';
    refunded.refund.date = {2026, 12, 22, 10, 12, 0};
    refunded.refund.code = stampCode(refunded.refund.date);
    refunded.stock = {{100, 100, 100, 100, 100, 100, 100}, 1000, 1000};
    StoreEvent settled{StoreEvent::SETTLEMENT};
    settled.settledAt = {2026, 12, 23, 0, 4, 0};
    settled.report = "settle_20261223.txt";
    settled.stock = {{100, 100, 100, 100, 100, 100, 100}, 0, 0};
    if (!store->commit(paid) || !store->commit(refunded) || !store->commit(settled)) return "";
    store.reset();
    // One file, as a backup is: its log emptied into it.
    return checkpointStore(path).ok() ? path : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char name[] = "/tmp/pos-restore-fuzz-XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    static const std::string templatePath = makeTemplate(dir);
    if (templatePath.empty()) return 0;
    const std::string backup = dir + "/backup.db";
    const std::string copy = dir + "/copy.db";
    for (const std::string& name : {backup, copy})
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((name + suffix).c_str());
    std::error_code ignored;
    std::filesystem::copy_file(templatePath, backup, ignored);
    Bytes bytes{data, data + size};
    plantRows(backup, bytes);
    ::close(::open(copy.c_str(), O_CREAT | O_WRONLY, 0600));
    if (Done copied = copyBackup(backup, copy)) {
        if (!readStoreSummary(copy)) abort();  // a copy taken is a store this program reads
    } else if (copied.problem().message.empty()) {
        abort();  // a refusal always says why
    }
    return 0;
}
