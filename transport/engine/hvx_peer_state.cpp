#include "transport/engine/hvx_peer_state.h"

#include <cstring>

#include "transport/frame/hvx_identity.h"
#include "base/ip/address_text.h"
#include "config/config_store.h"
#include "base/text/secure_string.h"

namespace krv::hvx {

namespace {

constexpr const char* kPeerPrefix = "QOR State\\Peer-";
constexpr const char* kPoolPrefix = "QOR State\\Pool-";
constexpr const char* kPoolPidValue = "Pool-Pid";
constexpr ConfigScope kPeerStateScope = ConfigScope::ProfileState;

bool pidPresent(const uint8_t* pid) { return pid && pid[0] != 0; }

}  // namespace

bool hvxPoolPidUsable(const uint8_t* pid) { return pidPresent(pid) && hvxIdentityValid(pid); }

bool hvxPeerStateKey(const SilSockAddress* address, char* out, size_t capacity, size_t* length) {
  if (!address) return false;
  SecureString text;
  if (failed(silSockAddressFormat(address, &text, 0)) || text.empty()) return false;
  const size_t prefix = std::strlen(kPeerPrefix);
  const size_t total = prefix + text.size();
  if (length) *length = total;
  if (!out) return true;
  if (capacity <= total) return false;
  std::memcpy(out, kPeerPrefix, prefix);
  std::memcpy(out + prefix, text.data(), text.size());
  out[total] = '\0';
  return true;
}

Status hvxPeerStatePoolPid(const SilSockAddress* address, uint8_t* pid, uint32_t flags, char* keyOut,
                           uint32_t keyOutLength) {
  if (!address || !pid || !keyOut) return kStatusInvalidArg;
  size_t peerLength = 0;
  if (!hvxPeerStateKey(address, nullptr, 0, &peerLength)) return kStatusInvalidArg;
  char peerKey[300];
  if (peerLength >= sizeof peerKey || !hvxPeerStateKey(address, peerKey, sizeof peerKey, nullptr)) {
    return kStatusInvalidArg;
  }
  // A pool identity the rule refuses is treated as absent.
  if (!hvxPoolPidUsable(pid)) std::memset(pid, 0, kHvxPoolPidLength);
  if (!(flags & kHvxPeerStateNoPool)) {
    uint8_t stored[kHvxPoolPidLength] = {};
    uint32_t size = sizeof stored;
    const bool read = succeeded(configGetBinary(stored, &size, kPoolPidValue, peerKey, kPeerStateScope)) &&
                      size == sizeof stored && hvxPoolPidUsable(stored);
    if (!pidPresent(pid) && read) std::memcpy(pid, stored, kHvxPoolPidLength);
    if (pidPresent(pid)) {
      const size_t poolLength = std::strlen(kPoolPrefix) + std::strlen(reinterpret_cast<const char*>(pid));
      if (keyOutLength < kHvxPoolKeyMinimum || keyOutLength <= poolLength) return kStatusBufferTooSmall;
      std::strcpy(keyOut, kPoolPrefix);
      std::strcat(keyOut, reinterpret_cast<const char*>(pid));
      if (read && std::memcmp(stored, pid, kHvxPoolPidLength) == 0) return kStatusSuccess;
      configSetBinary(pid, kHvxPoolPidLength, kPoolPidValue, peerKey, kPeerStateScope);
      return kStatusSuccess;
    }
  }
  if (keyOutLength < kHvxPeerKeyMinimum || keyOutLength <= peerLength) return kStatusBufferTooSmall;
  std::memcpy(keyOut, peerKey, peerLength + 1);
  std::memset(pid, 0, kHvxPoolPidLength);
  configDeleteValue(kPoolPidValue, peerKey, kPeerStateScope);
  return kStatusSuccess;
}

bool hvxPeerStateKnown(const SilSockAddress* address) {
  char key[300];
  if (!hvxPeerStateKey(address, key, sizeof key, nullptr)) return false;
  return succeeded(configKeyExists(key, kPeerStateScope));
}

Status hvxDeletePeerState(const SilSockAddress* address) {
  char key[300];
  if (!hvxPeerStateKey(address, key, sizeof key, nullptr)) return kStatusNotFound;
  return succeeded(configDeleteKey(key, kPeerStateScope)) ? kStatusSuccess : kStatusNotFound;
}

uint32_t hvxBytesToHex(char* out, const uint8_t* bytes, uint32_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
  return 2 * count;
}

}  // namespace krv::hvx
