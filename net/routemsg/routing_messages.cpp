#include "net/routemsg/routing_messages.h"

#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/ip/address.h"
#include "base/ip/address_text.h"

namespace krvco {
namespace {

constexpr uint32_t kStatusInvalidArg = 0x80000006;
constexpr uint32_t kStatusMoreData = 0x80000007;
constexpr uint32_t kStatusNotFound = 0x80000009;
constexpr uint32_t kStatusUnknownType = 0x80000023;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using NameTable = std::map<uint32_t, const char*>;

const NameTable& messageTypes() {
  static const NameTable t = {
      {1, "ADD"},      {2, "DELETE"},   {3, "CHANGE"},   {4, "GET"},      {5, "LOSING"},   {6, "REDIRECT"},
      {7, "MISS"},     {8, "LOCK"},     {9, "OLDADD"},   {10, "OLDDEL"},  {11, "RESOLVE"}, {12, "NEWADDR"},
      {13, "DELADDR"}, {14, "IFINFO"},  {15, "NEWMADDR"}, {16, "DELMADDR"}, {18, "IFINFO2"}, {19, "NEWMADDR2"},
      {20, "GET2"},
  };
  return t;
}

const NameTable& addressFamilies() {
  static const NameTable t = {
      {0, "UNSPEC"},  {1, "UNIX"},      {2, "INET"},   {3, "IMPLINK"}, {4, "PUP"},      {5, "CHAOS"},
      {6, "NS"},      {7, "ISO"},       {8, "ECMA"},   {9, "DATAKIT"}, {10, "CCITT"},   {11, "SNA"},
      {12, "DECnet"}, {13, "DLI"},      {14, "LAT"},   {15, "HYLINK"}, {16, "APPLETALK"}, {17, "ROUTE"},
      {18, "LINK"},   {20, "COIP"},     {21, "CNT"},   {23, "IPX"},    {24, "SIP"},     {27, "NDRV"},
      {28, "ISDN"},   {30, "INET6"},    {31, "NATM"},  {32, "SYSTEM"}, {33, "NETBIOS"}, {34, "PPP"},
      {37, "IEEE80211"}, {38, "UTUN"},
  };
  return t;
}

const NameTable& addressBits() {
  static const NameTable t = {
      {0x1, "DST"}, {0x2, "GATEWAY"}, {0x4, "NETMASK"}, {0x8, "GENMASK"},
      {0x10, "IFP"}, {0x20, "IFA"},   {0x40, "AUTHOR"}, {0x80, "BRD"},
  };
  return t;
}

const NameTable& routeFlags() {
  static const NameTable t = {
      {0x1, "UP"},           {0x2, "GATEWAY"},      {0x4, "HOST"},         {0x8, "REJECT"},
      {0x10, "DYNAMIC"},     {0x20, "MODIFIED"},    {0x40, "DONE"},        {0x80, "DELCLONE"},
      {0x100, "CLONING"},    {0x200, "XRESOLVE"},   {0x400, "LLINFO"},     {0x800, "STATIC"},
      {0x1000, "BLACKHOLE"}, {0x2000, "NOIFREF"},   {0x4000, "PROTO2"},    {0x8000, "PROTO1"},
      {0x10000, "PRCLONING"}, {0x20000, "WASCLONED"}, {0x40000, "PROTO3"},  {0x100000, "PINNED"},
      {0x200000, "LOCAL"},   {0x400000, "BROADCAST"}, {0x800000, "MULTICAST"}, {0x1000000, "IFSCOPE"},
      {0x2000000, "CONDEMNED"}, {0x4000000, "IFREF"}, {0x8000000, "PROXY"},  {0x10000000, "ROUTER"},
      {0x20000000, "DEAD"},  {0x40000000, "GLOBAL"},
  };
  return t;
}

const NameTable& interfaceFlags() {
  static const NameTable t = {
      {0x1, "UP"},         {0x2, "BROADCAST"}, {0x4, "DEBUG"},   {0x8, "LOOPBACK"},  {0x10, "POINTOPOINT"},
      {0x40, "RUNNING"},   {0x80, "NOARP"},    {0x100, "PROMISC"}, {0x200, "ALLMULTI"}, {0x8000, "MULTICAST"},
  };
  return t;
}

const char* lookup(const NameTable& table, uint32_t value) {
  const auto it = table.find(value);
  return it == table.end() ? nullptr : it->second;
}

std::string hexName(const NameTable& table, uint32_t value, const std::string& prefix) {
  const char* name = lookup(table, value);
  return name ? prefix + name : "0x" + hex(value);
}

// Names of the set bits from bit 0 up, joined by the separator; the unnamed
// bits together as one hexadecimal value at the end.
std::string flagsText(const NameTable& table, uint32_t flags, const std::string& separator,
                      const std::string& prefix) {
  std::string text;
  uint32_t unnamed = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t bit = 1u << i;
    if (!(flags & bit)) continue;
    const char* name = lookup(table, bit);
    if (!name) {
      unnamed |= bit;
      continue;
    }
    if (!text.empty()) text += separator;
    text += prefix + name;
  }
  if (unnamed) {
    if (!text.empty()) text += separator;
    text += "0x" + hex(unnamed);
  }
  return text;
}

// Walks `count` addresses from `first` in `size` bytes, validating each.
void validateAddresses(const uint8_t* first, int64_t size, int count) {
  if (count == 0) return;
  SockAddrView a = SockAddrView::check(first, size);
  for (int i = 1; i < count; ++i) a = a.next();
}

// The address of one bit among those set, stepping over the lower ones.
SockAddrView addressOf(int32_t bit, int32_t bits, const uint8_t* first, int64_t size) {
  if (!(bits & bit)) {
    throw KrStatusException(kStatusNotFound, "Address" + hex(static_cast<uint32_t>(bit)) +
                                                 ", not present in the address set, " +
                                                 hex(static_cast<uint32_t>(bits)) + ".");
  }
  SockAddrView a = SockAddrView::check(first, size);
  for (uint32_t lower = 1; lower < static_cast<uint32_t>(bit) && lower != 0; lower <<= 1) {
    if (static_cast<uint32_t>(bits) & lower) a = a.next();
  }
  return a;
}

// Reads the common header and checks type, header size and message size.
int64_t validateHeader(const RoutingMessage& message, std::initializer_list<uint8_t> types, int64_t headerSize,
                       const char* plural, const char* singular) {
  const uint8_t type = message.type();
  bool known = false;
  for (uint8_t t : types) known = known || t == type;
  if (!known) {
    throw KrStatusException(kStatusUnknownType, "Message type " + std::to_string(type) + " not not understood.");
  }
  const int64_t available = message.size();
  if (available < headerSize) {
    throw KrStatusException(kStatusMoreData, std::string("The ") + plural + " size, " + std::to_string(available) +
                                                 ", is not big enough to contain the " + std::to_string(headerSize) +
                                                 "-byte header.");
  }
  const int64_t length = message.length();
  if (available < length) {
    throw KrStatusException(kStatusMoreData, std::string("The ") + singular + " size, " + std::to_string(available) +
                                                 ", is not big enough to contain the " + std::to_string(length) +
                                                 "-byte message.");
  }
  // A length field shorter than the header would leave header fields
  // outside the message.
  if (length < headerSize) {
    throw KrStatusException(kStatusMoreData, std::string("The ") + plural + " size, " + std::to_string(length) +
                                                 ", is not big enough to contain the " + std::to_string(headerSize) +
                                                 "-byte header.");
  }
  return length;
}

// Prefix length of a netmask address: IPv6 mask bytes 8..23, IPv4 4..7.
uint8_t netmaskPrefix(const SockAddrView& mask, bool ipv6) {
  const SockAddrView::Storage s = mask.toStorage();
  uint8_t length = 0;
  if (ipv6) {
    silIpv6MaskToPrefixLength(&s.bytes[8], &length);
  } else {
    uint32_t m;
    std::memcpy(&m, &s.bytes[4], 4);
    silMaskToPrefixLength(m, &length);
  }
  return length;
}

}  // namespace

