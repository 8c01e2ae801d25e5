// Whole numbers in text: the one reader of a signed decimal integer, used
// by the stock file, the saved clock and the clerk's words alike.
//
// Threads: any; it keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Reads an optional sign and the decimal digits after it from `at`, taking
// at most `width` characters (the sign counts). `at` moves past what was
// taken. Returns nullopt when no digit follows the sign, or when the number
// lies outside the int range (`at` is then past its digits). Leading
// whitespace is not skipped: see skipSpaces.
std::optional<int> readInteger(std::string_view text, std::size_t& at,
                               std::size_t width = std::string_view::npos);

// Moves `at` past any whitespace.
void skipSpaces(std::string_view text, std::size_t& at);
