// KRVRouteEntry: one route of the routing-table snapshot as printable texts,
// decoded from one BSD route message of the routing-table dump (the bytes
// platform/route writes from rtnetlink): the destination with its mask, the
// gateway, the flag word with its letters, and the interface name. The texts
// follow the classic numeric routing-table display: "default" for a default
// route, class-shortened IPv4 networks with "/len" where the mask is not the
// class mask, IPv6 networks as address "/" prefix length, "link#N" for bare
// link-level gateways.
//
// The network-interface diagnostic test keeps the IPv4 and IPv6 snapshots in
// its result, which prints every entry and finds an interface's default route
// by an entry whose interface name matches and whose destination is exactly
// "default". Entries are immutable once built. Owned by reporting (the
// routing-table snapshot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace krv::reporting {

class KRVRouteEntry {
 public:
  // The entry of no message: every text empty, no flags.
  KRVRouteEntry() = default;
  // An entry of known texts (for callers that already hold them).
  KRVRouteEntry(std::string destinationAddress, std::string gateway, uint64_t flags, std::string interfaceName);

  // The entry of the route message at `route`, of which `available` bytes
  // may be read (92-byte header, then its socket addresses); null `route`
  // gives the empty entry. Null when the message is malformed: a length,
  // type or address that does not fit the bytes available.
  static std::shared_ptr<KRVRouteEntry> initWithRoute(const uint8_t* route, size_t available);

  // The destination with its mask, as routing text ("default", "10.1/16",
  // "fe80::%en0/64").
  const std::string& destinationAddress() const { return destinationAddress_; }
  // The gateway as routing text, always formatted as a host.
  const std::string& gateway() const { return gateway_; }
  // The message's 32-bit flag word, widened with its sign.
  uint64_t flags() const { return flags_; }
  // The name of the interface whose index the message carries; empty when
  // the index names no interface.
  const std::string& interfaceName() const { return interfaceName_; }
  // One letter per known set flag, in the order of the flag table ("UGSI"
  // for 0x1000803); empty for none.
  std::string flagsString() const;

 private:
  std::string destinationAddress_;
  std::string gateway_;
  uint64_t flags_ = 0;
  std::string interfaceName_;
};

}  // namespace krv::reporting
