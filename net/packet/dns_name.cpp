#include "net/packet/dns_name.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kPointerMark = 0xC0;
constexpr uint32_t kDnsHeaderSize = 12;
constexpr uint32_t kMaxPointerOffset = 16384;

// Labels of `wire` joined by dots, no final dot; stops at the zero byte or a
// pointer. The wire form is at most 256 bytes, so the text fits its 256 bytes.
void wireToText(const uint8_t* wire, uint32_t wireLength, char* text) {
  uint32_t at = 0;
  uint32_t out = 0;
  while (at < wireLength) {
    const uint8_t length = wire[at];
    if (length == 0 || length >= kPointerMark || at + 1 + length > wireLength) break;
    if (out != 0) text[out++] = '.';
    std::memcpy(text + out, wire + at + 1, length);
    out += length;
    at += 1 + length;
  }
  text[out] = '\0';
}

bool labelIsSafe(const uint8_t* label, uint32_t length) {
  return std::memchr(label, '.', length) == nullptr && std::memchr(label, '\0', length) == nullptr;
}

// Position of the final zero byte, or -1 when the name ends in a pointer or is
// not a complete wire form.
int64_t finalZeroAt(const DnsName& name) {
  uint32_t at = 0;
  while (at < name.wireLength && at < kDnsMaxWire) {
    const uint8_t length = name.wire[at];
    if (length == 0) return at + 1 == name.wireLength ? at : -1;
    if (length > kDnsMaxLabel) return -1;
    at += 1 + length;
  }
  return -1;
}

// Text to wire form. `text` holds `length` characters (its final dot in place).
Status encodeText(DnsName& name, const char* text, uint32_t length) {
  dnsNameReset(name);
  std::memcpy(name.text, text, length);
  name.text[length] = '\0';
  uint32_t w = 0;
  const bool root = length == 1;  // "." alone
  uint32_t at = root ? length : 0;
  while (at < length) {
    const char* dot = static_cast<const char*>(std::memchr(text + at, '.', length - at));
    const uint32_t labelEnd = dot ? static_cast<uint32_t>(dot - text) : length;
    const uint32_t labelLength = labelEnd - at;
    if (labelLength == 0 || labelLength > kDnsMaxLabel) {
      name.status = kStatusCheckFailed;
      return name.status;
    }
    if (w + 1 + labelLength + 1 > kDnsMaxWire) {
      name.status = kStatusTooLong;
      return name.status;
    }
    name.wire[w++] = static_cast<uint8_t>(labelLength);
    std::memcpy(name.wire + w, text + at, labelLength);
    w += labelLength;
    at = labelEnd + 1;
  }
  name.wire[w++] = 0;
  name.wireLength = w;
  name.start = 0;
  name.end = w;
  name.status = kStatusSuccess;
  return name.status;
}

// The text with its final dot into `out` (at least 256 bytes).
Status withFinalDot(const char* text, char* out, uint32_t* length) {
  const size_t n = text ? strnlen(text, 257) : 0;
  const bool dotted = n > 0 && text[n - 1] == '.';
  if ((dotted && n > 255) || (!dotted && n > 254)) return kStatusTooLong;
  if (n != 0) std::memcpy(out, text, n);
  uint32_t total = static_cast<uint32_t>(n);
  if (!dotted) out[total++] = '.';
  *length = total;
  return kStatusSuccess;
}

// Walks the name at cursor.offset: labels are copied into `wire` when it is
// given, pointers followed. Sets the wire length and the offset behind the
// name in the message; kStatusCheckFailed for a name cut short or malformed.
Status walkName(const PacketBuffer& cursor, uint32_t base, uint8_t* wire, uint32_t* wireLength, uint32_t* end) {
  const uint8_t* data = cursor.data;
  const uint32_t total = cursor.totalSize;
  uint32_t pos = cursor.offset;
  uint32_t w = 0;
  uint32_t pointers = 0;
  uint32_t resume = 0;  // behind the first pointer followed; 0 while none
  while (pos < total) {
    const uint8_t b = data[pos];
    if (b == 0) {
      if (w > kDnsMaxWire - 1) return kStatusCheckFailed;
      if (wire) wire[w] = 0;
      *wireLength = w + 1;
      *end = resume != 0 ? resume : pos + 1;
      return kStatusSuccess;
    }
    if (b >= kPointerMark) {
      if (total - pos < 2) return kStatusCheckFailed;
      const uint32_t value = (uint32_t{b & 0x3Fu} << 8) | data[pos + 1];
      pos += 2;
      if (value >= pos || pointers >= kDnsMaxPointers || uint64_t{base} + value > total) return kStatusCheckFailed;
      if (resume == 0) resume = pos;
      ++pointers;
      pos = base + value;
      continue;
    }
    if (b > kDnsMaxLabel || total - pos <= b || w + b + 1 > kDnsMaxWire) return kStatusCheckFailed;
    if (!labelIsSafe(data + pos + 1, b)) return kStatusCheckFailed;
    if (wire) std::memcpy(wire + w, data + pos, 1u + b);
    w += 1u + b;
    pos += 1u + b;
  }
  return kStatusCheckFailed;
}

