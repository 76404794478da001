// Building and reading netlink messages for the system-information layer's
// kernel queries (rtnetlink routes, generic-netlink Wi-Fi facts): attributes
// share a 4-byte header (length, type) and 4-byte alignment; every length is
// checked before anything is read.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

namespace krv::platform {

// Appends one attribute with its padding.
void appendNetlinkAttribute(std::vector<uint8_t>* out, uint16_t type, const void* data, size_t size);

// Calls `visit` with each attribute's type (nesting and byte-order bits
// cleared) and payload, in order; false when an attribute is shorter than
// its header or runs past the end (those before it have been visited).
bool forEachNetlinkAttribute(std::span<const uint8_t> payload,
                             const std::function<void(uint16_t type, std::span<const uint8_t> data)>& visit);

// A fixed-size value of an attribute; false when the payload is shorter.
template <typename T>
bool netlinkValue(std::span<const uint8_t> data, T* out) {
  if (data.size() < sizeof(T)) return false;
  std::memcpy(out, data.data(), sizeof(T));
  return true;
}

// Calls `visit` with each message of a datagram (header, body); false when a
// message's length is shorter than its header or runs past the end.
struct NetlinkMessage {
  uint16_t type;
  uint16_t flags;
  uint32_t sequence;
  std::span<const uint8_t> body;
};
bool forEachNetlinkMessage(std::span<const uint8_t> datagram, const std::function<bool(const NetlinkMessage&)>& visit);

}  // namespace krv::platform
