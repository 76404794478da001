#include <gtest/gtest.h>

#include <cstring>

#include "shared/device_info.h"
#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"

namespace krv {
namespace {

using platform::DefaultsValue;

class ConfigTextValuesTest : public ::testing::Test {
 protected:
  ConfigTextValuesTest() { env_.profile->set("Work"); }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(ConfigTextValuesTest, WideStringsAreStoredAsStringsAndReadWithExactCapacity) {
  const std::u16string text = u"Gr\u00FC\u00DFe \U0001F600";
  ASSERT_EQ(configSetWideString(text.data(), static_cast<uint32_t>(text.size()), "Name", "Sub",
                                ConfigScope::ProfileSettings),
            kStatusSuccess);
  EXPECT_EQ(env_.defaults->objectForKey("krv\\Profiles\\Work\\Settings\\Sub\\Name"),
            DefaultsValue(std::string("Gr\u00FC\u00DFe \U0001F600")));
  uint32_t count = 0;
  ASSERT_EQ(configGetWideString(nullptr, &count, "Name", "Sub", ConfigScope::ProfileSettings), kStatusSuccess);
  EXPECT_EQ(count, text.size() + 1);
  std::vector<char16_t> buffer(text.size() + 1, u'x');
  count = static_cast<uint32_t>(text.size());
  EXPECT_EQ(configGetWideString(buffer.data(), &count, "Name", "Sub", ConfigScope::ProfileSettings), kStatusFail);
  EXPECT_EQ(count, text.size() + 1);
  count = static_cast<uint32_t>(text.size() + 1);
  ASSERT_EQ(configGetWideString(buffer.data(), &count, "Name", "Sub", ConfigScope::ProfileSettings), kStatusSuccess);
  EXPECT_EQ(std::u16string(buffer.data()), text);

  const char16_t lone[] = {0xD800};
  EXPECT_EQ(configSetWideString(lone, 1, "Bad", nullptr, ConfigScope::Global), kStatusFail);
}

TEST_F(ConfigTextValuesTest, AllocatingAndUtf8Readers) {
  const std::string text = "vpn.example.org";
  ASSERT_EQ(configSetUtf8String(text.data(), static_cast<uint32_t>(text.size()), "Host", nullptr, ConfigScope::Global),
            kStatusSuccess);
  SecureString utf8;
  ASSERT_EQ(configGetUtf8String(utf8, "Host", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(std::string(utf8.c_str()), text);
  EXPECT_EQ(utf8.size(), text.size());
  SecureWideString wide;
  ASSERT_EQ(configGetWideStringAlloc(wide, "Host", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_EQ(wide.size(), text.size());
  EXPECT_EQ(configGetWideStringAlloc(wide, "Missing", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(wide.length(), 1u);
  configSetUtf8String("", 0, "Empty", nullptr, ConfigScope::Global);
  ASSERT_EQ(configGetUtf8String(utf8, "Empty", nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_TRUE(utf8.empty());
  const char bad[] = "\xC0\x80";
  EXPECT_EQ(configSetUtf8String(bad, 2, "Bad", nullptr, ConfigScope::Global), kStatusFail);
  EXPECT_FALSE(env_.defaults->objectForKey("krv\\Settings\\Bad"));
}

TEST_F(ConfigTextValuesTest, CurrentSubkeyIsWrittenAsText) {
  EXPECT_EQ(configSetCurrentSubkey("GWS 10.0.0.1"), kStatusSuccess);
  EXPECT_EQ(configBuildKeyPath(nullptr, ConfigScope::ProfileCurrentSubkey), "krv\\Profiles\\Work\\GWS 10.0.0.1");
  env_.defaults->failWrites(true);
  EXPECT_EQ(configSetCurrentSubkey("GWS other"), kStatusSuccess);  // whatever the store answered
}

TEST_F(ConfigTextValuesTest, EnumerationYieldsEachChildOnceInOrder) {
  for (const char* key : {"krv\\Profiles\\Work\\State\\QOR State\\Pool-Pid",
                          "krv\\Profiles\\Work\\State\\QOR State\\Peer-1\\a",
                          "krv\\Profiles\\Work\\State\\QOR State\\Peer-1\\b", "krv\\Profiles\\Work\\State\\Other"}) {
    env_.defaults->setObject(key, DefaultsValue(int64_t{1}));
  }
  ConfigEnumContext* context = nullptr;
  char name[64];
  std::vector<std::string> children;
  while (succeeded(configEnumSubkey(name, sizeof name, &context, "QOR State", ConfigScope::ProfileState))) {
    children.push_back(name);
    // Deleting what was visited does not disturb the enumeration.
    configDeleteKey((std::string("QOR State\\") + name).c_str(), ConfigScope::ProfileState);
    configDeleteValue(name, "QOR State", ConfigScope::ProfileState);
  }
  EXPECT_EQ(children, (std::vector<std::string>{"Peer-1", "Pool-Pid"}));
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(env_.defaults->objectForKey("krv\\Profiles\\Work\\State\\Other"));
}

TEST_F(ConfigTextValuesTest, EnumerationEdges) {
  ConfigEnumContext* context = nullptr;
  char name[4];
  EXPECT_EQ(configEnumSubkey(name, sizeof name, &context, nullptr, ConfigScope::Global), kStatusFail);  // empty store
  EXPECT_EQ(context, nullptr);
  env_.defaults->setObject("krv\\Settings\\LongChildName", DefaultsValue(int64_t{1}));
  env_.defaults->setObject("krv\\Settings\\Zed", DefaultsValue(int64_t{1}));
  ASSERT_EQ(configEnumSubkey(name, sizeof name, &context, nullptr, ConfigScope::Global), kStatusSuccess);
  EXPECT_STREQ(name, "Lon");  // cut to the buffer, still a success
  configEnumSubkeyClose(&context);
  EXPECT_EQ(context, nullptr);
  configEnumSubkeyClose(&context);
  env_.profile->set("");
  EXPECT_EQ(configEnumSubkey(name, sizeof name, &context, nullptr, ConfigScope::ProfileState), kStatusFail);
  EXPECT_EQ(context, nullptr);
}

TEST_F(ConfigTextValuesTest, RegistryQueryOfTheComputerName) {
  const auto computer = normalizedDeviceName();
  ASSERT_TRUE(computer);
  uint32_t size = 0;
  ASSERT_EQ(configQueryRegistryValue(nullptr, &size, "System\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                                     "ComputerName"),
            kStatusSuccess);
  const std::u16string units = utf8ToU16String(computer->data(), computer->size());
  EXPECT_EQ(size, (units.size() + 1) * 2);
  std::vector<char16_t> buffer(units.size() + 1);
  uint32_t small = size - 2;
  EXPECT_EQ(configQueryRegistryValue(buffer.data(), &small, nullptr, "ComputerName"), kStatusFail);
  EXPECT_EQ(small, size);
  ASSERT_EQ(configQueryRegistryValue(buffer.data(), &size, nullptr, "ComputerName"), kStatusSuccess);
  EXPECT_EQ(std::u16string(buffer.data()), units);
  EXPECT_EQ(configQueryRegistryValue(nullptr, nullptr, nullptr, "ComputerName"), kStatusFail);
  uint32_t nonzero = 4;
  EXPECT_EQ(configQueryRegistryValue(nullptr, &nonzero, nullptr, "ComputerName"), kStatusFail);

  const uint8_t blob[3] = {1, 2, 3};
  configSetBinary(blob, 3, "Value", "Sub", ConfigScope::ProfileSettings);
  uint8_t out[2];
  size = sizeof out;
  EXPECT_EQ(configQueryRegistryValue(out, &size, "Sub", "Value"), kStatusFail);  // more data reduced to a failure
  EXPECT_EQ(size, 3u);
}

}  // namespace
}  // namespace krv
