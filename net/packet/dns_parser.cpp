#include "net/packet/dns_parser.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = sizeof(DnsHeader);
constexpr uint32_t kQuestionFixed = 4;  // type, class
constexpr uint32_t kRecordFixed = 10;   // type, class, TTL, data length
constexpr uint32_t kMinPrefixedLength = 13;

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kMdnsPort = 5353;
constexpr uint16_t kLlmnrPort = 5355;

uint16_t headerFlags(const DnsHeader* h) { return packetRead16(&h->flags); }

PacketBuffer cursorAt(const PacketBuffer& buffer, uint32_t offset) {
  PacketBuffer c = buffer;
  c.offset = std::min(offset, buffer.totalSize);
  return c;
}

uint32_t left(const PacketBuffer& c) { return c.offset < c.totalSize ? c.totalSize - c.offset : 0; }

Status readName(PacketBuffer& c, uint32_t base, DnsName* out, uint32_t* wireLength = nullptr) {
  if (out == nullptr) return dnsSkipName(c, base, wireLength);
  const Status s = dnsReadName(*out, c, base);
  if (succeeded(s) && wireLength) *wireLength = out->wireLength;
  return s;
}

// One question at `c`, which moves past it on success; `q` may be null.
Status readQuestion(PacketBuffer& c, uint32_t base, DnsQuestion* q) {
  PacketBuffer cur = c;
  const uint32_t start = cur.offset;
  Status s = readName(cur, base, q ? &q->qname : nullptr);
  if (failed(s)) return s == kStatusInvalidArg ? kStatusCheckFailed : s;
  if (left(cur) < kQuestionFixed) return kStatusCheckFailed;
  if (q) {
    q->offset = start;
    q->qtype = packetRead16(cur.data + cur.offset);
    q->qclass = packetRead16(cur.data + cur.offset + 2);
    q->status = kStatusSuccess;
  }
  cur.offset += kQuestionFixed;
  c = cur;
  return kStatusSuccess;
}

// A name inside record data: read (or stepped over) and required to end
// within the data.
Status readDataName(PacketBuffer& d, uint32_t base, uint32_t dataEnd, DnsName* out) {
  const Status s = readName(d, base, out);
  if (failed(s)) return kStatusCheckFailed;
  return d.offset <= dataEnd ? kStatusSuccess : kStatusCheckFailed;
}

// The data of a record by its type. `d` starts at the data.
Status decodeData(PacketBuffer& d, uint32_t base, uint16_t type, uint16_t length, uint32_t ownerWireLength,
                  DnsResourceRecord* r) {
  const uint32_t dataEnd = d.offset + length;
  const uint8_t* p = d.data + d.offset;
  DnsName* target = r ? &r->rdname : nullptr;
  switch (type) {
    case kDnsTypeA:
    case kDnsTypeAaaa: {
      const uint32_t size = type == kDnsTypeA ? 4 : 16;
      if (length == 0) return kStatusSuccess;
      if (length != size) return kStatusCheckFailed;
      if (r) {
        r->rdaddr = SilAddress{};
        if (type == kDnsTypeA) {
          r->rdaddr.m_address.ipv4.addr_family = kSilFamilyIpv4;
          std::memcpy(r->rdaddr.m_address.ipv4.addr_b, p, 4);
        } else {
          r->rdaddr.m_address.ipv6.addr_family = kSilFamilyIpv6;
          std::memcpy(r->rdaddr.m_address.ipv6.addr, p, 16);
        }
      }
      d.offset += size;
      return kStatusSuccess;
    }
    case kDnsTypeNs:
    case kDnsTypeCname:
    case kDnsTypePtr:
      return readDataName(d, base, dataEnd, target);
    case kDnsTypeMx:
      if (length < 2) return kStatusCheckFailed;
      d.offset += 2;
      return readDataName(d, base, dataEnd, target);
    case kDnsTypeSoa: {
      Status s = readDataName(d, base, dataEnd, target);
      if (failed(s)) return s;
      s = readDataName(d, base, dataEnd, nullptr);  // the mailbox
      if (failed(s)) return s;
      if (dataEnd - d.offset < 20) return kStatusCheckFailed;
      d.offset += 20;
      return kStatusSuccess;
    }
    case kDnsTypeSrv:
      if (length < 6) return kStatusCheckFailed;
      if (r) r->rdport = packetRead16(p + 4);
      d.offset += 6;
      return readDataName(d, base, dataEnd, target);
    case kDnsTypeOpt:
      return ownerWireLength == 1 ? kStatusSuccess : kStatusCheckFailed;
    case kDnsTypeSvcb:
    case kDnsTypeHttps: {
      if (length < 2) return kStatusCheckFailed;
      if (r) r->svcPriority = packetRead16(p);
      d.offset += 2;
      const Status s = readDataName(d, base, dataEnd, target);
      if (failed(s)) return s;
      if (r) r->svcParams = PacketBuffer{d.data + d.offset, 0, dataEnd - d.offset};
      d.offset = dataEnd;
      return kStatusSuccess;
    }
    default:
      return kStatusSuccess;
  }
}

