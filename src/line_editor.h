// The clerk's line editor: turns the keys typed at a prompt into the line the
// word readers take, and says what to echo in the input field.
//
// The field starts at the cursor, right after the prompt, and has `room`
// columns; nothing is echoed beyond it, but the line keeps every key, so an
// overlong word is still read whole. Printable characters are echoed (UTF-8
// included), a tab as a blank; other control keys are kept in the line
// unechoed, so a word holding one is refused by the readers. Backspace (BS or
// DEL) takes back the last character, Ctrl-U the whole field. Enter is CR or
// LF (an LF straight after a CR belongs to the same Enter). Ctrl-D on an
// empty field ends the input; on a field with text it does nothing.
//
// Threads: main thread only. A plain state record and functions on it; no I/O.
#pragma once

#include <string>
#include <string_view>

struct LineEditor {
    std::string line;   // the keys kept so far, without the line end
    int room = 0;       // columns of the field
    int width = 0;      // columns the line would take
    bool afterCR = false;   // the last Enter came as CR
    bool leadShown = true;  // the last UTF-8 lead byte was echoed
};

enum class LineState { Editing, Finished, InputEnded };

struct KeysOutcome {
    LineState state = LineState::Editing;
    std::string echo;       // bytes to write at the cursor
    std::size_t used = 0;   // keys taken; the rest belong to the next line
};

// Starts a new line in a field of `room` columns (0 or less: nothing echoed).
void beginLine(LineEditor& editor, int room);

// Takes keys until the line is finished (Enter) or the input ends (Ctrl-D on
// an empty field), or all of them. A finished line stays in `editor.line`.
KeysOutcome pressKeys(LineEditor& editor, std::string_view keys);
