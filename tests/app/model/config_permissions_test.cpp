// KRVVPNConfigPermissions: the matrix of actions over the server's
// permission, the profile's origin and the connection's state.
#include <gtest/gtest.h>

#include "app/model/config_permissions.h"
#include "tests/app/model/model_fixture.h"

namespace config_permissions_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;

class ConfigPermissionsTest : public ModelTest {
 protected:
  KRVVPNConfig profile(const std::string& id, bool created) {
    KRVVPNConfig c;
    c.profileId = id;
    c.name = id;
    c.createdByTessaru = created;
    return c;
  }
};

TEST_F(ConfigPermissionsTest, Matrix) {
  store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}}));
  KRVAppSettings::setLastUsedProfileId("ID-corp");
  select();
  const KRVVPNConfig current = profile("ID-corp", true);
  const KRVVPNConfig other = profile("ID-other", true);
  const KRVVPNConfig administrators = profile("ID-admin", false);
  const std::string admin = krv::Localizations::ClientConfigNotAllowed();
  const std::string disconnect = krv::Localizations::DisconnectToDelete();
  const std::string switching = krv::Localizations::SwitchConfigNotAllowed();
  enum State { kIdle, kConnected, kDisconnecting };
  const struct {
    State state;
    int32_t action;
    const KRVVPNConfig* config;
    std::string refusal;  // empty: allowed
  } rows[] = {
      {kIdle, KRVConfigActionAdd, nullptr, ""},          {kIdle, KRVConfigActionSwitch, nullptr, ""},
      {kIdle, KRVConfigActionEdit, &current, ""},        {kIdle, KRVConfigActionDelete, &current, ""},
      {kIdle, KRVConfigActionDelete, &administrators, admin},
      {kIdle, KRVConfigActionEdit, &administrators, admin},
      {kConnected, KRVConfigActionAdd, nullptr, ""},     {kConnected, KRVConfigActionSwitch, nullptr, switching},
      {kConnected, KRVConfigActionEdit, &current, disconnect},
      {kConnected, KRVConfigActionDelete, &current, disconnect},
      {kConnected, KRVConfigActionDelete, &other, ""},   {kConnected, KRVConfigActionEdit, &administrators, admin},
      {kDisconnecting, KRVConfigActionSwitch, nullptr, switching},
      {kDisconnecting, KRVConfigActionDelete, &current, disconnect},
      {kDisconnecting, KRVConfigActionEdit, &other, ""}, {kConnected, 42, &current, ""},
  };
  for (const auto& row : rows) {
    vpn_->setStatus("corp", row.state == kConnected       ? krv::netext::kVpnStatusConnected
                            : row.state == kDisconnecting ? krv::netext::kVpnStatusDisconnecting
                                                          : krv::netext::kVpnStatusDisconnected);
    pump();
    std::string message = "untouched";
    const bool allowed = KRVVPNConfigPermissions::allowConfigAction(row.action, row.config, &message);
    EXPECT_EQ(allowed, row.refusal.empty()) << row.state << " " << row.action;
    EXPECT_EQ(message, row.refusal.empty() ? "untouched" : row.refusal) << row.state << " " << row.action;
  }
  // A refusal without an out-argument only answers false.
  EXPECT_FALSE(KRVVPNConfigPermissions::allowConfigSwitch());
  EXPECT_FALSE(KRVVPNConfigPermissions::allowConfigDelete(&current));

  setServerSetting(1038, 0);  // A_ZANEnableControlPanel
  std::string message;
  EXPECT_FALSE(KRVVPNConfigPermissions::allowConfigAddWithError(&message));
  EXPECT_EQ(message, admin);
}

}  // namespace config_permissions_test
