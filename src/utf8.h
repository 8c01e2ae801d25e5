// UTF-8, read and written in one place: the length and code point of a
// whole, shortest, valid sequence; the bytes a lead byte claims, valid or
// not; the bytes that continue a sequence; a text's characters counted; a
// code point written.
//
// Two readings on purpose. What is shown or printed from outside text (the
// terminal's safe text, a receipt's layout) takes only valid sequences
// (validSequenceAt): a byte that starts none is shown as '?'. The copy of
// the cells the program drew (screen_grid) takes a lead byte's claimed
// length (claimedLength): it judges nothing, so a redraw hands back exactly
// the bytes that were drawn, and a character cut by the end of one write is
// joined with the next.
//
// Threads: any; it keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether `byte` continues a sequence (10xxxxxx) and so starts no character.
constexpr bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at the start of `text` when it is whole,
// shortest and valid, with its code point in `point`; 0 when it is not (a
// stray continuation byte, C0, C1 or F5 to FF, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short) or `text` is
// empty. An ASCII byte, a control character too, is a sequence of one.
std::size_t validSequenceAt(std::string_view text, char32_t& point);
std::size_t validSequenceAt(std::string_view text);

// The bytes a sequence that starts with `lead` claims by its high bits
// alone, valid or not: 4 from 0xF0, 3 from 0xE0, 2 from 0xC0, else 1.
std::size_t claimedLength(unsigned char lead);

// The characters of `text`: one per byte that does not continue a sequence,
// as PostgreSQL's char_length counts them in a UTF-8 database and as a
// terminal gives a cell to each narrow character.
std::size_t characterCount(std::string_view text);

// Appends `point` (below U+110000, not a surrogate) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t point);
