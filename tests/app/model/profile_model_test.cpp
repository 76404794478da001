// KRVVPNConfig over the memory VpnManagerClient: the record of a new
// profile, what a save keeps and drops of the provider dictionary, the
// default-user marker, the disconnect before an edit of the connected
// profile, removal of the connected profile with its settings, the text
// description, validation, the display string, equality and order.
#include <gtest/gtest.h>

#include <regex>

#include "tests/app/model/model_fixture.h"

namespace profile_model_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::netext::OptionalError;
using krv::platform::PlistValue;
using Value = nlohmann::json;

class ProfileModelTest : public ModelTest {
 protected:
  // The stored record of a profile.
  std::optional<krv::netext::VpnConfiguration> stored(const std::string& name) {
    std::optional<krv::netext::VpnConfiguration> out;
    vpn_->loadAllFromPreferences(
        [&](const std::vector<krv::netext::ControlProfileEntry>& entries, const OptionalError&) {
          for (const auto& e : entries) {
            if (e.name == name) out = e.configuration;
          }
        });
    pump();
    return out;
  }
  KRVVPNConfig loaded(const std::string& name) {
    auto record = stored(name);
    EXPECT_TRUE(record) << name;
    return KRVVPNConfig(std::make_shared<KRVTunnelProviderManager>(record.value_or(krv::netext::VpnConfiguration{})));
  }
  // Saves and runs the store's completion; the error it got.
  OptionalError save(KRVVPNConfig& config, std::optional<std::string>* id = nullptr) {
    OptionalError error;
    bool done = false;
    const auto returned = config.saveWithCompletionHandler([&](const OptionalError& e) {
      error = e;
      done = true;
    });
    if (id) *id = returned;
    pump();
    EXPECT_TRUE(done);
    return error;
  }
  void connect(const std::string& name) {
    KRVAppSettings::setLastUsedProfileId("ID-" + name);
    select();
    vpn_->setStatus(name, krv::netext::kVpnStatusConnected);
    pump();
  }
};

TEST_F(ProfileModelTest, ANewProfileGetsItsRecord) {
  KRVVPNConfig config;
  config.name = "Corp VPN";
  config.server = "vpn.example.com";
  config.enabled = true;
  std::optional<std::string> id;
  EXPECT_FALSE(save(config, &id));
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << *id;
  EXPECT_FALSE(config.profileId);  // the model's own field is never written
  const auto record = stored(*id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->localizedDescription, "Corp VPN");
  EXPECT_EQ(record->serverAddress, "vpn.example.com");
  EXPECT_TRUE(record->enabled);
  const PlistValue::Dictionary golden{{"blockpreconnectedtraffic", "false"},
                                      {"createdbytessaru", "true"},
                                      {"profileid", *id},
                                      {"validateserver", "true"},
                                      {"validatetessaruserverui", "true"}};
  EXPECT_EQ(record->providerConfiguration, golden);  // no "port"
  EXPECT_EQ(authorizer_->created, 1);
  EXPECT_EQ(authorizer_->freed, 1);
  // The model now refers to the saved manager; a second save keeps the identifier.
  std::optional<std::string> again;
  EXPECT_FALSE(save(config, &again));
  EXPECT_EQ(again, id);
}

TEST_F(ProfileModelTest, ASaveKeepsTheKnownProviderKeysAndDropsTheRest) {
  store(record("corp", "vpn.example.com",
               PlistValue::Dictionary{{"profileid", "P1"},
                                      {"Domain", "CORP"},
                                      {"BlockPreConnectedTraffic", "YES"},
                                      {"validatetessaruserver", "no"},
                                      {"mystery", "x"},
                                      {"port", "443"}}));
  KRVVPNConfig config = loaded("corp");
  EXPECT_EQ(config.serverPort, "443");
  EXPECT_TRUE(config.imaValidateCertOverridePresent);
  config.serverPort = "8443";
  EXPECT_FALSE(save(config));
  const auto dictionary = stored("corp")->providerConfiguration;
  EXPECT_EQ(dictionary.at("domain"), PlistValue("CORP"));
  EXPECT_EQ(dictionary.at("blockpreconnectedtraffic"), PlistValue("true"));
  EXPECT_EQ(dictionary.at("validatetessaruserver"), PlistValue("false"));
  EXPECT_EQ(dictionary.at("port"), PlistValue("8443"));
  EXPECT_EQ(dictionary.at("profileid"), PlistValue("P1"));
  EXPECT_EQ(dictionary.count("mystery"), 0u);
  EXPECT_EQ(dictionary.count("Domain"), 0u);
}

