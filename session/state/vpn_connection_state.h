// The VPN connection state word (0 before the first change, 1 up, 2 down)
// and its change: up switches the RPC TCP flows to connected; down (every
// time) closes them, waiting for their disconnect work, and stops the packet
// processing. A repeated up changes nothing. The work of the units above the
// session core comes in through hooks that those units install; the word
// itself is atomic and read anywhere.
#pragma once

#include <cstdint>
#include <functional>

constexpr uint32_t kVpnStateUnknown = 0;
constexpr uint32_t kVpnStateUp = 1;
constexpr uint32_t kVpnStateDown = 2;

struct VpnConnectionHooks {
  std::function<void()> connected;     // arm the address-list timer, queue the RPC TCP connect work
  std::function<void()> disconnected;  // RPC TCP disconnect (bounded wait) and stop of packet processing
};
void setVpnConnectionHooks(VpnConnectionHooks hooks);

uint32_t vpnConnectionStateWord();
// Engine thread (or before it exists).
void vpnSetConnectionState(uint32_t state);
// Any thread: runs vpnSetConnectionState on the engine thread and waits for
// it (inline on that thread or before it exists). When the request cannot be
// queued nothing changes.
void vpnPostConnectionState(uint32_t state);
void vpnConnectionStateResetForTesting();
