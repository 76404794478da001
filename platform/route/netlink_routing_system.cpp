#include "platform/route/netlink_routing_system.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/route/netlink_translation.h"
#include "platform/sysinfo/route_lookup.h"

namespace krv::platform {
namespace {

constexpr size_t kReceiveBufferSize = 64 * 1024;
constexpr int kSocketBufferBytes = 1 << 20;
constexpr int kDumpAttempts = 10;

Status errnoStatus(int error) { return statusFromSystemCode(static_cast<uint32_t>(error)); }

// A NETLINK_ROUTE socket bound to the groups; -1 with errno on failure.
int openNetlink(uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (groups != 0) {
    // A large buffer keeps bursts of changes from overflowing it.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    }
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Status sendRequest(int fd, const void* request, size_t length) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = sendto(fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(length)) return kStatusSuccess;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errnoStatus(errno) : kStatusFail;
  }
}

// One datagram from the kernel; its length, or a failure. Datagrams of
// other senders are dropped.
Status receiveFromKernel(int fd, std::vector<uint8_t>& buffer, int flags, size_t* length) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus(errno);
    }
    if (msg.msg_flags & MSG_TRUNC) return kStatusCheckFailed;
    if (from.nl_pid != 0) continue;
    *length = static_cast<size_t>(n);
    return kStatusSuccess;
  }
}

class NetlinkRoutingSocket final : public RoutingSocket {
 public:
  NetlinkRoutingSocket(int fd, int wake) : fd_(fd), wake_(wake), buffer_(kReceiveBufferSize) {}
  ~NetlinkRoutingSocket() override {
    ::close(fd_);
    ::close(wake_);
  }

  Status read(std::vector<uint8_t>& out) override {
    const size_t before = out.size();
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return kStatusNotActive;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errnoStatus(errno);
      }
      if (closed_.load(std::memory_order_acquire)) return kStatusNotActive;
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      size_t length = 0;
      const Status s = receiveFromKernel(fd_, buffer_, MSG_DONTWAIT, &length);
      if (s == errnoStatus(EAGAIN)) continue;
      // ENOBUFS: the kernel dropped notifications; reported, the socket goes on.
      if (failed(s)) return s;
      translateNetlinkBuffer(std::span<const uint8_t>(buffer_.data(), length), NetlinkOrigin::kNotification, out,
                             nullptr);
      if (out.size() > before) return kStatusSuccess;
    }
  }

  void close() override {
    closed_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> buffer_;
};

std::atomic<uint32_t> g_sequence{1};

}  // namespace

Status NetlinkRoutingSystem::dumpRouteTable(std::vector<uint8_t>& out) {
  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  Status result = kStatusFail;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    const int fd = openNetlink(0);
    if (fd < 0) return errnoStatus(errno);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = g_sequence.fetch_add(1);
    request.body.rtm_family = AF_UNSPEC;
    std::vector<uint8_t> messages;
    NetlinkWalkResult walk;
    result = sendRequest(fd, &request, sizeof request);
    while (succeeded(result) && !walk.done && walk.error == 0) {
      size_t length = 0;
      result = receiveFromKernel(fd, buffer, 0, &length);
      if (succeeded(result)) {
        result = translateNetlinkBuffer(std::span<const uint8_t>(buffer.data(), length), NetlinkOrigin::kDump, messages,
                                        &walk);
      }
    }
    ::close(fd);
    if (succeeded(result) && walk.error != 0) result = errnoStatus(walk.error);
    if (failed(result)) return result;
    if (!walk.interrupted) {
      out.insert(out.end(), messages.begin(), messages.end());
      return kStatusSuccess;
    }
    result = kStatusIncomplete;
  }
  return result;
}

Status NetlinkRoutingSystem::openRoutingSocket(std::unique_ptr<RoutingSocket>* out) {
  if (!out) return kStatusInvalidArg;
  const int fd = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                             RTMGRP_IPV6_ROUTE);
  if (fd < 0) return errnoStatus(errno);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const Status s = errnoStatus(errno);
    ::close(fd);
    return s;
  }
  *out = std::make_unique<NetlinkRoutingSocket>(fd, wake);
  return kStatusSuccess;
}

Status NetlinkRoutingSystem::outputInterface(uint16_t family, const uint8_t* address, uint32_t scopeId,
                                             uint32_t* ifIndex) {
  if (!address || (family != 2 && family != 23)) return kStatusInvalidArg;
  sockaddr_storage destination{};
  socklen_t length = 0;
  if (family == 2) {
    auto* in = reinterpret_cast<sockaddr_in*>(&destination);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address, 4);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&destination);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address, 16);
    in6->sin6_scope_id = scopeId;
    length = sizeof *in6;
  }
  RouteLookupResult route;
  if (failed(lookupRoute(reinterpret_cast<const sockaddr*>(&destination), length, &route))) return kStatusFail;
  if (!route.found || route.outputInterface == 0) return kStatusNotFound;
  if (ifIndex) *ifIndex = route.outputInterface;
  return kStatusSuccess;
}

}  // namespace krv::platform
