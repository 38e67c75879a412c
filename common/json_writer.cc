/*
 * Writes flat JSON records: appendRecord writes each member's escaped key and, through
 * appendValue, a text, integer, boolean or text-list value, so lists are the only nesting.
 * encodeRecord and encodeMap wrap it with a fresh string. encodeMap copies the map into members in
 * std::map's ascending key order. All text, including keys and list items, goes through
 * appendJSONText.
 */
#include "common/json_writer.h"

#include <charconv>

#include "common/text.h"

namespace tavrin {
namespace {

// Starts a new line indented two spaces per level, so level 1 gives a newline and two spaces.
void appendIndent(std::string* out, int level) {
  out->push_back('\n');
  out->append(static_cast<size_t>(level) * 2, ' ');
}

template <typename T>
void appendNumber(std::string* out, T value) {
  // 24 bytes hold the longest output, 20 characters for INT64_MIN with its sign and for
  // UINT64_MAX, so to_chars cannot run out of room and res.ptr marks the end of the digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, res.ptr);
}

void appendValue(std::string* out, const JSONValue& v, JSONLayout layout, int level) {
  switch (v.Type) {
    case JSONValue::Kind::Text:
      appendJSONText(out, v.Text);
      return;
    case JSONValue::Kind::Int:
      appendNumber(out, v.Int);
      return;
    case JSONValue::Kind::Uint:
      appendNumber(out, v.Uint);
      return;
    case JSONValue::Kind::Bool:
      out->append(v.Bool ? "true" : "false");
      return;
    case JSONValue::Kind::TextList:
      break;
  }
  // A null list and an empty list both print as null, so "[]" is never written and a reader cannot
  // tell them apart.
  if (v.List == nullptr || v.List->empty()) {
    out->append("null");
    return;
  }
  out->push_back('[');
  bool first = true;
  for (const std::string& item : *v.List) {
    if (!first) out->push_back(',');
    first = false;
    if (layout == JSONLayout::Indented) appendIndent(out, level + 1);
    appendJSONText(out, item);
  }
  // Items sit one level deeper than their member and the bracket returns to the member's level, so
  // at level 1 items get four spaces and "]" gets two.
  if (layout == JSONLayout::Indented) appendIndent(out, level);
  out->push_back(']');
}

}  // namespace

void appendJSONText(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t r;
      bool valid;
      size_t len = decodeUTF8(text.substr(i), &r, &valid);
      if (!valid) {
        out->append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '<': case '>': case '&': case 0x00: case 0x01: case 0x02: case 0x03:
      case 0x04: case 0x05: case 0x06: case 0x07: case 0x0B: case 0x0E: case 0x0F:
      case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
      case 0x17: case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D:
      case 0x1E: case 0x1F:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
        break;
      default:
        out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  out->push_back('"');
}

void appendRecord(std::string* out, const std::vector<JSONMember>& members, JSONLayout layout) {
  out->push_back('{');
  bool first = true;
  for (const JSONMember& m : members) {
    if (!first) out->push_back(',');
    first = false;
    if (layout == JSONLayout::Indented) appendIndent(out, 1);
    appendJSONText(out, m.Key);
    out->push_back(':');
    if (layout == JSONLayout::Indented) out->push_back(' ');
    appendValue(out, m.Value, layout, 1);
  }
  // Checking first keeps an empty record as "{}" in Indented layout instead of putting a line
  // break between the braces.
  if (layout == JSONLayout::Indented && !first) appendIndent(out, 0);
  out->push_back('}');
}

std::string encodeRecord(const std::vector<JSONMember>& members, JSONLayout layout) {
  std::string out;
  out.reserve(256);
  appendRecord(&out, members, layout);
  return out;
}

std::string encodeMap(const JSONMap& map, JSONLayout layout) {
  std::vector<JSONMember> members;
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.push_back({key, value});
  return encodeRecord(members, layout);
}

}  // namespace tavrin
