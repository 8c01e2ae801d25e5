// Text from outside made safe to show. See safe_text.h.
#include "safe_text.h"

#include "utf8.h"

// Takes the text one UTF-8 sequence at a time, so a two-byte C1 control becomes a single '?'.
std::string terminalSafe(std::string_view text) {
    std::string safe;
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t length = validSequenceAt(text, point);
        bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
        if (length == 0 || control) {
            safe += '?';
            // An invalid byte still advances by one, or the loop would not end.
            length = length == 0 ? 1 : length;
        } else {
            safe += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return safe;
}