Status randomId(uint16_t* id) {
  for (;;) {
    const ssize_t n = getrandom(id, sizeof *id, 0);
    if (n == static_cast<ssize_t>(sizeof *id)) return kStatusSuccess;
    if (n < 0 && errno != EINTR) return statusFromSystemCode(static_cast<uint32_t>(errno));
  }
}

}  // namespace

void dnsNameReset(DnsName& name) {
  name.status = kStatusNotInitialized;
  name.start = 0;
  name.end = 0;
  name.text[0] = '\0';
  name.wire[0] = 0;
  name.wireLength = 0;
}

Status dnsReadName(DnsName& out, PacketBuffer& cursor, uint32_t base) {
  if (cursor.data == nullptr || base > cursor.offset || base >= cursor.totalSize) return kStatusInvalidArg;
  dnsNameReset(out);
  uint32_t wireLength = 0;
  uint32_t end = 0;
  if (failed(walkName(cursor, base, out.wire, &wireLength, &end))) {
    dnsNameReset(out);
    out.status = kStatusCheckFailed;
    return kStatusCheckFailed;
  }
  out.wireLength = wireLength;
  out.start = cursor.offset;
  out.end = end;
  wireToText(out.wire, wireLength, out.text);
  out.status = kStatusSuccess;
  cursor.offset = end;
  return kStatusSuccess;
}

Status dnsSkipName(PacketBuffer& cursor, uint32_t base, uint32_t* wireLength) {
  if (cursor.data == nullptr || base > cursor.offset || base >= cursor.totalSize) return kStatusInvalidArg;
  uint32_t length = 0;
  uint32_t end = 0;
  if (failed(walkName(cursor, base, nullptr, &length, &end))) return kStatusCheckFailed;
  if (wireLength) *wireLength = length;
  cursor.offset = end;
  return kStatusSuccess;
}

Status dnsSetName(DnsName& name, const char* text) {
  char dotted[257];
  uint32_t length = 0;
  const Status s = withFinalDot(text, dotted, &length);
  if (failed(s)) return s;
  return encodeText(name, dotted, length);
}

Status dnsSetWireName(DnsName& name, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return kStatusInvalidArg;
  if (length > kDnsMaxWire) return kStatusTooLong;
  DnsName read;
  PacketBuffer cursor{const_cast<uint8_t*>(bytes), 0, length};  // read only
  const Status s = dnsReadName(read, cursor, 0);
  if (failed(s)) return s;
  // Every byte given is the name's: bytes behind its end belong to none.
  if (read.end != length) return kStatusCheckFailed;
  std::memcpy(read.wire, bytes, length);  // kept as given
  read.wireLength = length;
  read.start = 0;
  name = read;
  return kStatusSuccess;
}

Status dnsAppendLabel(DnsName& name, const char* label, uint32_t length) {
  if (label == nullptr || length > kDnsMaxLabel) return kStatusInvalidArg;
  if (length == 0) length = static_cast<uint32_t>(strnlen(label, kDnsMaxLabel + 1));
  if (length == 0 || length > kDnsMaxLabel) return kStatusInvalidArg;
  if (!labelIsSafe(reinterpret_cast<const uint8_t*>(label), length)) return kStatusInvalidArg;
  const int64_t zero = finalZeroAt(name);
  if (zero < 0) return kStatusFail;
  if (name.wireLength + length + 1 > kDnsMaxWire) return kStatusTooLong;
  const auto at = static_cast<uint32_t>(zero);
  name.wire[at] = static_cast<uint8_t>(length);
  std::memcpy(name.wire + at + 1, label, length);
  name.wire[at + 1 + length] = 0;
  const bool textFromSetter = name.start == 0 && name.end == name.wireLength;
  const size_t textLength = strnlen(name.text, sizeof name.text);
  const bool finalDot = textLength > 0 && name.text[textLength - 1] == '.';
  name.wireLength += length + 1;
  if (textFromSetter) name.end = name.wireLength;
  wireToText(name.wire, name.wireLength, name.text);
  if (finalDot) {
    const size_t n = strnlen(name.text, sizeof name.text);
    if (n + 1 < sizeof name.text) {
      name.text[n] = '.';
      name.text[n + 1] = '\0';
    }
  }
  return kStatusSuccess;
}

