// The device information on fakes: the system facts of a laptop (OS, model,
// processor, names, a battery), the configuration store in memory, the
// session core's double with its engine thread kept until the test pumps
// (inventory requests reach devInfoCollectInventory as the session core would
// hand them), the policy engine's double, and the timer service on a virtual
// clock for the change stamps. The list and its state start fresh in every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "platform/sysinfo/system_info.h"
#include "util/os_version/os_version.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_system_info.h"
#include "tests/fixtures/timer_service_test.h"
#include "config/config_store.h"

namespace krv::testing {

// UTF-16LE bytes of an ASCII text and its terminator.
inline std::vector<uint8_t> utf16le(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// One wire record: id, padded length, value, zero padding.
inline std::vector<uint8_t> record(uint16_t id, std::vector<uint8_t> value) {
  const size_t padded = (value.size() + 3) & ~size_t{3};
  std::vector<uint8_t> out = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(padded),
                              static_cast<uint8_t>(padded >> 8)};
  value.resize(padded, 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The records of a block: (id, value bytes).
inline std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records(const uint8_t* data, size_t length) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  size_t pos = 0;
  while (pos + 4 <= length) {
    const uint16_t id = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    const size_t n = static_cast<size_t>(data[pos + 2] | data[pos + 3] << 8);
    if (pos + 4 + n > length) break;
    out.emplace_back(id, std::vector<uint8_t>(data + pos + 4, data + pos + 4 + n));
    pos += 4 + n;
  }
  return out;
}

inline std::vector<uint16_t> ids(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& list) {
  std::vector<uint16_t> out;
  for (const auto& r : list) out.push_back(r.first);
  return out;
}

class DevInfoTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    if (HasFatalFailure()) return;
    devInfoReset();
    osVersionCacheReset();
    config_.profile->set("Test");
    FakeSystemInfo& s = *system_.info;
    s.name = "macOS";
    s.version = platform::OsVersion{14, 5, 1};
    s.build = "23F79";
    s.cpu = platform::kCpuTypeArm64;
    s.sysctl["machdep.cpu.brand_string"] = "Apple M2";
    s.productId = "Mac14,2";
    s.computer = "LAPTOP-01";
    s.host = "laptop.corp.example";
    s.power = platform::PlistValue::Dictionary{{platform::kPowerSourceCurrentCapacity, 80},
                                               {platform::kPowerSourceMaxCapacity, 100},
                                               {platform::kPowerSourceIsCharging, false},
                                               {platform::kPowerSourceTimeToEmpty, 90},
                                               {platform::kPowerSourceState, platform::kPowerSourceStateBattery}};
    session_.setDeviceIdDigest(digest());
    session_.onNotify = [](uint32_t code, uint32_t length, const void* data) {
      return code == kClientNotifyInventoryRequest ? devInfoCollectInventory(static_cast<const uint8_t*>(data), length)
                                                   : kStatusSuccess;
    };
  }

  void TearDown() override {
    session_.pump();
    devInfoReset();
    osVersionCacheReset();
    TimerServiceTest::TearDown();
  }

  static std::vector<uint8_t> digest() {
    std::vector<uint8_t> d(16);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
    return d;
  }

  // One full inventory round: request, collection, response applied.
  void inventory(uint32_t requested = 0) {
    devInfoSendInventory(requested);
    session_.pump();
  }

  // The whole report through the size protocol.
  std::vector<uint8_t> build(bool changedOnly) {
    const uint32_t needed = devInfoBuildAttributes(nullptr, changedOnly, 0);
    std::vector<uint8_t> out(needed);
    EXPECT_EQ(devInfoBuildAttributes(out.data(), changedOnly, needed), needed);
    return out;
  }

  // The inventory requests handed to the session core.
  std::vector<std::vector<uint8_t>> requests() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& [code, bytes] : session_.notifications()) {
      if (code == kClientNotifyInventoryRequest) out.push_back(bytes);
    }
    return out;
  }

  ConfigTestEnv config_;
  FakeSystemInfoScope system_;
  FakeSessionCore session_{FakeSessionCore::Rpc::Queue};
  FakePolicyEngine policy_;
};

}  // namespace krv::testing
