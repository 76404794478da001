// The DNS message parser: a DnsPacketInfo is a parsed packet plus a view of
// the DNS message behind its transport header.
//
// The parse checks the header and walks every question and resource record
// once, recording where each section starts; questions and records are then
// decoded on demand from the packet bytes into values on the caller's stack.
// Nothing is copied out of the packet and nothing is allocated. DNS over TCP
// may carry a two-byte length prefix, which the parser detects or is told
// about. Every length is checked before it is read: a message cut short or
// malformed gives kStatusCheckFailed, an entry that does not exist
// kStatusNotInitialized.
//
// Used by the DNS proxy, the policy engine's DNS snooping, the flow
// classifier, the session core, the probe tests and the DNS trace. Owned by
// the packet code of the network subsystem; stateless.
#pragma once

#include <cstdint>

#include "net/packet/dns_name.h"
#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "base/ip/address.h"

// The 12-byte header, in network order in the packet.
struct __attribute__((packed)) DnsHeader {
  uint16_t id;
  uint16_t flags;
  uint16_t qdcount;
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;
};
static_assert(sizeof(DnsHeader) == 12);

// Header flags (host order).
constexpr uint16_t kDnsFlagResponse = 0x8000;
constexpr uint16_t kDnsFlagAuthoritative = 0x0400;
constexpr uint16_t kDnsFlagTruncated = 0x0200;
constexpr uint16_t kDnsFlagRecursionAvailable = 0x0080;
constexpr uint16_t kDnsFlagAuthenticData = 0x0020;
constexpr uint16_t kDnsFlagCheckingDisabled = 0x0010;
constexpr uint16_t kDnsOpcodeQuery = 0;
constexpr uint16_t kDnsOpcodeUpdate = 5;

inline uint16_t dnsOpcode(uint16_t flags) { return (flags >> 11) & 0x0F; }
inline uint16_t dnsRcode(uint16_t flags) { return flags & 0x0F; }

// Record types.
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeNs = 2;
constexpr uint16_t kDnsTypeCname = 5;
constexpr uint16_t kDnsTypeSoa = 6;
constexpr uint16_t kDnsTypePtr = 12;
constexpr uint16_t kDnsTypeMx = 15;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsTypeSrv = 33;
constexpr uint16_t kDnsTypeOpt = 41;
constexpr uint16_t kDnsTypeSvcb = 64;
constexpr uint16_t kDnsTypeHttps = 65;
constexpr uint16_t kDnsTypeAny = 255;

constexpr uint32_t kDnsTcpFramingDetect = 0xFFFFFFFFu;
constexpr uint32_t kDnsTcpFramingNone = 0;

struct DnsPacketInfo : PacketInfo {
  DnsPacketInfo() { m_status = kStatusNotInitialized; }

  Status m_dnsStatus = kStatusNotInitialized;   // 0 when the message was parsed
  uint32_t m_tcpFraming = kDnsTcpFramingDetect;  // set by the caller: detect, 0 none, other: prefixed
  uint16_t m_dnsSize = 0;
  DnsHeader* m_dnsHeader = nullptr;
  uint32_t m_dnsOffset = 0;  // compression pointers count from here
  uint32_t m_questionOffset = 0;
  uint32_t m_answerOffset = 0;
  uint32_t m_authorityOffset = 0;
  uint32_t m_additionalOffset = 0;
};

struct DnsQuestion {
  Status status = kStatusNotInitialized;
  uint32_t offset = 0;
  DnsName qname;
  uint16_t qtype = 0;
  uint16_t qclass = 0;  // top bit: multicast-DNS unicast response
};

struct DnsResourceRecord {
  Status status = kStatusNotInitialized;
  PacketBuffer cursor{};  // over the packet; offset behind what was decoded
  uint32_t base = 0;
  uint32_t start = 0;
  uint32_t rdataOffset = 0;
  DnsName name;
  uint16_t type = 0;
  uint16_t rclass = 0;  // top bit: multicast-DNS cache flush
  uint32_t ttl = 0;
  uint16_t rdlength = 0;
  SilAddress rdaddr{};  // A (family 2) or AAAA (family 23), port 0
  uint16_t rdport = 0;  // SRV
  uint16_t svcPriority = 0;
  DnsName rdname;       // NS, CNAME, PTR, MX, SOA primary, SRV and SVCB/HTTPS target
  PacketBuffer svcParams{};
};

