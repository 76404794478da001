// TunnelProtocolConfiguration: what the profile conversion reads of the VPN
// profile's tunnel protocol, as the provider takes it from the VPN
// configuration store: the client identity's persistent reference, the
// provider dictionary, the server address, the user name and the password's
// persistent reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"

struct TunnelProtocolConfiguration {
  std::optional<std::vector<uint8_t>> identityReference;
  std::optional<krv::platform::PlistValue::Dictionary> providerConfiguration;
  std::optional<std::string> serverAddress;
  std::optional<std::string> username;
  std::optional<std::vector<uint8_t>> passwordReference;
};

// The provider's routing method that routes by source application.
constexpr uint32_t kRoutingBySourceApplication = 2;