TEST_F(ProfileModelTest, TheDefaultUserMarkerCountsAsCreatedByTheApplication) {
  auto pushed = record("pushed", "vpn.example.com", PlistValue::Dictionary{{"profileid", "P2"}});
  pushed.username = kDefaultTessaruUser;
  store(pushed);
  KRVVPNConfig config = loaded("pushed");
  EXPECT_TRUE(config.createdByTessaru);
  EXPECT_FALSE(save(config));
  EXPECT_EQ(stored("pushed")->providerConfiguration.at("createdbytessaru"), PlistValue("false"));
  EXPECT_EQ(stored("pushed")->username, kDefaultTessaruUser);  // never written by the model
  EXPECT_TRUE(loaded("pushed").createdByTessaru);

  auto other = record("other", "vpn.example.com", PlistValue::Dictionary{{"profileid", "P3"}});
  other.username = "__default_tessaru_user__";
  store(other);
  EXPECT_FALSE(loaded("other").createdByTessaru);
}

TEST_F(ProfileModelTest, EditingTheConnectedProfilesPortDisconnectsFirstANewNameDoesNot) {
  store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}, {"port", "443"}}));
  connect("corp");
  KRVVPNConfig config = loaded("corp");
  config.name = "Renamed";
  EXPECT_FALSE(save(config));
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 0u);
  config.serverPort = "0443";  // the same port as a number
  EXPECT_FALSE(save(config));
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 0u);
  config.serverPort = "8443";
  EXPECT_FALSE(save(config));
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 1u);
  EXPECT_EQ(stored("corp")->providerConfiguration.at("port"), PlistValue("8443"));
  config.server = "vpn2.example.com";
  EXPECT_FALSE(save(config));
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 2u);
}

