// KRVVPNConfigPermissions: whether the configuration windows may add,
// delete, edit or switch VPN profiles now, and which message to show when
// not. Combines the server's permission to configure the client, whether the
// application created the profile, and whether the connection is busy with
// it. Nothing is enforced here; the windows enable their controls from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::app {

class KRVVPNConfig;

enum KRVConfigAction : int32_t {
  KRVConfigActionAdd = 0,
  KRVConfigActionDelete = 1,
  KRVConfigActionEdit = 2,
  KRVConfigActionSwitch = 3,
};

class KRVVPNConfigPermissions {
 public:
  KRVVPNConfigPermissions() = delete;

  // True when allowed. A refusal puts its localized message into `message`
  // when given; an allowed action leaves it untouched.
  static bool allowConfigAction(int32_t action, const KRVVPNConfig* configuration, std::string* message);

  static bool allowConfigAdd() { return allowConfigAction(KRVConfigActionAdd, nullptr, nullptr); }
  static bool allowConfigAddWithError(std::string* message) {
    return allowConfigAction(KRVConfigActionAdd, nullptr, message);
  }
  static bool allowConfigDelete(const KRVVPNConfig* c) { return allowConfigAction(KRVConfigActionDelete, c, nullptr); }
  static bool allowConfigDeleteWithError(const KRVVPNConfig* c, std::string* message) {
    return allowConfigAction(KRVConfigActionDelete, c, message);
  }
  static bool allowConfigEdit(const KRVVPNConfig* c) { return allowConfigAction(KRVConfigActionEdit, c, nullptr); }
  static bool allowConfigEditWithError(const KRVVPNConfig* c, std::string* message) {
    return allowConfigAction(KRVConfigActionEdit, c, message);
  }
  static bool allowConfigSwitch() { return allowConfigAction(KRVConfigActionSwitch, nullptr, nullptr); }
  static bool allowConfigSwitchWithError(std::string* message) {
    return allowConfigAction(KRVConfigActionSwitch, nullptr, message);
  }
};

}  // namespace krv::app
