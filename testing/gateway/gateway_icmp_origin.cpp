#include "testing/gateway/gateway_icmp_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testing/gateway/gateway_datagram.h"

namespace krv::gateway {
namespace {

uint16_t ic_rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void ic_wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t ic_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
uint16_t ic_fold(uint32_t sum) { return static_cast<uint16_t>(~sum & 0xFFFF); }
// A checksum after one 16-bit word changed from `from` to `to` (RFC 1624).
uint16_t ic_adjust(uint16_t checksum, uint16_t from, uint16_t to) {
  uint32_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool ic_isError(uint8_t family, uint8_t type) {
  return family == 4 ? (type == 3 || type == 11) : (type == 1 || type == 3);
}

// The offset and length of the echo header quoted in an error: after the
// 8-byte error header, the quoted IP header. 0 when the quote holds no whole
// echo request header.
size_t ic_quotedEcho(uint8_t family, const uint8_t* icmp, size_t n) {
  if (n < 8) return 0;
  const uint8_t* quote = icmp + 8;
  const size_t q = n - 8;
  if (family == 4) {
    if (q < 20 || (quote[0] >> 4) != 4 || quote[9] != 1) return 0;
    const size_t header = (quote[0] & 0x0F) * 4u;
    if (header < 20 || q < header + 8 || quote[header] != 8) return 0;
    return 8 + header;
  }
  if (q < 48 || (quote[0] >> 4) != 6 || quote[6] != 58 || quote[40] != 128) return 0;
  return 8 + 40;
}

std::atomic<uint16_t> gwIcmpIdentifiers{0x4000};

}  // namespace

uint16_t gwNextIcmpIdentifier() { return gwIcmpIdentifiers.fetch_add(1); }

Status gwDecodeIcmpEcho(const uint8_t* p, size_t n, GwIcmpEcho* out) {
  if (p == nullptr || n < 1) return kStatusCheckFailed;
  size_t header = 0, total = 0;
  if ((p[0] >> 4) == 4) {
    if (n < 20) return kStatusCheckFailed;
    header = (p[0] & 0x0F) * 4u;
    total = ic_rd16(p + 2);
    if (header < 20 || total < header || total > n) return kStatusCheckFailed;
    if (p[9] != 1) return kStatusNotSupported;
    if ((ic_rd16(p + 6) & 0x3FFF) != 0) return kStatusNotSupported;  // a fragment: put together before
    out->family = 4;
    out->source = {};
    out->destination = {};
    std::memcpy(out->source.data(), p + 12, 4);
    std::memcpy(out->destination.data(), p + 16, 4);
    out->hopLimit = p[8];
  } else if ((p[0] >> 4) == 6) {
    if (n < 40) return kStatusCheckFailed;
    header = 40;
    total = 40 + size_t{ic_rd16(p + 4)};
    if (total > n) return kStatusCheckFailed;
    if (p[6] != 58) return kStatusNotSupported;
    out->family = 6;
    std::memcpy(out->source.data(), p + 8, 16);
    std::memcpy(out->destination.data(), p + 24, 16);
    out->hopLimit = p[7];
  } else {
    return kStatusNotSupported;
  }
  if (total - header < 8) return kStatusCheckFailed;
  const uint8_t* icmp = p + header;
  if (icmp[0] != (out->family == 4 ? 8 : 128) || icmp[1] != 0) return kStatusNotSupported;
  out->identifier = ic_rd16(icmp + 4);
  out->sequence = ic_rd16(icmp + 6);
  out->data.assign(icmp + 8, p + total);
  return kStatusSuccess;
}

std::vector<uint8_t> gwEchoMessage(uint8_t family, bool reply, uint16_t identifier, uint16_t sequence,
                                   const std::vector<uint8_t>& data) {
  std::vector<uint8_t> m(8, 0);
  m[0] = family == 4 ? (reply ? 0 : 8) : (reply ? 129 : 128);
  ic_wr16(&m[4], identifier);
  ic_wr16(&m[6], sequence);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

std::vector<uint8_t> gwTimeExceededMessage(uint8_t family, const uint8_t* original, size_t n) {
  std::vector<uint8_t> m(8, 0);
  m[0] = family == 4 ? 11 : 3;
  size_t quote = n;
  if (family == 4) {
    const size_t header = n >= 1 ? (original[0] & 0x0F) * 4u : 0;
    quote = std::min(n, header + 8);
  } else {
    quote = std::min<size_t>(n, 1280 - 40 - 8);
  }
  m.insert(m.end(), original, original + quote);
  return m;
}

std::vector<uint8_t> gwEncodeIcmpPacket(uint8_t family, const GwIpAddress& source, const GwIpAddress& destination,
                                        std::vector<uint8_t> icmp) {
  const bool v4 = family == 4;
  const size_t header = v4 ? 20 : 40;
  std::vector<uint8_t> b(header, 0);
  if (icmp.size() >= 4) icmp[2] = icmp[3] = 0;
  uint32_t pseudo = 0;
  if (v4) {
    b[0] = 0x45;
    ic_wr16(&b[2], static_cast<uint16_t>(header + icmp.size()));
    b[8] = 64;
    b[9] = 1;
    std::memcpy(&b[12], source.data(), 4);
    std::memcpy(&b[16], destination.data(), 4);
    ic_wr16(&b[10], ic_fold(ic_sum(b.data(), 20)));
  } else {
    b[0] = 0x60;
    ic_wr16(&b[4], static_cast<uint16_t>(icmp.size()));
    b[6] = 58;
    b[7] = 64;
    std::memcpy(&b[8], source.data(), 16);
    std::memcpy(&b[24], destination.data(), 16);
    pseudo = ic_sum(&b[8], 32);
    pseudo += static_cast<uint32_t>(icmp.size() >> 16) + static_cast<uint32_t>(icmp.size() & 0xFFFF) + 58;
  }
  if (icmp.size() >= 4) ic_wr16(&icmp[2], ic_fold(ic_sum(icmp.data(), icmp.size(), pseudo)));
  b.insert(b.end(), icmp.begin(), icmp.end());
  return b;
}

GwIcmpAnswer gwReadIcmpAnswer(uint8_t family, const uint8_t* icmp, size_t n) {
  GwIcmpAnswer answer;
  if (icmp == nullptr || n < 8) return answer;
  const uint8_t reply = family == 4 ? 0 : 129;
  if (icmp[0] == reply && icmp[1] == 0) {
    answer.kind = GwIcmpAnswer::Kind::kEchoReply;
    answer.identifier = ic_rd16(icmp + 4);
    answer.sequence = ic_rd16(icmp + 6);
    return answer;
  }
  if (!ic_isError(family, icmp[0])) return answer;
  const size_t echo = ic_quotedEcho(family, icmp, n);
  if (echo == 0) return answer;
  answer.kind = GwIcmpAnswer::Kind::kError;
  answer.identifier = ic_rd16(icmp + echo + 4);
  answer.sequence = ic_rd16(icmp + echo + 6);
  return answer;
}

Status gwRestoreIcmpAnswer(uint8_t family, std::vector<uint8_t>& icmp, uint16_t clientIdentifier,
                           const GwIpAddress& clientAddress) {
  const GwIcmpAnswer answer = gwReadIcmpAnswer(family, icmp.data(), icmp.size());
  if (answer.kind == GwIcmpAnswer::Kind::kNone) return kStatusCheckFailed;
  if (answer.kind == GwIcmpAnswer::Kind::kEchoReply) {
    ic_wr16(&icmp[4], clientIdentifier);
    return kStatusSuccess;
  }
  const size_t echo = ic_quotedEcho(family, icmp.data(), icmp.size());
  uint8_t* quote = &icmp[8];
  // The quoted echo's checksum follows its identifier.
  const uint16_t oldId = ic_rd16(&icmp[echo + 4]);
  ic_wr16(&icmp[echo + 2], ic_adjust(ic_rd16(&icmp[echo + 2]), oldId, clientIdentifier));
  ic_wr16(&icmp[echo + 4], clientIdentifier);
  if (family == 4) {
    // The quoted source, with the quoted IP header's checksum mended.
    for (size_t i = 0; i < 4; i += 2) {
      const uint16_t from = ic_rd16(quote + 12 + i);
      const uint16_t to = static_cast<uint16_t>((clientAddress[i] << 8) | clientAddress[i + 1]);
      ic_wr16(quote + 10, ic_adjust(ic_rd16(quote + 10), from, to));
    }
    std::memcpy(quote + 12, clientAddress.data(), 4);
  } else {
    // The quoted ICMPv6 checksum covers the pseudo header's source too.
    for (size_t i = 0; i < 16; i += 2) {
      const uint16_t from = ic_rd16(quote + 8 + i);
      const uint16_t to = static_cast<uint16_t>((clientAddress[i] << 8) | clientAddress[i + 1]);
      ic_wr16(&icmp[echo + 2], ic_adjust(ic_rd16(&icmp[echo + 2]), from, to));
    }
    std::memcpy(quote + 8, clientAddress.data(), 16);
  }
  return kStatusSuccess;
}

// --- raw sockets -------------------------------------------------------------------------

SocketIcmpOrigin::SocketIcmpOrigin() {
  raw4_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  raw6_ = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  if (ok()) thread_ = std::thread([this] { run(); });
}

SocketIcmpOrigin::~SocketIcmpOrigin() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {raw4_, raw6_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void SocketIcmpOrigin::sendEcho(uint8_t family, const GwIpAddress& destination, uint8_t hopLimit,
                                uint16_t identifier, uint16_t sequence, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> message = gwEchoMessage(family, false, identifier, sequence, data);
  std::lock_guard<std::mutex> g(sendMu_);
  const int ttl = hopLimit;
  if (family == 4 && raw4_ >= 0) {
    ic_wr16(&message[2], ic_fold(ic_sum(message.data(), message.size())));
    ::setsockopt(raw4_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, destination.data(), 4);
    ::sendto(raw4_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else if (family == 6 && raw6_ >= 0) {
    // The kernel computes ICMPv6 checksums of raw sockets.
    ::setsockopt(raw6_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, destination.data(), 16);
    ::sendto(raw6_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

bool SocketIcmpOrigin::localAddressToward(uint8_t family, const GwIpAddress& destination, GwIpAddress* out) {
  const int fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool found = false;
  *out = {};
  if (family == 4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    std::memcpy(&to.sin_addr, destination.data(), 4);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    found = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (found) std::memcpy(out->data(), &local.sin_addr, 4);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    std::memcpy(&to.sin6_addr, destination.data(), 16);
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    found = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (found) std::memcpy(out->data(), &local.sin6_addr, 16);
  }
  ::close(fd);
  return found;
}

void SocketIcmpOrigin::run() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {raw4_, POLLIN, 0}, {raw6_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (stop_) return;
    GatewayDatagramServer* server = server_.load();
    if (raw4_ >= 0 && (fds[1].revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(raw4_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got >= 20 && server) {
        const size_t header = (buffer[0] & 0x0F) * 4u;  // IPv4 raw sockets read the IP header too
        if (header >= 20 && static_cast<size_t>(got) > header) {
          GwIpAddress source{};
          std::memcpy(source.data(), &from.sin_addr, 4);
          server->originIcmp(4, source, buffer.data() + header, static_cast<size_t>(got) - header);
        }
      }
    }
    if (raw6_ >= 0 && (fds[2].revents & POLLIN)) {
      sockaddr_in6 from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(raw6_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got >= 8 && server) {
        GwIpAddress source{};
        std::memcpy(source.data(), &from.sin6_addr, 16);
        server->originIcmp(6, source, buffer.data(), static_cast<size_t>(got));
      }
    }
  }
}

}  // namespace krv::gateway
