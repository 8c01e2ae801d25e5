// The real terminal: its mode, its signals and the shutdown they ask for,
// suspend and resume, the screen's non-blocking output and the keyboard.
// It knows nothing of what runs on it: the till is handed in.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <iosfwd>

// Runs `till` on the real terminal and returns its status. While it runs,
// SIGINT, SIGTERM and SIGHUP end the keyboard stream, so the till shuts down
// as TERMINATE does; on a terminal the clerk's keys are read and echoed by
// the program itself (through the line editor), the screen is drawn again
// after a resize or Ctrl-Z and fg, a window too small for the screens shows
// a notice instead, and the terminal's mode is given back on every way out.
// A closed screen (SIGPIPE) and a file-size limit (SIGXFSZ) fail writes
// instead of ending the program.
int runOnTerminal(const std::function<int(std::istream& keyboard, std::ostream& screen)>& till);

// Whether a shutdown signal (SIGINT, SIGTERM, SIGHUP) has come while the
// till runs on the real terminal, also one still pending while the main
// thread was busy (it is then taken). Always false outside runOnTerminal.
bool shutdownAsked();

// Called once everything that could be saved is saved, just before the
// list of what is not on disk goes to standard error: from here a shutdown
// signal ends the program at once, with the terminal's mode given back
// first, so a standard error nobody reads cannot hold it for ever. Does
// nothing outside runOnTerminal.
void endReportMayBeCutShort();