// --- socket addresses -------------------------------------------------------------

SockAddrView SockAddrView::check(const uint8_t* address, int64_t size) {
  if (size < 0) {
    throw KrStatusException(kStatusInvalidArg, "A negative buffer size, " + std::to_string(size) + ", is not allowed.");
  }
  if (!address) throw KrStatusException(kStatusInvalidArg, "A null address pointer is not allowed.");
  if (size == 0 || size >= address[0]) return SockAddrView(address, size);
  throw KrStatusException(kStatusMoreData, "A " + std::to_string(size) + " byte buffer is not big enough for a " +
                                               std::to_string(address[0]) + " byte address.");
}

bool SockAddrView::isPresent() const { return p_ && size_ >= 1 && p_[0] >= 2; }

uint8_t SockAddrView::family() const {
  if (!isPresent()) throw KrStatusException(kStatusNotFound, "Address family is not present.");
  return p_[1];
}

uint8_t SockAddrView::length() const { return (p_ && size_ >= 1) ? p_[0] : 0; }

int64_t SockAddrView::paddedLength() const {
  const int64_t l = length();
  return l == 0 ? 4 : (l + 3) & ~int64_t{3};
}

SockAddrView::Storage SockAddrView::toStorage() const {
  Storage s{};
  const int64_t n = std::min<int64_t>({length(), 128, size_});
  if (n > 0) std::memcpy(s.bytes, p_, static_cast<size_t>(n));
  s.bytes[0] = 128;
  return s;
}