// One record at `c`, which moves past it on success; `r` may be null.
Status readRecord(PacketBuffer& c, uint32_t base, DnsResourceRecord* r) {
  PacketBuffer cur = c;
  const uint32_t start = cur.offset;
  uint32_t ownerWireLength = 0;
  Status s = readName(cur, base, r ? &r->name : nullptr, &ownerWireLength);
  if (failed(s)) return s == kStatusInvalidArg ? kStatusCheckFailed : s;
  if (left(cur) < kRecordFixed) return kStatusCheckFailed;
  const uint8_t* p = cur.data + cur.offset;
  const uint16_t type = packetRead16(p);
  const uint16_t length = packetRead16(p + 8);
  cur.offset += kRecordFixed;
  if (length > left(cur)) return kStatusCheckFailed;
  const uint32_t dataOffset = cur.offset;
  if (r) {
    r->base = base;
    r->start = start;
    r->rdataOffset = dataOffset;
    r->type = type;
    r->rclass = packetRead16(p + 2);
    r->ttl = packetRead32(p + 4);
    r->rdlength = length;
  }
  PacketBuffer d = cur;
  s = decodeData(d, base, type, length, ownerWireLength, r);
  if (failed(s)) return s;
  if (r) {
    r->cursor = d;
    r->status = kStatusSuccess;
  }
  cur.offset = dataOffset + length;
  c = cur;
  return kStatusSuccess;
}

// Whether the header at `headerOffset` of `buffer` could start a DNS message
// (the first question is read behind it).
bool plausibleAt(const PacketBuffer& buffer, uint32_t headerOffset) {
  if (buffer.data == nullptr || headerOffset > buffer.totalSize || buffer.totalSize - headerOffset < kHeaderSize) {
    return false;
  }
  const auto* h = reinterpret_cast<const DnsHeader*>(buffer.data + headerOffset);
  const uint16_t flags = headerFlags(h);
  const uint16_t opcode = dnsOpcode(flags);
  if (opcode != kDnsOpcodeQuery && opcode != kDnsOpcodeUpdate) return false;
  const bool response = (flags & kDnsFlagResponse) != 0;
  if (!response &&
      ((flags & (kDnsFlagAuthoritative | kDnsFlagTruncated | kDnsFlagRecursionAvailable)) != 0 || dnsRcode(flags) != 0)) {
    return false;
  }
  const uint32_t qd = packetRead16(&h->qdcount);
  const uint32_t an = packetRead16(&h->ancount);
  const uint32_t ns = packetRead16(&h->nscount);
  const uint32_t ar = packetRead16(&h->arcount);
  if (!response && opcode == kDnsOpcodeQuery && (qd < 1 || an != 0 || ns != 0)) return false;
  if (qd >= 1) {
    PacketBuffer c = cursorAt(buffer, headerOffset + kHeaderSize);
    if (failed(readQuestion(c, headerOffset, nullptr))) return false;
  }
  return qd * 5 + (an + ns + ar) * 11 < 65524;
}

bool plausible(const DnsPacketInfo& info) {
  return info.m_dnsStatus == kStatusSuccess && info.m_dnsHeader != nullptr &&
         plausibleAt(info.m_pktBuf, info.m_dnsOffset);
}

