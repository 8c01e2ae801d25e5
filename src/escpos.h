// The receipt printer's jobs: the bytes of one ESC/POS job built from what
// is to be printed (a receipt's or a refund slip's text as the till's file
// holds it, a settlement's summary), the layout of that text on the
// paper's columns, and the data of a CODE128 barcode.
//
// The bytes are plain ESC/POS: no vendor's extension, and no DLE (0x10)
// anywhere, so nothing in a job can be taken by a printer for one of its
// real-time commands (which all begin with DLE and act as soon as they
// arrive, even inside another command's data).
//
// Threads: any; it keeps no state and does no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one job prints.
struct PrintJob {
    // The text, as the file the till writes for it holds it: lines ended
    // by '\n' (the last one may have none), tabs in them.
    std::string text;
    // Characters per line of the paper (42 on 80 mm paper, 32 on 58 mm).
    int columns = 42;
    // The receipt code, printed after the text as a CODE128 barcode with
    // its characters under it; "" for none (a refund slip, a report).
    std::string barcode;
    // Marks the job COPY at its top: a reprint, or a job sent again after a
    // send that did not get all its bytes out.
    bool copy = false;
    // Kicks the cash drawer (pin 2) as the job starts.
    bool openDrawer = false;
};

// The job's bytes: ESC @, the drawer's kick when asked, the COPY mark
// (centred, bold) when asked, the text laid out by layoutLines, the barcode
// (centred, its characters below it) when there is one, then a feed and a
// cut. A barcode that code128Data cannot encode is left out.
std::string escposBytes(const PrintJob& job);

// `text` as the lines a printer of `columns` characters prints (fewer than
// 1 count as 1), each without its line break: split at '\n' (a final '\n'
// ends the last line and starts none), tabs expanded to spaces up to the
// next multiple of 8 as a terminal shows them, every character below 0x20
// other than tab, DEL and every byte that is not part of well-formed UTF-8
// shown as '?'. A line longer than `columns` is wrapped at the last space
// that fits (the spaces at the break are dropped); a word longer than a
// line is cut. A UTF-8 character counts as one column and is never cut.
std::vector<std::string> layoutLines(std::string_view text, int columns);

// The data of ESC/POS's GS k 73 (CODE128) for `data`: code set B ("{B"
// then the characters, '{' doubled) and code set C ("{C" then each pair of
// digits as one byte 0..99), switched so that the barcode is as short as it
// can be, except that the pair "16" never goes in code set C (its byte
// would be a DLE). Empty when `data` is empty, holds a character outside
// printable ASCII (0x20..0x7E), or needs more than 255 bytes.
std::optional<std::string> code128Data(std::string_view data);
