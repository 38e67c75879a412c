/*
 * Table tests for trimSpace and decodeUTF8, followed by checks of the hex helpers and of the time
 * texts: UTC timestamps, local log time under a fixed zone, and short duration forms.
 */
#include "common/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include "common/hex.h"
#include "common/test_util.h"
#include "common/time_text.h"

namespace tavrin {
namespace {

TEST(TrimSpaceTest, TrimsTheWhiteSpaceSetOnly) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xc2\x85\xc2\xa0"
       "a"
       "\xe3\x80\x80",
       "a"},  // U+0085 U+00A0 .. U+3000
      {"\xe2\x80\x8a"
       "a"
       "\xe2\x80\xa8\xe2\x80\xa9",
       "a"},  // U+200A, U+2028, U+2029
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // U+200B is not white space
      {"\xa0"
       "a"
       "\xa0",
       "\xa0"
       "a"
       "\xa0"},  // invalid UTF-8 is not space
      {"\xc2"
       " a",
       "\xc2"
       " a"},  // cut-short sequence stays
      {"a \xc2", "a \xc2"},
      {"\x1c"
       "a"
       "\x1f",
       "\x1c"
       "a"
       "\x1f"},  // U+001C..1F are not in the set
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(trimSpace(c.In), c.Want);
  }
}

TEST(DecodeUTF8Test, RejectsMalformedSequences) {
  // Each malformed input, whether overlong, a surrogate, above range, a five-byte lead, a lone
  // continuation byte or cut short, gives length 1, invalid and U+FFFD.
  const char* bad[] = {"\xc0\xaf",         "\xe0\x80\xaf",         "\xed\xa0\x80",
                       "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\x80",
                       "\xe2\x82"};
  for (const char* b : bad) {
    uint32_t r;
    bool valid;
    EXPECT_EQ(decodeUTF8(b, &r, &valid), 1u);
    EXPECT_FALSE(valid);
    EXPECT_EQ(r, kReplacementChar);
  }
  uint32_t r;
  bool valid;
  // A well-formed four-byte sequence uses all four bytes.
  EXPECT_EQ(decodeUTF8("\xf0\x9f\x98\x80", &r, &valid), 4u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(r, 0x1F600u);
}

TEST(HexTest, EncodesLowercaseAndDecodesEitherCase) {
  Bytes b;
  ASSERT_TRUE(hexDecode("00aBfF", &b).ok());
  EXPECT_EQ(b, (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hexLower(b), "00abff");
  EXPECT_FALSE(hexDecode("abc", &b).ok());
  // A failed decode leaves the output empty.
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(hexDecode("0g", &b).ok());
  // A "0x" prefix is not accepted.
  EXPECT_FALSE(hexDecode("0x00", &b).ok());
}

TEST(TimeTextTest, TimestampIsUTCWholeSecondsEndingInZ) {
  EXPECT_EQ(timestampText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timestampText(1741064767), "2025-03-04T05:06:07Z");
  // The first second a 32-bit time_t can't hold.
  EXPECT_EQ(timestampText(static_cast<std::time_t>(2147483648)), "2038-01-19T03:14:08Z");
  // This is the largest value formatTm writes by placing digits; one second more takes its
  // snprintf path.
  EXPECT_EQ(timestampText(static_cast<std::time_t>(253402300799)), "9999-12-31T23:59:59Z");
  // Past four digits the year widens its field.
  EXPECT_EQ(timestampText(static_cast<std::time_t>(253402300800)), "10000-01-01T00:00:00Z");
}

TEST(TimeTextTest, LogTimeIsLocal) {
  {
    ScopedEnv env;
    env.set("TZ", "UTC-2");  // two hours east of UTC
    tzset();
    EXPECT_EQ(localLogTime(1741064767), "2025/03/04 07:06:07");
    EXPECT_EQ(localLogTime(946684799), "2000/01/01 01:59:59");
    EXPECT_EQ(localLogTime(static_cast<std::time_t>(4102444800)), "2100/01/01 02:00:00");
  }
  // ScopedEnv has already restored TZ at the closing brace, and tzset makes the restored zone take
  // effect for later tests.
  tzset();
}

TEST(DurationTextTest, ShortForms) {
  const struct {
    int64_t Millis;
    const char* Text;
  } cases[] = {
      {15000, "15s"},          {100, "100ms"},   {1, "1ms"},
      {1500, "1.5s"},          {1050, "1.05s"},  {0, "0s"},
      {150000, "2m30s"},       {60000, "1m0s"},  {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"}, {-250, "-250ms"},
  };
  for (const auto& c : cases) {
    // For example, 3723004 is 1 hour, 2 minutes, 3 seconds and 4 ms, giving "1h2m3.004s"; 1050
    // gives the fraction "050", and dropping its trailing zero gives "1.05s".
    EXPECT_EQ(durationText(c.Millis), c.Text) << c.Millis;
  }
}

}  // namespace
}  // namespace tavrin
