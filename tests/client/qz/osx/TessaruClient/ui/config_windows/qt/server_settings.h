// Numbered server settings of the current profile for the window suites, as
// the gateway pushes them: a profile "Work" is made current first. Header only.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/config_test_env.h"
#include "util/config/config_store.h"
#include "util/config/server_setting_table.h"

namespace krv::window_test {

inline constexpr uint32_t kSettingCanGatherLogs = 1041;
inline constexpr uint32_t kSettingClientSetsPassthru = 1061;
inline constexpr uint32_t kSettingDefaultPassthru = 1059;

inline void setServerSetting(testing::ConfigTestEnv& config, uint32_t id, uint32_t value) {
  config.profile->set("Work");
  configSetCurrentSubkey("GWS vpn.example.org");
  configSetUtf8String("1", 1, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey);
  char name[16];
  settingValueName(id, name, sizeof name);
  const std::string text = std::to_string(value);
  configSetUtf8String(text.c_str(), static_cast<uint32_t>(text.size()), name, "Settings",
                      ConfigScope::ProfileCurrentSubkey);
}

}  // namespace krv::window_test
