// Whole numbers in text. See number_text.h.
#include "number_text.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace {

// std::isdigit is undefined for a negative char, hence the cast.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<int> readInteger(std::string_view text, std::size_t& at, std::size_t width) {
    const std::size_t start = at;
    auto room = [&] { return at < text.size() && at - start < width; };
    bool negative = false;
    if (room() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // One past the largest int, 2147483648, is the magnitude of the smallest int, so it must be
    // reachable before the sign is applied. A value up to this limit grows to at most 21474836489,
    // well inside 64 bits, so no run of digits can overflow.
    constexpr std::int64_t LIMIT = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; room() && isDigit(text[at]); ++at, ++digits)
        if (value <= LIMIT) value = value * 10 + (text[at] - '0');  // stops growing once out of range
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    // "-2147483648" passes, "2147483648" does not.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

void skipSpaces(std::string_view text, std::size_t& at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
}
