#include "shared/device_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>

#include "platform/plist/property_list.h"
#include "core/heap.h"
#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_system_info.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

using platform::PlistValue;

class DeviceInfoTest : public krv::testing::EngineTest {
 protected:
  krv::testing::FakeSystemInfoScope scope_;
  krv::testing::FakeSystemInfo& fake_ = *scope_.info;
};

TEST_F(DeviceInfoTest, OperatingSystemVersionAndBuild) {
  fake_.name = "macOS";
  fake_.version = platform::OsVersion{14, 2, 1};
  fake_.build = "23C71";
  EXPECT_EQ(osName(), "macOS");
  uint32_t major = 0, minor = 0, patch = 0, build = 0;
  ASSERT_EQ(getOsVersion(&major, &minor, &patch, &build), kStatusSuccess);
  EXPECT_EQ(major, 14u);
  EXPECT_EQ(minor, 2u);
  EXPECT_EQ(patch, 1u);
  EXPECT_EQ(build, 0x23C71u);
  EXPECT_EQ(copyOsVersionString(), "14.2.1");
  uint32_t platform = 0;
  EXPECT_EQ(getOsPlatform(&platform), kStatusSuccess);
  EXPECT_EQ(platform, 259u);

  struct Case {
    std::optional<std::string> text;
    Status status;
    uint32_t value;
  };
  const Case cases[] = {{"22G120", kStatusSuccess, 0x22},
                        {"6.1.0-18-amd64", kStatusSuccess, 6},
                        {"G120", kStatusFail, 0},
                        {"000", kStatusFail, 0},
                        {std::string(32, '1'), kStatusFail, 0},
                        {std::nullopt, kStatusFail, 0}};
  for (const auto& c : cases) {
    fake_.build = c.text;
    build = 0;
    EXPECT_EQ(getOsBuildNumber(&build), c.status) << c.text.value_or("(none)");
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(build, c.value);
    }
  }
  EXPECT_EQ(getOsBuildNumber(nullptr), kStatusFail);
  EXPECT_EQ(copyOsVersionString(), std::nullopt);  // the build cannot be read
  EXPECT_EQ(getOsVersion(&major, nullptr, nullptr, nullptr), kStatusSuccess);
  fake_.version.reset();
  fake_.name.reset();
  EXPECT_EQ(getOsVersion(&major, &minor, &patch, nullptr), kStatusSuccess);
  EXPECT_EQ(major + minor + patch, 0u);
  EXPECT_EQ(osName(), "Linux");
}

TEST_F(DeviceInfoTest, ProcessorArchitectures) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {7, 0}, {0x01000007, 0}, {12, 5}, {0x0100000C, 12}, {18, 3}, {0x01000012, 3}, {0, 65535}, {13, 65535}};
  for (const auto& [type, code] : cases) {
    fake_.cpu = type;
    uint32_t architecture = 99;
    ASSERT_EQ(getProcessorArchitecture(&architecture), kStatusSuccess);
    EXPECT_EQ(architecture, code) << type;
  }
  fake_.cpu.reset();
  EXPECT_EQ(getProcessorArchitecture(nullptr), kStatusFail);
}

TEST_F(DeviceInfoTest, BrandModelAndDescription) {
  EXPECT_EQ(copyCpuBrand(), "Unknown");
  EXPECT_EQ(copyModelName(), "Unknown device");
  fake_.sysctl["machdep.cpu.brand_string"] = "Apple M1 Pro";
  fake_.productId = "MacBook Pro";
  fake_.name = "macOS";
  fake_.version = platform::OsVersion{14, 2, 1};
  fake_.build = "23C71";
  EXPECT_EQ(copySysctlString(nullptr), std::nullopt);
  EXPECT_EQ(copyCpuBrand(), "Apple M1 Pro");
  EXPECT_EQ(copyModelName(), "MacBook Pro");
  EXPECT_EQ(copyDeviceDescription(), "MacBook Pro running macOS 14.2.1 on Apple M1 Pro");
  fake_.sysctl["machdep.cpu.brand_string"] = "Caf\xC3\xA9 CPU";  // not ASCII
  EXPECT_EQ(copyCpuBrand(), "Unknown");
}

