// Decoding of one route message into the texts of a KRVRouteEntry. Every
// socket address is read from its 128-byte zero-filled copy
// (SockAddrView::toStorage), so a netmask shorter than its family's structure
// reads as zero past its length and nothing beyond the message is touched.
#include "reporting/routes/krv_route_entry.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "net/routemsg/routing_messages.h"
#include "shared/settings/logging_hook.h"

namespace krv::reporting {
namespace {

using Storage = krvco::SockAddrView::Storage;

constexpr int kRouteLogLevel = 5;  // the logging hook's debug level

constexpr size_t kRouteTextLimit = 255;  // the longest text a route text function gives
constexpr size_t kRouteHeaderLength = 92;
constexpr uint8_t kRtmAddMessage = 1, kRtmDeleteMessage = 2, kRtmGetMessage = 4;
constexpr uint32_t kRtfHostFlag = 0x4;
constexpr uint8_t kFamilyInet = 2;
constexpr uint8_t kFamilyLink = 18;
constexpr uint8_t kFamilyInet6 = 30;

struct RouteFlagLetter {
  uint32_t bit;
  char letter;
};

constexpr std::array<RouteFlagLetter, 22> kRouteFlagLetters = {{
    {0x1, 'U'},       {0x2, 'G'},       {0x4, 'H'},        {0x8, 'R'},       {0x10, 'D'},      {0x20, 'M'},
    {0x100, 'C'},     {0x200, 'X'},     {0x400, 'L'},      {0x800, 'S'},     {0x1000, 'B'},    {0x4000, '2'},
    {0x8000, '1'},    {0x10000, 'c'},   {0x20000, 'W'},    {0x40000, '3'},   {0x400000, 'b'},  {0x800000, 'm'},
    {0x1000000, 'I'}, {0x4000000, 'i'}, {0x8000000, 'Y'},  {0x10000000, 'r'},
}};

std::string limited(std::string text) {
  if (text.size() > kRouteTextLimit) text.resize(kRouteTextLimit);
  return text;
}

uint32_t loadNetwork32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

template <class T>
T loadHost(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One present address slot of a message: its zero-filled copy.
struct AddressSlot {
  Storage bytes{};
  uint8_t length = 0;  // the address's own length byte
  uint8_t family() const { return bytes.bytes[1]; }
};

// The eight address slots of the message, each present or absent: bits 0
// to 7 of the address mask in order, each address taking its length rounded
// up to 4 bytes (4 for length 0). An address whose bytes run past the
// message is absent, and so is every later one.
std::array<std::optional<AddressSlot>, 8> splitRouteAddresses(const uint8_t* message, size_t length) {
  std::array<std::optional<AddressSlot>, 8> slots;
  const uint32_t bits = loadHost<uint32_t>(message + 12);
  size_t at = kRouteHeaderLength;
  for (size_t i = 0; i < slots.size(); ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (at >= length) break;
    const uint8_t addressLength = message[at];
    if (addressLength > length - at) break;
    AddressSlot slot;
    std::memcpy(slot.bytes.bytes, message + at, std::min<size_t>(addressLength, sizeof slot.bytes.bytes));
    slot.length = addressLength;
    slot.bytes.bytes[0] = addressLength;
    slots[i] = slot;
    at += addressLength == 0 ? 4 : (static_cast<size_t>(addressLength) + 3) / 4 * 4;
  }
  return slots;
}

std::string ipv4HostText(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
  return text;
}

uint32_t classfulMask(uint32_t address) {
  if ((address & 0x80000000u) == 0) return 0xff000000u;
  if ((address & 0xc0000000u) == 0x80000000u) return 0xffff0000u;
  return 0xffffff00u;
}

// Nothing for no mask or the class mask, "/len" for a contiguous mask,
// "&0x..." for another one when it fits 7 characters (else nothing).
std::string maskSuffixText(uint32_t address, uint32_t mask) {
  if (mask == 0 || mask == classfulMask(address)) return "";
  int lowest = 0;
  while (((mask >> lowest) & 1u) == 0) ++lowest;
  const uint32_t contiguous = lowest == 0 ? 0xffffffffu : ~((1u << lowest) - 1);
  if (mask == contiguous) return "/" + std::to_string(32 - lowest);
  char text[8];
  const int n = std::snprintf(text, sizeof text, "&0x%x", mask);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text) : std::string();
}

std::string ipv4NetworkText(uint32_t address, uint32_t mask) {
  const uint32_t classMask = classfulMask(address);
  char text[16];
  const unsigned b1 = address >> 24, b2 = (address >> 16) & 0xff, b3 = (address >> 8) & 0xff, b4 = address & 0xff;
  if (classMask == 0xff000000u && (address & 0x00ffffffu) == 0) {
    std::snprintf(text, sizeof text, "%u", b1);
  } else if (classMask != 0xffffff00u && (address & 0x0000ffffu) == 0) {
    std::snprintf(text, sizeof text, "%u.%u", b1, b2);
  } else if ((address & 0xffu) == 0) {
    std::snprintf(text, sizeof text, "%u.%u.%u", b1, b2, b3);
  } else {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b1, b2, b3, b4);
  }
  return text + maskSuffixText(address, mask);
}

// The numeric form of an IPv6 address with its zone ("fe80::1%lo").
std::string ipv6NumericText(const uint8_t* address, uint32_t zone) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, address, 16);
  sin6.sin6_scope_id = zone;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

