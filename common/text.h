// UTF-8 decoding and the white-space set used for trimming and blankness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

constexpr uint32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the start of `text` (which must not be
// empty). Returns its length in bytes and sets `*rune`; for a byte that
// starts no valid sequence (overlong, surrogate, above U+10FFFF, cut short)
// returns 1 and sets `*rune` to U+FFFD, with `*valid` false.
size_t decodeUTF8(std::string_view text, uint32_t* rune, bool* valid);

// Appends the UTF-8 encoding of `rune` (U+FFFD for a surrogate or a value
// above U+10FFFF).
void appendUTF8(std::string* out, uint32_t rune);

// Reports whether `rune` is white space: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpaceRune(uint32_t rune);

// Returns `text` without white space at either end. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// Reports whether `text` holds nothing but white space.
inline bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace tavrin
