// NetworkSettingsApplier: puts a tunnel's network settings on the tunnel
// interface, or takes them off (null settings). The completion runs once,
// on a thread of the applier (never inside apply), with the error when the
// settings could not be applied.
//
// Implementations: NetlinkSettingsApplier (rtnetlink, netlink_settings_applier.h)
// and, for tests, RecordingSettingsApplier (tests/fixtures).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "system_vpn/provider_error.h"
#include "system_vpn/tunnel_network_settings.h"

namespace krv::netext {

using SettingsCompletion = std::function<void(const OptionalError& error)>;

class NetworkSettingsApplier {
 public:
  virtual ~NetworkSettingsApplier() = default;
  virtual void apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) = 0;
  // A fault of the machine's network the applier found and could not mend
  // (the machine's resolv.conf lost, say), for the status to show; nothing
  // while there is none.
  virtual std::optional<std::string> standingProblem() const { return std::nullopt; }
};

}  // namespace krv::netext
