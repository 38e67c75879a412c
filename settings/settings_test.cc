#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace tavrin {
namespace {

using List = std::vector<std::string>;

constexpr const char* kRelayVariables[] = {"KELDRAN_RELAY_URLS", "KELDRAN_REGISTRY_URLS",
                                           "KELDRAN_MAILBOX_URLS", "KELDRAN_REGISTRY_URL",
                                           "KELDRAN_MAILBOX_URL"};

// Every test starts with no option values and none of the variables read
// here, and leaves both as it found them.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest() {
    for (const char* name : {"KELDRAN_TAVRIN_KEY_PATH", "KELDRAN_TAVRIN_STATUS_PATH",
                             "KELDRAN_TAVRIN_KEY_REQUIRED", "XDG_CONFIG_HOME", "HOME"}) {
      env_.set(name, nullptr);
    }
    for (const char* name : kRelayVariables) env_.set(name, nullptr);
    setFlagValues(FlagValues{});
  }
  ~SettingsTest() override { setFlagValues(FlagValues{}); }

  ScopedEnv env_;
};

TEST(CleanPathTest, CleansElementByElement) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"/cfg//Quillmarsh/tavrin-node-key.json", "/cfg/Quillmarsh/tavrin-node-key.json"},
      {"//a///b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"./a", "a"},
      {"a/b/../c", "a/c"},
      {"a/../../b", "../b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/b/../../..", ".."},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/", "/"},
      {"a/..", "."},
      {"", "."},
      {".../..a/a..", ".../..a/a.."},
      {"home/u/.config/Quillmarsh/f", "home/u/.config/Quillmarsh/f"},
      {"   /x", "   /x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(cleanPath(c.In), c.Want);
  }
}

TEST_F(SettingsTest, UserConfigDirPrefersAnAbsoluteXDGConfigHome) {
  struct Case {
    const char* XDG;
    const char* Home;
    const char* Want;  // null: no directory
  } cases[] = {
      {"/cfg/", "/home/u", "/cfg/"},
      {"/", nullptr, "/"},
      {"cfg", "/home/u", nullptr},
      {" /cfg", "/home/u", nullptr},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u/", "/home/u//.config"},
      {nullptr, "home/u", "home/u/.config"},
      {nullptr, " ", " /.config"},
      {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.XDG ? c.XDG : "(unset)") + " " + (c.Home ? c.Home : "(unset)"));
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.XDG);
    env.set("HOME", c.Home);
    std::string dir = "stale";
    EXPECT_EQ(userConfigDir(&dir), c.Want != nullptr);
    EXPECT_EQ(dir, c.Want ? c.Want : "");
  }
}

TEST_F(SettingsTest, FilePathsPreferOptionThenVariableThenConfigDir) {
  struct Kind {
    std::string (*Resolve)();
    std::string FlagValues::*Option;
    const char* Variable;
    const char* OtherVariable;
    const char* FileName;
    const char* Fallback;
  } kinds[] = {
      {keyPath, &FlagValues::KeyPath, "KELDRAN_TAVRIN_KEY_PATH", "KELDRAN_TAVRIN_STATUS_PATH",
       "tavrin-node-key.json", "keldran-tavrin-node-key.json"},
      {statusPath, &FlagValues::StatusPath, "KELDRAN_TAVRIN_STATUS_PATH", "KELDRAN_TAVRIN_KEY_PATH",
       "tavrin-node-status.json", "keldran-tavrin-node-status.json"},
  };
  struct Case {
    const char* Option;
    const char* Variable;
    const char* XDG;
    const char* Home;
    const char* Want;  // "DIR/" stands for the directory path, "FALLBACK" for the fallback name
  } cases[] = {
      {"/o/k.json", "/e/k.json", "/cfg", "/home/u", "/o/k.json"},
      {"   ", "/e/k.json", "/cfg", "/home/u", "   "},
      {"a//./b/", nullptr, nullptr, nullptr, "a//./b/"},
      {"", "/e//k.json", "/cfg", "/home/u", "/e//k.json"},
      {"", "  ", nullptr, nullptr, "  "},
      {"", "", "/cfg/", "/home/u", "/cfg/Quillmarsh/DIR/"},
      {"", nullptr, "/cfg/../etc/.", nullptr, "/etc/Quillmarsh/DIR/"},
      {"", nullptr, "/..", nullptr, "/Quillmarsh/DIR/"},
      {"", nullptr, "cfg", "/home/u", "FALLBACK"},
      {"", nullptr, "", "/home/u/", "/home/u/.config/Quillmarsh/DIR/"},
      {"", nullptr, nullptr, "home/u", "home/u/.config/Quillmarsh/DIR/"},
      {"", nullptr, nullptr, "../u", "../u/.config/Quillmarsh/DIR/"},
      {"", nullptr, "", "", "FALLBACK"},
      {"", nullptr, nullptr, nullptr, "FALLBACK"},
  };
  for (const Kind& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.Variable) + " option=[" + c.Option + "] variable=[" +
                   (c.Variable ? c.Variable : "(unset)") + "] XDG=[" + (c.XDG ? c.XDG : "(unset)") +
                   "] HOME=[" + (c.Home ? c.Home : "(unset)") + "]");
      ScopedEnv env;
      env.set(kind.Variable, c.Variable);
      env.set(kind.OtherVariable, "/other/file.json");
      env.set("XDG_CONFIG_HOME", c.XDG);
      env.set("HOME", c.Home);
      FlagValues values;
      values.*kind.Option = c.Option;
      setFlagValues(values);
      std::string want = c.Want;
      if (want == "FALLBACK") {
        want = kind.Fallback;
      } else if (want.size() > 4 && want.compare(want.size() - 4, 4, "DIR/") == 0) {
        want = want.substr(0, want.size() - 4) + kind.FileName;
      }
      EXPECT_EQ(kind.Resolve(), want);
    }
  }
}

