// The world of the window suites: the virtual clock, a manual main queue, an
// in-memory configuration store and the IPC sink's double; and numbered
// server settings of the current profile, as the gateway pushes them (a
// profile "Work" is made current first). Header only.
#pragma once

#include <cstdint>
#include <string>

#include <memory>

#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_ipc_sink.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace krv::window_test {

struct WindowBed {
  testing::VirtualClock clock;
  testing::VirtualClock::Scope clockScope{clock};
  testing::ManualDispatch dispatch;
  testing::ConfigTestEnv config;
  std::shared_ptr<testing::FakeIpcSink> ipc = std::make_shared<testing::FakeIpcSink>();
  testing::ScopedIpcSink ipcScope{ipc};
};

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