struct SvcParam {
  uint16_t key = 0xFFFF;  // 0xFFFF: none
  const uint8_t* value = nullptr;
  uint32_t length = 0;
};

// --- parsing ---------------------------------------------------------------------
// Parses the packet and the DNS message behind its transport header (TCP and
// bare payloads may carry a length prefix; see m_tcpFraming). Keeps
// m_allowTruncated and m_tcpFraming. With m_allowTruncated a message cut short
// is accepted as far as it goes (m_truncated set); sections not reached are
// then reported cut short by the accessors. Any other failure leaves the
// record in its default state with m_dnsStatus holding the code.
Status packetInfoParse(DnsPacketInfo& info, const PacketBuffer& buffer, int ifType);
// Parses the packet an already parsed PacketInfo describes, taking its
// m_allowTruncated when set.
Status packetInfoParseFrom(DnsPacketInfo& info, const PacketInfo& packet);
// Defaults, then parse.
void dnsPacketInfoInit(DnsPacketInfo& info, const PacketBuffer& buffer, int ifType);
// Defaults (no truncation allowed, length prefix detected), then parse of
// `length` bytes at `data` with the interface type; the result is in the
// record's status words. The bytes are only read.
DnsPacketInfo& packetInfoInitFromBuffer(DnsPacketInfo& info, const uint8_t* data, uint32_t length, int ifType);

// --- questions -------------------------------------------------------------------
DnsQuestion dnsQuestionAt(const DnsPacketInfo& info, uint32_t index);
DnsQuestion dnsFindQuestion(const DnsPacketInfo& info, uint16_t qtype);  // 0: any
// The first question's name, else the first answer's owner name.
DnsName dnsFirstRecord(const DnsPacketInfo& info);
inline uint16_t dnsQuestionClass(const DnsQuestion& q) { return q.qclass & 0x7FFF; }
inline bool dnsQuestionUnicastResponse(const DnsQuestion& q) { return (q.qclass & 0x8000) != 0; }

// --- resource records (type 0 and 255 match any record) --------------------------
DnsResourceRecord dnsAnswerAt(const DnsPacketInfo& info, uint32_t index);
DnsResourceRecord dnsFindAnswer(const DnsPacketInfo& info, uint16_t type);
DnsResourceRecord dnsAuthorityAt(const DnsPacketInfo& info, uint32_t index);
DnsResourceRecord dnsFindAuthority(const DnsPacketInfo& info, uint16_t type);
DnsResourceRecord dnsAdditionalAt(const DnsPacketInfo& info, uint32_t index);
DnsResourceRecord dnsFindAdditional(const DnsPacketInfo& info, uint16_t type);
// Answers, authority and additional records as one run.
DnsResourceRecord dnsRecordAt(const DnsPacketInfo& info, uint32_t index);
DnsResourceRecord dnsFindRecord(const DnsPacketInfo& info, uint16_t type);
// The first A answer, else the first AAAA answer.
DnsResourceRecord dnsFindAddressAnswer(const DnsPacketInfo& info);
inline uint16_t dnsRecordClass(const DnsResourceRecord& r) { return r.rclass & 0x7FFF; }
inline bool dnsRecordCacheFlush(const DnsResourceRecord& r) { return (r.rclass & 0x8000) != 0; }

// --- SVCB / HTTPS parameters ------------------------------------------------------
// The first parameter (the cursor is set back to its start), then the next
// ones; key 0xFFFF at the end. A value that is not wholly present is returned
// with its key and no value, and ends the walk.
SvcParam svcbFirstParam(PacketBuffer& cursor);
SvcParam svcbNextParam(PacketBuffer& cursor);

const char* dnsTypeName(uint16_t type);
const char* svcbParamKeyName(uint16_t key);

// --- low-level steps --------------------------------------------------------------
// One question or record at info.m_pktBuf.offset, which moves past it.
Status dnsSkipQuestion(DnsPacketInfo& info);
Status dnsSkipRecord(DnsPacketInfo& info);
void dnsQuestionInit(DnsQuestion& question);
void dnsResourceRecordInit(DnsResourceRecord& record);

// --- recognition (DNS ports 53, 5353, 5355) ----------------------------------------
bool packetIsDnsQuery(const DnsPacketInfo& info);
bool packetIsDnsResponse(const DnsPacketInfo& info);
bool packetIsDnsQuery(const PacketInfo& info);
bool packetIsDnsResponse(const PacketInfo& info);
