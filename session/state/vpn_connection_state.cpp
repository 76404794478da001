#include "session/state/vpn_connection_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/session/session_services.h"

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

namespace {

// The caller's wait for the posted change (on the caller's stack).
struct PostedChangeWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

struct PostedChange {
  RequestBlock block;
  uint32_t state;
  PostedChangeWait* wait;
};

Status runPostedChange(void* context, Status) {
  auto* change = static_cast<PostedChange*>(context);
  PostedChangeWait* wait = change->wait;
  vpnSetConnectionState(change->state);
  heapFree(change);
  std::lock_guard<std::mutex> g(wait->mu);
  wait->done = true;
  wait->cv.notify_all();
  return kStatusSuccess;
}

}  // namespace

void vpnPostConnectionState(uint32_t state) {
  if (!rpcThreadRegistered() || rpcIsCurrentThread()) {
    vpnSetConnectionState(state);
    return;
  }
  auto* change = static_cast<PostedChange*>(heapAlloc(utilityHeap(), sizeof(PostedChange), 0));
  if (!change) return;
  PostedChangeWait wait;
  *change = PostedChange{};
  change->block.requestCode = kRpcRequestCallRoutine;
  change->block.completion = runPostedChange;
  change->block.completionContext = change;
  change->state = state;
  change->wait = &wait;
  if (rpcQueueRequest(&change->block, 0) < 0) {
    heapFree(change);
    return;
  }
  std::unique_lock<std::mutex> lock(wait.mu);
  wait.cv.wait(lock, [&] { return wait.done; });
}

void vpnConnectionStateResetForTesting() {
  g_state.store(kVpnStateUnknown);
  std::lock_guard<std::recursive_mutex> g(g_stateLock);
  g_hooks = VpnConnectionHooks{};
}
