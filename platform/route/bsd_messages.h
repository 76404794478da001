// The BSD routing-message bytes that the engine's routing-message views read:
// route messages (92-byte header), interface-address messages (20-byte
// header) and interface messages (112-byte header), each followed by the
// socket addresses its address bits announce, in ascending bit order, each
// padded to a multiple of 4 bytes. Socket addresses have the BSD layout: a
// length byte, a family byte (2 inet, 30 inet6, 18 link), then the family's
// data. Multi-byte fields are in host order, addresses in network order.
//
// The rtnetlink translation (netlink_translation.h) writes these bytes so that
// routing-table dumps and change notifications of this system reach the
// engine in the form it parses. Owned by the route platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace krv::platform {

// Message types.
constexpr uint8_t kRtmVersion = 5;
constexpr uint8_t kRtmAdd = 1;
constexpr uint8_t kRtmDelete = 2;
constexpr uint8_t kRtmChange = 3;
constexpr uint8_t kRtmGet = 4;
constexpr uint8_t kRtmNewAddr = 12;
constexpr uint8_t kRtmDelAddr = 13;
constexpr uint8_t kRtmIfInfo = 14;

// Address bits, in the order the addresses follow a header.
constexpr uint32_t kRtaDst = 0x1;
constexpr uint32_t kRtaGateway = 0x2;
constexpr uint32_t kRtaNetmask = 0x4;
constexpr uint32_t kRtaGenmask = 0x8;
constexpr uint32_t kRtaIfp = 0x10;
constexpr uint32_t kRtaIfa = 0x20;
constexpr uint32_t kRtaAuthor = 0x40;
constexpr uint32_t kRtaBrd = 0x80;
constexpr uint32_t kRtaCount = 8;

// Route flags.
constexpr uint32_t kRtfUp = 0x1;
constexpr uint32_t kRtfGateway = 0x2;
constexpr uint32_t kRtfHost = 0x4;
constexpr uint32_t kRtfReject = 0x8;
constexpr uint32_t kRtfDynamic = 0x10;
constexpr uint32_t kRtfStatic = 0x800;
constexpr uint32_t kRtfBlackhole = 0x1000;
constexpr uint32_t kRtfLocal = 0x200000;
constexpr uint32_t kRtfBroadcast = 0x400000;
constexpr uint32_t kRtfMulticast = 0x800000;

// Interface flags.
constexpr uint32_t kIffUp = 0x1;
constexpr uint32_t kIffBroadcast = 0x2;
constexpr uint32_t kIffLoopback = 0x8;
constexpr uint32_t kIffPointToPoint = 0x10;
constexpr uint32_t kIffRunning = 0x40;
constexpr uint32_t kIffNoArp = 0x80;
constexpr uint32_t kIffPromisc = 0x100;
constexpr uint32_t kIffAllMulti = 0x200;
constexpr uint32_t kIffMulticast = 0x8000;

// Interface types of the interface message's data.
constexpr uint8_t kIftOther = 1;
constexpr uint8_t kIftEthernet = 6;
constexpr uint8_t kIftLoopback = 24;

// Metric bits of a route message's inits.
constexpr uint32_t kRtvHopCount = 0x2;

// Address families.
constexpr uint8_t kBsdAfUnspec = 0;
constexpr uint8_t kBsdAfInet = 2;
constexpr uint8_t kBsdAfLink = 18;
constexpr uint8_t kBsdAfInet6 = 30;

// Sizes.
constexpr uint32_t kRouteMessageHeaderSize = 92;
constexpr uint32_t kAddressMessageHeaderSize = 20;
constexpr uint32_t kInterfaceMessageHeaderSize = 112;
constexpr uint32_t kSockaddrInSize = 16;
constexpr uint32_t kSockaddrIn6Size = 28;
constexpr uint32_t kSockaddrDlSize = 20;
constexpr uint32_t kSockaddrDlNameMax = 12;  // name bytes that fit the 20-byte form

// Header field offsets.
constexpr uint32_t kRouteIndexOffset = 4;
constexpr uint32_t kRouteFlagsOffset = 8;
constexpr uint32_t kRouteAddrsOffset = 12;
constexpr uint32_t kRouteInitsOffset = 32;     // which metrics below are set
constexpr uint32_t kRouteHopCountOffset = 44;  // the route's metric (lower is preferred)
constexpr uint32_t kAddressAddrsOffset = 4;
constexpr uint32_t kAddressFlagsOffset = 8;
constexpr uint32_t kAddressIndexOffset = 12;
constexpr uint32_t kInterfaceAddrsOffset = 4;
constexpr uint32_t kInterfaceFlagsOffset = 8;
constexpr uint32_t kInterfaceIndexOffset = 12;
constexpr uint32_t kInterfaceDataOffset = 16;  // type byte, then at +8 the MTU and at +16 the link speed

// One BSD socket address; `length` bytes of `bytes` are used (0: absent).
struct BsdSockaddr {
  std::array<uint8_t, 28> bytes{};
  uint8_t length = 0;
};

BsdSockaddr bsdSockaddrInet(const uint8_t address[4]);
BsdSockaddr bsdSockaddrInet6(const uint8_t address[16], uint32_t scopeId);
// A link-level address naming an interface by index (and name, cut to what
// fits the 20-byte form).
BsdSockaddr bsdSockaddrLink(uint16_t index, uint8_t type, std::string_view name);
// The netmask of a prefix of the family (kBsdAfInet or kBsdAfInet6).
BsdSockaddr bsdNetmask(uint8_t family, uint8_t prefixLength);

// The socket addresses of one message, by address bit position (0 = DST).
struct BsdAddressSet {
  std::array<BsdSockaddr, kRtaCount> slots{};

  void set(uint32_t bit, const BsdSockaddr& address);
  uint32_t bits() const;
};

// Padded size of a socket address of this length: a multiple of 4, and 4
// for length 0.
constexpr uint32_t bsdPaddedLength(uint32_t length) { return length == 0 ? 4 : (length + 3) & ~3u; }

// Append one whole message to `out`. A route's metric (rtnetlink's
// priority) travels as its hop count, with its inits bit set when nonzero.
void appendRouteMessage(std::vector<uint8_t>& out, uint8_t type, uint16_t index, uint32_t flags,
                        const BsdAddressSet& addresses, uint32_t metric = 0);
void appendAddressMessage(std::vector<uint8_t>& out, uint8_t type, uint16_t index, uint32_t flags,
                          const BsdAddressSet& addresses);
struct BsdInterfaceData {
  uint8_t type = 0;
  uint32_t mtu = 0;
  uint32_t baudRate = 0;
};
void appendInterfaceMessage(std::vector<uint8_t>& out, uint16_t index, uint32_t flags, const BsdInterfaceData& data);

}  // namespace krv::platform
