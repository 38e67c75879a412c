// Writes JSON by the node's rules: records in field order, maps in byte
// order of their keys, empty lists as null, and a fixed text escaping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One JSON value. It borrows its text and list; they must outlive it.
struct JSONValue {
  enum class Kind { Text, Int, Uint, Bool, TextList };
  Kind Type = Kind::Text;
  std::string_view Text;
  int64_t Int = 0;
  uint64_t Uint = 0;
  bool Bool = false;
  const std::vector<std::string>* List = nullptr;  // null or empty: written as null

  static JSONValue text(std::string_view v) { return {Kind::Text, v, 0, 0, false, nullptr}; }
  static JSONValue integer(int64_t v) { return {Kind::Int, {}, v, 0, false, nullptr}; }
  static JSONValue unsignedInteger(uint64_t v) { return {Kind::Uint, {}, 0, v, false, nullptr}; }
  static JSONValue boolean(bool v) { return {Kind::Bool, {}, 0, 0, v, nullptr}; }
  static JSONValue textList(const std::vector<std::string>& v) {
    return {Kind::TextList, {}, 0, 0, false, &v};
  }
};

// A member of a record; records keep the order of their members.
struct JSONMember {
  std::string_view Key;
  JSONValue Value;
};

// A map from text keys to values; written in ascending byte order of keys.
using JSONMap = std::map<std::string_view, JSONValue>;

enum class JSONLayout {
  Compact,   // no white space outside texts, no final newline
  Indented,  // two spaces per level, one member per line, no final newline
};

// Appends `text` as a JSON string with the node's escaping: \" \\ \b \f \n
// \r \t, other controls and < > & U+2028 U+2029 as \u00xx / \uXXXX, each
// byte that is not part of valid UTF-8 as \ufffd, everything else as is.
void appendJSONText(std::string* out, std::string_view text);

// Appends the record made of `members`, in their order, to `out`.
void appendRecord(std::string* out, const std::vector<JSONMember>& members, JSONLayout layout);

// Returns the record made of `members`, in their order.
std::string encodeRecord(const std::vector<JSONMember>& members, JSONLayout layout);

// Returns the object made of `map`, keys in ascending byte order.
std::string encodeMap(const JSONMap& map, JSONLayout layout);

}  // namespace tavrin