// Length prefix of DNS over TCP (and of bare payloads): whether one is there.
bool hasLengthPrefix(const DnsPacketInfo& info, uint16_t prefix) {
  if (info.m_tcpFraming != kDnsTcpFramingDetect) return true;
  const PacketBuffer& b = info.m_pktBuf;
  const uint32_t remaining = left(b);
  const bool allow = info.m_allowTruncated;
  const bool prefixed = prefix >= kMinPrefixedLength && remaining > kMinPrefixedLength &&
                        (remaining - 2 >= prefix || allow) && plausibleAt(b, b.offset + 2);
  const bool unprefixedFails = remaining < kHeaderSize || !plausibleAt(b, b.offset);
  return allow ? (prefixed || unprefixedFails) : (prefixed && unprefixedFails);
}

Status parseMessage(DnsPacketInfo& info) {
  PacketBuffer& b = info.m_pktBuf;
  info.m_dnsSize = static_cast<uint16_t>(left(b));
  const bool udp = info.m_transport.m_protocol == kIpProtoUdp && info.m_transport.m_udp != nullptr;
  if (!udp && info.m_tcpFraming != kDnsTcpFramingNone) {
    if (left(b) < 2) return kStatusCheckFailed;
    const uint16_t prefix = packetRead16(b.data + b.offset);
    if (hasLengthPrefix(info, prefix)) {
      info.m_dnsSize = prefix;
      b.offset += 2;
      if (prefix < kMinPrefixedLength || (left(b) < prefix && !info.m_allowTruncated)) return kStatusCheckFailed;
    }
  }

  info.m_dnsOffset = b.offset;
  if (left(b) < kHeaderSize) return kStatusCheckFailed;
  info.m_dnsHeader = reinterpret_cast<DnsHeader*>(b.data + b.offset);
  b.offset += kHeaderSize;

  // Sections not reached (a message cut short) read as cut short.
  info.m_questionOffset = info.m_answerOffset = info.m_authorityOffset = info.m_additionalOffset = b.totalSize;
  const DnsHeader* h = info.m_dnsHeader;
  const uint32_t base = info.m_dnsOffset;
  info.m_questionOffset = b.offset;
  for (uint32_t i = packetRead16(&h->qdcount); i > 0; --i) {
    const Status s = readQuestion(b, base, nullptr);
    if (failed(s)) return s;
  }
  uint32_t* offsets[3] = {&info.m_answerOffset, &info.m_authorityOffset, &info.m_additionalOffset};
  const uint32_t counts[3] = {packetRead16(&h->ancount), packetRead16(&h->nscount), packetRead16(&h->arcount)};
  for (int section = 0; section < 3; ++section) {
    *offsets[section] = b.offset;
    for (uint32_t i = counts[section]; i > 0; --i) {
      const Status s = readRecord(b, base, nullptr);
      if (failed(s)) return s;
    }
  }
  return kStatusSuccess;
}

Status failDns(DnsPacketInfo& info, Status status) {
  info = DnsPacketInfo{};
  info.m_dnsStatus = status;
  return status;
}

// --- accessors -----------------------------------------------------------------

bool parsedWithHeader(const DnsPacketInfo& info) {
  return info.m_dnsStatus == kStatusSuccess && info.m_dnsHeader != nullptr;
}

struct Section {
  uint32_t offset;
  uint32_t count;
};

Section questions(const DnsPacketInfo& info) {
  return {info.m_questionOffset, packetRead16(&info.m_dnsHeader->qdcount)};
}
Section answers(const DnsPacketInfo& info) {
  return {info.m_answerOffset, packetRead16(&info.m_dnsHeader->ancount)};
}
Section authority(const DnsPacketInfo& info) {
  return {info.m_authorityOffset, packetRead16(&info.m_dnsHeader->nscount)};
}
Section additional(const DnsPacketInfo& info) {
  return {info.m_additionalOffset, packetRead16(&info.m_dnsHeader->arcount)};
}
Section allRecords(const DnsPacketInfo& info) {
  const DnsHeader* h = info.m_dnsHeader;
  return {info.m_answerOffset,
          uint32_t{packetRead16(&h->ancount)} + packetRead16(&h->nscount) + packetRead16(&h->arcount)};
}

// Questions and records alike: Entry is DnsQuestion or DnsResourceRecord,
// read by `read` (which steps over an entry when given null).
template <class Entry>
using EntryReader = Status (*)(PacketBuffer&, uint32_t, Entry*);

