#include "util/dump/tcp_connections.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/ip/address_text.h"

namespace {

constexpr int kDumpAttempts = 3;

SilSockAddress sockAddressOf(uint8_t family, const __be32* address, __be16 port, uint32_t scope) {
  SilSockAddress s{};
  if (family == AF_INET) {
    s.m_address.ipv4.addr_family = kSilFamilyIpv4;
    s.m_address.ipv4.port = port;
    std::memcpy(s.m_address.ipv4.addr_b, address, 4);
  } else {
    s.m_address.ipv6.addr_family = kSilFamilyIpv6;
    s.m_address.ipv6.port = port;
    std::memcpy(s.m_address.ipv6.addr, address, 16);
    s.m_address.ipv6.scope_id = scope;
  }
  return s;
}

std::string addressWithPort(const SilSockAddress& address) {
  const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(&address);
  const SilNetText text = silNetToText(&net, kSilFormatNoPrefix | kSilFormatAlwaysPort);
  return text.length > 0 && text.text[text.length - 1] == 0 ? std::string(text.text) : std::string();
}

// One dump request for the family; the answer is appended to `out`.
Status dumpFamily(int fd, uint8_t family, std::vector<TcpConnectionRecord>* out, bool* interrupted) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = family;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return kStatusFail;
  std::vector<uint8_t> buffer(32768);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kStatusFail;
    }
    if (n == 0) return kStatusFail;
    bool done = false;
    const Status s = tcpParseInetDiagAnswer(buffer.data(), static_cast<size_t>(n), out, &done, interrupted);
    if (failed(s)) return s;
    if (done) return kStatusSuccess;
  }
}

bool readTcpSockets(std::vector<TcpConnectionRecord>* out) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    out->clear();
    bool interrupted = false;
    Status s = dumpFamily(fd, AF_INET, out, &interrupted);
    if (succeeded(s)) s = dumpFamily(fd, AF_INET6, out, &interrupted);
    close(fd);
    if (failed(s)) return false;
    if (!interrupted) return true;
  }
  out->clear();
  return false;
}

}  // namespace

Status tcpParseInetDiagAnswer(const uint8_t* data, size_t length, std::vector<TcpConnectionRecord>* out, bool* done,
                              bool* interrupted) {
  if (done) *done = false;
  size_t at = 0;
  while (length - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) return kStatusFail;
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0 && interrupted) *interrupted = true;
    if (header.nlmsg_type == NLMSG_DONE) {
      if (done) *done = true;
      return kStatusSuccess;
    }
    if (header.nlmsg_type == NLMSG_ERROR) return kStatusFail;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return kStatusFail;
      inet_diag_msg m;
      std::memcpy(&m, data + at + NLMSG_HDRLEN, sizeof m);
      if ((m.idiag_family == AF_INET || m.idiag_family == AF_INET6) && out) {
        TcpConnectionRecord r{};
        r.family = m.idiag_family == AF_INET ? kSilFamilyIpv4 : kSilFamilyIpv6;
        r.state = m.idiag_state;
        // A listener's queues hold its backlog, not bytes.
        const bool listening = m.idiag_state == TCP_LISTEN;
        r.sendQueue = listening ? 0 : m.idiag_wqueue;
        r.receiveQueue = listening ? 0 : m.idiag_rqueue;
        r.local = sockAddressOf(m.idiag_family, m.id.idiag_src, m.id.idiag_sport, m.id.idiag_if);
        r.remote = sockAddressOf(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport, m.id.idiag_if);
        if (m.idiag_family == AF_INET6) {
          // Scopes belong to link-local addresses only.
          if (!IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(m.id.idiag_src))) r.local.m_address.ipv6.scope_id = 0;
          if (!IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(m.id.idiag_dst))) r.remote.m_address.ipv6.scope_id = 0;
        }
        out->push_back(r);
      }
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > length - at) break;
    at += step;
  }
  return kStatusSuccess;
}

TcpConnectionList::TcpConnectionList() { valid_ = readTcpSockets(&records_); }

std::optional<size_t> tcpConnectionListNext(const TcpConnectionList& list, std::optional<size_t> previous) {
  const size_t next = previous ? *previous + 1 : 0;
  if (next >= list.records().size()) return std::nullopt;
  return next;
}

const char* tcpStateName(uint8_t state) {
  switch (state) {
    case TCP_CLOSE: return "CLOSED";
    case TCP_LISTEN: return "LISTEN";
    case TCP_SYN_SENT: return "SYN_SENT";
    case TCP_SYN_RECV: return "SYN_RCVD";
    case 12: return "SYN_RCVD";  // TCP_NEW_SYN_RECV
    case TCP_ESTABLISHED: return "ESTABLISHED";
    case TCP_CLOSE_WAIT: return "CLOSE_WAIT";
    case TCP_FIN_WAIT1: return "FIN_WAIT_1";
    case TCP_CLOSING: return "CLOSING";
    case TCP_LAST_ACK: return "LAST_ACK";
    case TCP_FIN_WAIT2: return "FIN_WAIT_2";
    case TCP_TIME_WAIT: return "TIME_WAIT";
    default: return "Undefined";
  }
}

void dumpTcpConnections(DumpTextWriter w, void* c, const TcpConnectionList& list) {
  if (!list.valid()) return;
  dumpPrintf(w, c, "%5s  %5s %5s %-12s %-24s %-24s\r\n", "Proto", "SendQ", "RecvQ", "State", "Local Address",
             "Foreign Address");
  for (std::optional<size_t> i = tcpConnectionListNext(list, std::nullopt); i; i = tcpConnectionListNext(list, i)) {
    const TcpConnectionRecord& r = list.records()[*i];
    dumpPrintf(w, c, "[%s%d] %5u %5u %-12s %-24s %-24s\r\n", "tcp", r.family == kSilFamilyIpv6 ? 6 : 4, r.sendQueue,
               r.receiveQueue, tcpStateName(r.state), addressWithPort(r.local).c_str(),
               addressWithPort(r.remote).c_str());
  }
}

void dumpTcpConnectionTable(DumpTextWriter w, void* c) { dumpTcpConnections(w, c, TcpConnectionList()); }
