// The owner's report's figures of one till's store, read beside the till
// (`pos report`): the newest store days with a sale or a refund, and each
// day's receipts and refunds added up per product, as plain records (the
// report makes its tables of them: report.h). The store adds them up in
// its engine (GROUP BY by store day, through the day indexes), so only one
// row per day comes back, never every record.
//
// The store is read read-only, never through a link, through the checked
// opening (store_check.h), in one read transaction: a till committing
// meanwhile changes none of the figures, and is never held up.
//
// Threads: the main thread of a `pos` process of its own.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "problem.h"
#include "records.h"

// One store day's receipts or refunds as the store adds them up.
struct StoreTally {
    long long count = 0;
    long long amount = 0;
    std::array<long long, PRODUCT_COUNT> units{};  // each product's, in the catalogue's order
    std::array<long long, PRODUCT_COUNT> money{};
};

// The figures of a period of store days.
struct StoreFigures {
    std::vector<int> days;               // yyyymmdd, newest first
    std::map<int, StoreTally> sold;      // the receipts of each day, by their own store day
    std::map<int, StoreTally> refunded;  // the refunds of each day, by the refund's own store day
};

// The figures of the store at `path` over its last `days` store days with
// a sale or a refund. A problem, worded to follow the store's name, when
// the store is missing, not a regular file, damaged, of a newer schema,
// another program's, another user's, or cannot be read, or its records hold
// a store day outside the calendar or figures below zero, which the till
// never makes.
Result<StoreFigures> readStoreFigures(const std::string& path, int days);
