// Start-up, the command loop, the settlement hand-over and shutdown.
//
// The main thread's whole life as a till: take the shop's lock, check the
// state files and open the store, start the clock thread, load the stock and
// the records not yet settled, draw both frames, then run the command loop, a
// loop driven by `key` that calls the transactions, screens and record files
// in a fixed order per state. The clock thread is handed the settlement,
// which it runs when the store day has changed and the terminal is idle at
// the menu. TERMINATE saves the stock in ./timer/inventory.txt; the clock
// thread saves the clock when it ends.
//
// Threads: main thread only (the printer's thread keeps to its own work). It holds `mutex` at all times except while it
// waits for the clerk's menu choice, so a settlement on the clock thread
// never overlaps its work on the store record or the ledgers.
#pragma once

#include <iosfwd>
#include <optional>

#include "printer_place.h"
#include "records.h"
#include "store.h"

// Fills the store record from the catalogue and ./timer/inventory.txt (100
// of each product without the file), clears the totals, stamps it with the
// store clock and empties the ledgers. A file that does not give all seven
// volumes is told on the message line at the first menu.
void init(SaleManagement& ledgers, Storage& storage);

// Start-up after init: the store's stock replaces the file's unless the file
// was edited while the terminal was stopped (then the file wins and the store
// records it); the records not yet settled go back into the ledgers with
// their totals; a missing inventory file is written again; a settlement is
// due when the clock's day is past the store's open day. A new store starts
// from the text files as init read them.
void resumeFromStore(const StoreContents& contents, Store& store);

// The record files are views of the store: every stored record not yet
// settled and the newest settlement get their file again when it is missing
// (a crash came between the commit and the file). A file that exists is
// never replaced. Start-up calls it before any settlement can run.
void writeMissingRecordFiles(const StoreContents& contents);

// Runs the terminal on these streams from start-up to shutdown (both frames,
// the command loop, the clock thread) in the working directory. First takes
// the shop's lock and opens its store (`fault`: a test's fault hook for the
// store's commits). Returns the exit status: 0, or 1 when the terminal could
// not start (another terminal runs here, the store cannot be used, a state
// file cannot be trusted: the start stops before anything is drawn or
// written) or when the records, the stock, the clock or a record file is not
// on disk at the end. Standard error then says why, once the screens are done.
//
// With a receipt printer (`printer`), each payment's receipt and each
// refund's slip (and each settlement's summary when its settings ask) is
// stored as a job with its record and printed by the printer's own thread
// (printer.h), which ends at shutdown; without one nothing of it runs.
struct TillSettings {
    std::optional<PrinterPlace> printer;
};
int runTerminal(std::istream& keyboard, std::ostream& screen, StoreFault fault = {},
                const TillSettings& settings = {});
