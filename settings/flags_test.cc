#include "settings/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]";
  return out;
}

void expectValues(const FlagValues& got, const FlagValues& want) {
  EXPECT_EQ(got.KeyPath, want.KeyPath);
  EXPECT_EQ(got.PrintKey, want.PrintKey);
  EXPECT_EQ(got.RelayURLs, want.RelayURLs);
  EXPECT_EQ(got.StatusPath, want.StatusPath);
}

// Values left over from an earlier call, to show that every call starts afresh.
FlagValues stale() { return FlagValues{"stale-key", true, "stale-relay", "stale-status"}; }

TEST(UsageTextTest, ListsTheOptionsInOrderOfName) {
  EXPECT_EQ(usageText("/opt/bin/tavrinnode"),
            "Usage of /opt/bin/tavrinnode:\n"
            "  -key string\n"
            "    \tpath to persistent Ed25519 node key JSON\n"
            "  -print-key\n"
            "    \tprint this node's identity (ID, public key, key file location) and exit, "
            "without starting the node\n"
            "  -relay string\n"
            "    \tcomma-separated KELDRAN registry/backend URLs\n"
            "  -status string\n"
            "    \tpath to write node status JSON\n");
}

TEST(ParseFlagsTest, ParsesTheCommandLineForm) {
  struct Case {
    Args In;
    FlagValues Want;
  } cases[] = {
      {{}, {}},
      {{"-key", "k"}, {"k", false, "", ""}},
      {{"--key", "k"}, {"k", false, "", ""}},
      {{"-key=a=b"}, {"a=b", false, "", ""}},
      {{"--key=k"}, {"k", false, "", ""}},
      {{"-key="}, {}},
      {{"-key", ""}, {}},
      {{"-key", "   "}, {"   ", false, "", ""}},
      {{"-key", "-print-key"}, {"-print-key", false, "", ""}},
      {{"-key", "--"}, {"--", false, "", ""}},
      {{"-key", "-h"}, {"-h", false, "", ""}},
      {{"-key", "a", "-key", "b"}, {"b", false, "", ""}},
      {{"-key", "a", "-key="}, {}},
      {{"-print-key"}, {"", true, "", ""}},
      {{"--print-key"}, {"", true, "", ""}},
      {{"-print-key=false"}, {}},
      {{"-print-key", "false"}, {"", true, "", ""}},
      {{"-print-key", "-print-key=0"}, {}},
      {{"-relay", "r", "-status", "s"}, {"", false, "r", "s"}},
      {{"-status=", "-relay="}, {}},
      {{"-key", "a", "stray", "-print-key"}, {"a", false, "", ""}},
      {{"stray", "-h"}, {}},
      {{"-print-key", "", "-key", "k"}, {"", true, "", ""}},
      {{"-", "-print-key"}, {}},
      {{"--", "-print-key"}, {}},
      {{"-print-key", "--", "-key", "k"}, {"", true, "", ""}},
      {{"-print-key", "--", "--", "-key", "k"}, {"", true, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.In));
    FlagValues values = stale();
    std::string message = "stale";
    EXPECT_EQ(parseFlags("prog", c.In, &values, &message), FlagOutcome::Parsed);
    expectValues(values, c.Want);
    EXPECT_EQ(message, "");
  }
}

TEST(ParseFlagsTest, AcceptsEveryBooleanSpelling) {
  struct Case {
    const char* Value;
    bool Want;
  } cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    // Start from the opposite value so that each spelling must set it.
    Args args = {c.Want ? "-print-key=false" : "-print-key", std::string("-print-key=") + c.Value};
    FlagValues values;
    std::string message;
    ASSERT_EQ(parseFlags("prog", args, &values, &message), FlagOutcome::Parsed);
    EXPECT_EQ(values.PrintKey, c.Want);
  }
}

TEST(ParseFlagsTest, HelpInEveryFormGivesTheUsageText) {
  const Args cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-h=1"},
      {"-help=anything"},
      {"--help="},
      {"-h", "-nope"},
      {"-key", "k", "-h"},
      {"-print-key", "--help", "---bad"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(joined(args));
    FlagValues values = stale();
    std::string message;
    EXPECT_EQ(parseFlags("./tavrinnode", args, &values, &message), FlagOutcome::Help);
    EXPECT_EQ(message, usageText("./tavrinnode"));
    expectValues(values, {});
  }
}

TEST(ParseFlagsTest, RejectsWithOneComplaintLineThenTheUsageText) {
  struct Case {
    Args In;
    const char* Complaint;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--nope=x=y"}, "flag provided but not defined: -nope"},
      {{"-nope="}, "flag provided but not defined: -nope"},
      {{"-Key", "k"}, "flag provided but not defined: -Key"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"-key", "k", "-nope", "-key"}, "flag provided but not defined: -nope"},
      {{"-key"}, "flag needs an argument: -key"},
      {{"--relay"}, "flag needs an argument: -relay"},
      {{"-print-key", "-status"}, "flag needs an argument: -status"},
      {{"-print-key="}, "invalid boolean value \"\" for -print-key: parse error"},
      {{"--print-key=yes"}, "invalid boolean value \"yes\" for -print-key: parse error"},
      {{"-print-key= true"}, "invalid boolean value \" true\" for -print-key: parse error"},
      {{"-print-key=tRUE"}, "invalid boolean value \"tRUE\" for -print-key: parse error"},
      {{"-print-key=a=b"}, "invalid boolean value \"a=b\" for -print-key: parse error"},
      {{"-print-key=\"q\\"}, "invalid boolean value \"\\\"q\\\\\" for -print-key: parse error"},
      {{"-print-key=\a\b\f\n\r\t\v"},
       "invalid boolean value \"\\a\\b\\f\\n\\r\\t\\v\" for -print-key: parse error"},
      {{"-print-key=\x01\x1b\x1f\x7f"},
       "invalid boolean value \"\\x01\\x1b\\x1f\\x7f\" for -print-key: parse error"},
      // Printable characters beyond ASCII (é, €, U+1F600, U+FFFD itself) stay as they are.
      {{"-print-key=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
       "invalid boolean value \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\" for "
       "-print-key: parse error"},
      // Unprintable ones: U+0085, U+00A0, U+200B, U+E000, U+0378 (unassigned), U+E0001.
      {{"-print-key=\xc2\x85\xc2\xa0\xe2\x80\x8b\xee\x80\x80\xcd\xb8\xf3\xa0\x80\x81"},
       "invalid boolean value \"\\u0085\\u00a0\\u200b\\ue000\\u0378\\U000e0001\" for "
       "-print-key: parse error"},
      // Bytes that are not UTF-8: stray, overlong, surrogate, cut short.
      {{"-print-key=a\xff\xc0\xaf\xed\xa0\x80\xe2\x82"},
       "invalid boolean value \"a\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82\" for -print-key: "
       "parse error"},
      {{"---key"}, "bad flag syntax: ---key"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-print-key", "----"}, "bad flag syntax: ----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.In));
    FlagValues values = stale();
    std::string message;
    EXPECT_EQ(parseFlags("tavrinnode", c.In, &values, &message), FlagOutcome::Rejected);
    EXPECT_EQ(message, std::string(c.Complaint) + "\n" + usageText("tavrinnode"));
    expectValues(values, {});
  }
}

}  // namespace
}  // namespace tavrin
