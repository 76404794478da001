#include "sil/sock/platform_datagram_sockets.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/icmp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "net/packet/packet_parser.h"
#include "base/packet/checksum.h"

namespace SILSock {

namespace {

constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kDefaultHopLimit = 64;

// The ICMP messages an ICMP socket is given: echo replies and the errors
// that quote the packet that caused them, the ones the echo sessions and the
// local proxy match.
constexpr uint8_t kIcmpPassed[] = {ICMP_ECHOREPLY,     ICMP_DEST_UNREACH,  ICMP_SOURCE_QUENCH,
                                   ICMP_REDIRECT,      ICMP_TIME_EXCEEDED, ICMP_PARAMETERPROB};
constexpr uint8_t kIcmpv6Passed[] = {ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                                     ICMP6_PARAM_PROB, ICMP6_ECHO_REPLY};

// Room for the packet information, hop limit, traffic class and receive
// time of one receive; the receive pass offers at least as much.
constexpr size_t kIcmpv6ControlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                       CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec));
static_assert(kIcmpv6ControlBytes <= CUnixDatagramSocket::kReceiveControlBytes);

Status setIntOption(int32_t descriptor, int level, int option, int value) {
  if (::setsockopt(descriptor, level, option, &value, sizeof value) != 0) return silSockErrnoToResult(errno);
  return kStatusSuccess;
}

bool parseIp(const uint8_t* packet, size_t length, PacketInfo* info, bool allowTruncated) {
  if (!packet || length == 0 || length > UINT32_MAX) return false;
  info->m_allowTruncated = allowTruncated;
  const PacketBuffer buffer{const_cast<uint8_t*>(packet), 0, static_cast<uint32_t>(length)};
  return succeeded(packetParse(*info, buffer, kIfTypeIp));
}

// The one segment of a message, or null (EINVAL set).
const iovec* singleSegment(const msghdr* message) {
  if (!message || message->msg_iovlen != 1 || !message->msg_iov) {
    errno = EINVAL;
    return nullptr;
  }
  return message->msg_iov;
}

int64_t bytesWaiting(int32_t descriptor) {
  int waiting = 0;
  if (::ioctl(descriptor, FIONREAD, &waiting) != 0) return -1;
  return waiting;
}

}  // namespace

// --- ICMP packet handling ---------------------------------------------------------------------

int icmpv4CheckEchoRequest(const uint8_t* packet, size_t length) {
  PacketInfo info;
  if (!parseIp(packet, length, &info, false) || info.m_datalink.m_etherType != kEtherTypeIpv4 ||
      info.m_transport.m_protocol != kIpProtoIcmp || !info.m_transport.m_icmp ||
      info.m_transport.m_icmp->s_type != kIcmpEchoRequest) {
    return EPROTONOSUPPORT;
  }
  if (info.m_network.m_moreFragments || info.m_network.m_fragmentOffset != 0) return EINVAL;
  return 0;
}

int icmpv6PlanSend(const uint8_t* packet, size_t length, Icmpv6SendPlan* plan) {
  PacketInfo info;
  if (!parseIp(packet, length, &info, true) || info.m_datalink.m_etherType != kEtherTypeIpv6 ||
      info.m_transport.m_protocol != kIpProtoIcmpv6 || !info.m_transport.m_icmpv6 ||
      info.m_transport.m_icmpv6->s_type != kIcmpv6EchoRequest) {
    return EPROTONOSUPPORT;
  }
  // A packet whose headers claim more than the buffer holds is refused: the
  // message would run past the caller's bytes.
  if (info.m_truncated || !info.m_transport.m_dataComplete) return EINVAL;
  const auto* header = reinterpret_cast<const uint8_t*>(info.m_network.m_ipv6);
  const auto* message = reinterpret_cast<const uint8_t*>(info.m_transport.m_icmpv6);
  const uint64_t offset = static_cast<uint64_t>(message - packet);
  const uint64_t messageLength = uint64_t{info.m_transport.m_headerSize} + info.m_transport.m_dataSize;
  if (offset + messageLength > length) return EINVAL;
  plan->messageOffset = static_cast<uint32_t>(offset);
  plan->messageLength = static_cast<uint32_t>(messageLength);
  plan->hopLimit = header[7];
  plan->trafficClass = ((header[0] & 0x0F) << 4) | (header[1] >> 4);
  return 0;
}