TEST_F(DeviceInfoTest, ModelInformationFile) {
  krv::testing::TestBundle bundle;
  const PlistValue::Dictionary file{{"Mac14,2", PlistValue::Dictionary{{"model", "MacBook Air"}}},
                                    {"Odd,1", "not a dictionary"}};
  const auto xml = platform::plistToXml(PlistValue(file));
  krv::testing::writeTextFile(bundle.dir().file("ModelInformationMacOSX.plist"), std::string(xml.begin(), xml.end()));
  const auto entry = loadModelInformation("Mac14,2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("model"), PlistValue("MacBook Air"));
  EXPECT_EQ(loadModelInformation("Odd,1"), std::nullopt);
  EXPECT_EQ(loadModelInformation("Mac99,9"), std::nullopt);
}

TEST_F(DeviceInfoTest, DeviceInfoInOrder) {
  fake_.cpu = platform::kCpuTypeArm64;
  fake_.version = platform::OsVersion{14, 2, 1};
  fake_.build = "23C71";
  fake_.productId = "Mac14,2";
  uint32_t architecture = 0, platform = 0, major = 0, build = 0;
  char text[128];
  EXPECT_EQ(getDeviceInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), kStatusFail);
  ASSERT_EQ(getDeviceInfo(&architecture, &platform, &major, nullptr, nullptr, &build, text, sizeof text),
            kStatusSuccess);
  EXPECT_EQ(architecture, 12u);
  EXPECT_EQ(platform, 259u);
  EXPECT_EQ(major, 14u);
  EXPECT_EQ(build, 0x23C71u);
  EXPECT_EQ(std::string(text), copyDeviceDescription());
  EXPECT_EQ(getDeviceInfo(nullptr, &platform, nullptr, nullptr, nullptr, nullptr, text, 8), kStatusFail);
  fake_.sysctl["machdep.cpu.brand_string"] = "Apple M1 Pro";
  fake_.name = "Syst\xC3\xA8me";  // the description is no longer ASCII
  EXPECT_EQ(getDeviceInfo(nullptr, &platform, nullptr, nullptr, nullptr, nullptr, text, sizeof text), kStatusFail);
  fake_.build = "zzz";
  EXPECT_EQ(getDeviceInfo(nullptr, &platform, nullptr, nullptr, nullptr, &build, nullptr, 0), kStatusFail);
  fake_.cpu.reset();
  EXPECT_EQ(getDeviceInfo(&architecture, &platform, nullptr, nullptr, nullptr, nullptr, nullptr, 0), kStatusFail);
}

