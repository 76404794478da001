// The reporting controller's stop as the packet-tunnel provider reaches it:
// when the tunnel stops, the provider hands the stop's disconnect reason to
// reporting (KRVReporting stopReporting:), which sits above the provider and
// installs the hook at the extension's start. Without a hook nothing is
// told. The hook is set before any tunnel starts and cleared after the last
// one has stopped.
#pragma once

#include <cstdint>
#include <functional>

namespace krv::provider {

void setReportingStopHook(std::function<void(int32_t reason)> hook);
// Calls the hook, if one is installed.
void stopReportingForTunnelStop(int32_t reason);

}  // namespace krv::provider