void icmpv6BuildHeader(uint8_t* header, uint32_t messageLength, const in6_addr& source, const msghdr& received) {
  std::memset(header, 0, kIpv6HeaderBytes);
  header[0] = 0x60;
  packetWrite16(header + 4, static_cast<uint16_t>(messageLength));
  header[6] = kIpProtoIcmpv6;
  header[7] = kDefaultHopLimit;
  std::memcpy(header + 8, &source, sizeof source);
  if (!received.msg_control) return;
  auto* controlView = const_cast<msghdr*>(&received);
  for (cmsghdr* c = CMSG_FIRSTHDR(controlView); c; c = CMSG_NXTHDR(controlView, c)) {
    if (c->cmsg_level != IPPROTO_IPV6) continue;
    const size_t dataLength = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
    const uint8_t* data = CMSG_DATA(c);
    if (c->cmsg_type == IPV6_TCLASS && dataLength >= sizeof(int)) {
      int value = 0;
      std::memcpy(&value, data, sizeof value);
      ipv6SetTrafficClass(header, static_cast<uint8_t>(value));
    } else if (c->cmsg_type == IPV6_HOPLIMIT && dataLength >= sizeof(int)) {
      int value = 0;
      std::memcpy(&value, data, sizeof value);
      header[7] = static_cast<uint8_t>(value);
    } else if (c->cmsg_type == IPV6_PKTINFO && dataLength >= sizeof(in6_pktinfo)) {
      std::memcpy(header + 24, data + offsetof(in6_pktinfo, ipi6_addr), sizeof(in6_addr));
    }
  }
}

// --- receive stamping ----------------------------------------------------------------------------------

int32_t holdReceiveStamping() {
  // A UDP socket, never bound: nothing reaches it. (A local-domain socket's
  // request would not count: its datagrams never pass the network stack.)
  int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) descriptor = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  if (failed(setIntOption(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, 1))) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

void releaseReceiveStamping(int32_t hold) {
  if (hold >= 0) ::close(hold);
}

// --- UDP ------------------------------------------------------------------------------------------------

int64_t COsxDatagramSocket::getNextDatagramSize() { return bytesWaiting(descriptor()); }

Status COsxDatagramSocket::prepareDescriptor(int32_t descriptor) {
  Status s = CUnixDatagramSocket::prepareDescriptor(descriptor);
  if (failed(s)) return s;
  // Without it (an older system) every datagram comes on its own.
  joinedReceive_.store(succeeded(setIntOption(descriptor, SOL_UDP, UDP_GRO, 1)));
  return kStatusSuccess;
}

int COsxDatagramSocket::receiveMessages(int32_t descriptor, mmsghdr* messages, uint32_t count, int flags) {
  if (!messages || count == 0) {
    errno = EINVAL;
    return -1;
  }
  return ::recvmmsg(descriptor, messages, count, flags, nullptr);
}

// --- ICMP ----------------------------------------------------------------------------------------------

int64_t COsxIcmpSocket::getNextDatagramSize() { return bytesWaiting(descriptor()); }

Status COsxIcmpSocket::prepareDescriptor(int32_t descriptor) {
  const Status s = CUnixDatagramSocket::prepareDescriptor(descriptor);
  if (succeeded(s)) receiveTimes_.store(succeeded(setIntOption(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, 1)));
  return s;
}

Status COsxIcmpv4Socket::prepareDescriptor(int32_t descriptor) {
  Status s = COsxIcmpSocket::prepareDescriptor(descriptor);
  if (succeeded(s)) s = setIntOption(descriptor, IPPROTO_IP, IP_HDRINCL, 1);
  if (succeeded(s)) {
    icmp_filter filter{};
    filter.data = ~0u;  // a set bit blocks its type
    for (uint8_t type : kIcmpPassed) filter.data &= ~(1u << type);
    if (::setsockopt(descriptor, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      s = silSockErrnoToResult(errno);
    }
  }
  return s;
}

ssize_t COsxIcmpv4Socket::sendMessage(int32_t descriptor, const msghdr* message, int flags) {
  const iovec* segment = singleSegment(message);
  if (!segment) return -1;
  const int refused = icmpv4CheckEchoRequest(static_cast<const uint8_t*>(segment->iov_base), segment->iov_len);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  // The system takes the header in network order as the caller built it.
  return CUnixDatagramSocket::sendMessage(descriptor, message, flags);
}

int64_t COsxIcmpv6Socket::getNextDatagramSize() {
  const int64_t size = COsxIcmpSocket::getNextDatagramSize();
  return size >= 1 ? size + kIpv6HeaderBytes : size;
}

Status COsxIcmpv6Socket::prepareDescriptor(int32_t descriptor) {
  Status s = COsxIcmpSocket::prepareDescriptor(descriptor);
  for (int option : {IPV6_RECVPKTINFO, IPV6_RECVTCLASS, IPV6_RECVHOPLIMIT}) {
    if (succeeded(s)) s = setIntOption(descriptor, IPPROTO_IPV6, option, 1);
  }
  if (succeeded(s)) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (uint8_t type : kIcmpv6Passed) ICMP6_FILTER_SETPASS(type, &filter);
    if (::setsockopt(descriptor, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
      s = silSockErrnoToResult(errno);
    }
  }
  return s;
}

ssize_t COsxIcmpv6Socket::sendMessage(int32_t descriptor, const msghdr* message, int flags) {
  const iovec* segment = singleSegment(message);
  if (!segment) return -1;
  const auto* packet = static_cast<const uint8_t*>(segment->iov_base);
  Icmpv6SendPlan plan;
  const int refused = icmpv6PlanSend(packet, segment->iov_len, &plan);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  if (::setsockopt(descriptor, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &plan.hopLimit, sizeof plan.hopLimit) != 0 ||
      ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_TCLASS, &plan.trafficClass, sizeof plan.trafficClass) != 0) {
    return -1;
  }
  // Only the ICMPv6 message goes out: the system builds the header (and
  // the checksum) for the destination of the message's name.
  iovec icmpMessage{const_cast<uint8_t*>(packet) + plan.messageOffset, plan.messageLength};
  msghdr out = *message;
  out.msg_iov = &icmpMessage;
  out.msg_iovlen = 1;
  return CUnixDatagramSocket::sendMessage(descriptor, &out, flags);
}

