// Fuzz target: the store's loading. A fresh store is made in a scratch
// directory, the input is turned into rows written straight into its tables
// (any value of any type in any column, as a damaged or hostile database
// file would hold), and the store is opened and loaded again, its open
// records pushed into ledgers and their files built. Nothing may fault:
// a row the terminal cannot use is refused with a message, never trusted.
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
#include "library_files.h"
#include "process.h"
#include "store.h"

namespace {

struct Table {
    const char* name;
    int columns;
};
// Every column of each table, in their order in the schema.
constexpr std::array<Table, 4> TABLES{{{"shop", 14}, {"settlement", 7}, {"sale", 28}, {"refund", 11}}};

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
    switch (bytes.next() % 6) {
        case 0: sqlite3_bind_null(insert, column); break;
        case 1: sqlite3_bind_int64(insert, column, bytes.number()); break;
        case 2: sqlite3_bind_double(insert, column, static_cast<double>(bytes.number()) / 7.0); break;
        case 3: {  // a code-like text: digits and what follows
            std::string text;
            for (int n = bytes.next() % 20; n > 0; --n) text += static_cast<char>(bytes.next());
            sqlite3_bind_text(insert, column, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
        case 4: sqlite3_bind_int64(insert, column, static_cast<int8_t>(bytes.next())); break;  // small numbers
        default: sqlite3_bind_int64(insert, column, 202612220800LL + bytes.next()); break;  // near real codes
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

void buildFiles(const StoreContents& contents) {
    SaleManagement ledgers{};
    for (const SaleRecord& sale : contents.sales) pushSale(ledgers, std::make_unique<SaleRecord>(sale));
    for (const RefundRecord& refund : contents.refunds) pushRefund(ledgers, std::make_unique<RefundRecord>(refund));
    Storage storage{};
    ClockTime now = contents.newest.value_or(ClockTime{2026, 12, 22, 8, 0, 0});
    (void)saleManagementText(ledgers, dateDigits(now));
    (void)settlementReportText(ledgers, now);
    (void)productFileText(storage);
    for (const SaleRecord& sale : contents.sales) (void)receiptText(sale);
    for (const RefundRecord& refund : contents.refunds) (void)refundText(refund);
    freeLedgers(ledgers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char name[] = "/tmp/pos-store-fuzz-XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    const std::string path = dir + "/pos.db";
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());

    if (!openSqliteStore(path)) return 0;  // a fresh store with its schema
    Bytes bytes{data, data + size};
    plantRows(path, bytes);
    Result<std::unique_ptr<Store>> store = openSqliteStore(path);
    if (!store) return 0;
    if (Result<StoreContents> contents = (*store)->load()) buildFiles(*contents);
    return 0;
}
