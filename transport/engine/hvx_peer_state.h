// The peer-state registry of the tunnel engine: per server address, the pool
// its server belongs to, kept in the configuration store under
// "QOR State\Peer-<address>" (value "Pool-Pid", 32 bytes), and the pool's own
// key "QOR State\Pool-<pid>" for pool-level state such as the server list.
//
// A pool identity comes from servers (the pool record, the redirect message,
// the server list) and becomes part of a key path, so it is used only when it
// passes the identity rule (hexadecimal digits or NUL, optionally "Catcher"
// or "Pitcher", byte 31 zero) and is not empty. Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

namespace krv::hvx {

constexpr uint32_t kHvxPoolPidLength = 32;
constexpr uint32_t kHvxPeerStateNoPool = 0x1;  // flags: forget the address's pool
constexpr uint32_t kHvxPeerKeyMinimum = 25;    // lower bounds of the key buffer
constexpr uint32_t kHvxPoolKeyMinimum = 50;

// A pool identity that may become part of a key: not empty, identity rule.
bool hvxPoolPidUsable(const uint8_t* pid);

// "QOR State\Peer-" and the address's text; false when it cannot be formatted.
bool hvxPeerStateKey(const SilSockAddress* address, char* out, size_t capacity, size_t* length);

// The pool of the server at `address`. Flags bit 0 clear: the stored pool
// fills an absent `pid`; with a pool known, keyOut receives the pool key and
// the stored value is written when it differs. Otherwise (or bit 0 set) the
// address's pool is forgotten and keyOut receives the peer key. The exact
// key length is checked first: a shorter buffer (or one below the 25/50
// minimums) gives 0xD0000008 and nothing is stored. An unusable pid counts
// as absent.
Status hvxPeerStatePoolPid(const SilSockAddress* address, uint8_t* pid, uint32_t flags, char* keyOut,
                           uint32_t keyOutLength);
// Whether the registry holds anything for the address.
bool hvxPeerStateKnown(const SilSockAddress* address);
// Removes the address's key and everything under it: 0 or 0x80000009.
Status hvxDeletePeerState(const SilSockAddress* address);
// Two upper-case hexadecimal characters per byte and a NUL; twice the count.
uint32_t hvxBytesToHex(char* out, const uint8_t* bytes, uint32_t count);

}  // namespace krv::hvx