ssize_t COsxIcmpv6Socket::receiveMessage(int32_t descriptor, msghdr* message, int flags) {
  const iovec* segment = singleSegment(message);
  if (!segment) return -1;
  if (message->msg_namelen == 0 || !message->msg_name) {
    errno = EINVAL;
    return -1;
  }
  if (segment->iov_len <= kIpv6HeaderBytes) {
    errno = EMSGSIZE;
    return -1;
  }
  const socklen_t nameRoom = message->msg_namelen;
  auto* packet = static_cast<uint8_t*>(segment->iov_base);
  alignas(cmsghdr) uint8_t control[kIcmpv6ControlBytes];
  iovec behindHeader{packet + kIpv6HeaderBytes, segment->iov_len - kIpv6HeaderBytes};
  msghdr in{};
  in.msg_name = message->msg_name;
  in.msg_namelen = nameRoom;
  in.msg_iov = &behindHeader;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  const ssize_t received = CUnixDatagramSocket::receiveMessage(descriptor, &in, flags);
  message->msg_namelen = in.msg_namelen;
  message->msg_flags = in.msg_flags;
  // The control data (the receive time among it) goes on to a caller that
  // offers room for all of it; one that offers too little is told so.
  const bool offered = message->msg_control != nullptr && message->msg_controllen != 0;
  const bool fits = offered && message->msg_controllen >= in.msg_controllen;
  if (received >= 0 && fits && in.msg_controllen != 0) std::memcpy(message->msg_control, control, in.msg_controllen);
  if (received >= 0 && offered && !fits) message->msg_flags |= MSG_CTRUNC;
  message->msg_controllen = received >= 0 && fits ? in.msg_controllen : 0;
  if (received < 0) return received;
  if (received == 0) return 0;  // an empty message: nothing to put a header on
  if (received < 4) {
    // Shorter than an ICMPv6 header: dropped rather than delivered in front
    // of the bytes that never received it.
    errno = EBADMSG;
    return -1;
  }
  const auto* source = static_cast<const sockaddr_in6*>(message->msg_name);
  if (nameRoom < sizeof(sockaddr_in6) || in.msg_namelen < sizeof(sockaddr_in6) || source->sin6_family != AF_INET6) {
    errno = EBADMSG;  // taken from the descriptor, and dropped
    return -1;
  }
  icmpv6BuildHeader(packet, static_cast<uint32_t>(received), source->sin6_addr, in);
  return received + kIpv6HeaderBytes;
}

// --- the provider's datagram factory -------------------------------------------------------------------

CSocket* CUnixProvider::createDatagramSocket(Status* status, CUnixProvider* provider, int32_t family,
                                             int32_t protocol, uint64_t userContext, uintptr_t creationArgument) {
  CUnixDatagramSocket* socket = nullptr;
  if (protocol == kProtocolIcmpv6) {
    socket = new (std::nothrow) COsxIcmpv6Socket(family);
  } else if (protocol == kProtocolIcmp) {
    socket = new (std::nothrow) COsxIcmpv4Socket(family);
  } else {
    socket = new (std::nothrow) COsxDatagramSocket(family);
  }
  if (!socket) {
    *status = kStatusSilUnusable;
    return nullptr;
  }
  *status = socket->initialize(provider, protocol, userContext, creationArgument);
  if (failed(*status)) {
    socket->release();  // the creation dropped the other reference
    return nullptr;
  }
  return socket;
}

}  // namespace SILSock