SockAddrView SockAddrView::next() const {
  if (!p_ || size_ <= 0) return check(p_, size_ < 0 ? 0 : size_);
  const int64_t step = paddedLength();
  return check(p_ + (size_ > step ? step : size_), size_ > step ? size_ - step : 0);
}

std::string SockAddrView::toString(const std::string& familyPrefix) const {
  if (isPresent()) {
    const Storage s = toStorage();
    const uint8_t f = p_[1];
    if (f == kAfLink) return "link#" + std::to_string(load16(&s.bytes[2]));
    if (f == kAfInet || f == kAfInet6) {
      tagSIL_NETADDRESS_GENERIC a{};
      uint16_t port;
      std::memcpy(&port, &s.bytes[2], 2);
      if (f == kAfInet) {
        uint32_t v4;
        std::memcpy(&v4, &s.bytes[4], 4);
        a = silNetIpv4(v4, 0);
      } else {
        a = silNetIpv6(&s.bytes[8], 0);  // shown without its scope id
      }
      a.ipv4.address.port = port;
      return silNetToText(&a, 0).text;
    }
  }
  if (!p_ || size_ < 1) return "(no address)";
  const uint8_t len = p_[0];
  const Storage s = toStorage();
  std::string text = "<";
  if (len >= 2) text += "family=" + addressFamilyName(p_[1], familyPrefix) + ";";
  text += "len=" + std::to_string(len);
  if (len >= 3) {
    text += ";addr=";
    const int end = std::min<int>(len, 128);
    for (int i = 2; i < end; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", s.bytes[i]);
      if (i > 2) text += ' ';
      text += b;
    }
  }
  return text + ">";
}

// --- messages ---------------------------------------------------------------------

uint16_t RoutingMessage::length() const {
  if (size_ < 2) {
    throw KrStatusException(kStatusNotFound,
                            "PF_ROUTE message length not present in " + std::to_string(size_ < 0 ? 0 : size_) + " bytes.");
  }
  return load16(p_);
}

uint8_t RoutingMessage::type() const {
  if (size_ < 4) {
    throw KrStatusException(kStatusNotFound,
                            "PF_ROUTE message type not present in " + std::to_string(size_ < 0 ? 0 : size_) + " bytes.");
  }
  return p_[3];
}

RoutingMessage RoutingMessage::next() const {
  if (size_ < 2) return RoutingMessage(p_ + (size_ > 0 ? size_ : 0), 0);
  const int64_t length = load16(p_);
  if (length < 4) return RoutingMessage(p_ + size_, 0);
  const int64_t step = std::min(length, size_);
  return RoutingMessage(p_ + step, size_ - step);
}

