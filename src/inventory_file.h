// The stock file ./timer/inventory.txt: the seven volumes as text, read
// into the store record at start-up and written from it at every return to
// the menu, after a settlement and at shutdown.
//
// Threads: main thread at start-up; after that with `mutex` held (the
// command loop, or the settlement on the clock thread).
#pragma once

#include <optional>
#include <string>

#include "records.h"

// Reads the seven volumes from the stock file's text: each an integer
// after any whitespace. From the first value that is missing or not an int,
// that product and every later one get 0. True when all seven were read.
bool readInventory(const std::string& text, Storage& storage);

// The stock file's bytes: each volume followed by one tab.
std::string inventoryText(const Storage& storage);

// Takes the volumes from the stock file when there is one (the volumes are
// left as they are without it). False when the file does not give all
// seven (the rest then count as 0). The start has already refused a file it
// cannot trust.
bool loadInventory(Storage& storage);

// The stock file's bytes as they are on disk; none when it is missing or
// cannot be read.
std::optional<std::string> inventoryOnDisk();

// Writes the stock file from `storage` and tells the shop's store what it
// now holds (Store::noteInventoryWritten). False, with the file noted as one
// that failed (noteFileFault), when it cannot be written.
bool saveInventory(const Storage& storage);

// The same, the stock file written together with the record files not yet
// on disk (writeUnwrittenFilesWith), last among them: at the return to the
// menu, the day's files and a payment's receipt synced in about the time
// of one.
bool saveInventoryWithUnwrittenFiles(const Storage& storage);