TEST_F(ProfileModelTest, RemovingTheConnectedProfileDisconnectsBlocksAndDeletesOnlyItsSettings) {
  store(record("abc", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-abc"}}));
  ASSERT_EQ(krv::configStoreSetObject("krv\\Profiles\\ID-abc\\Settings\\LastDisconnectReason", int64_t{5}),
            kStatusSuccess);
  ASSERT_EQ(krv::configStoreSetObject("krv\\Profiles\\ID-abcd\\Settings\\LastDisconnectReason", int64_t{6}),
            kStatusSuccess);
  connect("abc");
  KRVVPNConfig config = loaded("abc");
  OptionalError error = krv::netext::ProviderError{};
  EXPECT_TRUE(config.removeWithCompletionHandler([&error](const OptionalError& e) { error = e; }));
  EXPECT_EQ(env_.log.count("Connected configuration is being deleted. Disconnecting."), 1u);
  EXPECT_EQ(ipc_->count(kIpcPreDisconnect), 1u);
  EXPECT_TRUE(model()->blockConnections());
  pump();
  EXPECT_FALSE(error);
  EXPECT_FALSE(model()->isConfigured());
  EXPECT_FALSE(stored("abc"));
  const auto all = KRVAppSettings::asDictionary();
  EXPECT_EQ(all.count("krv\\Profiles\\ID-abc\\Settings\\LastDisconnectReason"), 0u);
  EXPECT_EQ(all.count("krv\\Profiles\\ID-abcd\\Settings\\LastDisconnectReason"), 1u);
  advance(10000);
  EXPECT_FALSE(model()->blockConnections());
}

TEST_F(ProfileModelTest, RemovingAProfileWithoutAManagerFails) {
  KRVVPNConfig config;
  config.name = "never saved";
  std::optional<std::string> error;
  EXPECT_FALSE(config.removeWithCompletionHandler([&error](const OptionalError& e) { error = e->description; }));
  EXPECT_EQ(error, "Could not delete configuration. Configuration does not have a manager.");
}

TEST_F(ProfileModelTest, TheDescriptionBlanksThePasswordWithCrLfLines) {
  auto r = record("corp", "vpn.example.com",
                  PlistValue::Dictionary{{"password", "secret"}, {"port", "443"}, {"profileid", "P1"}});
  r.username = "alice";
  r.localizedDescription = "Corp VPN";
  store(r);
  EXPECT_EQ(loaded("corp").description(),
            "{\r\n"
            "    Enabled = YES;\r\n"
            "    \"On-Demand Enabled\" = NO;\r\n"
            "    \"On-Demand Rules\" = (\r\n"
            "    );\r\n"
            "    \"Per-App Rules\" = nil;\r\n"
            "    \"Profile Name\" = \"Corp VPN\";\r\n"
            "    Protocol = {\r\n"
            "        Certificate = \"\";\r\n"
            "        \"Password reference\" = \"\";\r\n"
            "        \"Proxy Settings\" = {\r\n"
            "        };\r\n"
            "        Server = vpn.example.com;\r\n"
            "        User = alice;\r\n"
            "        \"Vendor Dictionary\" = {\r\n"
            "            password = \"\";\r\n"
            "            port = 443;\r\n"
            "            profileid = P1;\r\n"
            "        };\r\n"
            "    };\r\n"
            "}");
}

TEST_F(ProfileModelTest, ValidationAndAuthorizationFailuresSaveNothing) {
  const struct {
    const char* name;
    const char* server;
    const char* port;
    std::string error;
  } cases[] = {
      {" \t ", "vpn.example.com", nullptr, krv::Localizations::DescriptionRequired()},
      {"x", nullptr, nullptr, krv::Localizations::ServerRequired()},
      {"x", "vpn example.com", nullptr, krv::Localizations::ServerWhitespaceDisallowed()},
      {"x", "vpn.example.com", "", krv::Localizations::PortMustBeInteger()},
  };
  for (const auto& c : cases) {
    KRVVPNConfig config;
    config.name = c.name;
    if (c.server) config.server = c.server;
    if (c.port) config.serverPort = c.port;
    std::optional<std::string> error;
    EXPECT_FALSE(config.saveWithCompletionHandler([&error](const OptionalError& e) { error = e->description; }));
    EXPECT_EQ(error, c.error);  // before the save returned
  }
  authorizer_->failWith = krv::platform::kAuthorizationDenied;
  KRVVPNConfig config;
  config.name = "x";
  config.server = "vpn.example.com";
  std::optional<std::string> error;
  EXPECT_TRUE(config.saveWithCompletionHandler([&error](const OptionalError& e) { error = e->description; }));
  EXPECT_EQ(error, krv::Localizations::NotAuthorized());
  EXPECT_EQ(env_.log.count("Authorization to save configuration failed with error -60005"), 1u);
  pump();
  for (const auto& r : vpn_->requests()) EXPECT_NE(r, "save");
}

TEST(ProfileModelValidation, PortTable) {
  const struct {
    std::optional<std::string> port;
    bool valid;
  } cases[] = {{"0", false},    {"65536", false}, {"-1", false}, {"+80", false}, {" 443", false}, {"", false},
               {"443", true},   {"0443", true},   {"1", true},   {"65535", true}, {std::nullopt, true},
               {"99999999999999999999999", false}};
  for (const auto& c : cases) {
    OptionalError error;
    EXPECT_EQ(KRVVPNConfig::validateServerPort(c.port, &error), c.valid) << c.port.value_or("(none)");
    EXPECT_EQ(error.has_value(), !c.valid);
  }
}

TEST(ProfileModelValidation, DisplayStringSplit) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> server;
    std::optional<std::string> port;
  } cases[] = {
      {"[fe80::1]:8443", "[fe80::1]", "8443"},
      {"[fe80::1]", "[fe80::1]", std::nullopt},
      {"[fe80::1]:", "[fe80::1]", ""},
      {"fe80::1", "fe80::1", std::nullopt},
      {"vpn.example.com:", "vpn.example.com", ""},
      {"vpn.example.com:443", "vpn.example.com", "443"},
      {"a:b:c", "a:b:c", std::nullopt},
      {"]x[:1", "]x[", "1"},  // brackets out of order: the single-colon rule
      {"vpn.example.com", "vpn.example.com", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> server = "untouched", port = "untouched";
    KRVVPNConfig::parseServerDisplayString(c.text, &server, &port);
    EXPECT_EQ(server, c.server) << c.text.value_or("(none)");
    EXPECT_EQ(port, c.port) << c.text.value_or("(none)");
  }
  OptionalError error;
  EXPECT_FALSE(KRVVPNConfig::validateServerDisplayString("vpn.example.com:", &error));
  EXPECT_EQ(error->description, krv::Localizations::PortMustBeInteger());
  EXPECT_TRUE(KRVVPNConfig::validateServerDisplayString("[fe80::1]:8443", nullptr));

  KRVVPNConfig config;
  config.setServerAndPortFromDisplayString("[fe80::1]:8443");
  EXPECT_EQ(config.serverDisplayString(), "[fe80::1]:8443");
  config.server.reset();
  EXPECT_EQ(config.serverDisplayString(), "8443");
  config.serverPort.reset();
  EXPECT_FALSE(config.serverDisplayString());
}

TEST(ProfileModelOrder, SortedByNameThenServerWithoutRegardToCase) {
  auto manager = [](const char* name, const char* server) {
    krv::netext::VpnConfiguration r;
    r.name = name;
    r.serverAddress = server;
    return std::make_shared<KRVTunnelProviderManager>(r);
  };
  const auto sorted = KRVVPNConfig::sortedConfigurationsFromManagers(
      {manager("Beta", "b.example.com"), manager("same", "Z.example.com"), manager("alpha", "a.example.com"),
       manager("SAME", "y.example.com")});
  std::vector<std::string> order;
  for (const auto& c : sorted) order.push_back(*c.name + "@" + *c.server);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha@a.example.com", "Beta@b.example.com", "SAME@y.example.com",
                                             "same@Z.example.com"}));
  EXPECT_TRUE(KRVVPNConfig::sortedConfigurationsFromManagers({}).empty());
}

