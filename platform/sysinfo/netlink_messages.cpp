#include "platform/sysinfo/netlink_messages.h"

#include <linux/netlink.h>

namespace krv::platform {

void appendNetlinkAttribute(std::vector<uint8_t>* out, uint16_t type, const void* data, size_t size) {
  nlattr attr{};
  attr.nla_type = type;
  attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
  const size_t start = out->size();
  out->resize(start + NLA_ALIGN(NLA_HDRLEN + size), 0);
  std::memcpy(out->data() + start, &attr, sizeof attr);
  if (size) std::memcpy(out->data() + start + NLA_HDRLEN, data, size);
}

bool forEachNetlinkAttribute(std::span<const uint8_t> payload,
                             const std::function<void(uint16_t type, std::span<const uint8_t> data)>& visit) {
  size_t offset = 0;
  while (offset < payload.size()) {
    nlattr attr;
    if (payload.size() - offset < sizeof attr) return false;
    std::memcpy(&attr, payload.data() + offset, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > payload.size() - offset) return false;
    visit(attr.nla_type & NLA_TYPE_MASK, payload.subspan(offset + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN));
    offset += NLA_ALIGN(attr.nla_len);
  }
  return true;
}

bool forEachNetlinkMessage(std::span<const uint8_t> datagram, const std::function<bool(const NetlinkMessage&)>& visit) {
  size_t offset = 0;
  while (offset < datagram.size()) {
    nlmsghdr header;
    if (datagram.size() - offset < sizeof header) return false;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset) return false;
    const NetlinkMessage message{header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq,
                                 datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN)};
    if (!visit(message)) return true;
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return true;
}

}  // namespace krv::platform
