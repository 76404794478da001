// Facts about the network interfaces that the adapter enumeration needs:
// the interface list (one link entry per interface, then address entries
// naming their interface), the MTU and IPv4 netmask queries, the functional
// type (loopback, Wi-Fi, Wi-Fi peer-to-peer, cellular), the link speed, the
// index/name mapping and the DNS servers each interface reaches.
//
// InterfaceFacts is the interface the engine calls; InterfaceFactsImpl
// (interface_facts_impl.h) answers for this Linux machine, in the network
// namespace of the calling thread; tests install a fake
// (tests/fixtures/fake_interface_facts.h). interfaceFacts() hands out the
// installed one, or the Linux one when none is installed. Owned by the
// network-interface platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace krv::platform {

// Interface flags of the entries (the BSD values).
constexpr uint32_t kInterfaceUp = 0x1;
constexpr uint32_t kInterfaceLoopback = 0x8;
constexpr uint32_t kInterfaceRunning = 0x40;

// Functional types.
constexpr uint32_t kFunctionalTypeUnknown = 0;
constexpr uint32_t kFunctionalTypeLoopback = 1;
constexpr uint32_t kFunctionalTypeWired = 2;
constexpr uint32_t kFunctionalTypeWifi = 3;
constexpr uint32_t kFunctionalTypeWifiPeerToPeer = 4;
constexpr uint32_t kFunctionalTypeCellular = 5;

enum class InterfaceEntryKind { kLink, kIpv4, kIpv6, kOther };

struct InterfaceLinkData {
  uint32_t mtu = 0;       // 0 when not known
  uint64_t baudRate = 0;  // bits per second, 0 when not known
};

// One entry of the interface list.
struct InterfaceEntry {
  std::string name;  // empty when the entry has none
  uint32_t flags = 0;
  InterfaceEntryKind kind = InterfaceEntryKind::kOther;
  std::optional<InterfaceLinkData> link;  // link entries; absent when the link data is missing
  std::array<uint8_t, 16> address{};      // IPv4 in the first 4 bytes
  std::optional<std::array<uint8_t, 16>> netmask;
};

// Which step of an interface query failed, with its error number.
struct QueryFailure {
  enum Step { kNone, kSocket, kRequest };
  Step step = kNone;
  int error = 0;
  bool failed() const { return step != kNone; }
};

class InterfaceFacts {
 public:
  virtual ~InterfaceFacts() = default;

  // The interface list in the system's order; a failure when it cannot be read.
  virtual Status interfaceList(std::vector<InterfaceEntry>& out) = 0;
  // The interface's MTU.
  virtual QueryFailure queryMtu(const std::string& name, uint32_t* mtu) = 0;
  // The interface's IPv4 netmask (4 bytes, network order).
  virtual QueryFailure queryNetmask(const std::string& name, std::array<uint8_t, 4>* mask) = 0;
  // One of the functional types.
  virtual QueryFailure queryFunctionalType(const std::string& name, uint32_t* type) = 0;
  // "" when the index names no interface; 0 when the name is unknown.
  virtual std::string indexToName(uint32_t index) = 0;
  virtual uint32_t nameToIndex(const std::string& name) = 0;
  // The DNS servers (address texts as configured) reached through the interface.
  virtual std::vector<std::string> dnsServers(uint32_t ifIndex, const std::string& name) = 0;
};

InterfaceFacts& interfaceFacts();
// Installs `facts` (null restores the Linux one). The caller keeps ownership;
// only while nothing uses the facts.
void setInterfaceFacts(InterfaceFacts* facts);

}  // namespace krv::platform
