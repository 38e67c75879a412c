/*
 * UTF-8 helpers: decodeUTF8 reads one sequence, appendUTF8 writes one, and isSpaceRune tests a
 * code point. trimSpace uses decodeUTF8 and isSpaceRune to strip white space from both ends and
 * returns a view into the caller's text.
 */
#include "common/text.h"

namespace tavrin {

size_t decodeUTF8(std::string_view text, uint32_t* rune, bool* valid) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // The first byte is read without a check, so callers must never pass empty text.
  unsigned char c = s[0];
  *valid = true;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  uint32_t r;
  uint32_t min;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
  // bytes above 0xF4 fall to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    len = 0, r = 0, min = 0;
  }
  // A sequence longer than the remaining bytes is cut short and falls through as invalid.
  if (len != 0 && len <= n) {
    size_t i = 1;
    for (; i < len && (s[i] & 0xC0) == 0x80; ++i) r = (r << 6) | (s[i] & 0x3F);
    // min rejects overlong forms: E0 80 AF gathers 0x2F, below 0x800, so it is invalid.
    if (i == len && r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF)) {
      *rune = r;
      return len;
    }
  }
  *valid = false;
  *rune = kReplacementChar;
  // Only one byte is used for a bad sequence, so the caller starts again at the next byte.
  return 1;
}

void appendUTF8(std::string* out, uint32_t r) {
  // Example: 0x1F600 is at least 0x10000, so it takes the four-byte branch and gives F0 9F 98 80.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

std::string_view trimSpace(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    uint32_t r;
    bool valid;
    size_t len = decodeUTF8(text, &r, &valid);
    if (!valid || !isSpaceRune(r)) break;
    text.remove_prefix(len);
  }
  // Trailing: find the start of the last sequence by stepping back over
  // continuation bytes, then check that it decodes to exactly the tail.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    size_t back = 0;
    // A sequence has at most four bytes, so stepping back stops after three continuation bytes.
    while (start > 0 && back < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start, ++back;
    }
    uint32_t r;
    bool valid;
    size_t len = decodeUTF8(text.substr(start), &r, &valid);
    // If the sequence at start does not end exactly at the end of the text, the tail is not one
    // whole sequence and stays.
    if (!valid || start + len != text.size() || !isSpaceRune(r)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace tavrin
