/*
 * Checks readTextMembers and readTextListMembers case by case: each table pairs a document with
 * the values, lists or exact error message expected for a fixed key list, and one loop per test
 * runs every row under SCOPED_TRACE. Success rows cover exact-then-folded name matching, repeats,
 * null, skipped members of any shape, escapes, surrogates and invalid UTF-8; failure rows pin each
 * message and byte offset, the nesting bound, and that a syntax error outranks a wrong type. The
 * last two tests check simpleFold and equalFold, the folding that name matching relies on.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/test_util.h"
#include "common/unicode_casefold.h"

namespace tavrin {
namespace {

using namespace std::string_literals;

// "s" and "S" show exact matching first: "S" takes the second, U+017F the first.
const std::vector<std::string_view> kKeys = {"id", "public_key", "s", "S"};

// Returns `depth` empty arrays nested in one another, 2 * depth bytes with every '[' before every
// ']'; nested(2) is [[]].
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadTextMembersTest, MatchesDecodesAndSkips) {
  // In {"S":"upper","s":"lower"} each name finds its exact key before folding is tried, while
  // U+017F, matching no key exactly, folds to s and takes the first key it matches.
  // {"id":"1","id":""} shows an empty text still overwrites, unlike null. A name holding a bad
  // byte, as in the last row, is matched after the byte becomes U+FFFD, so it matches no key.
  struct Case {
    std::string Doc;
    // The deepest row opens 1 + 99999 containers, the top object counting as one: skipValue starts
    // at depth 1 and refuses a container only when depth plus those already open reaches
    // kMaxJSONNesting, so the last '[' checks 1 + 99998 = 99999 and passes. The deep row shows
    // scanning goes on past 20000 bytes of brackets to find id.
    std::vector<std::string> Want;  // one per key of kKeys
  } cases[] = {
      {R"({"id":"a","public_key":"b","s":"c","S":"d"})", {"a", "b", "c", "d"}},
      {" \t\r\n{ \t\r\n\"id\" \t\r\n: \t\r\n\"a\" \t\r\n} \t\r\n", {"a", "", "", ""}},
      {"{}", {"", "", "", ""}},
      {"null", {"", "", "", ""}},
      {" \n null \r\n", {"", "", "", ""}},
      // Letter case and simple folding; KELVIN SIGN escaped and raw.
      {R"({"ID":"a","Public_KEY":"b"})", {"a", "b", "", ""}},
      {R"({"PUBLIC_\u212AEY":"k"})", {"", "k", "", ""}},
      {"{\"PUBLIC_\xe2\x84\xaa" "EY\":\"k\"}", {"", "k", "", ""}},
      {"{\"\xc5\xbf\":\"long s\"}", {"", "", "long s", ""}},
      {R"({"S":"upper","s":"lower"})", {"", "", "lower", "upper"}},
      {R"({"PUBLIC_KEY_":"x","public_ke":"y","idd":"z"})", {"", "", "", ""}},
      // The last occurrence wins, across letter case; null keeps what was there.
      {R"({"id":"1","ID":"2","Id":"3"})", {"3", "", "", ""}},
      {R"({"ID":"2","id":"1"})", {"1", "", "", ""}},
      {R"({"id":"1","ID":null})", {"1", "", "", ""}},
      {R"({"id":null,"public_key":null})", {"", "", "", ""}},
      {R"({"id":"1","id":""})", {"", "", "", ""}},
      // Members matching no key are skipped whatever their shape, even when
      // they hold a member that would match.
      {R"({"x":1,"y":[1,{"a":[]},[[]],{}],"z":{"id":5},"w":true,"v":false,"u":null,)"
       R"("t":-0.5e+3,"r":"\u0000\"","id":"ok"})",
       {"ok", "", "", ""}},
      {R"({"n":[0,-0,12,1.5,1e5,1E-5,-12.34e+56,0.0e0]})", {"", "", "", ""}},
      {"{\"deep\":" + nested(10000) + ",\"id\":\"after\"}", {"after", "", "", ""}},
      {"{\"deepest\":" + nested(kMaxJSONNesting - 1) + "}", {"", "", "", ""}},
      // Escapes, in names too.
      {R"({"id":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC"})",
       {"\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac", "", "", ""}},
      {R"({"\u0069\u0044":"escaped name"})", {"escaped name", "", "", ""}},
      {R"({"id":"\u0000"})"s, {"\0"s, "", "", ""}},
      // Surrogates: a pair is joined; each lone half is U+FFFD.
      {R"({"id":"\uD83D\uDE00\ud83d\ude00"})", {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "", "", ""}},
      {R"({"id":"\uDBFF\uDFFF\uD800\uDC00"})", {"\xf4\x8f\xbf\xbf\xf0\x90\x80\x80", "", "", ""}},
      {R"({"id":"\uD83Dx"})", {"\xef\xbf\xbdx", "", "", ""}},
      {R"({"id":"\uD83D"})", {"\xef\xbf\xbd", "", "", ""}},
      {R"({"id":"\uD83D\u0041"})", {"\xef\xbf\xbd" "A", "", "", ""}},
      {R"({"id":"\uD83D\n"})", {"\xef\xbf\xbd\n", "", "", ""}},
      {R"({"id":"\uD83D\uD83D\uDE00"})", {"\xef\xbf\xbd\xf0\x9f\x98\x80", "", "", ""}},
      {R"({"id":"\uDE00\uD83D"})", {"\xef\xbf\xbd\xef\xbf\xbd", "", "", ""}},
      // Invalid UTF-8: one U+FFFD per bad byte; valid sequences and DEL stay.
      {"{\"id\":\"a\xff" "b\"}", {"a\xef\xbf\xbd" "b", "", "", ""}},
      {"{\"id\":\"\xc0\xaf\"}", {"\xef\xbf\xbd\xef\xbf\xbd", "", "", ""}},
      {"{\"id\":\"\xe2\x82\"}", {"\xef\xbf\xbd\xef\xbf\xbd", "", "", ""}},
      {"{\"id\":\"\xed\xa0\x80\"}", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "", "", ""}},
      {"{\"id\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"}", {"\xc3\xa9\xf0\x9f\x98\x80\x7f", "", "", ""}},
      {"{\"i\xff\":\"x\",\"x\":\"\xff\"}", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    // Long rows are cut to their first 200 bytes in the trace so a failure stays readable.
    SCOPED_TRACE(c.Doc.size() > 200 ? c.Doc.substr(0, 200) : c.Doc);
    std::vector<std::string> values;
    EXPECT_OK(readTextMembers(c.Doc, kKeys, &values));
    EXPECT_EQ(values, c.Want);
  }
}

TEST(ReadTextMembersTest, RejectsBadDocuments) {
  // Each row pairs a document with the full message expected, offset included. For {"id":"a",} the
  // comma is taken at offset 9 and readMemberName then finds '}' at offset 10: a trailing comma is
  // refused where a member name is wanted.
  struct Case {
    // The s suffix keeps embedded NUL bytes that a C string would cut short: {"id":"a"} is 10
    // bytes, so its trailing NUL is found at offset 10, while a NUL inside a text is refused as a
    // control byte.
    std::string Doc;
    const char* Want;
  } cases[] = {
      {"", "json: document is empty"},
      {" \t\r\n", "json: document is empty"},
      // Only space, tab, LF and CR count as white space.
      {"\f{}", "json: unexpected byte 0x0c at offset 0, want a value"},
      {"{}\f", "json: unexpected byte 0x0c at offset 2, want end of document"},
      {"\v{}", "json: unexpected byte 0x0b at offset 0, want a value"},
      {"\xc2\xa0{}", "json: unexpected byte 0xc2 at offset 0, want a value"},
      {"\xef\xbb\xbf{}", "json: unexpected byte 0xef at offset 0, want a value"},
      {"{\"id\":\"a\"}\0"s, "json: unexpected byte 0x00 at offset 10, want end of document"},
      // Anything after the value.
      {"{} {}", "json: unexpected '{' at offset 3, want end of document"},
      {"{}x", "json: unexpected 'x' at offset 2, want end of document"},
      {"null null", "json: unexpected 'n' at offset 5, want end of document"},
      {"null,", "json: unexpected ',' at offset 4, want end of document"},
      {"{} // note", "json: unexpected '/' at offset 3, want end of document"},
      // Values that are not objects.
      {"[]", "json: document is an array, not an object"},
      {" [\"id\",\"a\"] ", "json: document is an array, not an object"},
      {"\"id\"", "json: document is text, not an object"},
      {"12", "json: document is a number, not an object"},
      {"-0.5e1", "json: document is a number, not an object"},
      {"true", "json: document is a boolean, not an object"},
      {"false", "json: document is a boolean, not an object"},
      // Cut short.
      {"{", "json: document ends early at offset 1"},
      {"{\"id\"", "json: document ends early at offset 5"},
      {"{\"id\":", "json: document ends early at offset 6"},
      {"{\"id\":\"abc", "json: document ends early at offset 10"},
      {"{\"id\":\"ab\\", "json: document ends early at offset 10"},
      {"{\"id\":\"\\u12", "json: document ends early at offset 11"},
      {"{\"id\":\"a\"", "json: document ends early at offset 9"},
      {"{\"id\":\"a\",", "json: document ends early at offset 10"},
      {"{\"x\":[1,{\"a\":", "json: document ends early at offset 13"},
      {"{\"x\":tr", "json: document ends early at offset 7"},
      {"{\"x\":-", "json: document ends early at offset 6"},
      {"\"abc", "json: document ends early at offset 4"},
      // Structure: no trailing commas, quoted names only, no comments.
      {"{\"id\":\"a\",}", "json: unexpected '}' at offset 10, want a member name"},
      {"{\"x\":[1,]}", "json: unexpected ']' at offset 8, want a value"},
      {"{\"x\":[,1]}", "json: unexpected ',' at offset 6, want a value"},
      {"{\"x\":{\"a\":1,}}", "json: unexpected '}' at offset 12, want a member name"},
      {"{,}", "json: unexpected ',' at offset 1, want a member name"},
      {"{\"a\" 1}", "json: unexpected '1' at offset 5, want ':'"},
      {"{\"a\":1 \"b\":2}", "json: unexpected '\"' at offset 7, want ',' or '}'"},
      {"{\"x\":[1 2]}", "json: unexpected '2' at offset 8, want ',' or ']'"},
      {"{\"x\":[1}", "json: unexpected '}' at offset 7, want ',' or ']'"},
      {"{\"x\":{\"a\":1]}", "json: unexpected ']' at offset 11, want ',' or '}'"},
      {"{id:\"x\"}", "json: unexpected 'i' at offset 1, want a member name"},
      {"{'id':\"x\"}", "json: unexpected ''' at offset 1, want a member name"},
      {"{\"x\":{1:2}}", "json: unexpected '1' at offset 6, want a member name"},
      {"{/*c*/}", "json: unexpected '/' at offset 1, want a member name"},
      {"{\"id\":'a'}", "json: unexpected ''' at offset 6, want a value"},
      // Numbers.
      {"{\"x\":01}", "json: unexpected '1' at offset 6, want ',' or '}'"},
      {"{\"x\":-}", "json: unexpected '}' at offset 6, want a digit"},
      {"{\"x\":1.}", "json: unexpected '}' at offset 7, want a digit"},
      {"{\"x\":.5}", "json: unexpected '.' at offset 5, want a value"},
      {"{\"x\":1e}", "json: unexpected '}' at offset 7, want a digit"},
      {"{\"x\":1e+}", "json: unexpected '}' at offset 8, want a digit"},
      {"{\"x\":+1}", "json: unexpected '+' at offset 5, want a value"},
      {"{\"x\":0x10}", "json: unexpected 'x' at offset 6, want ',' or '}'"},
      {"{\"x\":NaN}", "json: unexpected 'N' at offset 5, want a value"},
      {"{\"x\":-Infinity}", "json: unexpected 'I' at offset 6, want a digit"},
      // Literals.
      {"{\"x\":tru}", "json: unexpected '}' at offset 8, want literal true"},
      {"{\"x\":fals}", "json: unexpected '}' at offset 9, want literal false"},
      {"{\"x\":nil}", "json: unexpected 'i' at offset 6, want literal null"},
      {"{\"x\":True}", "json: unexpected 'T' at offset 5, want a value"},
      {"{\"x\":nulll}", "json: unexpected 'l' at offset 9, want ',' or '}'"},
      {"nul", "json: document ends early at offset 3"},
      // Raw control bytes in texts and names.
      {"{\"id\":\"x\ny\"}", "json: control byte 0x0a in text at offset 8"},
      {"{\"id\":\"\t\"}", "json: control byte 0x09 in text at offset 7"},
      {"{\"id\":\"\0\"}"s, "json: control byte 0x00 in text at offset 7"},
      {"{\"x\":[\"\x1f\"]}", "json: control byte 0x1f in text at offset 7"},
      {"{\"a\x01\":1}", "json: control byte 0x01 in text at offset 3"},
      // Escapes.
      {R"({"id":"\q"})", "json: unexpected 'q' at offset 8, want an escape letter"},
      {R"({"id":"\x41"})", "json: unexpected 'x' at offset 8, want an escape letter"},
      {R"({"id":"\U0041"})", "json: unexpected 'U' at offset 8, want an escape letter"},
      {R"({"id":"\'"})", "json: unexpected ''' at offset 8, want an escape letter"},
      {"{\"id\":\"\\\xc3\xa9\"}", "json: unexpected byte 0xc3 at offset 8, want an escape letter"},
      {R"({"id":"\u12G4"})", "json: unexpected 'G' at offset 11, want a hex digit"},
      {R"({"id":"\u12"})", "json: unexpected '\"' at offset 11, want a hex digit"},
      {R"({"id":"\uD83D\uDZ00"})", "json: unexpected 'Z' at offset 16, want a hex digit"},
      {R"({"x\z":1})", "json: unexpected 'z' at offset 4, want an escape letter"},
      // A syntax error anywhere comes before a wrong type.
      {"{\"id\":1,", "json: document ends early at offset 8"},
      {"{\"id\":1} x", "json: unexpected 'x' at offset 9, want end of document"},
      {"{\"id\":1,\"x\":[1,]}", "json: unexpected ']' at offset 15, want a value"},
      {"[1,]", "json: unexpected ']' at offset 3, want a value"},
      {"12 x", "json: unexpected 'x' at offset 3, want end of document"},
      // A matching member that is not text (or null).
      {"{\"id\":1}", "json: id at offset 6 is a number, not text"},
      {"{\"id\": -0.5}", "json: id at offset 7 is a number, not text"},
      {"{\"id\":true}", "json: id at offset 6 is a boolean, not text"},
      {"{\"id\":false}", "json: id at offset 6 is a boolean, not text"},
      {"{\"id\":{}}", "json: id at offset 6 is an object, not text"},
      {"{\"id\":[\"a\"]}", "json: id at offset 6 is an array, not text"},
      {"{\"PUBLIC_KEY\":[]}", "json: public_key at offset 14 is an array, not text"},
      {"{\"id\":\"a\",\"ID\":5}", "json: id at offset 15 is a number, not text"},
      {"{\"id\":5,\"id\":\"a\"}", "json: id at offset 6 is a number, not text"},
      {"{\"s\":true,\"id\":1}", "json: s at offset 5 is a boolean, not text"},
      // Nesting is bounded without using the call stack.
      {std::string(1000000, '['), "json: nesting deeper than 100000 at offset 100000"},
      {"{\"x\":" + std::string(1000000, '['), "json: nesting deeper than 100000 at offset 100004"},
      {[] {
         // Each {"a": is five bytes, so the object opened at offset 5m lies inside m containers
         // counting the top one; skipValue refuses it once m reaches kMaxJSONNesting, at offset 5
         // * 100000 = 500000.
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "{\"a\":";
         return s;
       }(),
       "json: nesting deeper than 100000 at offset 500000"},
      {nested(100000), "json: document is an array, not an object"},
      {nested(100001), "json: nesting deeper than 100000 at offset 100000"},
      {"{\"x\":" + nested(100000) + "}", "json: nesting deeper than 100000 at offset 100004"},
  };
  // The type rows show the first wrong kind is kept: in {"id":5,"id":"a"} the later text does not
  // clear it, and the message names the key as written in kKeys, so ID and PUBLIC_KEY are reported
  // as id and public_key. A syntax error found later still takes its place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc.size() > 200 ? c.Doc.substr(0, 200) : c.Doc);
    // Seeded so the emptiness check proves a failure clears the output.
    std::vector<std::string> values = {"left over"};
    Error err = readTextMembers(c.Doc, kKeys, &values);
    EXPECT_EQ(err.Message, c.Want);
    EXPECT_TRUE(values.empty());
  }
}