TEST(FirstNonEmptyTest, ReturnsTheFirstNonBlankUntrimmed) {
  struct Case {
    std::initializer_list<std::string_view> In;
    const char* Want;
  } cases[] = {
      {{}, ""},
      {{"", " ", "\t\r\n\v\f"}, ""},
      {{"", " a ", "b"}, " a "},
      {{" \xc2\xa0\xe3\x80\x80", "b"}, "b"},
      {{"\xa0", "b"}, "\xa0"},
      {{",;", "b"}, ",;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(firstNonEmpty(c.In), c.Want);
  }
}

TEST(ParseURLListTest, SplitsTrimsStripsAndDropsRepeats) {
  struct Case {
    const char* In;
    List Want;
  } cases[] = {
      {"https://a.example/, http://127.0.0.1:8080/b;https://a.example//",
       {"https://a.example", "http://127.0.0.1:8080/b"}},
      {",; ,;\t\n", {}},
      {"", {}},
      {"/", {}},
      {"A,/,//,B", {"A", "B"}},
      {"https://A.example,https://a.example", {"https://A.example", "https://a.example"}},
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\rB", {"A\rB"}},
      {"A\vB\fC", {"A\vB\fC"}},
      {"\tA\n\nB \t", {"A", "B"}},
      {"\u00a0A/\u00a0", {"A"}},
      {"\xe3\x80\x80", {}},
      {"A\r/", {"A\r"}},
      {"A///", {"A"}},
      {"A,A/,A//,B,A", {"A", "B"}},
      {"B A", {"B", "A"}},
      {"not a url", {"not", "a", "url"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(parseURLList(c.In), c.Want);
  }
}

TEST_F(SettingsTest, RelayURLSetTakesTheFirstNonBlankCandidate) {
  struct Case {
    const char* Name;
    const char* Option;
    const char* Variables[5];  // in the order of kRelayVariables; null: unset
    List Want;
  } cases[] = {
      {"option", "A/, B;A//", {"R", "S", "T", "U", "V"}, {"A", "B"}},
      {"option of separators only", ",; ;,", {"R", "S", "T", "U", "V"}, {}},
      {"option of spaces only", "   ", {"R", "S", "T", "U", "V"}, {"R"}},
      {"empty option", "", {"R", "S", "T", "U", "V"}, {"R"}},
      {"relay urls", "", {"R1\r\nR2\r\n", nullptr, nullptr, nullptr, nullptr}, {"R1", "R2"}},
      {"registry urls", "", {"", "S1;S2", "T", "U", "V"}, {"S1", "S2"}},
      {"mailbox urls", "", {nullptr, " \t", "T/", "U", "V"}, {"T"}},
      {"registry url", "", {nullptr, nullptr, "\xc2\xa0", "U", "V"}, {"U"}},
      {"mailbox url alone", "", {nullptr, nullptr, nullptr, nullptr, "V1,V2"}, {"V1", "V2"}},
      {"variable of separators only", "", {",", "S", "T", "U", "V"}, {}},
      {"lone carriage return", "", {nullptr, nullptr, nullptr, nullptr, "A\rB"}, {"A\rB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv env;
    for (size_t i = 0; i < std::size(kRelayVariables); ++i)
      env.set(kRelayVariables[i], c.Variables[i]);
    FlagValues values;
    values.RelayURLs = c.Option;
    setFlagValues(values);
    EXPECT_EQ(relayURLSet(), c.Want);
  }
}

TEST_F(SettingsTest, RelayURLSetFallsBackToTheDefaultRelay) {
  List relays = relayURLSet();
  ASSERT_EQ(relays, List{TAVRIN_DEFAULT_RELAY});
  // An https base URL of scheme and host only: no path, no trailing "/".
  const std::string prefix = "https://";
  ASSERT_EQ(relays[0].compare(0, prefix.size(), prefix), 0) << relays[0];
  std::string host = relays[0].substr(prefix.size());
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('/'), std::string::npos) << relays[0];
}

TEST_F(SettingsTest, AnEmptyOptionValueLeavesTheChoiceToTheVariable) {
  env_.set("KELDRAN_TAVRIN_KEY_PATH", "/env/key.json");
  env_.set("KELDRAN_TAVRIN_STATUS_PATH", "/env/status.json");
  env_.set("KELDRAN_RELAY_URLS", "https://env.example");
  const std::vector<std::string> cases[] = {
      {"-key=", "-status=", "-relay="},
      {"-key", "", "-status", "", "-relay", ""},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[1]);
    FlagValues values;
    std::string message;
    ASSERT_EQ(parseFlags("prog", args, &values, &message), FlagOutcome::Parsed);
    setFlagValues(values);
    EXPECT_EQ(keyPath(), "/env/key.json");
    EXPECT_EQ(statusPath(), "/env/status.json");
    EXPECT_EQ(relayURLSet(), List{"https://env.example"});
  }
}

TEST(ParseSwitchTest, ReadsYesAndNoInTheirUsualSpellings) {
  struct Case {
    const char* Text;
    Switch Want;
  } cases[] = {
      {"1", Switch::On},
      {"true", Switch::On},
      {"TRUE", Switch::On},
      {"True", Switch::On},
      {"yes", Switch::On},
      {"Yes", Switch::On},
      {"on", Switch::On},
      {"ON", Switch::On},
      {" true\n", Switch::On},
      {"0", Switch::Off},
      {"false", Switch::Off},
      {"FALSE", Switch::Off},
      {"no", Switch::Off},
      {"No", Switch::Off},
      {"off", Switch::Off},
      {"", Switch::Off},
      {" \t", Switch::Off},
      {"\toff\r\n", Switch::Off},
      {"2", Switch::Unrecognised},
      {"ture", Switch::Unrecognised},
      {"y", Switch::Unrecognised},
      {"t", Switch::Unrecognised},
      {"tru e", Switch::Unrecognised},
      {"01", Switch::Unrecognised},
      {"\"true\"", Switch::Unrecognised},
      {"yes please", Switch::Unrecognised},
      {"TRUE\xc3", Switch::Unrecognised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(parseSwitch(c.Text), c.Want);
  }
}

TEST_F(SettingsTest, KeyRequiredReadsItsVariable) {
  std::string text = "stale";
  EXPECT_EQ(keyRequired(&text), Switch::Off);  // unset
  EXPECT_EQ(text, "");
  env_.set("KELDRAN_TAVRIN_KEY_REQUIRED", " Yes ");
  EXPECT_EQ(keyRequired(&text), Switch::On);
  EXPECT_EQ(text, " Yes ");
  env_.set("KELDRAN_TAVRIN_KEY_REQUIRED", "maybe");
  EXPECT_EQ(keyRequired(&text), Switch::Unrecognised);
  EXPECT_EQ(text, "maybe");
}

TEST_F(SettingsTest, SetFlagValuesSetsTheFourOptionValues) {
  setFlagValues(FlagValues{"k", true, "r", "s"});
  EXPECT_EQ(cliKeyPath, "k");
  EXPECT_TRUE(cliPrintKey);
  EXPECT_EQ(cliRelayURLs, "r");
  EXPECT_EQ(cliStatusPath, "s");
  setFlagValues(FlagValues{});
  EXPECT_EQ(cliKeyPath, "");
  EXPECT_FALSE(cliPrintKey);
  EXPECT_EQ(cliRelayURLs, "");
  EXPECT_EQ(cliStatusPath, "");
}

}  // namespace
}  // namespace tavrin