TEST(ProfileModelOrder, Equality) {
  KRVVPNConfig a, b;
  a.name = b.name = "corp";
  a.server = b.server = "vpn.example.com";
  EXPECT_TRUE(a.isEqualToConfig(&b));
  EXPECT_FALSE(a.isEqualToConfig(nullptr));
  b.profileId = "P1";
  EXPECT_TRUE(a.isEqualToConfig(&b));   // a has no identifier: name and server decide
  EXPECT_FALSE(b.isEqualToConfig(&a));  // b has one: a without one is never equal
  a.profileId = "P1";
  a.name = "renamed";
  EXPECT_TRUE(b.isEqualToConfig(&a));
  KRVVPNConfig c, d;
  EXPECT_FALSE(c.isEqualToConfig(&d));  // absent values equal nothing
  EXPECT_EQ(c.zancfgProfileId(), "");
  c.server = "vpn.example.com";
  EXPECT_EQ(c.zancfgProfileId(), "vpn.example.com");
}

TEST_F(ProfileModelTest, TheImplicitAuthenticationCheckFollowsTheStoreUnlessAnAdministratorSetIt) {
  store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}}));
  connect("corp");
  ASSERT_EQ(krv::configSetDword(0, "ValidateIMACert", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  auto active = model()->activeConfiguration();
  active->setImaValidateCert();
  pump();
  EXPECT_FALSE(active->imaValidateCert);
  EXPECT_EQ(stored("corp")->providerConfiguration.at("validatetessaruserverui"), PlistValue("false"));
  EXPECT_EQ(env_.log.count("Changed IMA Validation for configuration corp"), 1u);

  active->imaValidateCertOverridePresent = true;
  active->imaValidateCert = true;
  const int saves = authorizer_->created;
  active->setImaValidateCert();
  EXPECT_TRUE(active->imaValidateCert);
  EXPECT_EQ(authorizer_->created, saves);
}

}  // namespace profile_model_test