std::string ipv6NetworkText(const uint8_t* address, uint32_t zone, const std::optional<AddressSlot>& mask) {
  int prefix = 128;
  if (mask) {
    prefix = 0;
    if (mask->length != 0) {
      bool illegal = false;
      for (int i = 0; i < 16; ++i) {
        switch (mask->bytes.bytes[8 + i]) {
          case 0xff: prefix += 8; break;
          case 0xfe: prefix += 7; break;
          case 0xfc: prefix += 6; break;
          case 0xf8: prefix += 5; break;
          case 0xf0: prefix += 4; break;
          case 0xe0: prefix += 3; break;
          case 0xc0: prefix += 2; break;
          case 0x80: prefix += 1; break;
          case 0x00: break;
          default: illegal = true; break;
        }
      }
      if (illegal) KRVLog(kRouteLogLevel, "illegal prefixlen");
    }
  }
  static constexpr uint8_t kZero[16] = {};
  if (prefix == 0 && std::memcmp(address, kZero, 16) == 0) return "default";
  return ipv6NumericText(address, zone) + "/" + std::to_string(prefix);
}

// The link-level address as text: its name, ":" and its address bytes in
// hexadecimal without leading zeros, joined by ".".
std::string linkAddressText(const AddressSlot& link) {
  const uint8_t* b = link.bytes.bytes;
  const size_t nameLength = b[5], addressLength = b[6], selectorLength = b[7];
  if (nameLength == 0 && addressLength == 0 && selectorLength == 0) {
    return "link#" + std::to_string(loadHost<uint16_t>(b + 2));
  }
  constexpr size_t kDataEnd = sizeof(Storage::bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  const size_t nameEnd = std::min(kDataEnd, 8 + nameLength);
  text.append(reinterpret_cast<const char*>(b + 8), nameEnd - 8);
  if (nameLength != 0 && addressLength != 0) text += ':';
  const size_t addressEnd = std::min(kDataEnd, nameEnd + addressLength);
  for (size_t i = nameEnd; i < addressEnd; ++i) {
    if (i != nameEnd) text += '.';
    if (b[i] > 0xf) text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0xf];
  }
  return text;
}

