// UTF-8 read and written. See utf8.h.
#include "utf8.h"

namespace {

// The length of the valid sequence `lead` may start; 0 for a byte that starts none.
std::size_t validLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only lead overlong forms of ASCII, so refusing them here spares the two-byte
    // case a check after decoding.
    if (lead >= 0xC2 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 0;
}

}  // namespace

std::size_t validSequenceAt(std::string_view text, char32_t& point) {
    if (text.empty()) return 0;
    unsigned char lead = static_cast<unsigned char>(text[0]);
    std::size_t length = validLength(lead);
    // The size check must come before the loop, which reads text[i] up to length - 1.
    if (length == 0 || length > text.size()) return 0;
    // Keeps the lead byte's payload bits: the mask is 0x1F for length 2, 0x0F for 3 and 0x07 for
    // 4.
    char32_t decoded = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        if (!isContinuationByte(next)) return 0;
        decoded = (decoded << 6) | (next & 0x3F);
    }
    // E0 80 AF, for example, passes the continuation test but decodes to 0x2F, below 0x800, so it
    // is refused.
    bool overlong = (length == 3 && decoded < 0x800) || (length == 4 && decoded < 0x10000);
    if (overlong || decoded > 0x10FFFF || (decoded >= 0xD800 && decoded <= 0xDFFF)) return 0;
    // Set only on success; a return of 0 leaves the caller's value as it was.
    point = decoded;
    return length;
}

std::size_t validSequenceAt(std::string_view text) {
    char32_t ignored = 0;
    return validSequenceAt(text, ignored);
}

// Never 0, even for a stray continuation byte, but the result may exceed the bytes at hand.
std::size_t claimedLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::size_t characterCount(std::string_view text) {
    std::size_t characters = 0;
    for (char c : text)
        if (!isContinuationByte(static_cast<unsigned char>(c))) ++characters;
    return characters;
}

void appendUtf8(std::string& out, char32_t point) {
    auto continuation = [&](int shift) { out += static_cast<char>(0x80 | ((point >> shift) & 0x3F)); };
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        continuation(0);
    } else if (point < 0x10000) {
        // U+20AC gives 0xE0 | 2, then 0x82 and 0xAC: E2 82 AC.
        out += static_cast<char>(0xE0 | point >> 12);
        continuation(6);
        continuation(0);
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        continuation(12);
        continuation(6);
        continuation(0);
    }
}
