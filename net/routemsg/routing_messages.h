// Bounded, validating views over routing-socket messages (routes, interface
// addresses, links): the raw BSD messages that the OS route monitor and the
// route-table reader receive (from the routing socket and from the
// routing-table dump), the socket addresses that follow each header, the name tables of their constants and the text
// forms that the route monitor writes to the event log.
//
// Every violation of a length, type or presence rule throws
// krvco::KrStatusException with a fixed text and a status; callers catch it
// and skip the message. It is the only exception these views throw. Views
// hold a pointer and a count of the bytes available from it; they never own
// the bytes and never read beyond the count. Used by the OS route monitor and
// route-table reader (net/os_routes) and the adapter change watch
// (net/routes). Owned by the network-interface code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace krvco {

class KrStatusException : public std::runtime_error {
 public:
  KrStatusException(uint32_t status, const std::string& text) : std::runtime_error(text), status_(status) {}
  uint32_t status() const { return status_; }

 private:
  uint32_t status_;
};

// Routing-socket constants the views test.
constexpr uint8_t kRtmAdd = 1;
constexpr uint8_t kRtmDelete = 2;
constexpr uint8_t kRtmGet = 4;
constexpr uint8_t kRtmNewAddr = 12;
constexpr uint8_t kRtmDelAddr = 13;
constexpr uint8_t kRtmIfInfo = 14;
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfLink = 18;
constexpr uint8_t kAfInet6 = 30;
constexpr int32_t kRtaDst = 0x1;
constexpr int32_t kRtaGateway = 0x2;
constexpr int32_t kRtaNetmask = 0x4;
constexpr int32_t kRtaIfp = 0x10;
constexpr int32_t kRtaIfa = 0x20;
constexpr int32_t kRtfHost = 0x4;
constexpr int32_t kRtvHopCount = 0x2;  // inits bit: the hop count holds the route's metric
constexpr int64_t kRouteHeaderSize = 92;
constexpr int64_t kInterfaceHeaderSize = 20;
constexpr int64_t kLinkHeaderSize = 112;

// One BSD socket address: u8 length, u8 family, family data.
class SockAddrView {
 public:
  SockAddrView() = default;

  // Validates the address in `size` bytes; a size of 0 leaves it unbounded
  // (nothing of it is then read).
  static SockAddrView check(const uint8_t* address, int64_t size);

  bool isPresent() const;
  uint8_t family() const;  // throws when not present
  uint8_t length() const;  // 0 for a null view or no bytes
  // The length raised to a multiple of 4; 4 for length 0.
  int64_t paddedLength() const;
  // 128 zero-filled bytes holding the address (the length byte set to 128).
  struct Storage {
    uint8_t bytes[128];
  };
  Storage toStorage() const;
  // The following address, validated like check.
  SockAddrView next() const;
  std::string toString(const std::string& familyPrefix = "") const;

  const uint8_t* data() const { return p_; }
  int64_t size() const { return size_; }

 private:
  SockAddrView(const uint8_t* p, int64_t size) : p_(p), size_(size) {}

  const uint8_t* p_ = nullptr;
  int64_t size_ = 0;
};

// The position of one message in a buffer of routing messages (u16 length,
// u8 version, u8 type).
class RoutingMessage {
 public:
  RoutingMessage(const uint8_t* p, int64_t size) : p_(p), size_(size) {}

  uint16_t length() const;  // throws below 2 bytes
  uint8_t type() const;     // throws below 4 bytes
  // The position after this message: advanced by min(length, available).
  // A length below the 4-byte common header (which the kernel never
  // writes) moves to the end, so a walk over a damaged buffer ends.
  RoutingMessage next() const;
  bool atEnd() const { return size_ <= 0; }

  const uint8_t* data() const { return p_; }
  int64_t size() const { return size_; }

 private:
  const uint8_t* p_;
  int64_t size_;
};

// A validated route message (RTM_ADD, RTM_DELETE, RTM_GET): 92-byte header,
// addresses from byte 92.
class RouteMessage {
 public:
  explicit RouteMessage(const RoutingMessage& message);  // throws on any violation

  uint8_t type() const { return p_[3]; }
  uint16_t interfaceIndex() const;
  int32_t flags() const;
  int32_t addressBits() const;
  // The route's metric (lower is preferred): the hop count of the header's
  // metrics when its inits announce one, else 0.
  uint32_t metric() const;
  bool hasAddress(int32_t bit) const { return (addressBits() & bit) != 0; }
  SockAddrView address(int32_t bit) const;  // throws when the bit is not set
  bool hasInetDestination() const;
  std::string interfaceName() const;
  std::string toString(const std::string& typePrefix = "") const;

  const uint8_t* firstAddress() const { return p_ + kRouteHeaderSize; }
  int64_t addressAreaSize() const { return length_ - kRouteHeaderSize; }

 private:
  const uint8_t* p_;
  int64_t length_;
};

// A validated interface-address message (RTM_NEWADDR, RTM_DELADDR): 20-byte
// header, addresses from byte 20.
class InterfaceMessage {
 public:
  explicit InterfaceMessage(const RoutingMessage& message);  // throws on any violation

  uint8_t type() const { return p_[3]; }
  int32_t addressBits() const;
  int32_t flags() const;
  uint16_t interfaceIndex() const;
  bool hasAddress(int32_t bit) const { return (addressBits() & bit) != 0; }
  SockAddrView address(int32_t bit) const;  // throws when the bit is not set
  bool hasInetAddress() const;
  std::string toString(const std::string& typePrefix = "") const;

  const uint8_t* firstAddress() const { return p_ + kInterfaceHeaderSize; }
  int64_t addressAreaSize() const { return length_ - kInterfaceHeaderSize; }

 private:
  const uint8_t* p_;
  int64_t length_;
};

// A validated link message (RTM_IFINFO): an interface's flags changed (it
// went up or down, or gained or lost its carrier: UP 0x1, RUNNING 0x40).
// 112-byte header with the flags at byte 8 and the index at byte 12; its
// addresses are not read.
class LinkMessage {
 public:
  explicit LinkMessage(const RoutingMessage& message);  // throws on any violation

  uint8_t type() const { return p_[3]; }
  int32_t flags() const;
  uint16_t interfaceIndex() const;
  // "IFINFO", the interface name (interfaceIndexName) in 8 columns and the
  // flags, e.g. "IFINFO      upa <UP,RUNNING>".
  std::string toString(const std::string& typePrefix = "") const;

 private:
  const uint8_t* p_;
};

// Names of the system's constants, without their prefix. Unnamed values
// give "0x" and lowercase hexadecimal (families: decimal) without the prefix.
std::string messageTypeName(uint32_t value, const std::string& prefix = "");
std::string addressFamilyName(uint32_t value, const std::string& prefix = "");
std::string routeAddressName(uint32_t value, const std::string& prefix = "");
std::string routeFlagName(uint32_t value, const std::string& prefix = "");
// Names of the set bits from bit 0 up, joined by the separator; the unnamed
// bits together as one hexadecimal value at the end; "" for 0.
std::string routeFlagsText(uint32_t flags, const std::string& separator, const std::string& prefix = "");
// "NAME: address" for each set address bit in ascending order.
std::string routeAddressSetText(uint32_t addressBits, const uint8_t* firstAddress, int64_t size,
                                const std::string& separator);
// The interface's name, or "0x" and the index in hexadecimal.
std::string interfaceIndexName(uint32_t index);

}  // namespace krvco