RouteMessage::RouteMessage(const RoutingMessage& message) : p_(message.data()) {
  length_ = validateHeader(message, {kRtmAdd, kRtmDelete, kRtmGet}, kRouteHeaderSize, "route messages",
                           "route message");
  validateAddresses(firstAddress(), addressAreaSize(), std::popcount(static_cast<uint32_t>(addressBits())));
}

uint16_t RouteMessage::interfaceIndex() const { return load16(p_ + 4); }
int32_t RouteMessage::flags() const { return load32(p_ + 8); }
int32_t RouteMessage::addressBits() const { return load32(p_ + 12); }
uint32_t RouteMessage::metric() const {
  return (load32(p_ + 32) & kRtvHopCount) ? static_cast<uint32_t>(load32(p_ + 44)) : 0;
}

SockAddrView RouteMessage::address(int32_t bit) const {
  return addressOf(bit, addressBits(), firstAddress(), addressAreaSize());
}

bool RouteMessage::hasInetDestination() const {
  if (!hasAddress(kRtaDst)) return false;
  const SockAddrView d = address(kRtaDst);
  return d.isPresent() && (d.family() == kAfInet || d.family() == kAfInet6);
}

std::string RouteMessage::interfaceName() const {
  if (interfaceIndex() != 0) return interfaceIndexName(interfaceIndex());
  if (hasAddress(kRtaIfp)) {
    const SockAddrView ifp = address(kRtaIfp);
    if (ifp.isPresent() && ifp.family() == kAfLink) {
      const SockAddrView::Storage s = ifp.toStorage();
      const uint16_t index = load16(&s.bytes[2]);
      if (index != 0) return interfaceIndexName(index);
    }
  }
  return "";
}

std::string RouteMessage::toString(const std::string& typePrefix) const {
  std::string text = messageTypeName(type(), typePrefix) + " ";
  bool done = false;
  if (hasAddress(kRtaDst)) {
    const SockAddrView dst = address(kRtaDst);
    if (dst.length() >= 2) {
      const uint8_t family = dst.toStorage().bytes[1];
      if (family == kAfInet || family == kAfInet6) {
        const bool v6 = family == kAfInet6;
        uint8_t prefix = 0;
        if (hasAddress(kRtaNetmask)) {
          const SockAddrView mask = address(kRtaNetmask);
          if (mask.length() != 0) prefix = netmaskPrefix(mask, v6);
        } else if (flags() & kRtfHost) {
          prefix = v6 ? 128 : 32;
        }
        const std::string gateway = hasAddress(kRtaGateway) ? address(kRtaGateway).toString() : "";
        text += padLeft(dst.toString(), v6 ? 40 : 16) + "/" + padLeft(std::to_string(prefix), v6 ? 3 : 2) + " --> " +
                padLeft(gateway, v6 ? 40 : 16) + " " + padLeft(interfaceName(), 8);
        done = true;
      }
    }
  }
  if (!done) {
    const std::string set = routeAddressSetText(static_cast<uint32_t>(addressBits()), firstAddress(),
                                                addressAreaSize(), ", ");
    text += set + (set.empty() ? "" : " ") + interfaceName();
  }
  return text + " <" + routeFlagsText(static_cast<uint32_t>(flags()), ",") + ">";
}

InterfaceMessage::InterfaceMessage(const RoutingMessage& message) : p_(message.data()) {
  length_ = validateHeader(message, {kRtmNewAddr, kRtmDelAddr}, kInterfaceHeaderSize, "interface messages",
                           "interface message");
  validateAddresses(firstAddress(), addressAreaSize(), std::popcount(static_cast<uint32_t>(addressBits())));
}

int32_t InterfaceMessage::addressBits() const { return load32(p_ + 4); }
int32_t InterfaceMessage::flags() const { return load32(p_ + 8); }
uint16_t InterfaceMessage::interfaceIndex() const { return load16(p_ + 12); }

