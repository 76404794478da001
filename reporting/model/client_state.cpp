#include "reporting/model/client_state.h"

#include "reporting/model/krv_system_info.h"

namespace krv::reporting {

TessaruClientState::TessaruClientState() : deviceName(KRVSystemInfo::deviceName()) {}

const std::string& TessaruClientState::tessaruClientVersion() {
  static const std::string value = KRVSystemInfo::clientVersion();
  return value;
}

const std::optional<std::string>& TessaruClientState::osName() {
  static const std::optional<std::string> value = KRVSystemInfo::osName();
  return value;
}

const std::optional<std::string>& TessaruClientState::osVersion() {
  static const std::optional<std::string> value = KRVSystemInfo::osVersion();
  return value;
}

const std::optional<std::string>& TessaruClientState::deviceManufacturer() {
  static const std::optional<std::string> value = KRVSystemInfo::manufacturer();
  return value;
}

const std::optional<std::string>& TessaruClientState::deviceModel() {
  static const std::optional<std::string> value = KRVSystemInfo::model();
  return value;
}

}  // namespace krv::reporting
