#include <sodium.h>

#include "common/test_util.h"
#include "relay/relay.h"
#include "status/test_node.h"

namespace tavrin {
namespace {

// The sample node in the middle of a cycle, with a public key that JSON escapes.
tavrinNode cycleNode() {
  tavrinNode n = sampleNode();
  n.PublicKey = "pk<&>";
  n.LastHeight = 7;
  n.LastTip = "tavrin-tip-00";
  n.LastStateRoot = "tavrin-state-11";
  n.LastNonce = "N";
  return n;
}

const char kCapabilities[] =
    "[\"ed25519\",\"canonical_serialization\",\"validator_registry\",\"proposal_rotation\","
    "\"quorum\",\"replay_protection\",\"persistent_storage\"]";

TEST(PayloadTest, BodiesAreCompactWithKeysInByteOrder) {
  tavrinNode n = cycleNode();
  EXPECT_EQ(encodeMap(registrationPayload(n), JSONLayout::Compact),
            std::string("{\"background\":true,\"capabilities\":") + kCapabilities +
                ",\"endpoint\":\"\",\"hardware_commitment\":\"hc\",\"mode\":\"public-validator\","
                "\"network\":\"mainnet\",\"publicId\":\"kel-0123456789ab\","
                "\"public_key\":\"pk\\u003c\\u0026\\u003e\",\"role\":\"validator_candidate\"}");
  EXPECT_EQ(encodeMap(heartbeatPayload(n, " T ", "sig"), JSONLayout::Compact),
            std::string("{\"capabilities\":") + kCapabilities +
                ",\"height\":7,\"node_id\":\"kel-0123456789ab\",\"nonce\":\"N\","
                "\"signature\":\"sig\",\"state_root\":\"tavrin-state-11\","
                "\"timestamp\":\" T \",\"tip\":\"tavrin-tip-00\"}");
}

TEST(CanonicalHeartbeatMessageTest, JoinsSevenLinesAndTrimsTimestampAndNonce) {
  std::string msg = canonicalHeartbeatMessage("kel-0123456789ab", 7, "tavrin-tip-00",
                                              "tavrin-state-11", "T", "N");
  EXPECT_EQ(msg,
            "KELDRAN_HEARTBEAT_V1\nnode_id=kel-0123456789ab\nheight=7\ntip=tavrin-tip-00\n"
            "state_root=tavrin-state-11\ntimestamp=T\nnonce=N");
  EXPECT_EQ(msg.size(), 117u + 2);
  EXPECT_EQ(canonicalHeartbeatMessage(" id ", -12, " t ", "s", "\t2025-03-04T05:06:07Z\n",
                                      "\xc2\xa0n\xe3\x80\x80"),
            "KELDRAN_HEARTBEAT_V1\nnode_id= id \nheight=-12\ntip= t \nstate_root=s\n"
            "timestamp=2025-03-04T05:06:07Z\nnonce=n");
}

TEST(SignMessageTest, SignsWithTheStoredHalvesAsTheyAre) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char seedA[32], seedB[32];
  for (int i = 0; i < 32; ++i) seedA[i] = static_cast<unsigned char>(i), seedB[i] = 0xEE;
  SecretBytes skA(64), skB(64);
  unsigned char pkA[32], pkB[32];
  crypto_sign_seed_keypair(pkA, skA.data(), seedA);
  crypto_sign_seed_keypair(pkB, skB.data(), seedB);
  const std::string msg = "KELDRAN_HEARTBEAT_V1\nnode_id=x";

  Bytes sig;
  ASSERT_OK(hexDecode(signMessage(msg, skA), &sig));
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(
                sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), pkA),
            0);

  // Seed of A with the public half of B: B's half enters the hash, so the
  // signature differs from A's in its second half only.
  SecretBytes mixed(64);
  std::copy(skA.data(), skA.data() + 32, mixed.data());
  std::copy(pkB, pkB + 32, mixed.data() + 32);
  Bytes mixedSig;
  ASSERT_OK(hexDecode(signMessage(msg, mixed), &mixedSig));
  EXPECT_TRUE(std::equal(sig.begin(), sig.begin() + 32, mixedSig.begin()));
  EXPECT_FALSE(std::equal(sig.begin() + 32, sig.end(), mixedSig.begin() + 32));
}

TEST(QueryEscapeTest, EscapesAsAQueryComponent) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"kel-0123456789ab", "kel-0123456789ab"}, {"a b&c", "a+b%26c"},        {"-_.~", "-_.~"},
      {"/?=#%+", "%2F%3F%3D%23%25%2B"},         {"\xc3\xa9\n", "%C3%A9%0A"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(queryEscape(c.In), c.Want);
  }
}

}  // namespace
}  // namespace tavrin
