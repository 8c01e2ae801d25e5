// The owner's report's figures: a period of store days, read from one
// till's store or from a server that many tills push to, as plain records.
// The report's views (report_view.h, report_page.h) turn them into the
// terminal's tables, a CSV file and one self-contained web page; gathering
// the figures and writing the bytes anywhere are done by their callers.
//
// Rules every view keeps:
//   - Only the store days in `days` are shown; figures of any other day are
//     left out. Rows run newest day first; products in the catalogue's order
//     (all seven, with zeros where nothing moved), then codes the catalogue
//     lacks, by code; tills in the order of `tills`, then any till met only
//     in the figures, in the order met.
//   - Figures repeated for the same day, till and product are added up.
//     Sums saturate at the 64-bit limits instead of overflowing: a real
//     shop stays far below them, and a damaged store must not make the
//     report undefined.
//   - Days are shown as 2026-12-22, money as integers as on the till.
//
// Threads: any thread; plain data.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One store day's takings (from a server, of one till).
struct DayFigures {
    int day;                 // yyyymmdd, the till's store day
    std::string till;        // the till's id; "" for a till's own store
    long long saleCount;     // receipts paid
    long long unitsSold;
    long long sales;         // their amount
    long long refundCount;   // refunds made
    long long refunds;       // their amount; the day's net is sales - refunds
};

// One product's movement on one store day (from a server, at one till).
struct ProductFigures {
    int day;                 // yyyymmdd
    std::string till;        // "" for a till's own store
    std::string code;        // the barcode, e.g. "001"
    std::string name;        // as the store names it
    long long unitsSold;
    long long unitsRefunded;
    long long sales;         // amount sold
    long long refunds;       // amount refunded
};

// A till known to the server and its last push. A restored till is one
// till under its newest id, its earlier ids (those it was restored from)
// listed with it.
struct TillFigures {
    // A till of one id unless `earlierIds` names more.
    TillFigures(std::string till, std::string named, std::string pushed, long long sequence,
                std::vector<std::string> earlierIds = {})
        : id(std::move(till)), name(std::move(named)), lastPush(std::move(pushed)), lastSequence(sequence),
          earlier(std::move(earlierIds)) {}

    std::string id;
    std::string name;                  // as the owner named it
    std::string lastPush;              // the server's time of the last push, as stored
    long long lastSequence;            // the last record sequence pushed
    std::vector<std::string> earlier;  // its earlier ids whose records count under it, newest first
};

// A till's stock of one product, as of its last push.
struct StockFigures {
    std::string till;
    std::string code;
    std::string name;
    long long units;
};

// Everything one report shows.
struct OwnerReport {
    std::string source;                          // what was read, as shown to the owner
    std::vector<int> days;                       // the period, yyyymmdd, newest first
    std::vector<DayFigures> dayFigures;          // newest first
    std::vector<ProductFigures> productFigures;
    bool fromServer = false;                     // figures per till; tills and stock below
    std::vector<TillFigures> tills;
    std::vector<StockFigures> stock;
};
