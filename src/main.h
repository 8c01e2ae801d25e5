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
#include "store.h"

// Fills the store record from the catalogue and ./timer/inventory.txt (100
// of each product without the file), clears the totals, stamps it with the
// store clock and empties the ledgers. A file that does not give all seven
// volumes is told on the message line at the first menu.
void init(SaleManagement& ledgers, Storage& storage);

// Reads the seven volumes from the inventory file's text: each an integer
// after any whitespace. From the first value that is missing or not an int,
// that product and every later one get 0. True when all seven were read.
bool readInventory(const std::string& text, Storage& storage);
// The inventory file's bytes: each volume followed by one tab.
std::string inventoryText(const Storage& storage);

// Start-up after init: the store's stock replaces the file's unless the file
// was edited while the terminal was stopped (then the file wins and the store
// records it); the records not yet settled go back into the ledgers with
// their totals; a missing inventory file is written again; a settlement is
// due when the clock's day is past the store's open day. A new store starts
// from the text files as init read them.
void resumeFromStore(const StoreContents& contents, Store& store);

// Writes ./timer/inventory.txt from the store record. False, with the fault
// recorded for takeFileFault(), when it cannot be written. Called with
// `mutex` held.
bool saveInventory();

// Runs the terminal on these streams from start-up to shutdown (both frames,
// the command loop, the clock thread) in the working directory. First takes
// the shop's lock and opens its store (`fault`: a test's fault hook for the
// store's commits). Returns the exit status: 0, or 1 when the terminal could
// not start (another terminal runs here, the store cannot be used, a state
// file cannot be trusted: the start stops before anything is drawn or
// written) or when the records, the stock, the clock or a record file is not
// on disk at the end. Standard error then says why, once the screens are done.
int runTerminal(std::istream& keyboard, std::ostream& screen, StoreFault fault = {});

// The program: with no argument, runTerminal on the real terminal, with
// SIGINT, SIGTERM and SIGHUP ending the input so the terminal shuts down as
// TERMINATE does. On a terminal the clerk's keys are read and echoed by the
// program itself, the screen is drawn again after a resize or Ctrl-Z and fg,
// and the terminal's mode is restored on every way out. "--help" and
// "--version" print the usage or the version and return 0; any other
// argument prints the usage on standard error and returns 2. A file-size
// limit fails the write instead of ending the program.
int runPos(int argc, char** argv);
