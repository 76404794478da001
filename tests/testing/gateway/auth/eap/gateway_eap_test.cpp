#include "testing/gateway/auth/eap/gateway_eap.h"

#include <gtest/gtest.h>

namespace gateway_eap_test {

using krv::gateway::Bytes;
using namespace krv::gateway;

TEST(GatewayEapCodec, HelloVectors) {
  // User hello: identity "anon", types "25,13".
  const Bytes blob = {0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x04, 0x00, 'a',  'n',  'o',  'n',  0x00,
                      0x00, 0x04, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
                      0x00, 0x00, '2',  0,    '5',  0,    ',',  0,    '1',  0,    '3',  0,    0,    0};
  const auto hello = gwEapReadHello(blob);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->kind, 1u);
  EXPECT_FALSE(hello->anonymous);
  EXPECT_EQ(hello->outerIdentity, "anon");
  EXPECT_EQ(hello->acceptedTypes, u"25,13");
  Bytes unterminated = blob;
  unterminated[42] = '4';
  EXPECT_FALSE(gwEapReadHello(unterminated).has_value());
  Bytes overlong = blob;
  overlong[0] = 0x2E;  // the total claims more than there is
  EXPECT_FALSE(gwEapReadHello(overlong).has_value());
  // Device hello, anonymised, no identity, types "13".
  const Bytes device = {0x24, 0x00, 0x00, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,  // header 12
                        0x04, 0x00, 0x18, 0x00,                                                  // segment 4, 24
                        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // device, anon, 6
                        '1',  0,    '3',  0,    0,    0,    0,    0};
  const auto d = gwEapReadHello(device);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, 2u);
  EXPECT_TRUE(d->anonymous);
  EXPECT_EQ(d->acceptedTypes, u"13");
}

TEST(GatewayEapCodec, PacketVectors) {
  const Bytes identityRequest = {1, 1, 0, 5, 1};
  const Bytes value = {0x16, 0, 0, 0, 4, 0, 10, 0, 0, 0, 5, 0, 0x0C, 0, 1, 1, 0, 5, 1, 0, 0, 0};
  EXPECT_EQ(gwEapWritePacket(identityRequest), value);
  EXPECT_EQ(gwEapReadPacket(value), identityRequest);
  Bytes tooLong = value;
  tooLong[17] = 9;  // beyond the segment
  EXPECT_FALSE(gwEapReadPacket(tooLong).has_value());
}

TEST(GatewayEapCarriage, ScriptedConversationAndNotices) {
  ScriptedEapBackend backend({{{1, 1, 0, 5, 1}, {}}, {{1, 2, 0, 6, 4, 0}, {2, 2, 0, 6, 4, 9}}}, true, Bytes(64, 0xAB));
  GatewayEapCarriage carriage(backend);
  const Bytes helloValue = {0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x04, 0x00, 'a', 'n', 'o', 'n', 0x00,
                            0x00, 0x04, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
                            0x00, 0x00, '2',  0,    '5',  0,    ',',  0,    '1',  0,    '3',  0,    0,    0};
  auto out = carriage.onClientMessage({0, {{kGwEapHelloUser, helloValue}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(gwEapReadPacket(out->value), (Bytes{1, 1, 0, 5, 1}));
  out = carriage.onClientMessage({0, {{kGwEapPacketAttr, gwEapWritePacket(Bytes{2, 1, 0, 6, 1, 'j'})}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(gwEapReadPacket(out->value), (Bytes{1, 2, 0, 6, 4, 0}));
  out = carriage.onClientMessage({0, {{kGwEapPacketAttr, gwEapWritePacket(Bytes{2, 2, 0, 6, 4, 9})}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(gwEapReadPacket(out->value), (Bytes{3, 2, 0, 4}));
  EXPECT_EQ(carriage.outcome(), GatewayEapCarriage::Outcome::Succeeded);
  EXPECT_EQ(carriage.msk(), Bytes(64, 0xAB));
  carriage.onClientMessage({0, {{0x8014, {1, 0, 0, 0}}, {0x1015, {0, 0, 0, 0}}}});
  EXPECT_EQ(carriage.logoffs(), 1u);
  EXPECT_EQ(carriage.releases(), 1u);

  // A wrong answer ends in Failure.
  ScriptedEapBackend strict({{{1, 5, 0, 6, 4, 0}, {2, 5, 0, 6, 4, 9}}}, true, {});
  GatewayEapCarriage failing(strict);
  failing.onClientMessage({0, {{kGwEapHelloUser, helloValue}}});
  out = failing.onClientMessage({0, {{kGwEapPacketAttr, gwEapWritePacket(Bytes{2, 5, 0, 6, 4, 8})}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(gwEapReadPacket(out->value), (Bytes{4, 5, 0, 4}));
  EXPECT_EQ(failing.outcome(), GatewayEapCarriage::Outcome::Failed);
}

}  // namespace gateway_eap_test
