#include "auth/engine/method_builders.h"

#include <gtest/gtest.h>

#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "tests/auth/engine/auth_engine_fixture.h"

namespace method_builders_test {

using Bytes = std::vector<uint8_t>;

TEST(MethodBuildersTest, NtlmResponse) {
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(authNtlmResponseAttr(data, 3), (Bytes{4, 0, 9, 0, 3, 0, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(authNtlmResponseAttr(nullptr, 0), (Bytes{4, 0, 6, 0, 0, 0}));
}

TEST(MethodBuildersTest, LeapChallengeBlobForAFiveByteName) {
  const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes segment = authLeapSegment(1, 0x42, challenge, 8, "alice");
  // EAP length 21 (8 + 8 + 5), padded to 22.
  const Bytes expectedSegment = {2, 0, 32, 0, 1, 0, 26, 0, 21, 0,        // segment head
                                 1, 0x42, 0, 21, 17, 1, 0, 8,             // EAP request, LEAP v1, count 8
                                 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'l', 'i', 'c', 'e', 0};
  EXPECT_EQ(segment, expectedSegment);
  const Bytes blob = authCommonBlobAttr(0x403, 3, "alice", segment);
  Bytes expected = {0x03, 0x04, 56, 0, 48, 0, 0, 0,                      // type, length, blob length
                    48, 0, 0, 0, 3, 0, 16, 0, 5, 0, 'a', 'l', 'i', 'c', 'e', 0};  // header 16 (10 + 5 + pad)
  expected.insert(expected.end(), expectedSegment.begin(), expectedSegment.end());
  EXPECT_EQ(blob, expected);
}

// The LEAP offer of the user hello: blob kind 2 and an EAP
// Response/Identity naming the user; 44 bytes for a five-byte name.
TEST(MethodBuildersTest, LeapHelloCarriesAnIdentityResponse) {
  const Bytes expected = {0x02, 0x04, 44, 0, 36, 0, 0, 0,                                 // type, length, blob length
                          36, 0, 0, 0, 2, 0, 16, 0, 5, 0, 'a', 'l', 'i', 'c', 'e', 0,     // kind 2, header 16
                          2, 0, 20, 0, 1, 0, 14, 0, 10, 0,                                // segment head
                          2, 0, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'};                       // Response/Identity
  EXPECT_EQ(authLeapHelloAttr("alice"), expected);
  EXPECT_EQ(authLeapHelloAttr("bob").size(), 2u + 14 + 24) << "odd names padded in the blob and the segment";
  EXPECT_TRUE(authLeapHelloAttr("").empty());
}

TEST(MethodBuildersTest, LeapResponseSegmentCarries24Bytes) {
  const Bytes response(24, 0x77);
  const Bytes segment = authLeapSegment(2, 9, response.data(), 24, "bob");
  // EAP length 35 (8 + 24 + 3), padded to 36.
  EXPECT_EQ(Bytes(segment.begin(), segment.begin() + 18),
            (Bytes{2, 0, 46, 0, 1, 0, 40, 0, 35, 0, 2, 9, 0, 35, 17, 1, 0, 24}));
  EXPECT_EQ(segment.size(), 46u);
}

TEST(MethodBuildersTest, PapSegments) {
  EXPECT_EQ(authPapSegment(""), (Bytes{1, 0, 6, 0, 0, 0}));
  EXPECT_EQ(authPapSegment("abc"), (Bytes{1, 0, 10, 0, 3, 0, 'a', 'b', 'c', 0}));
  EXPECT_EQ(authPapSegment("ab"), (Bytes{1, 0, 8, 0, 2, 0, 'a', 'b'}));
  const Bytes blob = authCommonBlobAttr(0x804, 1, "u", authPapSegment(""));
  EXPECT_EQ(blob, (Bytes{0x04, 0x08, 26, 0, 18, 0, 0, 0, 18, 0, 0, 0, 1, 0, 12, 0, 1, 0, 'u', 0, 1, 0, 6, 0, 0, 0}));
}

TEST(MethodBuildersTest, ChangePasswordLayout) {
  uint8_t b1[516], k1[16], b2[516], k2[16];
  std::memset(b1, 1, sizeof b1);
  std::memset(k1, 2, sizeof k1);
  std::memset(b2, 3, sizeof b2);
  std::memset(k2, 4, sizeof k2);
  const Bytes a = authNtlmChangePasswordAttr(u"al", u"D", b1, k1, b2, k2);
  ASSERT_EQ(a.size(), 16u + 6 + 4 + 1064 + 2);  // as long as its length word says
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 26),
            (Bytes{23, 0, 0x44, 0x04, 6, 0, 4, 0, 0x04, 0x02, 16, 0, 0x04, 0x02, 16, 0,  // 1092 = 6 + 4 + 1080 + 2
                   'a', 0, 'l', 0, 0, 0, 'D', 0, 0, 0}));
  EXPECT_EQ(a[26], 1);
  EXPECT_EQ(a[26 + 516], 2);
  EXPECT_EQ(a[26 + 532], 3);
  EXPECT_EQ(a[a.size() - 3], 4);
  EXPECT_EQ(a.back(), 0);
}

class EapNoticeTest : public auth_engine_fixture::AuthEngineTest {};

TEST_F(EapNoticeTest, FormsAtSmr5_10And5_11) {
  BndCtx& c = *binding(newBinding());
  struct Case {
    uint16_t minor;
    uint32_t credential;
    uint8_t gtcFlag;
    Bytes logoff, release;
  };
  const Case cases[] = {
      {10, 8, 1, {0x14, 0x10, 6, 0, 0, 0}, {0x15, 0x10, 6, 0, 0, 0}},
      {11, 8, 1, {0x14, 0x80, 6, 0, 13, 0}, {0x15, 0x80, 6, 0, 13, 0}},
      {11, 1, 0, {0x14, 0x80, 6, 0, 6, 0}, {0x15, 0x80, 6, 0, 6, 0}},
      {11, 1, 1, {0x14, 0x80, 6, 0, 26, 0}, {0x15, 0x80, 6, 0, 26, 0}},
  };
  for (const auto& k : cases) {
    c.setServerSmrVersion(5, k.minor);
    c.userCredentialType = k.credential;
    c.eapFlagB = k.gtcFlag;
    EXPECT_EQ(authEapNoticeAttr(c, true), k.logoff) << k.minor;
    EXPECT_EQ(authEapNoticeAttr(c, false), k.release) << k.minor;
  }
  // Sent under message id 0x1014 in both forms.
  ASSERT_EQ(authEapSendLogoff(c), kStatusSuccess);
  EXPECT_TRUE(authMsgIsPending(c, 0x1014));
}

}  // namespace method_builders_test
