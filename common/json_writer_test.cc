/*
 * Checks the JSON writer against fixed expected output. A table covers appendJSONText's escaping,
 * and every value kind is run through both of encodeRecord's layouts. encodeMap's key ordering is
 * also checked. A round trip reads texts written by encodeRecord back with readTextMembers.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

using namespace std::string_literals;

// Wraps appendJSONText so each case compares a whole quoted string, quotes included.
std::string jsonText(std::string_view text) {
  std::string out;
  appendJSONText(&out, text);
  return out;
}

TEST(AppendJSONTextTest, EscapesByTheNodeRules) {
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x07\x0b\x0e\x1a\x1f"s, R"("\u0000\u0001\u0007\u000b\u000e\u001a\u001f")"},
      {"/\x7f ~", "\"/\x7f ~\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // U+2027, U+202A as is
      {"\xc2\x80\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf",
       "\"\xc2\x80\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\""},
      // One \ufffd per byte that is not part of valid UTF-8.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  // SCOPED_TRACE names the failing input, which a loop over a table otherwise would not show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(jsonText(c.In), c.Want);
  }
}

TEST(EncodeRecordTest, LaysOutCompactAndIndented) {
  const std::vector<std::string> two = {"p", "q<"};
  const std::vector<std::string> none;
  JSONValue absent = JSONValue::textList(none);
  // Clearing List after building from an empty vector tests the null-pointer path apart from the
  // empty-list path, and both must print null.
  absent.List = nullptr;
  // The extreme integers check that appendNumber's buffer fits the longest signed and unsigned
  // values. "q<" checks that list items are escaped like any other text.
  const std::vector<JSONMember> record = {
      {"text", JSONValue::text("x")},
      {"empty_text", JSONValue::text("")},
      {"int", JSONValue::integer(std::numeric_limits<int64_t>::min())},
      {"zero", JSONValue::integer(0)},
      {"uint", JSONValue::unsignedInteger(std::numeric_limits<uint64_t>::max())},
      {"yes", JSONValue::boolean(true)},
      {"no", JSONValue::boolean(false)},
      {"list", JSONValue::textList(two)},
      {"empty_list", JSONValue::textList(none)},
      {"absent_list", absent},
  };
  struct Case {
    const std::vector<JSONMember>* Members;
    JSONLayout Layout;
    const char* Want;
  } cases[] = {
      {&record, JSONLayout::Compact,
       R"({"text":"x","empty_text":"","int":-9223372036854775808,"zero":0,)"
       R"("uint":18446744073709551615,"yes":true,"no":false,"list":["p","q\u003c"],)"
       R"("empty_list":null,"absent_list":null})"},
      {&record, JSONLayout::Indented,
       "{\n"
       "  \"text\": \"x\",\n"
       "  \"empty_text\": \"\",\n"
       "  \"int\": -9223372036854775808,\n"
       "  \"zero\": 0,\n"
       "  \"uint\": 18446744073709551615,\n"
       "  \"yes\": true,\n"
       "  \"no\": false,\n"
       "  \"list\": [\n"
       "    \"p\",\n"
       "    \"q\\u003c\"\n"
       "  ],\n"
       "  \"empty_list\": null,\n"
       "  \"absent_list\": null\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Layout));
    EXPECT_EQ(encodeRecord(*c.Members, c.Layout), c.Want);
  }
  // An empty record stays "{}" in Indented layout too, with nothing between the braces.
  EXPECT_EQ(encodeRecord({}, JSONLayout::Compact), "{}");
  EXPECT_EQ(encodeRecord({}, JSONLayout::Indented), "{}");
}

TEST(EncodeMapTest, SortsKeysByBytes) {
  // Keys are listed out of order so the expected output shows std::map's byte ordering rather than
  // the order written here.
  const JSONMap map = {
      {"public_key", JSONValue::text("k")},
      {"\xc3\xa9t\xc3\xa9", JSONValue::integer(3)},  // a byte >= 0x80 sorts after ASCII
      {"publicId", JSONValue::text("i")},            // 'I' (0x49) before '_' (0x5f)
      {"Zeta", JSONValue::boolean(true)},            // upper case before lower case
      {"alpha", JSONValue::integer(1)},
      {"~", JSONValue::integer(2)},
  };
  EXPECT_EQ(encodeMap(map, JSONLayout::Compact),
            "{\"Zeta\":true,\"alpha\":1,\"publicId\":\"i\",\"public_key\":\"k\",\"~\":2,"
            "\"\xc3\xa9t\xc3\xa9\":3}");
  EXPECT_EQ(encodeMap(map, JSONLayout::Indented),
            "{\n  \"Zeta\": true,\n  \"alpha\": 1,\n  \"publicId\": \"i\",\n"
            "  \"public_key\": \"k\",\n  \"~\": 2,\n  \"\xc3\xa9t\xc3\xa9\": 3\n}");
  EXPECT_EQ(encodeMap({}, JSONLayout::Indented), "{}");
}

TEST(EncodeRecordTest, TextsReadBackAsWritten) {
  std::string ascii;
  // All 128 ASCII bytes, NUL and the other controls included, must come back unchanged after
  // escaping and reading.
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  struct Case {
    std::string Text;
    std::string Want;  // as read back
  } cases[] = {
      {ascii, ascii},
      {"<>&\"\\/", "<>&\"\\/"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80",
       "\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff" "b\xc0\xaf", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Each text is tried in both layouts and followed by a second member, so the escaped value is
    // never the end of the document.
    for (JSONLayout layout : {JSONLayout::Compact, JSONLayout::Indented}) {
      SCOPED_TRACE(c.Text + " / " + std::to_string(static_cast<int>(layout)));
      std::string doc = encodeRecord(
          {{"public_key", JSONValue::text(c.Text)}, {"n", JSONValue::integer(7)}}, layout);
      std::vector<std::string> values;
      EXPECT_OK(readTextMembers(doc, {"public_key"}, &values));
      EXPECT_EQ(values, std::vector<std::string>{c.Want});
    }
  }
}

}  // namespace
}  // namespace tavrin
