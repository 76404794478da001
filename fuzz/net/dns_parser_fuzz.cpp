// DNS message parser: arbitrary messages as bare payloads or behind UDP and
// TCP headers, every framing choice; then every question and record is
// decoded through every accessor, and the SVCB parameters walked.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/net/fuzz_reads.h"
#include "net/packet/dns_parser.h"

namespace {

void checkName(const DnsName& n) {
  if (n.status != kStatusSuccess) return;
  const size_t length = strnlen(n.text, sizeof n.text);
  if (length == sizeof n.text || n.wireLength == 0 || n.wireLength > 256) abort();
  if (dnsLabelCount(n) == 0) abort();
}

void checkRecord(DnsResourceRecord r) {
  if (r.status != kStatusSuccess) return;
  checkName(r.name);
  checkName(r.rdname);
  for (SvcParam p = svcbFirstParam(r.svcParams); p.key != 0xFFFF; p = svcbNextParam(r.svcParams)) {
    if (p.value) fuzzReadAll(p.value, p.length);
  }
  dnsTypeName(r.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kIfTypes[] = {kIfTypeOther, kIfTypeIp, kIfTypeIp, kIfTypeEthernet};
  const int ifType = kIfTypes[data[0] & 3];
  static const uint32_t kFramings[] = {kDnsTcpFramingDetect, kDnsTcpFramingNone, 1, kDnsTcpFramingDetect};
  std::vector<uint8_t> bytes(data + 1, data + size);

  DnsPacketInfo info;
  info.m_allowTruncated = (data[0] & 4) != 0;
  info.m_tcpFraming = kFramings[(data[0] >> 3) & 3];
  const Status s = packetInfoParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, ifType);
  if (failed(s) && (info.m_dnsHeader != nullptr || info.m_dnsStatus != s)) abort();

  packetIsDnsQuery(info);
  packetIsDnsResponse(info);
  checkName(dnsFirstRecord(info));
  if (info.m_dnsHeader) {
    fuzzReadAll(info.m_dnsHeader, sizeof(DnsHeader));
    for (uint32_t i = 0; i < 64; ++i) {
      const DnsQuestion q = dnsQuestionAt(info, i);
      if (q.status == kStatusNotInitialized) break;
      checkName(q.qname);
    }
    for (uint32_t i = 0; i < 64; ++i) {
      const DnsResourceRecord r = dnsRecordAt(info, i);
      if (r.status == kStatusNotInitialized) break;
      checkRecord(r);
    }
    checkRecord(dnsAnswerAt(info, 0));
    checkRecord(dnsAuthorityAt(info, 0));
    checkRecord(dnsAdditionalAt(info, 0));
    checkRecord(dnsFindRecord(info, 65));
    checkRecord(dnsFindAuthority(info, 6));
    checkRecord(dnsFindAdditional(info, 41));
    checkRecord(dnsFindAddressAnswer(info));
    dnsFindQuestion(info, 1);
  }

  // The plain-packet recognisers over the same bytes.
  PacketInfo plain;
  plain.m_allowTruncated = info.m_allowTruncated;
  if (succeeded(packetParse(plain, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, ifType))) {
    packetIsDnsQuery(plain);
    packetIsDnsResponse(plain);
  }

  // The name reader on its own, from every offset of a short prefix.
  for (uint32_t at = 0; at < bytes.size() && at < 16; ++at) {
    DnsName n;
    PacketBuffer cursor{bytes.data(), at, static_cast<uint32_t>(bytes.size())};
    if (succeeded(dnsReadName(n, cursor, 0))) {
      checkName(n);
      if (cursor.offset > bytes.size()) abort();
      DnsName copy;
      if (failed(dnsSetWireName(copy, n.wire, n.wireLength)) || std::strcmp(copy.text, n.text) != 0) abort();
      // The text names the same domain as the wire form.
      DnsName fromText;
      if (failed(dnsSetName(fromText, n.text)) || fromText.wireLength != n.wireLength ||
          std::memcmp(fromText.wire, n.wire, n.wireLength) != 0) {
        abort();
      }
    }
  }
  return 0;
}
