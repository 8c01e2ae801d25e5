// Text from outside made safe to show. See safe_text.h.
#include "safe_text.h"

namespace {

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 0;
}

// The UTF-8 sequence at the start of `text` and its code point; length 0
// for bytes that are not a whole, shortest, valid sequence.
std::size_t sequenceAt(std::string_view text, char32_t& point) {
    unsigned char lead = static_cast<unsigned char>(text[0]);
    std::size_t length = sequenceLength(lead);
    if (length == 0 || length > text.size()) return 0;
    point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string safe;
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t length = sequenceAt(text, point);
        bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
        if (length == 0 || control) {
            safe += '?';
            length = length == 0 ? 1 : length;
        } else {
            safe += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return safe;
}

std::size_t characterCount(std::string_view text) {
    std::size_t characters = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return characters;
}
