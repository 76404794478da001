// KRVTessaruState: what the reporting code and the VPN test ask of the
// engine's connection: its state as reported to the application, the
// configured server, and a text picture of the current connection. Each call
// asks the session core and the configuration store afresh; nothing fails
// (an unreadable fact is absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reporting/model/reporting_records.h"

namespace krv::reporting {

class KRVTessaruState {
 public:
  KRVTessaruState() = delete;

  // The engine's connection state (numbers of TessaruConnectionState).
  static int64_t tessaruConnectionState();
  // The configured VPN server address; absent when it cannot be read.
  static std::optional<std::string> configuredTessaruServer();
  // From a fresh connection snapshot: local, virtual and server addresses
  // (absent when unknown) and the text of the connect-diagnostic code.
  static KRVSessionDetails tessaruSessionDetails();
};

}  // namespace krv::reporting
