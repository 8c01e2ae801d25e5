// The random clerk's model of the shop: every sale and refund the clerk saw
// the terminal take, the stock they leave, and the files the terminal must
// have written for them. The model follows the shop's bookkeeping rules:
//   - a record belongs to the store day of its own stamp (a refund to the day
//     of the refund, not of its receipt);
//   - the settlement that opens day X closes exactly the records stamped
//     before X that no earlier settlement closed;
//   - after a settlement each volume is 100 less what the new day's records
//     sold plus what they refunded, so the stock at any moment is the day's
//     base (the start stock on the first day, 100 after) less the units sold
//     plus the units refunded by the records stamped since the open day began;
//   - receipt codes, and refund codes, are unique; a receipt is refunded once.
//
// Threads: the test's thread only.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "records.h"

namespace clerk {

using Counts = std::array<int, PRODUCT_COUNT>;

// A paid sale as the clerk rang it up; `code` is the 12-digit receipt code.
struct Sale {
    std::string code;
    Counts count{};
    int amount = 0;
    int money = 0;
    int change = 0;
    bool refunded = false;
};

// A refund of `sales[sale]`; `code` is the 12-digit refund code.
struct Refund {
    std::string code;
    std::size_t sale = 0;
};

// "YYYYMMDD" of a code or a clock reading.
std::string dayOf(const std::string& code);
// The day after "YYYYMMDD".
std::string nextDay(const std::string& day);
// "YYYY.MM.DD" of "YYYYMMDD...".
std::string dottedDay(const std::string& code);

// The bytes each file must hold.
std::string receiptFile(const Sale& sale);
std::string refundFile(const Sale& sale, const std::string& refundCode);
std::string inventoryFile(const Counts& stock);
// `dateLine` is the report's first line, "date : YYYY.MM.DD.hh.mm".
std::string stockReportFile(const std::string& dateLine, const Counts& stock);

class ShopModel {
public:
    // A shop whose first store day is `firstDay` with `start` on the shelves.
    ShopModel(const std::string& firstDay, const Counts& start);

    void paid(const Sale& sale);
    // The sale `sale` (an index into sales()) was refunded as `refundCode`.
    void refunded(std::size_t sale, const std::string& refundCode);
    // A settlement report that opens `day` was seen.
    void settled(const std::string& day);

    // The open day: the first day, or that of the newest settlement seen.
    const std::string& openDay() const { return openDay_; }
    // The stock now, if no settlement is pending.
    Counts stock() const;
    // The stock once the settlement that opens `day` has run.
    Counts stockAfterSettling(const std::string& day) const;

    const std::vector<Sale>& sales() const { return sales_; }
    const std::vector<Refund>& refunds() const { return refunds_; }
    // The newest receipt or refund code ("" when none).
    std::string newestCode() const;

    // Compares the shop directory `dir` with the model after the terminal
    // ended; `stockSaved` when it ended by itself (not killed), `lastDay` the
    // store day it ended on. Returns one line per difference.
    std::vector<std::string> check(const std::string& dir, bool stockSaved, const std::string& lastDay) const;

private:
    // Stock of day `day`'s end: its base less its sales plus its refunds.
    Counts stockAtEndOf(const std::string& day) const;
    std::string firstDay_;
    std::string openDay_;
    Counts start_;
    std::vector<Sale> sales_;
    std::vector<Refund> refunds_;
};

}  // namespace clerk
