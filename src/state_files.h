// The state files the terminal resumes from: ./timer/inventory.txt (the
// stock) and ./timer/saveTime.txt (the store clock).
//
// A state file is only taken when it can be trusted: a regular file (never a
// link, a directory or a FIFO, and never in a ./timer that is a link),
// readable, at most STATE_FILE_LIMIT bytes, and for the clock a reading
// inside the calendar. One that is not stops the start: replacing it at
// shutdown would lose what it holds. Opening never blocks.
//
// Threads: the main thread checks both files at start-up, before the clock
// thread starts; the clock thread then reads the saved clock. The functions
// keep no state.
#pragma once

#include <string>

#include "records.h"

// The state files, named relative to the shop directory.
inline constexpr const char* INVENTORY_FILE = "timer/inventory.txt";
inline constexpr const char* SAVED_CLOCK_FILE = "timer/saveTime.txt";

// The largest state file taken, in bytes.
inline constexpr std::size_t STATE_FILE_LIMIT = 4096;

// A state file as it was found.
struct StateFile {
    bool present = false;  // false: there is no such file
    std::string text;      // the whole file when present
};

// Reads `path` (one directory and a name) into `file`. Returns "" when the
// file is missing (`present` false) or was read; otherwise what is wrong, to
// follow the file's name ("is a directory", "cannot be read: ...").
std::string readStateFile(const std::string& path, StateFile& file);

// Reads the saved clock's text over `reading` (fields the text lacks keep
// their values) and checks that the result lies inside the calendar
// (clockProblem). Returns "" or what is wrong.
std::string loadClockText(const std::string& text, ClockTime& reading);

// Checks both state files for a start whose wall clock reads `wall`.
// Returns "" when the start may go on, or one line for standard error naming
// the file and what is wrong with it.
std::string startStateProblem(const ClockTime& wall);
