// The shop's records and the state the two threads share.
//
// Everything the terminal knows lives here: the store record (stock of the
// seven products, the day's totals and a stamp), the two ledgers of paid
// sales and refunds, the store clock and the state code `key` that drives
// the command loop. The records are plain aggregates, copied whole by
// assignment where a copy is needed.
//
// Threads: the main thread runs the command loop; the clock thread runs the
// store clock and settles the day. `key` is atomic. `innerStorage` and `sm`
// are only touched by a thread that holds `mutex` (the main thread holds it
// at all times except while it waits for the clerk's menu choice). `posTime`
// is read and written whole through snapshotPosTime()/publishPosTime().
// Everything declared here is defined in records.cpp, the lowest floor.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A text of at most 12 characters and its terminating NUL: product names,
// receipt and refund codes, and every word read from the keyboard.
using Word = std::array<char, 13>;
// A three-digit barcode and its NUL.
using ProductCode = std::array<char, 4>;

// One reading of the store clock, local time. Nothing validates the values.
struct ClockTime {
    int year;
    int month;   // 1 to 12
    int day;     // 1 to the length of the month
    int hour;    // 0 to 23
    int minute;  // 0 to 59
    int second;  // set when the clock is seeded; ticks never advance it
};

// One stock entry of the store record.
struct Product {
    ProductCode code;
    Word name;
    int volume;  // units in stock
    int price;   // unit price
};

constexpr int PRODUCT_COUNT = 7;

// The store record; its one instance is `innerStorage`.
struct Storage {
    std::array<Product, PRODUCT_COUNT> product;  // entry i is product number i+1
    int totalSales;   // the day's sales total, moved by every accepted cart edit
    int totalRefund;  // the day's refund total
    ClockTime date;   // stamp of the last start-up load, stock report or settlement
};

// One line of a cart.
struct SaleItem {
    ProductCode code;
    int price;
    int count;
};

// A cart while it is open, the receipt once it is paid.
struct SaleRecord {
    char status;  // '0' sold (also an open cart), '1' refunded
    std::array<SaleItem, PRODUCT_COUNT> item;  // line i is product number i+1
    int amount;   // sum of price times count over the lines
    int money;    // cash tendered
    int change;   // money minus amount
    ClockTime date;  // store time of the payment
    Word code;       // receipt code: 12 digits of date's year..minute
};

// One refund.
struct RefundRecord {
    SaleRecord receipt;  // copy of the refunded sale, status already '1'
    ClockTime date;      // store time of the refund
    Word code;           // refund code, made from date like a receipt code
};

// One entry of a ledger. A node owns its record and the older nodes behind it.
struct LedgerNode {
    std::unique_ptr<SaleRecord> saleRecord;      // set on the sale list only
    std::unique_ptr<RefundRecord> refundRecord;  // set on the refund list only
    std::unique_ptr<LedgerNode> next;            // the next older entry
};

// One store day's lines of the sale-management file, formatted once as its
// records are pushed, oldest first.
struct DayLines {
    std::vector<std::string> sales;    // a line and its list line per sale
    std::vector<std::string> refunds;  // likewise per refund
    long long totalSales;              // the day's records' amounts
    long long totalRefund;
};

// The two ledgers, newest first; its one instance is `sm`.
struct SaleManagement {
    std::unique_ptr<LedgerNode> saleList;
    std::unique_ptr<LedgerNode> refundList;
    int saleCount;
    int refundCount;
    std::map<std::string, DayLines> days;  // by dateDigits of the records' stamps
};

// The values of `key`.
enum KeyState : int {
    SALE = 0,       // a cart is open
    REFUND = 1,     // a refund by receipt code
    STOCK = 2,      // the stock report
    SETTLE = 3,     // the clock thread is settling the day
    CANCEL = 4,     // selects "[POS] cancel success!"
    PAYMENT = 5,    // the cart is closed; confirming and taking the cash
    ERROR = 6,      // selects "[ERROR] Invalid value"
    TERMINATE = 7,  // shutting down
    MENU = 8,       // idle at the menu
};

// The fixed catalogue, in the one order every table and file uses.
struct CatalogueEntry {
    const char* code;
    const char* name;
    int price;
};
constexpr std::array<CatalogueEntry, PRODUCT_COUNT> CATALOGUE{{
    {"001", "snack", 1000},
    {"010", "ice-cream", 1500},
    {"011", "fruit", 3000},
    {"100", "water", 500},
    {"101", "ramen", 800},
    {"110", "drink", 1200},
    {"111", "coffee", 2000},
}};
// The stock of a product without an inventory file, and after settlement.
constexpr int FULL_STOCK = 100;

// ---- shared state -------------------------------------------------------

extern std::atomic<int> key;             // the terminal's state, a KeyState
extern Storage innerStorage;             // guarded by `mutex`
extern SaleManagement sm;                // guarded by `mutex`
extern ClockTime pos;                    // the running clock; the clock thread's own
extern std::atomic<bool> SETTLE_SIGN;    // the store day changed; cleared by settle
extern std::atomic<bool> INIT_COMP;      // the clock is loaded and published
extern std::mutex mutex;                 // keeps a settlement apart from the loop
extern std::thread timer;                // the clock thread: started by startClock, joined by stopClock

// Whether `hold` holds `mutex`: what a function that needs it checks of the
// lock it is handed (never try_lock, which the owner may not call).
inline bool holdsMutex(const std::unique_lock<std::mutex>& hold) {
    return hold.owns_lock() && hold.mutex() == &mutex;
}

// The published store time. Read it only through snapshotPosTime(), which
// returns one whole reading, never fields of two.
ClockTime snapshotPosTime();
// Replaces the published store time whole. Called by the clock thread
// (and by init_time before that thread exists).
void publishPosTime(const ClockTime& reading);

// Copies a C string into a word, cutting it at 12 characters.
Word toWord(const char* text);

// Makes `cart` an empty cart: catalogue codes and prices, zero counts and
// totals, status '0'. Leaves `date` and `code` alone.
void init_SU(SaleRecord* cart);
