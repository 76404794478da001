#include "sil/dnssd/dns_answer.h"

#include <cstring>

#include "net/packet/dns_name.h"
#include "net/packet/dns_parser.h"

namespace krv::platform {
namespace {

void appendWire(std::vector<uint8_t>& out, const DnsName& name) {
  out.insert(out.end(), name.wire, name.wire + name.wireLength);
}

// The record's data with the names inside it written out in full.
Status expandedData(const DnsPacketInfo& info, const DnsResourceRecord& r, std::vector<uint8_t>& out) {
  const uint8_t* data = info.m_pktBuf.data + r.rdataOffset;
  const uint32_t end = r.rdataOffset + r.rdlength;
  auto fixedThenName = [&](uint32_t fixed) -> Status {
    if (r.rdlength < fixed || failed(r.rdname.status)) return kStatusCheckFailed;
    out.assign(data, data + fixed);
    appendWire(out, r.rdname);
    return kStatusSuccess;
  };
  switch (r.type) {
    case kDnsTypeNs:
    case kDnsTypeCname:
    case kDnsTypePtr:
      return fixedThenName(0);
    case kDnsTypeMx:
      return fixedThenName(2);
    case kDnsTypeSrv:
      return fixedThenName(6);
    case kDnsTypeSoa: {
      PacketBuffer cursor{info.m_pktBuf.data, r.rdataOffset, end};
      DnsName primary;
      DnsName mailbox;
      if (failed(dnsReadName(primary, cursor, r.base)) || failed(dnsReadName(mailbox, cursor, r.base))) {
        return kStatusCheckFailed;
      }
      if (end - cursor.offset != 20) return kStatusCheckFailed;
      out.clear();
      appendWire(out, primary);
      appendWire(out, mailbox);
      out.insert(out.end(), info.m_pktBuf.data + cursor.offset, info.m_pktBuf.data + end);
      return kStatusSuccess;
    }
    default:
      out.assign(data, data + r.rdlength);
      return kStatusSuccess;
  }
}

}  // namespace

Status dnsAnswerReplies(std::span<const uint8_t> message, std::vector<DnsRecordReply>& out) {
  if (message.empty() || message.size() > UINT32_MAX) return kStatusCheckFailed;
  DnsPacketInfo info;
  info.m_tcpFraming = kDnsTcpFramingNone;
  const PacketBuffer buffer{const_cast<uint8_t*>(message.data()), 0, static_cast<uint32_t>(message.size())};
  if (failed(packetInfoParse(info, buffer, kIfTypeOther)) || failed(info.m_dnsStatus)) return kStatusCheckFailed;
  const uint16_t count = packetRead16(&info.m_dnsHeader->ancount);
  std::vector<DnsRecordReply> replies;
  for (uint32_t i = 0; i < count; ++i) {
    const DnsResourceRecord r = dnsAnswerAt(info, i);
    if (failed(r.status) || failed(r.name.status)) return kStatusCheckFailed;
    DnsRecordReply reply;
    reply.fullName = std::string(r.name.text) + ".";
    reply.rrtype = r.type;
    reply.rrclass = r.rclass;
    reply.ttl = r.ttl;
    if (failed(expandedData(info, r, reply.rdata))) return kStatusCheckFailed;
    replies.push_back(std::move(reply));
  }
  out.insert(out.end(), replies.begin(), replies.end());
  return kStatusSuccess;
}

}  // namespace krv::platform