// The entry with that index of a section: the earlier ones are stepped over;
// the first failure is returned in an otherwise empty entry.
template <class Entry>
Entry entryAt(const DnsPacketInfo& info, Section (*section)(const DnsPacketInfo&), EntryReader<Entry> read,
              uint32_t index) {
  Entry e;
  if (!parsedWithHeader(info)) return e;
  const Section s = section(info);
  if (index >= s.count) return e;
  PacketBuffer c = cursorAt(info.m_pktBuf, s.offset);
  Status st = kStatusSuccess;
  for (uint32_t i = 0; i < index && succeeded(st); ++i) st = read(c, info.m_dnsOffset, nullptr);
  if (succeeded(st)) st = read(c, info.m_dnsOffset, &e);
  if (failed(st)) {
    e = Entry{};
    e.status = st;
  }
  return e;
}

// The first entry of a section that `matches`; empty when none does or one
// fails to parse first.
template <class Entry, class Match>
Entry findEntry(const DnsPacketInfo& info, Section (*section)(const DnsPacketInfo&), EntryReader<Entry> read,
                Match matches) {
  Entry e;
  if (!parsedWithHeader(info)) return e;
  const Section s = section(info);
  PacketBuffer c = cursorAt(info.m_pktBuf, s.offset);
  for (uint32_t i = 0; i < s.count; ++i) {
    e = Entry{};
    if (failed(read(c, info.m_dnsOffset, &e))) break;
    if (matches(e)) return e;
  }
  return Entry{};
}

DnsResourceRecord recordAt(const DnsPacketInfo& info, Section (*section)(const DnsPacketInfo&), uint32_t index) {
  return entryAt<DnsResourceRecord>(info, section, readRecord, index);
}

DnsResourceRecord findRecord(const DnsPacketInfo& info, Section (*section)(const DnsPacketInfo&), uint16_t type) {
  return findEntry<DnsResourceRecord>(info, section, readRecord, [type](const DnsResourceRecord& r) {
    return type == 0 || type == kDnsTypeAny || r.type == type;
  });
}

bool isDnsPort(uint16_t port) { return port == kDnsPort || port == kMdnsPort || port == kLlmnrPort; }

// Ports of a TCP or UDP packet (host order); false for other packets.
bool transportPorts(const PacketInfo& info, uint16_t* source, uint16_t* destination) {
  const TransportLayer& tr = info.m_transport;
  if ((tr.m_protocol != kIpProtoTcp && tr.m_protocol != kIpProtoUdp) || tr.m_udp == nullptr || tr.m_headerSize < 4) {
    return false;
  }
  *source = packetRead16(&tr.m_udp->s_sourcePort);
  *destination = packetRead16(&tr.m_udp->s_destPort);
  return true;
}

// The port test of recognition: for TCP and UDP the destination (query) or
// source (response) port is a DNS port; other packets must be bare payloads.
bool onDnsPort(const PacketInfo& info, bool response) {
  uint16_t source = 0;
  uint16_t destination = 0;
  if (transportPorts(info, &source, &destination)) return isDnsPort(response ? source : destination);
  return info.m_datalink.m_ifType == kIfTypeOther;
}

bool usesPort53(const PacketInfo& info) {
  uint16_t source = 0;
  uint16_t destination = 0;
  return transportPorts(info, &source, &destination) && (source == kDnsPort || destination == kDnsPort);
}

}  // namespace

// --- parsing ---------------------------------------------------------------------

Status packetInfoParse(DnsPacketInfo& info, const PacketBuffer& buffer, int ifType) {
  const bool allowTruncated = info.m_allowTruncated;
  const uint32_t framing = info.m_tcpFraming;
  info = DnsPacketInfo{};
  info.m_dnsStatus = kStatusSuccess;
  info.m_allowTruncated = allowTruncated;
  info.m_tcpFraming = framing;
  if (buffer.data == nullptr || buffer.offset >= buffer.totalSize) {
    if (!allowTruncated) return failDns(info, kStatusCheckFailed);
    info.m_truncated = true;
    info.m_status = kStatusSuccess;
    return kStatusSuccess;
  }
  Status s = packetParse(info, buffer, ifType);
  if (failed(s)) return failDns(info, s);
  if (info.m_truncated) return kStatusSuccess;  // no DNS message behind headers cut short

  s = parseMessage(info);
  if (succeeded(s)) return kStatusSuccess;
  if (s == kStatusCheckFailed && allowTruncated) {
    info.m_truncated = true;
    return kStatusSuccess;
  }
  return failDns(info, s);
}

