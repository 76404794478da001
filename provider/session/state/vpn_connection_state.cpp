#include "provider/session/state/vpn_connection_state.h"

#include <atomic>
#include <mutex>

#include "provider/session/session_services.h"

namespace {

std::atomic<uint32_t> g_state{kVpnStateUnknown};
std::recursive_mutex g_stateLock;  // the hooks may come back on the same thread
VpnConnectionHooks g_hooks;

}  // namespace

void setVpnConnectionHooks(VpnConnectionHooks hooks) {
  std::lock_guard<std::recursive_mutex> g(g_stateLock);
  g_hooks = std::move(hooks);
}

uint32_t vpnConnectionStateWord() { return g_state.load(); }

void vpnSetConnectionState(uint32_t state) {
  const uint32_t old = g_state.exchange(state);
  if (state != kVpnStateDown && old == state) return;  // nothing changed
  std::lock_guard<std::recursive_mutex> g(g_stateLock);
  vpnSetTunnelFlowState(1);
  if (state != kVpnStateDown) {
    if (g_hooks.connected) g_hooks.connected();
  } else {
    if (g_hooks.disconnected) g_hooks.disconnected();
  }
}

void vpnConnectionStateResetForTesting() {
  g_state.store(kVpnStateUnknown);
  std::lock_guard<std::recursive_mutex> g(g_stateLock);
  g_hooks = VpnConnectionHooks{};
}