// Each Lists entry of the list tests holds one list per key, in this order.
const std::vector<std::string_view> kListKeys = {"relay_urls", "last_relay_ok"};

TEST(ReadTextListMembersTest, ReadsListsOfTexts) {
  using Lists = std::vector<std::vector<std::string>>;
  // A later empty array replaces earlier texts while a later null keeps them; empty texts are kept
  // as elements, and the other members, texts among them, are skipped.
  struct Case {
    std::string Doc;
    Lists Want;  // one per key of kListKeys
  } cases[] = {
      {R"({"relay_urls":["a","b"],"last_relay_ok":["b"]})", {{"a", "b"}, {"b"}}},
      {R"({"relay_urls":null,"last_relay_ok":[]})", {{}, {}}},
      {"{\n  \"relay_urls\": [\n    \"a\"\n  ],\n  \"x\": 1\n}", {{"a"}, {}}},
      {"null", {{}, {}}},
      // The status file's other members are skipped, texts among them.
      {R"({"node_id":"n","heartbeat_count":3,"last_relay_ok":["\u0061\/"],"ok":true})",
       {{}, {"a/"}}},
      // Matching, repeats and null as for texts: the last wins, null keeps the earlier.
      {R"({"RELAY_URLS":["x"],"relay_urls":["y","z"]})", {{"y", "z"}, {}}},
      {R"({"relay_urls":["x"],"relay_urls":null})", {{"x"}, {}}},
      {R"({"relay_urls":["x"],"relay_urls":[]})", {{}, {}}},
      {R"({"relay_urls":["",""]})", {{"", ""}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc);
    Lists lists;
    EXPECT_OK(readTextListMembers(c.Doc, kListKeys, &lists));
    EXPECT_EQ(lists, c.Want);
  }
}

TEST(ReadTextListMembersTest, RejectsWhatIsNoListOfTexts) {
  // A member of the wrong kind is reported with "is" at its value; an element of the wrong kind
  // with "holds" at the element itself: in {"relay_urls":[null]} the '[' stands at offset 14, so
  // the null at 15. A null element is an error, unlike a null member, and a later syntax error
  // still wins over it.
  struct Case {
    std::string Doc;
    const char* Want;
  } cases[] = {
      {R"({"relay_urls":"a"})", "json: relay_urls at offset 14 is text, not an array"},
      {R"({"last_relay_ok":{}})", "json: last_relay_ok at offset 17 is an object, not an array"},
      {R"({"relay_urls":["a",1]})", "json: relay_urls at offset 19 holds a number, not text"},
      {R"({"relay_urls":[null]})", "json: relay_urls at offset 15 holds null, not text"},
      {R"({"relay_urls":[["a"]]})", "json: relay_urls at offset 15 holds an array, not text"},
      // A syntax error anywhere comes before a wrong type.
      {R"({"relay_urls":[1],"x":[,]})", "json: unexpected ',' at offset 23, want a value"},
      {R"({"relay_urls":[1,})", "json: unexpected '}' at offset 17, want a value"},
      {R"({"relay_urls":["a" "b"]})", "json: unexpected '\"' at offset 19, want ',' or ']'"},
      {R"({"relay_urls":["a")", "json: document ends early at offset 18"},
      {"[]", "json: document is an array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc);
    // Seeded so the emptiness check proves a failure clears the output.
    std::vector<std::vector<std::string>> lists = {{"left over"}};
    Error err = readTextListMembers(c.Doc, kListKeys, &lists);
    EXPECT_EQ(err.Message, c.Want);
    EXPECT_TRUE(lists.empty());
  }
}

TEST(SimpleFoldTest, FoldsByCommonAndSimpleMappingsOnly) {
  // Want is simpleFold's result: a code point with no simple mapping comes back unchanged,
  // surrogate halves and values past the last code point included, and a mapping that exists only
  // as a full folding, such as sharp s to ss, is not applied.
  struct Case {
    uint32_t Rune;
    uint32_t Want;
  } cases[] = {
      {'A', 'a'}, {'Z', 'z'}, {'a', 'a'}, {'@', '@'}, {'[', '['}, {'0', '0'},
      {0x212A, 'k'},       // KELVIN SIGN
      {0x017F, 's'},       // LATIN SMALL LETTER LONG S
      {'I', 'i'},          // not the Turkic dotless i
      {0x0130, 0x0130},    // capital I with dot: full and Turkic mappings only
      {0x00DF, 0x00DF},    // sharp s: only a full folding, to "ss"
      {0x1E9E, 0x00DF},    // capital sharp s: status S
      {0x00B5, 0x03BC},    // MICRO SIGN
      {0x03A3, 0x03C3}, {0x03C2, 0x03C3}, {0x03C3, 0x03C3},
      {0x2126, 0x03C9},    // OHM SIGN
      {0x0100, 0x0101}, {0x0101, 0x0101}, {0x012E, 0x012F},
      {0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C6, 0x01C6},
      {0x13F8, 0x13F0},    // Cherokee small letters fold to the capitals
      {0xAB70, 0x13A0},
      {0xFF21, 0xFF41},    // FULLWIDTH A
      {0x10400, 0x10428},  // DESERET
      {0x1E921, 0x1E943},  // ADLAM, the last run
      {0x1E922, 0x1E922},
      {0xD800, 0xD800}, {0x110000, 0x110000}, {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rune);
    EXPECT_EQ(simpleFold(c.Rune), c.Want);
  }
}

TEST(EqualFoldTest, MatchesWhenEveryCodePointFoldsAlike) {
  // Folding is by code point, so byte lengths may differ: the three-byte KELVIN SIGN matches k. A
  // bad byte counts as one U+FFFD, so two bad bytes are two code points against one and do not
  // match.
  struct Case {
    const char* A;
    const char* B;
    bool Want;
  } cases[] = {
      {"public_key", "PUBLIC_KEY", true},
      {"public_key", "PUBLIC_\xe2\x84\xaa" "EY", true},
      {"s", "\xc5\xbf", true},
      {"\xce\xa3", "\xcf\x82", true},     // capital sigma, final sigma
      {"ss", "\xc3\x9f", false},          // no full folding
      {"i", "\xc4\xb0", false},
      {"I", "\xc4\xb1", false},
      {"k", "kk", false},
      {"kk", "k", false},
      {"a", "", false},
      {"", "", true},
      {"\xff", "\xef\xbf\xbd", true},     // a bad byte counts as U+FFFD
      {"\xff\xff", "\xef\xbf\xbd", false},
      {"[", "{", false},                  // 0x5B and 0x7B differ by the ASCII case bit
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + c.B);
    // Each pair is also checked swapped, so the answer must not depend on argument order.
    EXPECT_EQ(equalFold(c.A, c.B), c.Want);
    EXPECT_EQ(equalFold(c.B, c.A), c.Want);
  }
}

}  // namespace
}  // namespace tavrin