TEST_F(DeviceInfoTest, NamesAndIdentifiers) {
  EXPECT_EQ(copyComputerName(), std::nullopt);
  EXPECT_EQ(normalizedDeviceName(), std::nullopt);
  EXPECT_EQ(copyShortHostName(), std::nullopt);
  char16_t* block = reinterpret_cast<char16_t*>(1);
  uint32_t length = 7;
  EXPECT_EQ(getHostNameWide(&block, &length), kStatusFail);
  EXPECT_EQ(block, reinterpret_cast<char16_t*>(1));
  EXPECT_EQ(length, 7u);

  fake_.computer = "  Jane's MacBook  ";
  fake_.host = "janes-mbp.corp.example.com";
  fake_.uuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
  EXPECT_EQ(copyComputerName(), "  Jane's MacBook  ");
  EXPECT_EQ(normalizedDeviceName(), "Jane's MacBook");
  EXPECT_EQ(copyShortHostName(), "janes-mbp");
  EXPECT_EQ(copyPlatformUuid(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  ASSERT_EQ(getHostNameWide(&block, &length), kStatusSuccess);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::u16string(block), u"janes-mbp");
  EXPECT_EQ(heapBlockRefCount(block), 1u);  // a block of the utility heap
  heapFree(block);
}

TEST_F(DeviceInfoTest, PowerSources) {
  using D = PlistValue::Dictionary;
  struct Case {
    const char* what;
    D description;
    bool requestLifetime;
    int32_t flag, percent, lifetime, acLine;
    Status status;
  };
  const Case cases[] = {
      {"charging at 95 %",
       D{{"Current Capacity", 95}, {"Max Capacity", 100}, {"Is Charging", true}, {"Power Source State", "AC Power"}},
       true, 9, 95, -7, 1, kStatusSuccess},
      {"not charging at 5 %",
       D{{"Current Capacity", 5}, {"Max Capacity", 100}, {"Time to Empty", 90}, {"Power Source State", "Battery Power"}},
       true, 6, 5, 5400, 0, kStatusSuccess},
      {"not charging at 10 %", D{{"Current Capacity", 10}, {"Max Capacity", 100}, {"Power Source State", "Off Line"}},
       false, 2, 10, -7, 0, kStatusSuccess},
      {"at 50 %", D{{"Current Capacity", 50}, {"Max Capacity", 100}, {"Time to Empty", -1}}, true, 0, 50, -7, 255,
       kStatusSuccess},
      {"empty in no time", D{{"Current Capacity", 50}, {"Max Capacity", 100}, {"Time to Empty", 0}}, true, 0, 50, -7,
       255, kStatusSuccess},
      {"maximum 0", D{{"Current Capacity", 50}, {"Max Capacity", 0}, {"Power Source State", "UPS Power"}}, false, 0, 0,
       -7, 255, kStatusSuccess},
      {"current capacity missing", D{{"Max Capacity", 100}, {"Is Charging", true}}, true, 8, 255, -7, 255,
       kStatusNotFound},
      {"capacity missing, time known", D{{"Time to Empty", 30}}, true, 0, 255, 1800, 255, kStatusSuccess},
      {"time missing", D{{"Current Capacity", 100}, {"Max Capacity", 100}}, true, 1, 100, -7, 255, kStatusNotFound},
      {"charging flag that is a number", D{{"Current Capacity", 20}, {"Max Capacity", 100}, {"Is Charging", 1}},
       false, 0, 20, -7, 255, kStatusSuccess},
  };
  for (const auto& c : cases) {
    fake_.power = c.description;
    int32_t flag = -7, percent = -7, lifetime = -7, full = -1, system = 0, acLine = -7;
    EXPECT_EQ(getPowerSourceInfo(&flag, &percent, c.requestLifetime ? &lifetime : nullptr, &full, &system, &acLine),
              c.status)
        << c.what;
    EXPECT_EQ(flag, c.flag) << c.what;
    EXPECT_EQ(percent, c.percent) << c.what;
    EXPECT_EQ(lifetime, c.lifetime) << c.what;
    EXPECT_EQ(acLine, c.acLine) << c.what;
    EXPECT_EQ(full, -1) << c.what;
    EXPECT_EQ(system, 0) << c.what;
  }
  fake_.power.reset();  // no battery: nothing written
  int32_t flag = -7, percent = -7;
  EXPECT_EQ(getPowerSourceInfo(&flag, &percent, nullptr, nullptr, nullptr, nullptr), kStatusFail);
  EXPECT_EQ(flag, -7);
  EXPECT_EQ(percent, -7);
  EXPECT_EQ(copyPowerSourceDescription(), std::nullopt);
}

SilSockAddress sockAddress(const char* text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text, strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

TEST_F(DeviceInfoTest, ReachabilityFlagsAndLetters) {
  fake_.reachability["192.0.2.1"] = platform::kReachabilityReachable;
  fake_.reachability["2001:db8::1"] = platform::kReachabilityReachable | platform::kReachabilityIsDirect;
  uint32_t flags = 0;
  ASSERT_EQ(getAddressReachabilityFlags(sockAddress("192.0.2.1:443"), &flags), kStatusSuccess);
  EXPECT_EQ(flags, platform::kReachabilityReachable);
  EXPECT_EQ(fake_.lastReachabilityFamily, AF_INET);
  ASSERT_EQ(getAddressReachabilityFlags(sockAddress("[2001:db8::1]:443"), &flags), kStatusSuccess);
  EXPECT_EQ(flags, platform::kReachabilityReachable | platform::kReachabilityIsDirect);
  EXPECT_EQ(fake_.lastReachabilityFamily, AF_INET6);
  flags = 77;
  EXPECT_EQ(getAddressReachabilityFlags(sockAddress("198.51.100.1"), &flags), kStatusFail);  // the system cannot say
  EXPECT_EQ(getAddressReachabilityFlags(SilSockAddress{}, &flags), kStatusFail);           // no family
  EXPECT_EQ(flags, 77u);

  struct Case {
    uint32_t flags;
    const char* text;
  };
  const Case cases[] = {{0, "--------"},
                        {0x2 | 0x20000, "R------d"},
                        {0x1, "-t------"},
                        {0x4 | 0x8, "--cC----"},
                        {0x10 | 0x20 | 0x10000, "----iDl-"},
                        {0x3003F, "RtcCiDld"}};
  char buffer[16];
  for (const auto& c : cases) {
    ASSERT_EQ(formatReachabilityFlags(c.flags, buffer, sizeof buffer), kStatusSuccess);
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_EQ(formatReachabilityFlags(0x20002, buffer, 8), kStatusMoreData);
  EXPECT_STREQ(buffer, "R------");
  EXPECT_EQ(formatReachabilityFlags(0, nullptr, 9), kStatusInvalidArg);
  EXPECT_EQ(formatReachabilityFlags(0, buffer, 0), kStatusInvalidArg);
}

// On this machine, with the real system information.
TEST(DeviceInfoMachineTest, PlausibleValues) {
  platform::setProcessSystemInfo(nullptr);
  EXPECT_FALSE(osName().empty());
  const auto version = copyOsVersionString();
  ASSERT_TRUE(version);
  EXPECT_TRUE(std::regex_match(*version, std::regex("[1-9][0-9]*\\.[0-9]+\\.[0-9]+"))) << *version;
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  uint32_t architecture = 0;
  ASSERT_EQ(getProcessorArchitecture(&architecture), kStatusSuccess);
  if (std::string(name.machine) == "x86_64") {
    EXPECT_EQ(architecture, kProcessorArchitectureIntel);
  }
  const std::string host = name.nodename;
  EXPECT_EQ(copyShortHostName(), host.substr(0, host.find('.')));
  EXPECT_TRUE(copyComputerName());
  EXPECT_NE(copyCpuBrand(), "");
  const std::string description = copyDeviceDescription();
  EXPECT_NE(description.find(" running " + osName() + " " + *version + " on "), std::string::npos) << description;
  if (access("/etc/machine-id", R_OK) == 0) {
    EXPECT_TRUE(std::regex_match(copyPlatformUuid().value_or(""),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  }
  uint32_t flags = 0;
  ASSERT_EQ(getAddressReachabilityFlags(sockAddress("127.0.0.1:80"), &flags), kStatusSuccess);
  char text[9];
  ASSERT_EQ(formatReachabilityFlags(flags, text, sizeof text), kStatusSuccess);
  EXPECT_STREQ(text, "R-----ld");
  int32_t percent = -1;
  const Status power = getPowerSourceInfo(nullptr, &percent, nullptr, nullptr, nullptr, nullptr);
  if (copyPowerSourceDescription()) {
    EXPECT_TRUE(percent == 255 || (percent >= 0 && percent <= 100)) << percent;
  } else {
    EXPECT_EQ(power, kStatusFail);
  }
}

}  // namespace
}  // namespace krv
