// Start-up, the command loop and shutdown.
//
// The main thread's whole life: start the clock thread, load the stock, draw
// both frames, then run the command loop, a loop driven by `key` that calls
// the transactions, screens and record files in a fixed order per state.
// TERMINATE saves the stock in ./timer/inventory.txt; the clock thread saves
// the clock when it ends.
//
// Threads: main thread only. It holds `mutex` at all times except while it
// waits for the clerk's menu choice, so a settlement on the clock thread
// never overlaps its work on the store record or the ledgers.
#pragma once

#include <iosfwd>
#include <string>

#include "records.h"

// Fills the store record from the catalogue and ./timer/inventory.txt (100
// of each product without the file), clears the totals, stamps it with the
// store clock and empties the ledgers.
void init(SaleManagement& ledgers, Storage& storage);

// Reads the seven volumes from the inventory file's text: each an integer
// after any whitespace. From the first value that is missing or not an int,
// that product and every later one get 0.
void readInventory(const std::string& text, Storage& storage);
// The inventory file's bytes: each volume followed by one tab.
std::string inventoryText(const Storage& storage);

// Runs the terminal on these streams from start-up to shutdown (both frames,
// the command loop, the clock thread) in the working directory. Returns the
// exit status: 0, or 1 when the stock or the clock could not be saved.
int runTerminal(std::istream& keyboard, std::ostream& screen);

// The program: runTerminal on the real terminal, with SIGINT, SIGTERM and
// SIGHUP ending the input so the terminal shuts down as TERMINATE does.
int runPos();
