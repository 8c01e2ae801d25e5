// Text from outside the program (a store, a server) made safe to show on a
// terminal: names, ids and the server's own messages can hold escape
// sequences, which a terminal takes as commands (a new window title, a
// cleared screen, a line written over). The report, the push and the one
// printer of problems (tellProblem in problem.h) show such text only
// through this.
//
// Threads: any; it keeps no state.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character (C0, DEL, C1) and every byte that is
// not part of a whole, shortest, valid UTF-8 sequence shown as '?'; every
// other character is kept as it is.
std::string terminalSafe(std::string_view text);