Status dnsAppendPointer(DnsName& name, uint32_t offset) {
  if (offset < kDnsHeaderSize || offset >= kMaxPointerOffset) return kStatusInvalidArg;
  if (name.wireLength > kDnsMaxWire - 2) return kStatusTooLong;
  const int64_t zero = finalZeroAt(name);
  if (zero < 0) return kStatusFail;
  const auto at = static_cast<uint32_t>(zero);
  name.wire[at] = static_cast<uint8_t>(kPointerMark | (offset >> 8));
  name.wire[at + 1] = static_cast<uint8_t>(offset);
  name.wireLength = at + 2;
  return kStatusSuccess;
}

uint32_t dnsLabelCount(const DnsName& name) {
  uint32_t count = 0;
  uint32_t at = 0;
  while (at < name.wireLength && at < kDnsMaxWire) {
    const uint8_t length = name.wire[at];
    if (length == 0) return count + 1;
    if (length > kDnsMaxLabel) break;
    ++count;
    at += 1 + length;
  }
  return count;
}

const uint8_t* dnsLabelAt(const DnsName& name, uint32_t index, uint32_t* length) {
  uint32_t at = 0;
  uint32_t i = 0;
  if (length) *length = 0;
  while (at < name.wireLength && at < kDnsMaxWire) {
    const uint8_t size = name.wire[at];
    if (size > kDnsMaxLabel || at + 1 + size > kDnsMaxWire) return nullptr;
    if (i == index) {
      if (length) *length = size;
      return name.wire + at + 1;
    }
    if (size == 0) return nullptr;
    ++i;
    at += 1 + size;
  }
  return nullptr;
}

Status dnsReverseName(DnsName& name, const SilAddress* address) {
  if (address == nullptr) return kStatusInvalidArg;
  char text[257];
  int n = 0;
  if (silFamily(*address) == kSilFamilyIpv4) {
    const uint8_t* a = address->m_address.ipv4.addr_b;
    n = std::snprintf(text, sizeof text, "%u.%u.%u.%u.in-addr.arpa.", a[3], a[2], a[1], a[0]);
  } else if (silFamily(*address) == kSilFamilyIpv6) {
    const uint8_t* a = address->m_address.ipv6.addr;
    for (int i = 15; i >= 0; --i) {
      n += std::snprintf(text + n, sizeof text - n, "%1x.%1x.", a[i] & 0x0F, a[i] >> 4);
    }
    n += std::snprintf(text + n, sizeof text - n, "ip6.arpa.");
  } else {
    dnsNameReset(name);
    name.status = kStatusInvalidArg;
    return name.status;
  }
  return encodeText(name, text, static_cast<uint32_t>(n));
}

Status dnsBuildQueryFromName(DnsQueryMessage& msg, const DnsName& name, uint16_t qtype) {
  if (name.status != kStatusSuccess || name.wireLength == 0 || name.wireLength > kDnsMaxWire) {
    return kStatusInvalidArg;
  }
  uint16_t id = 0;
  const Status s = randomId(&id);
  if (failed(s)) return s;
  uint8_t* m = msg.message;
  std::memset(m, 0, kDnsHeaderSize);
  packetWrite16(m, id);
  packetWrite16(m + 2, kDnsFlagRecursionDesired);
  packetWrite16(m + 4, 1);
  std::memcpy(m + kDnsHeaderSize, name.wire, name.wireLength);
  uint32_t length = kDnsHeaderSize + name.wireLength;
  packetWrite16(m + length, qtype);
  packetWrite16(m + length + 2, kDnsClassIn);
  msg.length = length + 4;
  msg.id = id;
  msg.status = kStatusSuccess;
  return kStatusSuccess;
}

Status dnsBuildQuery(DnsQueryMessage& msg, const char* name, uint16_t qtype) {
  DnsName n;
  const Status s = dnsSetName(n, name);
  if (failed(s)) return s;
  return dnsBuildQueryFromName(msg, n, qtype);
}

Status dnsBuildReverseQuery(DnsQueryMessage& msg, const SilAddress* address, uint16_t qtype) {
  DnsName n;
  const Status s = dnsReverseName(n, address);
  if (failed(s)) return s;
  return dnsBuildQueryFromName(msg, n, qtype);
}
