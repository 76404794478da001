// The configuration store's and the shared keychain's primitives over the
// extension's real service: typed reads and their statuses, writes seen by the
// next read, the keychain's read-modify-write that creates the item, and the
// failure values without the extension.
#include "app/config/xpc_config_backend.h"

#include <gtest/gtest.h>

#include "tests/app/xpc/app_service_fixture.h"
#include "config/config_store.h"

namespace xpc_config_test {

using krv::ConfigObject;
using krv::ConfigObjectType;
using krv::app::XpcConfigBackend;
using krv::app::XpcSharedKeychainBackend;
using namespace krv::app_service_fixture;

constexpr Status kNoAnswer = static_cast<Status>(0x80000000);

class XpcConfigTest : public ::testing::Test {
 protected:
  XpcConfigTest() { EXPECT_TRUE(service_.start()); }

  AppClientEnv env_;
  RealExtensionService service_{env_.dir.path()};
  XpcConfigBackend store_;
};

TEST_F(XpcConfigTest, WritesAreReadBackWithTheirTypes) {
  env_.presence->present = true;
  EXPECT_EQ(store_.setObject("krv\\Settings\\Name", ConfigObject{std::string("gw")}), kStatusSuccess);
  EXPECT_EQ(store_.setObject("krv\\Settings\\Port", ConfigObject{int64_t{443}}), kStatusSuccess);
  EXPECT_EQ(store_.setObject("krv\\Settings\\Blob", ConfigObject{krv::platform::DefaultsData{1, 2, 3}}),
            kStatusSuccess);
  struct Case {
    const char* key;
    ConfigObjectType type;
    Status status;
    ConfigObject value;  // what the out-argument holds afterwards
  } cases[] = {
      {"krv\\Settings\\Name", ConfigObjectType::String, 0, std::string("gw")},
      {"krv\\Settings\\Port", ConfigObjectType::Number, 0, int64_t{443}},
      {"krv\\Settings\\Blob", ConfigObjectType::Data, 0, krv::platform::DefaultsData{1, 2, 3}},
      {"krv\\Settings\\Name", ConfigObjectType::Number, kNoAnswer, std::string("preset")},
      {"krv\\Settings\\Absent", ConfigObjectType::String, kStatusNotFound, std::string("preset")},
  };
  for (const auto& c : cases) {
    ConfigObject out = std::string("preset");
    EXPECT_EQ(store_.getObject(c.key, c.type, &out), c.status) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
  }
  EXPECT_EQ(store_.hasKey("krv\\Settings\\Name"), kStatusSuccess);
  const auto all = store_.copyAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  EXPECT_EQ(store_.removeKey("krv\\Settings\\Name"), kStatusSuccess);
  EXPECT_EQ(store_.hasKey("krv\\Settings\\Name"), kStatusNotFound);
  EXPECT_EQ(store_.removeKeysIf([](std::string_view key) { return key.ends_with("Port"); }), kStatusSuccess);
  EXPECT_EQ(store_.copyAll()->size(), 1u);
}

TEST_F(XpcConfigTest, WithoutTheExtensionEveryPrimitiveFailsAtOnce) {
  ConfigObject out = std::string("preset");
  EXPECT_EQ(store_.getObject("krv\\Settings\\Name", ConfigObjectType::String, &out), kNoAnswer);
  EXPECT_EQ(std::get<std::string>(out), "preset");
  EXPECT_EQ(store_.setObject("krv\\Settings\\Name", ConfigObject{std::string("x")}), kNoAnswer);
  EXPECT_EQ(store_.hasKey("krv\\Settings\\Name"), kNoAnswer);
  EXPECT_EQ(store_.removeKey("krv\\Settings\\Name"), kNoAnswer);
  EXPECT_FALSE(store_.copyAll());

  XpcSharedKeychainBackend keychain;
  krv::KeychainErrorText error;
  krv::platform::KeychainStatus status = 0;
  EXPECT_FALSE(keychain.copySettingsDictionary(&error, &status));
  EXPECT_EQ(status, -1);
  EXPECT_EQ(error, std::string("Error retrieving shared keychain dictionary, the XPC client is not connected"));
  EXPECT_EQ(keychain.updateSettingsDictionary({}), -1);
  EXPECT_EQ(keychain.addSettingsDictionary({}), -1);

  // The value functions give up with that text and write nothing.
  krv::sharedKeychainSetBackend(std::make_shared<XpcSharedKeychainBackend>());
  krv::KeychainErrorText setError;
  const krv::platform::PlistValue value(std::string("v"));
  krv::sharedKeychainSetValue("k", &value, &setError);
  krv::sharedKeychainSetBackend(nullptr);
  EXPECT_EQ(setError, std::string("Error retrieving shared keychain dictionary, the XPC client is not connected"));
  EXPECT_FALSE(krv::keychainCopySettingsDictionary(nullptr, nullptr));
  EXPECT_TRUE(env_.log.lines().empty());
}

TEST_F(XpcConfigTest, TheKeychainReadModifyWriteCreatesTheItemThroughTheAdd) {
  env_.presence->present = true;
  XpcSharedKeychainBackend keychain;
  krv::KeychainErrorText error;
  krv::platform::KeychainStatus status = 0;
  EXPECT_FALSE(keychain.copySettingsDictionary(&error, &status));
  EXPECT_EQ(status, krv::platform::kKeychainItemNotFound);
  EXPECT_FALSE(error) << "a missing item has no error text";

  krv::sharedKeychainSetBackend(std::make_shared<XpcSharedKeychainBackend>());
  const krv::platform::PlistValue version(std::string("14.56"));
  krv::KeychainErrorText setError;
  krv::sharedKeychainSetValue(krv::kKeychainTessaruVersion, &version, &setError);
  EXPECT_FALSE(setError);
  // The extension's own item now holds it; a second write goes through the update.
  const krv::platform::PlistValue other(int64_t{7});
  krv::sharedKeychainSetValue("Other", &other, &setError);
  EXPECT_FALSE(setError);
  const auto read = krv::sharedKeychainGetValue(krv::kKeychainTessaruVersion, nullptr);
  krv::sharedKeychainSetBackend(nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->as<std::string>(), "14.56");
  const auto item = krv::keychainCopySettingsDictionary(nullptr, nullptr);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 2u);
}

}  // namespace xpc_config_test