Status packetInfoParseFrom(DnsPacketInfo& info, const PacketInfo& packet) {
  PacketBuffer buffer = packet.m_pktBuf;
  buffer.offset = std::min(packet.m_startOffset, buffer.totalSize);
  const int ifType = packet.m_datalink.m_ifType;
  if (packet.m_allowTruncated) info.m_allowTruncated = true;
  return packetInfoParse(info, buffer, ifType);
}

void dnsPacketInfoInit(DnsPacketInfo& info, const PacketBuffer& buffer, int ifType) {
  info = DnsPacketInfo{};
  packetInfoParse(info, buffer, ifType);
}

DnsPacketInfo& packetInfoInitFromBuffer(DnsPacketInfo& info, const uint8_t* data, uint32_t length, int ifType) {
  info = DnsPacketInfo{};
  // The parse only reads the bytes.
  packetInfoParse(info, PacketBuffer{const_cast<uint8_t*>(data), 0, length}, ifType);
  return info;
}

// --- questions -------------------------------------------------------------------

DnsQuestion dnsQuestionAt(const DnsPacketInfo& info, uint32_t index) {
  return entryAt<DnsQuestion>(info, questions, readQuestion, index);
}

DnsQuestion dnsFindQuestion(const DnsPacketInfo& info, uint16_t qtype) {
  return findEntry<DnsQuestion>(info, questions, readQuestion,
                                [qtype](const DnsQuestion& q) { return qtype == 0 || q.qtype == qtype; });
}

DnsName dnsFirstRecord(const DnsPacketInfo& info) {
  DnsName name;
  if (!parsedWithHeader(info)) return name;
  if (packetRead16(&info.m_dnsHeader->qdcount) > 0) {
    const DnsQuestion q = dnsQuestionAt(info, 0);
    if (succeeded(q.status)) return q.qname;
  } else if (packetRead16(&info.m_dnsHeader->ancount) > 0) {
    const DnsResourceRecord r = dnsAnswerAt(info, 0);
    if (succeeded(r.status)) return r.name;
  }
  return name;
}

// --- resource records ------------------------------------------------------------

DnsResourceRecord dnsAnswerAt(const DnsPacketInfo& info, uint32_t index) { return recordAt(info, answers, index); }
DnsResourceRecord dnsFindAnswer(const DnsPacketInfo& info, uint16_t type) { return findRecord(info, answers, type); }
DnsResourceRecord dnsAuthorityAt(const DnsPacketInfo& info, uint32_t index) {
  return recordAt(info, authority, index);
}
DnsResourceRecord dnsFindAuthority(const DnsPacketInfo& info, uint16_t type) {
  return findRecord(info, authority, type);
}
DnsResourceRecord dnsAdditionalAt(const DnsPacketInfo& info, uint32_t index) {
  return recordAt(info, additional, index);
}
DnsResourceRecord dnsFindAdditional(const DnsPacketInfo& info, uint16_t type) {
  return findRecord(info, additional, type);
}
DnsResourceRecord dnsRecordAt(const DnsPacketInfo& info, uint32_t index) { return recordAt(info, allRecords, index); }
DnsResourceRecord dnsFindRecord(const DnsPacketInfo& info, uint16_t type) {
  return findRecord(info, allRecords, type);
}

DnsResourceRecord dnsFindAddressAnswer(const DnsPacketInfo& info) {
  DnsResourceRecord r = dnsFindAnswer(info, kDnsTypeA);
  if (succeeded(r.status)) return r;
  return dnsFindAnswer(info, kDnsTypeAaaa);
}

// --- SVCB / HTTPS parameters ------------------------------------------------------