// An address of a family without a text form: "(family)" and its bytes from
// the third on, in pairs.
std::string otherFamilyText(const AddressSlot& address) {
  std::string text = "(" + std::to_string(address.family()) + ")";
  const size_t end = std::min<size_t>(address.length, sizeof(Storage::bytes));
  char pair[4];
  for (size_t i = 2; i < end && text.size() < 122; i += 2) {
    std::snprintf(pair, sizeof pair, " %02x", address.bytes.bytes[i]);
    text += pair;
    if (i + 1 < end) {
      std::snprintf(pair, sizeof pair, "%02x", address.bytes.bytes[i + 1]);
      text += pair;
    }
  }
  return text;
}

std::string routeAddressText(const std::optional<AddressSlot>& address, const std::optional<AddressSlot>& mask,
                             uint32_t flags) {
  if (!address || address->length < 2) return "";
  const uint8_t* b = address->bytes.bytes;
  switch (address->family()) {
    case kFamilyInet: {
      const uint32_t host = loadNetwork32(b + 4);
      const uint32_t maskValue = mask ? loadNetwork32(mask->bytes.bytes + 4) : 0;
      if (host == 0 && mask && (maskValue == 0 || mask->length == 0)) return "default";
      if (flags & kRtfHostFlag) return ipv4HostText(host);
      return ipv4NetworkText(host, maskValue);
    }
    case kFamilyInet6: {
      uint8_t in6[16];
      std::memcpy(in6, b + 8, 16);
      uint32_t zone = loadHost<uint32_t>(b + 24);
      const bool linkLocal = in6[0] == 0xfe && (in6[1] & 0xc0) == 0x80;
      const bool interfaceLocalMulticast = in6[0] == 0xff && (in6[1] & 0x0f) == 1;
      const bool linkLocalMulticast = in6[0] == 0xff && (in6[1] & 0x0f) == 2 && (in6[1] >> 4) != 3;
      // A zone the system embedded in bytes 2 and 3 (Linux never does) wins
      // over the scope identifier.
      const uint32_t embedded = static_cast<uint32_t>(in6[2]) << 8 | in6[3];
      if ((linkLocal || interfaceLocalMulticast || linkLocalMulticast) && embedded != 0) {
        zone = embedded;
        in6[2] = in6[3] = 0;
      }
      if (flags & kRtfHostFlag) return ipv6NumericText(in6, zone);
      return ipv6NetworkText(in6, zone, mask);
    }
    case kFamilyLink: return linkAddressText(*address);
    default: return otherFamilyText(*address);
  }
}

std::string interfaceNameOf(uint16_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return "";
  return name;
}

}  // namespace

KRVRouteEntry::KRVRouteEntry(std::string destinationAddress, std::string gateway, uint64_t flags,
                             std::string interfaceName)
    : destinationAddress_(std::move(destinationAddress)),
      gateway_(std::move(gateway)),
      flags_(flags),
      interfaceName_(std::move(interfaceName)) {}

std::shared_ptr<KRVRouteEntry> KRVRouteEntry::initWithRoute(const uint8_t* route, size_t available) {
  auto entry = std::make_shared<KRVRouteEntry>();
  if (!route) return entry;
  if (available < kRouteHeaderLength) return nullptr;
  const size_t length = loadHost<uint16_t>(route);
  const uint8_t type = route[3];
  if (length < kRouteHeaderLength || length > available ||
      (type != kRtmAddMessage && type != kRtmDeleteMessage && type != kRtmGetMessage)) {
    return nullptr;
  }
  const auto slots = splitRouteAddresses(route, length);
  const auto flags = loadHost<uint32_t>(route + 8);
  entry->destinationAddress_ = limited(routeAddressText(slots[0], slots[2], flags));
  entry->gateway_ = limited(routeAddressText(slots[1], std::nullopt, kRtfHostFlag));
  entry->flags_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(flags)));
  entry->interfaceName_ = interfaceNameOf(loadHost<uint16_t>(route + 4));
  return entry;
}

std::string KRVRouteEntry::flagsString() const {
  std::string letters;
  for (const RouteFlagLetter& f : kRouteFlagLetters) {
    if (flags_ & f.bit) letters += f.letter;
  }
  return letters;
}

}  // namespace krv::reporting
