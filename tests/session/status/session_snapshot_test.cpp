#include "session/status/session_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/settings/session_policy.h"
#include "session/settings/session_settings.h"
#include "base/ip/address_text.h"
#include "services/session/client_device.h"
#include "tests/fixtures/fake_session_core.h"

namespace session_snapshot_test {

uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

class SessionSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device.userIndex = 3;
    device.connectionHandle = 0;
    core.currentDevice = &device;
    sessionHandleSessionEvent(&device, kSessionEventSignedIn, kDeviceIdentityUser, "device-identity");
    sessionHandleSessionEvent(&device, kSessionEventSignedIn, 0x51, "alice");
    SessionSnapshotSources s;
    s.identifierRecord = [](uint8_t* buffer, int64_t room) -> int64_t {
      if (room >= 48) {
        std::memset(buffer, 0, 48);
        buffer[0] = 9;
        buffer[4] = 48;
      }
      return 48;
    };
    s.inventory = [](uint8_t* buffer, int64_t room) -> int64_t {
      if (room >= 12) std::memset(buffer, 0xAB, 12);
      return 12;
    };
    setSessionSnapshotSources(std::move(s));
  }
  void TearDown() override {
    sessionReleaseUsers(&device);
    setSessionSnapshotSources({});
    core.currentDevice = nullptr;
  }
  // The record types in order.
  std::vector<uint32_t> types(const std::vector<uint8_t>& bytes, uint32_t used) {
    std::vector<uint32_t> out;
    for (uint32_t at = 0; at + 8 <= used;) {
      out.push_back(le32(bytes.data() + at));
      const uint32_t length = le32(bytes.data() + at + 4);
      if (length == 0 || out.back() == 0xABABABAB) break;
      at += length;
    }
    return out;
  }

  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  ClientDevice device;
};

TEST_F(SessionSnapshotTest, AZeroByteBufferReturnsTheSizeAFullSnapshotNeeds) {
  const uint32_t needed = sessionSnapshotBuild(nullptr, 0, kSnapshotFull);
  const uint32_t users = (15 & ~3u) + 24 /* "device-identity" */ + (5 & ~3u) + 24 /* "alice" */;
  EXPECT_EQ(needed, 336u + 48u + 3704u + users + 12u);
  std::vector<uint8_t> buffer(needed + 64, 0xEE);
  EXPECT_EQ(sessionSnapshotBuild(buffer.data(), needed, kSnapshotFull), needed);
  EXPECT_EQ(buffer[needed], 0xEE) << "nothing is written past the room given";
  EXPECT_EQ(types(buffer, needed), (std::vector<uint32_t>{1, 9, 2, 11, 11, 0xABABABAB}));
  EXPECT_EQ(le32(buffer.data() + 12), 1u) << "record 1 counts the device";
  // One byte short: records that do not fit are skipped, the size stays what is needed.
  std::vector<uint8_t> small(needed - 1, 0);
  EXPECT_EQ(sessionSnapshotBuild(small.data(), needed - 1, kSnapshotFull), needed);
}

TEST_F(SessionSnapshotTest, FilterSelectsDevicesByUserIndex) {
  std::vector<uint8_t> buffer(8192, 0);
  const uint32_t all = sessionSnapshotBuild(buffer.data(), 8192, kSnapshotAllDevices);
  EXPECT_EQ(types(buffer, all), (std::vector<uint32_t>{2, 11, 11}));
  EXPECT_EQ(le32(buffer.data() + 8), 3u);
  EXPECT_EQ(le32(buffer.data() + 240), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&device)));
  EXPECT_EQ(sessionSnapshotBuild(buffer.data(), 8192, 3), all);
  EXPECT_EQ(sessionSnapshotBuild(buffer.data(), 8192, 4), 0u) << "no device has user index 4";
  // A user record holds its name with a NUL inside its length.
  const uint8_t* user = buffer.data() + 3704;
  EXPECT_EQ(le32(user), 11u);
  const uint32_t length = le32(user + 4);
  EXPECT_LT(std::strlen(reinterpret_cast<const char*>(user + 16)), length - 16);
}

TEST_F(SessionSnapshotTest, EngineStatusNamesTheUserAndTheDeviceIdentity) {
  device.authMode = 8;
  SessionEngineStatus status;
  ASSERT_EQ(sessionGetEngineStatus(&status), kStatusSuccess);
  EXPECT_EQ(status.authMode, 8u);
  EXPECT_EQ(status.userId, 0x51u);
  EXPECT_STREQ(status.userName, "alice");
  EXPECT_EQ(status.deviceIdentityId, kDeviceIdentityUser);
  EXPECT_STREQ(status.deviceIdentityName, "device-identity");
  EXPECT_EQ(status.dpLevel, 0u) << "no connection: the record is zero";
  sessionReleaseUsers(&device);
  ASSERT_EQ(sessionGetEngineStatus(&status), kStatusSuccess);
  EXPECT_EQ(status.userId, 0xFFFFFFFFu);
  EXPECT_STREQ(status.userName, "");
}

TEST_F(SessionSnapshotTest, VirtualAddressQuestions) {
  const char* v6 = "fd00::5";
  tagSIL_NETADDRESS_GENERIC stored = silNetFromText(v6, std::strlen(v6));
  stored.ipv6.address.scope_id = 7;
  device.vnicConfig.ip[0] = silNetFromText("10.9.0.5", 8);
  device.vnicConfig.ip[1] = stored;
  device.vnicConfig.ipCount = 2;
  auto ask = [&](const char* text, uint32_t scope) {
    SilAddress a{};
    silAddressParseText(text, std::strlen(text), &a, 0);
    if (scope) a.m_address.ipv6.scope_id = scope;
    return sessionIsVirtualAddress(&device, &a);
  };
  EXPECT_TRUE(ask("10.9.0.5", 0));
  EXPECT_FALSE(ask("10.9.0.6", 0));
  EXPECT_TRUE(ask(v6, 0)) << "no scope asked: any stored scope matches";
  EXPECT_TRUE(ask(v6, 7));
  EXPECT_FALSE(ask(v6, 8));
  SilAddress first{};
  EXPECT_EQ(sessionGetFirstIpv4VirtualAddress(&device, &first), kStatusSuccess);
  EXPECT_EQ(first.m_address.ipv4.addr_b[3], 5);
  std::swap(device.vnicConfig.ip[0], device.vnicConfig.ip[1]);
  EXPECT_EQ(sessionGetFirstIpv4VirtualAddress(&device, &first), kStatusNotFound);
  EXPECT_EQ(first.m_address.head.addr_family, kSilFamilyIpv4);
  EXPECT_EQ(first.m_address.ipv4.addr, 0u);
  EXPECT_TRUE(isStandardVpnMode(0));
  EXPECT_FALSE(isStandardVpnMode(1));
  EXPECT_TRUE(isStandardVpnMode(2));
  EXPECT_FALSE(isStandardVpnMode(3));
}

}  // namespace session_snapshot_test
