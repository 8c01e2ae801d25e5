// The events of the till's append-only log, as the store writes them and
// `pos push` sends them: each event's kind and its body, one canonical text.
//
// A body is compact JSON with its keys always in the same order and
// integers for money and units, so the same event always has the same
// bytes: the server keeps the text exactly as sent and compares a copy sent
// again byte for byte. A body holds everything the server's tables are made
// of (see the README's "The server's tables"), and every body ends with the
// event's stock changes per product, so the stock is the sum of the changes.
//
// A body is also read back here, for the server's tables (`pos push`).
//
// Threads: any; nothing here keeps state.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "records.h"

// What an event did to each product's stock (the stock after it minus the
// stock before it), in catalogue order; products left alone are 0.
using StockChanges = std::array<long long, PRODUCT_COUNT>;

// The kinds of events, as the log and the server name them.
constexpr const char* EVENT_SALE = "sale";
constexpr const char* EVENT_REFUND = "refund";
constexpr const char* EVENT_SETTLEMENT = "settlement";
constexpr const char* EVENT_STOCK_SET = "stock set";

// What one settlement closed: the store day it closed and the records.
struct SettlementTotals {
    ClockTime closedDay{};      // the open store day before it (its time of day unused)
    long long totalSales = 0;   // the closed sales' amounts
    long long saleCount = 0;
    long long totalRefund = 0;  // the closed refunds' amounts (their receipts')
    long long refundCount = 0;
};

// A store time as the log and PostgreSQL's `timestamp` write it:
// "2026-12-22 11:04:00".
std::string storeTimeText(const ClockTime& t);

// The body of a paid sale: its receipt code, time, amount, money, change,
// its lines with units (product code, name, price, count) and `stock`.
std::string saleBody(const SaleRecord& sale, const StockChanges& stock);

// The body of a refund: its code, the receipt it refunds, its time, the
// amount, the receipt's lines with units and `stock`.
std::string refundBody(const RefundRecord& refund, const StockChanges& stock);

// The body of a settlement run at `at`: the day it closed, its totals and
// counts, and `stock` (the restock).
std::string settlementBody(const ClockTime& at, const SettlementTotals& totals, const StockChanges& stock);

// The body of a stock set at `at` (a new store, an edited stock file, a
// restore, the stock a store had when its log began): `stock`.
std::string stockSetBody(const ClockTime& at, const StockChanges& stock);

// ---- bodies read back ---------------------------------------------------------

// One product of a body: a line of a receipt (price and count) or a change
// of the stock (change).
struct BodyProduct {
    std::string code;
    std::string product;
    long long price = 0;
    long long count = 0;
    long long change = 0;
};

// What a body holds; the fields its kind has not stay empty or 0.
struct BodyFacts {
    std::string receipt;    // a sale's receipt code, or the receipt a refund refunds
    std::string refund;     // a refund's code
    std::string time;       // the event's store time
    std::string closedDay;  // a settlement's, "2026-12-22"
    long long amount = 0, money = 0, change = 0;
    long long totalSales = 0, saleCount = 0, totalRefund = 0, refundCount = 0;
    std::vector<BodyProduct> lines;  // a sale's or a refund's receipt lines
    std::vector<BodyProduct> stock;  // the stock changes
};

// Reads `body`, one made by the functions above, into `facts` (replaced).
// False when it is not a JSON object of that shape: a key this program does
// not write, a value of the wrong type, anything after the object.
bool readBody(const std::string& body, BodyFacts& facts);
