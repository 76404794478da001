// EngineConnectionInfo: a picture of the engine's current connection for the
// platform layer (the extension's session-details IPC reply and reporting's
// session details): connection state, addresses, the interface that carries
// the tunnel, compression, security class and the active policies' names.
// Made on the caller's stack from the session core's accessors, each taking
// its own locks; the fields are not one atomic picture. Also the two entry
// points through which engine code reads and writes the per-application
// flag of the shared extension state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class EngineConnectionInfo {
 public:
  // Interface types.
  static constexpr int32_t kTypeNotFilled = 0;
  static constexpr int32_t kTypeOther = 1;
  static constexpr int32_t kTypeWifi = 2;
  static constexpr int32_t kTypeCellular = 3;
  static constexpr int32_t kTypeBluetooth = 4;

  EngineConnectionInfo();
  EngineConnectionInfo(const EngineConnectionInfo&) = delete;
  EngineConnectionInfo& operator=(const EngineConnectionInfo&) = delete;

  std::optional<std::string> virtualAddressV6;
  std::optional<std::string> virtualAddress;
  std::optional<std::string> localAddress;
  int32_t interfaceType = kTypeNotFilled;
  int64_t interfaceSpeed = 0;
  std::optional<std::string> connectedServerAddress;
  std::optional<std::string> policyName;
  std::optional<std::string> interfaceSsid;
  int32_t connectDiagnostic = 0;
  int32_t securityClass = 0;
  uint8_t compressionEnabled = 0;
  uint8_t autoCompressionEnabled = 0;
  uint8_t autoCompressionCurrent = 0;

 private:
  void fillInterface();
};

// The per-application flag of the shared extension state.
uint32_t isPerAppVpnActive();
void setPerAppVpn(uint32_t flag);
