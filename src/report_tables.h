// Inside the owner's report (not for other callers): the figures gathered
// into the order every view shows them, and the tables the terminal and the
// page both draw, so the two always show the same numbers. The rules of
// order and of sums are those report_figures.h states.
//
// Threads: any thread; nothing here keeps state between calls.
#pragma once

#include <climits>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "report_figures.h"

namespace report {

// a + b, held at LLONG_MAX or LLONG_MIN where it would overflow.
long long plus(long long a, long long b);
// a - b, held likewise.
long long minus(long long a, long long b);

// Takings of a day, a till or the period.
struct Takings {
    long long saleCount = 0;
    long long unitsSold = 0;
    long long sales = 0;
    long long refundCount = 0;
    long long refunds = 0;
    // Adds every figure of `more`.
    void add(const Takings& more);
    // sales - refunds.
    long long net() const { return minus(sales, refunds); }
};

// A product's movement over some days.
struct Movement {
    long long unitsSold = 0;
    long long unitsRefunded = 0;
    long long sales = 0;
    long long refunds = 0;
    // Adds every figure of `more`.
    void add(const Movement& more);
};

// A product as the report names it.
struct ProductName {
    std::string code;
    std::string name;
};

// The report's figures, indexed in showing order: days newest first, tills,
// products (see report_figures.h).
struct Figures {
    std::vector<int> days;
    std::vector<std::string> tills;       // ids
    std::vector<std::string> tillNames;   // "" where the server names none
    std::vector<ProductName> products;
    std::map<int, std::size_t> dayAt;
    std::map<std::string, std::size_t> tillAt;
    std::map<std::string, std::size_t> productAt;
    std::vector<Takings> byDay;                      // [day]
    std::vector<std::vector<Takings>> byDayAndTill;  // [day][till]
    std::vector<Takings> byTill;                     // [till], over the period
    Takings period;
    std::vector<Movement> byProduct;                 // [product], over the period, all tills
    // (day, till, product) with any figures, in showing order.
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, Movement> byDayTillProduct;
    std::vector<std::vector<long long>> stock;       // [product][till], units
};

// The report's figures in showing order; figures of days outside the period left out.
Figures gather(const OwnerReport& report);

// A table's column: its heading, the group heading above it ("" for none;
// neighbours with the same group share it), and whether it holds numbers
// (right-aligned).
struct Column {
    std::string group;
    std::string heading;
    bool number;
};

// A table as both views draw it; cells are plain text, not yet escaped.
struct Table {
    std::string title;
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> totals;  // the totals row; empty for none
};

// A run of neighbouring columns under one group heading ("" for none).
struct GroupSpan {
    std::string label;
    std::size_t first;
    std::size_t last;
};

// The table's columns as runs of one group each, left to right.
std::vector<GroupSpan> groupSpans(const Table& table);

// Every table of the report, in the order both views show them.
std::vector<Table> reportTables(const OwnerReport& report, const Figures& figures);

// A whole number as every view writes it: its decimal digits, a sign when below zero.
std::string number(long long value);
// yyyymmdd as 2026-12-22.
std::string dayText(int day);
// "7 store days, 2026-12-16 to 2026-12-22", or that there are none.
std::string periodText(const std::vector<int>& days);
// A till as the owner knows it: "Front counter (till-1)", or its id alone.
std::string tillLabel(const Figures& figures, std::size_t till);

}  // namespace report
