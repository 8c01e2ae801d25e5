// `pos print`: a receipt, a refund slip or a settlement's summary printed
// again from the store, marked COPY and never opening the drawer; and
// `pos print --status`, the jobs waiting in the till's print queue.
//
// It takes the shop's shared lock as every reader does (a restore holding
// the shop: try again later), reads the store on a connection of its own,
// read-only, and sends with the printer's lock (printer.h) held, so it never
// interleaves with the till's own printing.
//
// Threads: the main thread of `pos print`.
#pragma once

#include <optional>
#include <string>

#include "printer_place.h"

struct PrintAgain {
    enum What { RECEIPT, REFUND, SETTLEMENT, STATUS };
    What what = RECEIPT;
    std::string code;  // a receipt's or refund's 12 digits; a settlement's date, yyyymmdd
    std::optional<PrinterPlace> printer;
};

// Does what `asked` says in the shop directory it runs in. The exit
// status: 0 printed (or listed); 1 no such record, a store that cannot be
// read; 2 a code or date of the wrong shape, no printer given; 75 the
// printer could not be reached or did not take the job, is held by another
// for too long, or a restore holds the shop.
int printAgain(const PrintAgain& asked);
