// The reporting settings of the tests of the settings, of reporting and of
// its end-to-end cases: an in-memory configuration store (ConfigTestEnv)
// with a current profile and subkey, the numbered server settings set by
// number (encrypted and user-scoped ones as the store keeps them) and the
// device's PID.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/config_test_env.h"
#include "util/config/config_store.h"
#include "util/config/server_setting_table.h"
#include "util/config/settings_encryption.h"

namespace krv::reporting::testing_support {

class ReportingSettingsEnv {
 public:
  ReportingSettingsEnv() {
    env.profile->set("Work");
    configSetCurrentSubkey("GWS vpn.example.org");
    const std::u16string version = u"14.56";
    configSetWideString(version.data(), 5, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey);
    configCreateEncryptionKey(kSettingsKeyLength);
  }
  // Sets a numbered setting to a text ("" is an empty text).
  void set(uint32_t id, const std::string& utf8) {
    const std::u16string text(utf8.begin(), utf8.end());  // ASCII in these tests
    char name[9];
    settingValueName(id, name, sizeof name);
    const char* subkey = settingIsUserScoped(id) ? "UserSettings" : "Settings";
    if (settingIsEncrypted(id)) {
      configSetSecret(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                      ConfigScope::ProfileCurrentSubkey, kProtectSetting);
    } else {
      configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                          ConfigScope::ProfileCurrentSubkey);
    }
  }
  void clear(uint32_t id) {
    char name[9];
    settingValueName(id, name, sizeof name);
    (void)configDeleteValue(name, settingIsUserScoped(id) ? "UserSettings" : "Settings",
                            ConfigScope::ProfileCurrentSubkey);
  }
  void setPid(const std::string& pid) {
    configSetBinary(pid.data(), static_cast<uint32_t>(pid.size()), "PID", nullptr, ConfigScope::Global);
  }
  // The reporting server, its pin and token, and the PID.
  void configure(const std::string& address, const std::string& thumbprint, const std::string& token = "tok-3",
                 const std::string& pid = "PID-1234") {
    set(24876, address);
    set(24877, thumbprint);
    set(24875, token);
    setPid(pid);
  }

  krv::testing::ConfigTestEnv env;
};

}  // namespace krv::reporting::testing_support
