#include "identity/identity.h"

#include <sys/stat.h>

#include <sodium.h>

#include <string>

#include "common/file.h"
#include "common/hex.h"
#include "common/test_util.h"

namespace tavrin {
namespace {

const std::string kGoodKeyHex(128, 'a');

TEST(HardwareCommitmentTest, HashesHostAndAccountAsJoined) {
  EXPECT_EQ(commitmentOf("box", "alice"),
            "e25fef92d460ae4c37b3ec2854c35e5c9375f3e986b6de9f3a17a3a669407210");
  EXPECT_EQ(commitmentOf("", ""),
            "847fe12a9896f1ee2ed5bae87e0605b3c4fa52e47e46f9984bbe0ae7fa0d6635");
  EXPECT_EQ(hardwareCommitment().size(), 64u);
}

TEST(PrivateKeyFromHexTest, AcceptsAndRejects) {
  struct Case {
    std::string In;
    const char* Err;  // nullptr: loads; "": any hex error
  } cases[] = {
      {kGoodKeyHex, nullptr},
      {"  " + kGoodKeyHex + "\n", nullptr},
      {"\xc2\xa0" + kGoodKeyHex + "\xe3\x80\x80", nullptr},
      {"0x" + kGoodKeyHex, nullptr},
      {std::string(128, 'A'), nullptr},
      {"0X" + kGoodKeyHex, ""},
      {"0x0x" + kGoodKeyHex, ""},
      {kGoodKeyHex.substr(1), ""},
      {kGoodKeyHex.substr(2), "private key must be 64 bytes, got 63"},
      {"0x", "private key must be 64 bytes, got 0"},
      {"", "private key must be 64 bytes, got 0"},
      {kGoodKeyHex + "00", "private key must be 64 bytes, got 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    SecretBytes key;
    Error err = privateKeyFromHex(c.In, &key);
    if (c.Err == nullptr) {
      EXPECT_OK(err);
      EXPECT_EQ(key.size(), 64u);
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_TRUE(key.empty());
      if (*c.Err) {
        EXPECT_EQ(err.Message, c.Err);
      }
    }
  }
}

struct KeyFileTest : ::testing::Test {
  ScopedTempDir Dir;
  std::string write(const std::string& contents) {
    std::string path = Dir.Path + "/key.json";
    EXPECT_OK(writeWholeFile(path, contents));
    return path;
  }
};

TEST_F(KeyFileTest, CreatesThenLoadsTheSameIdentityWithoutRewriting) {
  for (mode_t mask : {022, 077}) {
    SCOPED_TRACE(mask);
    mode_t old = umask(mask);
    std::string path = Dir.Path + "/m" + std::to_string(mask) + "/a/key.json";
    nodeKey key;
    SecretBytes priv;
    bool created = false;
    ASSERT_OK(loadOrCreateNodeKey(path, &key, &priv, &created));
    umask(old);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.NodeID, "kel-" + hardwareCommitment().substr(0, 12));
    EXPECT_EQ(key.Format, "keldran-background-ed25519-v1");
    ASSERT_EQ(priv.size(), 64u);
    const std::string privHex = hexLower(priv.data(), priv.size());
    EXPECT_EQ(key.PublicKey, hexLower(priv.data() + 32, 32));
    EXPECT_EQ(key.CreatedAt.size(), 20u);
    EXPECT_EQ(key.CreatedAt.back(), 'Z');

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((Dir.Path + "/m" + std::to_string(mask) + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string before;
    Error readErr;
    ASSERT_EQ(readWholeFile(path, &before, &readErr), ReadStatus::Okay);
    EXPECT_EQ(before, "{\n  \"node_id\": \"" + key.NodeID + "\",\n  \"public_key\": \"" +
                          key.PublicKey + "\",\n  \"private_key\": \"" + privHex +
                          "\",\n  \"created_at\": \"" + key.CreatedAt +
                          "\",\n  \"format\": \"keldran-background-ed25519-v1\"\n}");

    nodeKey again;
    SecretBytes priv2;
    ASSERT_OK(loadOrCreateNodeKey(path, &again, &priv2, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(again.NodeID, key.NodeID);
    EXPECT_EQ(again.PublicKey, key.PublicKey);
    ASSERT_EQ(priv2.size(), 64u);
    EXPECT_EQ(hexLower(priv2.data(), priv2.size()), privHex);
    std::string after;
    ASSERT_EQ(readWholeFile(path, &after, &readErr), ReadStatus::Okay);
    EXPECT_EQ(after, before);
  }
}

TEST_F(KeyFileTest, NewKeysDifferWhileTheNodeIDIsTheMachines) {
  nodeKey a, b;
  SecretBytes pa, pb;
  bool created;
  ASSERT_OK(loadOrCreateNodeKey(Dir.Path + "/a.json", &a, &pa, &created));
  ASSERT_OK(loadOrCreateNodeKey(Dir.Path + "/b.json", &b, &pb, &created));
  EXPECT_EQ(a.NodeID, b.NodeID);
  EXPECT_NE(a.PublicKey, b.PublicKey);
}

TEST_F(KeyFileTest, LoadsByTheReadingRules) {
  const std::string pk(64, 'b');
  struct Case {
    std::string Doc;
    const char* Err;  // nullptr: loads; "": any error
    const char* NodeID;
  } cases[] = {
      {"{\"node_id\":\"n\",\"public_key\":\"" + pk + "\",\"private_key\":\"" + kGoodKeyHex +
           "\",\"extra\":[1,{\"x\":null}]}",
       nullptr, "n"},
      {"{\"NODE_ID\":\"up\",\"PUBLIC_KEY\":\"p\",\"Private_Key\":\"" + kGoodKeyHex + "\"}",
       nullptr, "up"},
      {"{\"node_id\":\"first\",\"Node_ID\":\"second\",\"public_key\":\"p\",\"private_key\":\"" +
           kGoodKeyHex + "\"}",
       nullptr, "second"},
      // A public key that belongs to no private key still loads.
      {"{\"node_id\":\"n\",\"public_key\":\"zz\",\"private_key\":\"" + kGoodKeyHex + "\"}",
       nullptr, "n"},
      {"{}", "private key must be 64 bytes, got 0", nullptr},
      {"null", "private key must be 64 bytes, got 0", nullptr},
      {"{\"node_id\":\"n\",\"public_key\":\"\",\"private_key\":\"" + kGoodKeyHex + "\"}",
       "stored key is missing node_id or public_key", nullptr},
      {"{\"node_id\":null,\"public_key\":\"p\",\"private_key\":\"" + kGoodKeyHex + "\"}",
       "stored key is missing node_id or public_key", nullptr},
      {"{\"node_id\":\"n\",\"public_key\":\"p\",\"private_key\":\"" +
           kGoodKeyHex.substr(2) + "\"}",
       "private key must be 64 bytes, got 63", nullptr},
      {"{\"node_id\":7,\"public_key\":\"p\",\"private_key\":\"" + kGoodKeyHex + "\"}", "",
       nullptr},
      {"{\"node_id\":true}", "", nullptr},
      {"", "", nullptr},
      {"[]", "", nullptr},
      {"\"text\"", "", nullptr},
      {"12", "", nullptr},
      {"false", "", nullptr},
      {"{} {}", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Doc);
    std::string path = write(c.Doc);
    nodeKey key;
    SecretBytes priv;
    bool created = true;
    Error err = loadOrCreateNodeKey(path, &key, &priv, &created);
    EXPECT_FALSE(created);
    if (c.Err == nullptr) {
      EXPECT_OK(err);
      EXPECT_EQ(key.NodeID, c.NodeID);
      EXPECT_EQ(priv.size(), 64u);
    } else {
      EXPECT_FALSE(err.ok());
      if (*c.Err) {
        EXPECT_EQ(err.Message, c.Err);
      }
      EXPECT_TRUE(key.NodeID.empty());
      EXPECT_TRUE(priv.empty());
    }
    std::string after;
    Error readErr;
    ASSERT_EQ(readWholeFile(path, &after, &readErr), ReadStatus::Okay);
    EXPECT_EQ(after, c.Doc);  // a loaded or rejected file is never rewritten
  }
}

TEST_F(KeyFileTest, ADirectoryAtThePathIsAnErrorAndNothingIsMade) {
  nodeKey key;
  SecretBytes priv;
  bool created;
  EXPECT_FALSE(loadOrCreateNodeKey(Dir.Path, &key, &priv, &created).ok());
  EXPECT_FALSE(created);
}

TEST_F(KeyFileTest, AFolderThatCantBeMadeFailsAndCreatesNothing) {
  std::string blocker = write("not a folder");
  nodeKey key;
  SecretBytes priv;
  bool created = true;
  Error err = loadOrCreateNodeKey(blocker + "/sub/key.json", &key, &priv, &created);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(created);
  EXPECT_TRUE(priv.empty());
  EXPECT_TRUE(key.NodeID.empty());
}

TEST_F(KeyFileTest, ARequiredKeyFileThatIsAbsentIsAnErrorAndNothingIsMade) {
  const std::string path = Dir.Path + "/missing/key.json";
  nodeKey key;
  SecretBytes priv;
  bool created = true;
  Error err = loadOrCreateNodeKey(path, KeyCreation::Forbidden, &key, &priv, &created);
  EXPECT_EQ(err.Message, "no key file at " + path +
                             ", and KELDRAN_TAVRIN_KEY_REQUIRED forbids a new identity: restore "
                             "this node's key file to that path");
  EXPECT_FALSE(created);
  EXPECT_TRUE(priv.empty());
  struct stat st {};
  EXPECT_NE(lstat((Dir.Path + "/missing").c_str(), &st), 0);

  // A key file that is there loads as ever.
  ASSERT_OK(loadOrCreateNodeKey(path, KeyCreation::Allowed, &key, &priv, &created));
  nodeKey again;
  ASSERT_OK(loadOrCreateNodeKey(path, KeyCreation::Forbidden, &again, &priv, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(again.PublicKey, key.PublicKey);
}

TEST(OpenKeyFileWarningTest, NamesTheModeAndTheCommandThatMendsIt) {
  const std::string tail = " may be read or written by other accounts (mode ";
  struct Case {
    std::string Path;
    unsigned Mode;
    std::string Want;  // "" for no warning
  } cases[] = {
      {"/k.json", 0100600, ""},
      {"/k.json", 0100400, ""},
      {"/k.json", 0100700, ""},
      {"/k.json", 0100611, ""},  // execute bits expose nothing
      {"/k.json", 0100640, "key file /k.json" + tail + "0640); mend it with: chmod 600 /k.json"},
      {"/k.json", 0100620, "key file /k.json" + tail + "0620); mend it with: chmod 600 /k.json"},
      {"/k.json", 0100604, "key file /k.json" + tail + "0604); mend it with: chmod 600 /k.json"},
      {"/k.json", 0100602, "key file /k.json" + tail + "0602); mend it with: chmod 600 /k.json"},
      {"/k.json", 0104666, "key file /k.json" + tail + "4666); mend it with: chmod 600 /k.json"},
      {"rel/a_b-c.d@e+f=g:h,i%j.json", 0644,
       "key file rel/a_b-c.d@e+f=g:h,i%j.json" + tail +
           "0644); mend it with: chmod 600 rel/a_b-c.d@e+f=g:h,i%j.json"},
      {"/my keys/k.json", 0644,
       "key file /my keys/k.json" + tail + "0644); mend it with: chmod 600 '/my keys/k.json'"},
      {"/it's/$HOME/`x`", 0644,
       "key file /it's/$HOME/`x`" + tail + "0644); mend it with: chmod 600 '/it'\\''s/$HOME/`x`'"},
      {"-k.json", 0644, "key file -k.json" + tail + "0644); mend it with: chmod 600 ./-k.json"},
      {"-k y", 0644, "key file -k y" + tail + "0644); mend it with: chmod 600 './-k y'"},
      {"   ", 0644, "key file    " + tail + "0644); mend it with: chmod 600 '   '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + std::to_string(c.Mode));
    EXPECT_EQ(openKeyFileWarning(c.Path, c.Mode), c.Want);
  }
}

TEST(IsDefaultHostNameTest, KnowsTheNamesInstallsGiveInAnyCase) {
  struct Case {
    std::string Host;
    bool Default;
  } cases[] = {
      {"raspberrypi", true},   {"RaspberryPi", true},  {"RASPBERRYPI", true},
      {"debian", true},        {"localhost", true},    {"localhost.localdomain", true},
      {"LocalHost.LocalDomain", true},                 {"ubuntu", true},
      {"raspberry", true},     {"pi", true},           {"PI", true},
      {"dietpi", true},        {"armbian", true},      {"orangepi", true},
      {"rockpi", true},        {"odroid", true},       {"pine64", true},
      {"alarm", true},         {"archlinux", true},    {"fedora", true},
      {"kali", true},          {"retropie", true},     {"osmc", true},
      {"libreelec", true},     {"octopi", true},       {"homeassistant", true},
      {"", true},
      // Names of their own, near misses among them.
      {"raspberrypi2", false}, {"pi-kitchen", false},  {"debian-root", false},
      {"localhost.", false},   {"localdomain", false}, {" pi", false},
      {"pi\n", false},         {"p", false},           {"homeassistant1", false},
      {"node-7f3a", false},    {std::string("pi\0", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host \"" + c.Host + "\"");
    EXPECT_EQ(isDefaultHostName(c.Host), c.Default);
  }
}

TEST(DefaultHostNameWarningTest, SaysWhatToDoAndNamesTheKeyFile) {
  const std::string tail =
      ", which other machines share, so theirs may be the same; give this machine a host name "
      "of its own, then remove the new key file before the node is used: rm ";
  struct Case {
    std::string Host;
    std::string Path;
    std::string Want;  // "" for no warning
  } cases[] = {
      {"raspberrypi", "/var/lib/tavrinnode/tavrin-node-key.json",
       "new node ID made from the default host name \"raspberrypi\"" + tail +
           "/var/lib/tavrinnode/tavrin-node-key.json"},
      {"DietPi", "k.json", "new node ID made from the default host name \"DietPi\"" + tail +
                               "k.json"},
      {"", "/k.json", "new node ID made from an empty host name" + tail + "/k.json"},
      {"pi", "/my keys/k.json",
       "new node ID made from the default host name \"pi\"" + tail + "'/my keys/k.json'"},
      {"pi", "-k.json", "new node ID made from the default host name \"pi\"" + tail +
                            "./-k.json"},
      {"kitchen-pi", "/k.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host + " " + c.Path);
    EXPECT_EQ(defaultHostNameWarning(c.Host, c.Path), c.Want);
  }
}

}  // namespace
}  // namespace tavrin