SockAddrView InterfaceMessage::address(int32_t bit) const {
  return addressOf(bit, addressBits(), firstAddress(), addressAreaSize());
}

bool InterfaceMessage::hasInetAddress() const {
  if (!hasAddress(kRtaIfa)) return false;
  const SockAddrView a = address(kRtaIfa);
  return a.isPresent() && (a.family() == kAfInet || a.family() == kAfInet6);
}

std::string InterfaceMessage::toString(const std::string& typePrefix) const {
  std::string text = messageTypeName(type(), typePrefix) + " ";
  bool done = false;
  if (hasAddress(kRtaIfa)) {
    const SockAddrView ifa = address(kRtaIfa);
    if (ifa.length() >= 2) {
      const uint8_t family = ifa.toStorage().bytes[1];
      if (family == kAfInet || family == kAfInet6) {
        const bool v6 = family == kAfInet6;
        text += padLeft(ifa.toString(), v6 ? 40 : 16);
        if (hasAddress(kRtaNetmask)) {
          const SockAddrView mask = address(kRtaNetmask);
          uint8_t prefix = 0;
          if (mask.isPresent() && (mask.family() == kAfInet || mask.family() == kAfInet6)) {
            prefix = netmaskPrefix(mask, mask.family() == kAfInet6);
          }
          text += "/" + padLeft(std::to_string(prefix), v6 ? 3 : 2);
        } else {
          text += v6 ? "    " : "   ";
        }
        text += " " + padLeft(interfaceIndexName(interfaceIndex()), 8);
        done = true;
      }
    }
  }
  if (!done) {
    const std::string set = routeAddressSetText(static_cast<uint32_t>(addressBits()), firstAddress(),
                                                addressAreaSize(), ", ");
    text += set + (set.empty() ? "" : " ") + interfaceIndexName(interfaceIndex());
  }
  return text + " <" + routeFlagsText(static_cast<uint32_t>(flags()), ",") + ">";
}

LinkMessage::LinkMessage(const RoutingMessage& message) : p_(message.data()) {
  validateHeader(message, {kRtmIfInfo}, kLinkHeaderSize, "link messages", "link message");
}

int32_t LinkMessage::flags() const { return load32(p_ + 8); }
uint16_t LinkMessage::interfaceIndex() const { return load16(p_ + 12); }

std::string LinkMessage::toString(const std::string& typePrefix) const {
  return messageTypeName(type(), typePrefix) + " " + padLeft(interfaceIndexName(interfaceIndex()), 8) + " <" +
         flagsText(interfaceFlags(), static_cast<uint32_t>(flags()), ",", "") + ">";
}

// --- names ------------------------------------------------------------------------

std::string messageTypeName(uint32_t value, const std::string& prefix) { return hexName(messageTypes(), value, prefix); }

std::string addressFamilyName(uint32_t value, const std::string& prefix) {
  const char* name = lookup(addressFamilies(), value);
  return name ? prefix + name : std::to_string(value);
}

std::string routeAddressName(uint32_t value, const std::string& prefix) { return hexName(addressBits(), value, prefix); }

std::string routeFlagName(uint32_t value, const std::string& prefix) { return hexName(routeFlags(), value, prefix); }

std::string routeFlagsText(uint32_t flags, const std::string& separator, const std::string& prefix) {
  return flagsText(routeFlags(), flags, separator, prefix);
}

std::string routeAddressSetText(uint32_t addressBits, const uint8_t* firstAddress, int64_t size,
                                const std::string& separator) {
  std::string text;
  bool first = true;
  SockAddrView a;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t bit = 1u << i;
    if (!(addressBits & bit)) continue;
    a = first ? SockAddrView::check(firstAddress, size) : a.next();
    if (!first) text += separator;
    text += routeAddressName(bit) + ": " + a.toString();
    first = false;
  }
  return text;
}

std::string interfaceIndexName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index != 0 && if_indextoname(index, name)) return name;
  return "0x" + hex(index);
}

}  // namespace krvco
