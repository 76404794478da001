#include "platform/sysinfo/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/sysinfo/netlink_messages.h"
#include "platform/sysinfo/system_info.h"

namespace krv::platform {

std::vector<uint8_t> buildRouteRequest(const sockaddr* address, socklen_t length, uint32_t sequence) {
  std::vector<uint8_t> out;
  if (!address) return out;
  const void* destination = nullptr;
  size_t destinationSize = 0;
  uint32_t scope = 0;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    destination = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    destinationSize = 4;
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    destination = &v6->sin6_addr;
    destinationSize = 16;
    scope = v6->sin6_scope_id;
  } else {
    return out;
  }
  out.resize(NLMSG_SPACE(sizeof(rtmsg)), 0);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(address->sa_family);
  rt.rtm_dst_len = static_cast<unsigned char>(destinationSize * 8);
  std::memcpy(out.data() + NLMSG_LENGTH(0), &rt, sizeof rt);
  appendNetlinkAttribute(&out, RTA_DST, destination, destinationSize);
  if (scope != 0) appendNetlinkAttribute(&out, RTA_OIF, &scope, sizeof scope);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(out.size());
  header.nlmsg_type = RTM_GETROUTE;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

Status parseRouteReply(std::span<const uint8_t> bytes, uint32_t sequence, RouteLookupResult* out) {
  nlmsghdr header;
  if (bytes.size() < sizeof header) return kStatusFail;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() || header.nlmsg_seq != sequence) {
    return kStatusFail;
  }
  const std::span<const uint8_t> body = bytes.subspan(NLMSG_LENGTH(0), header.nlmsg_len - NLMSG_LENGTH(0));
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error;
    if (body.size() < sizeof error) return kStatusFail;
    std::memcpy(&error, body.data(), sizeof error);
    if (error.error == -ENETUNREACH || error.error == -EHOSTUNREACH) {
      *out = RouteLookupResult{};
      return kStatusSuccess;
    }
    return kStatusFail;
  }
  if (header.nlmsg_type != RTM_NEWROUTE) return kStatusFail;
  rtmsg rt;
  if (body.size() < NLMSG_ALIGN(sizeof rt)) return kStatusFail;
  std::memcpy(&rt, body.data(), sizeof rt);
  RouteLookupResult result;
  result.type = rt.rtm_type;
  result.found = rt.rtm_type == RTN_UNICAST || rt.rtm_type == RTN_LOCAL;
  bool interfaceOk = true;
  const bool walked = forEachNetlinkAttribute(body.subspan(NLMSG_ALIGN(sizeof rt)),
                                              [&](uint16_t type, std::span<const uint8_t> data) {
                                                if (type == RTA_GATEWAY || type == RTA_VIA || type == RTA_MULTIPATH) {
                                                  result.hasGateway = true;
                                                } else if (type == RTA_OIF) {
                                                  interfaceOk = netlinkValue(data, &result.outputInterface);
                                                }
                                              });
  if (!walked || !interfaceOk) return kStatusFail;
  *out = result;
  return kStatusSuccess;
}

uint32_t reachabilityFlagsOfRoute(const RouteLookupResult& route) {
  if (!route.found) return 0;
  if (route.type == RTN_LOCAL) {
    return kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect;
  }
  return route.hasGateway ? kReachabilityReachable : kReachabilityReachable | kReachabilityIsDirect;
}

Status lookupRoute(const sockaddr* address, socklen_t length, RouteLookupResult* out) {
  static std::atomic<uint32_t> nextSequence{1};
  const uint32_t sequence = nextSequence.fetch_add(1);
  const std::vector<uint8_t> request = buildRouteRequest(address, length, sequence);
  if (request.empty()) return kStatusFail;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return kStatusFail;
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Status status = kStatusFail;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(request.size())) {
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (int attempt = 0; attempt < 8; ++attempt) {
      sockaddr_nl from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (from.nl_pid != 0) continue;  // only the kernel answers
      status = parseRouteReply(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), sequence, out);
      break;
    }
  }
  ::close(fd);
  return status;
}

}  // namespace krv::platform
