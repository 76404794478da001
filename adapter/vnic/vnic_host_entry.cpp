// The engine host's virtual-adapter entry points: apply for the session's
// virtual address, connect, and update.
#include "services/extension/extension_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/engine_bridge/engine_bridge.h"
#include "services/session/session_services.h"
#include "adapter/vnic/vnic_configuration.h"
#include "adapter/vnic/vnic_events.h"
#include "adapter/vnic/vnic_work.h"

using namespace krv::vnicev;

Status providerApplyVnicForVip(bool force) {
  SilAddress vip{};
  if (failed(vpnGetVirtualAddress(kSilFamilyIpv4, &vip, 3))) {
    const bool block = providerBlockPreConnectedTraffic();
    if (block) {
      krv::evt::report(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_BLOCK, kEvtLevelInfo);
    } else {
      krv::evt::report(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_BYPASS, kEvtLevelInfo);
      return vnicApplyNoConfig();
    }
  } else {
    krv::evt::report(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_NORMAL, kEvtLevelInfo);
  }
  return vnicBuildAndApplyConfig(force);
}

Status providerVnicConnect() {
  if (krv::vnic::vnicConnectionState() != krv::vnic::kVnicDown) return kStatusFail;
  if (VpnExtensionInfo::isPerAppVpn() == 1) {
    krv::evt::report(EV_VNIC_START_VNIC_PER_APP, kEvtLevelDebug);
  } else {
    krv::evt::report(EV_VNIC_START_VNIC_STANDARD_MODE, kEvtLevelDebug);
  }
  const Status status = providerApplyVnicForVip(false);
  if (status >= 0) krv::krPluginFinishStartup();
  return status;
}

Status providerVnicUpdate(bool force) {
  const uint32_t state = krv::vnic::vnicConnectionState();
  if (state != krv::vnic::kVnicConnecting && state != krv::vnic::kVnicUp) return kStatusFail;
  return providerApplyVnicForVip(force);
}