SvcParam svcbNextParam(PacketBuffer& cursor) {
  SvcParam param;
  if (cursor.data == nullptr || left(cursor) < 4) return param;
  const uint8_t* p = cursor.data + cursor.offset;
  param.key = packetRead16(p);
  const uint32_t length = packetRead16(p + 2);
  cursor.offset += 4;
  if (length <= left(cursor)) {
    param.value = cursor.data + cursor.offset;
    param.length = length;
    cursor.offset += length;
  } else {
    cursor.offset = cursor.totalSize;  // the value runs past the data: the walk ends
  }
  return param;
}

SvcParam svcbFirstParam(PacketBuffer& cursor) {
  cursor.offset = 0;
  return svcbNextParam(cursor);
}

const char* dnsTypeName(uint16_t type) {
  switch (type) {
    case 0: return "UNSPEC";
    case kDnsTypeA: return "A";
    case kDnsTypeNs: return "NS";
    case kDnsTypeCname: return "CNAME";
    case kDnsTypeSoa: return "SOA";
    case kDnsTypePtr: return "PTR";
    case kDnsTypeMx: return "MX";
    case kDnsTypeAaaa: return "AAAA";
    case kDnsTypeSrv: return "SRV";
    case kDnsTypeOpt: return "OPT";
    case kDnsTypeSvcb: return "SVCB";
    case kDnsTypeHttps: return "HTTPS";
    case kDnsTypeAny: return "ANY";
    default: return "OTHER";
  }
}

const char* svcbParamKeyName(uint16_t key) {
  static constexpr const char* kNames[] = {"mandatory", "alpn",  "no-default-apln", "port",    "ipv4hint",
                                           "ech",       "ipv6hint", "dohpath",      "ohttp",   "tls-supported-groups"};
  return key < sizeof kNames / sizeof kNames[0] ? kNames[key] : "other";
}

// --- low-level steps --------------------------------------------------------------

Status dnsSkipQuestion(DnsPacketInfo& info) { return readQuestion(info.m_pktBuf, info.m_dnsOffset, nullptr); }
Status dnsSkipRecord(DnsPacketInfo& info) { return readRecord(info.m_pktBuf, info.m_dnsOffset, nullptr); }

void dnsQuestionInit(DnsQuestion& question) { question = DnsQuestion{}; }
void dnsResourceRecordInit(DnsResourceRecord& record) { record = DnsResourceRecord{}; }

// --- recognition -----------------------------------------------------------------

bool packetIsDnsQuery(const DnsPacketInfo& info) {
  if (!onDnsPort(info, false) || !parsedWithHeader(info)) return false;
  const uint16_t flags = headerFlags(info.m_dnsHeader);
  const uint16_t opcode = dnsOpcode(flags);
  if ((flags & kDnsFlagResponse) != 0 || (opcode != kDnsOpcodeQuery && opcode != kDnsOpcodeUpdate)) return false;
  return plausible(info) && packetRead16(&info.m_dnsHeader->qdcount) >= 1;
}

bool packetIsDnsResponse(const DnsPacketInfo& info) {
  if (!onDnsPort(info, true) || !parsedWithHeader(info)) return false;
  const uint16_t flags = headerFlags(info.m_dnsHeader);
  const uint16_t opcode = dnsOpcode(flags);
  if ((flags & kDnsFlagResponse) == 0 || (opcode != kDnsOpcodeQuery && opcode != kDnsOpcodeUpdate)) return false;
  if (!plausible(info)) return false;
  if (usesPort53(info) && packetRead16(&info.m_dnsHeader->qdcount) < 1) return false;
  if (dnsRcode(flags) != 0 || packetRead16(&info.m_dnsHeader->ancount) == 0) return true;
  return succeeded(dnsAnswerAt(info, 0).status);
}

namespace {

bool plainPacketTest(const PacketInfo& info, bool response) {
  if (!onDnsPort(info, response)) return false;
  const uint8_t* payload = nullptr;
  uint32_t size = 0;
  packetPayloadView(info, &payload, &size);
  if (size < kHeaderSize) return false;
  DnsPacketInfo dns;
  dns.m_allowTruncated = response;
  packetInfoParseFrom(dns, info);
  return response ? packetIsDnsResponse(dns) : packetIsDnsQuery(dns);
}

}  // namespace

bool packetIsDnsQuery(const PacketInfo& info) { return plainPacketTest(info, false); }
bool packetIsDnsResponse(const PacketInfo& info) { return plainPacketTest(info, true); }
