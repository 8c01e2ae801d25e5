// Fuzz target: the clerk's line editor. The first byte sets the field's
// room; the rest are keys, fed in pieces whose sizes the next bytes choose.
// Lines must end only at a line end or the end of the input, never hold a
// line end, and every key must be taken exactly once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int room = static_cast<int>(data[0] % 90) - 5;  // a few fields of no room at all
    const std::size_t piece = 1 + data[1] % 16;
    std::string_view keys(reinterpret_cast<const char*>(data) + 2, size - 2);
    LineEditor editor;
    beginLine(editor, room);
    std::size_t taken = 0;
    while (taken < keys.size()) {
        std::string_view offered = keys.substr(taken, piece);
        KeysOutcome outcome = pressKeys(editor, offered);
        if (outcome.used > offered.size()) __builtin_trap();
        if (outcome.state == LineState::Editing && outcome.used != offered.size()) __builtin_trap();
        if (outcome.state != LineState::Editing && outcome.used == 0) __builtin_trap();  // no progress
        taken += outcome.used;
        if (outcome.state == LineState::InputEnded) return 0;
        if (outcome.state == LineState::Finished) {
            if (editor.line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            beginLine(editor, room);
        }
    }
    return 0;
}
