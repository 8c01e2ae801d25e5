// The clerk's line editor. See line_editor.h.
#include "line_editor.h"

#include "utf8.h"

namespace {

// Edits a line of typed bytes and builds the echo that keeps the field on the screen in step.
// Line, width and a pending CR stay in the LineEditor, so one line may arrive over several
// pressKeys calls; a finished line stays there until beginLine clears it.
constexpr char CTRL_D = 0x04;
constexpr char CTRL_U = 0x15;
constexpr char BACKSPACE = 0x08;
constexpr char DEL = 0x7F;

bool isControl(unsigned char c) { return c < 0x20 || c == DEL; }

// One column back, blanked, the cursor left there.
constexpr const char* RUB_OUT = "\b \b";

void takeBackCharacter(LineEditor& editor, std::string& echo) {
    if (editor.line.empty()) return;
    // UTF-8 continuation bytes go first, so the byte left is the lead, which alone was counted in
    // width.
    while (editor.line.size() > 1 && isContinuationByte(static_cast<unsigned char>(editor.line.back())))
        editor.line.pop_back();
    unsigned char last = static_cast<unsigned char>(editor.line.back());
    editor.line.pop_back();
    if (isControl(last) && last != '\t') return;  // never took a column
    // With room 3 and "abcd" typed, width is 4: taking back d echoes nothing, taking back c rubs
    // it out.
    if (editor.width <= editor.room) echo += RUB_OUT;
    --editor.width;
}

void clearField(LineEditor& editor, std::string& echo) {
    while (!editor.line.empty()) takeBackCharacter(editor, echo);
}

void addKey(LineEditor& editor, char key, std::string& echo) {
    unsigned char c = static_cast<unsigned char>(key);
    editor.line += key;
    if (isContinuationByte(c)) {
        // The rest of a character follows its lead byte, so no partial character is echoed at the
        // field's edge.
        if (editor.leadShown) echo += key;
        return;
    }
    if (isControl(c) && key != '\t') return;
    ++editor.width;
    editor.leadShown = editor.width <= editor.room;
    if (editor.leadShown) echo += key == '\t' ? ' ' : key;
}

}  // namespace

void beginLine(LineEditor& editor, int room) {
    editor.line.clear();
    editor.room = room;
    editor.width = 0;
    editor.leadShown = true;
}

KeysOutcome pressKeys(LineEditor& editor, std::string_view keys) {
    KeysOutcome outcome;
    for (; outcome.used < keys.size(); ++outcome.used) {
        char key = keys[outcome.used];
        // beginLine leaves afterCR alone: for "ab\r\n" the first call uses 3 keys and the next
        // skips the LF.
        bool lfOfCR = key == '\n' && editor.afterCR;
        editor.afterCR = false;
        if (lfOfCR) continue;
        if (key == '\r' || key == '\n') {
            editor.afterCR = key == '\r';
            outcome.state = LineState::Finished;
        } else if (key == CTRL_D) {
            if (editor.line.empty()) outcome.state = LineState::InputEnded;
        } else if (key == BACKSPACE || key == DEL) {
            takeBackCharacter(editor, outcome.echo);
        } else if (key == CTRL_U) {
            clearField(editor, outcome.echo);
        } else {
            addKey(editor, key, outcome.echo);
        }
        if (outcome.state != LineState::Editing) {
            // The break skips the loop's own increment, so the ending key is counted here.
            ++outcome.used;
            break;
        }
    }
    return outcome;
}
