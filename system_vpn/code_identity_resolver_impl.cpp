#include "system_vpn/code_identity_resolver_impl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/sysinfo/process_table.h"

namespace krv::netext {
namespace {

// The destroy groups of sock_diag (SKNLGRP_INET_TCP_DESTROY ... INET6_UDP).
constexpr uint32_t kDestroyGroups[] = {1, 2, 3, 4};
constexpr size_t kNetlinkBuffer = 8192;

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Native address bytes of an engine socket address; false for other families.
bool nativeAddress(const SilSockAddress& address, uint8_t* family, uint32_t out[4], uint16_t* netPort) {
  const auto& a = address.m_address;
  std::memset(out, 0, 16);
  *netPort = a.ipv4.port;
  if (a.ipv4.addr_family == kSilFamilyIpv4) {
    *family = AF_INET;
    std::memcpy(out, a.ipv4.addr_b, 4);
    return true;
  }
  if (a.ipv6.addr_family == kSilFamilyIpv6) {
    *family = AF_INET6;
    std::memcpy(out, a.ipv6.addr, 16);
    return true;
  }
  return false;
}

bool isMappedIpv4(const uint32_t address[4]);

// A dual-stack socket's IPv4-mapped address is given as the IPv4 address it
// carries, as the packets show it.
SilSockAddress engineAddress(uint8_t family, const uint32_t address[4], uint16_t netPort) {
  SilSockAddress a{};
  if (family == AF_INET6 && isMappedIpv4(address)) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, reinterpret_cast<const uint8_t*>(address) + 12, 4);
  } else if (family == AF_INET) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, address, 4);
  } else {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, address, 16);
  }
  a.m_address.ipv4.port = netPort;
  return a;
}

// One exact lookup with the socket's own endpoints as source and destination.
std::optional<SocketDiagEntry> exactLookup(uint8_t family, uint8_t protocol, const uint32_t src[4], uint16_t sport,
                                           const uint32_t dst[4], uint16_t dport) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = sport;
  message.request.id.idiag_dport = dport;
  std::memcpy(message.request.id.idiag_src, src, 16);
  std::memcpy(message.request.id.idiag_dst, dst, 16);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<SocketDiagEntry> found;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) uint8_t buffer[kNetlinkBuffer];
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      found = SocketDiagEntry{diag->idiag_uid, diag->idiag_inode};
      break;
    }
  }
  ::close(fd);
  return found;
}

std::optional<SocketDiagEntry> lookupEitherWay(uint8_t family, uint8_t protocol, const uint32_t local[4],
                                               uint16_t localPort, const uint32_t remote[4], uint16_t remotePort) {
  if (auto found = exactLookup(family, protocol, local, localPort, remote, remotePort)) return found;
  // UDP sockets are looked up from the receiving side: the far end first.
  if (protocol == IPPROTO_UDP) return exactLookup(family, protocol, remote, remotePort, local, localPort);
  return std::nullopt;
}

// ::ffff:a.b.c.d of an IPv4 address (its four bytes first in `v4`).
void mapIpv4(const uint32_t v4[4], uint32_t out[4]) {
  uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::memcpy(bytes + 12, v4, 4);
  std::memcpy(out, bytes, 16);
}

bool isMappedIpv4(const uint32_t address[4]) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address, prefix, 12) == 0;
}

}  // namespace

std::map<std::string, std::string> readManifestIdentifiers(const std::string& manifestPath) {
  std::map<std::string, std::string> identifiers;
  std::ifstream file(manifestPath);
  if (!file) return identifiers;
  static constexpr char kKey[] = "AppIdentifier=";
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(kKey, 0) != 0) continue;
    const size_t blank = line.find(' ', sizeof kKey - 1);
    if (blank == std::string::npos || blank == sizeof kKey - 1) continue;
    const std::string identifier = line.substr(sizeof kKey - 1, blank - (sizeof kKey - 1));
    const std::string path = line.substr(blank + 1);
    if (path.empty() || path[0] != '/') continue;
    identifiers[path] = identifier;
  }
  return identifiers;
}

std::optional<SocketDiagEntry> socketDiagLookup(const SocketTuple& tuple) {
  if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) return std::nullopt;
  uint8_t family = 0, remoteFamily = 0;
  uint32_t local[4], remote[4];
  uint16_t localPort = 0, remotePort = 0;
  if (!nativeAddress(tuple.local, &family, local, &localPort) ||
      !nativeAddress(tuple.remote, &remoteFamily, remote, &remotePort) || family != remoteFamily)
    return std::nullopt;
  if (auto found = lookupEitherWay(family, tuple.protocol, local, localPort, remote, remotePort)) return found;
  if (family != AF_INET) return std::nullopt;
  // An IPv4 flow of a dual-stack socket: its endpoints as IPv4-mapped IPv6.
  uint32_t local6[4], remote6[4];
  mapIpv4(local, local6);
  mapIpv4(remote, remote6);
  return lookupEitherWay(AF_INET6, tuple.protocol, local6, localPort, remote6, remotePort);
}

// --- the resolver --------------------------------------------------------------------------

CodeIdentityResolverImpl::CodeIdentityResolverImpl(std::string manifestPath, std::string procRoot)
    : procRoot_(std::move(procRoot)), identifiers_(readManifestIdentifiers(manifestPath)) {
  thread_ = std::thread([this] { rescanLoop(); });
}

CodeIdentityResolverImpl::~CodeIdentityResolverImpl() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int32_t CodeIdentityResolverImpl::copyCode(const IdentityToken& token, CodeInfo* out) {
  if (token.pid <= 0) return kCodeStatusProcessGone;
  const auto before = platform::processStartTime(token.pid, procRoot_);
  if (!before || *before != token.startTime) return kCodeStatusProcessGone;
  const std::string link = procRoot_ + "/" + std::to_string(token.pid) + "/exe";
  char path[4097];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  const int error = n < 0 ? errno : 0;
  const auto after = platform::processStartTime(token.pid, procRoot_);
  if (!after || *after != token.startTime) return kCodeStatusProcessGone;
  if (n < 0) {
    if (error == EACCES || error == EPERM) return kCodeStatusNotPermitted;
    if (error == ENOENT || error == ESRCH) return kCodeStatusProcessGone;
    return error;
  }
  CodeInfo code;
  code.path.assign(path, static_cast<size_t>(n));
  const auto it = identifiers_.find(code.path);
  if (it != identifiers_.end()) code.identifier = it->second;
  if (out) *out = std::move(code);
  return kCodeStatusSuccess;
}

std::optional<std::vector<ProcessImage>> CodeIdentityResolverImpl::processSnapshot() {
  const auto table = platform::getProcessTable(procRoot_);
  if (table.empty()) return std::nullopt;
  std::vector<ProcessImage> images;
  images.reserve(table.size());
  for (const platform::ProcessRecord& p : table) {
    ProcessImage image{p.pid, p.command, {}};
    if (auto path = platform::processExecutablePath(p.pid, procRoot_)) image.path = std::move(*path);
    images.push_back(std::move(image));
  }
  return images;
}

std::optional<IdentityToken> CodeIdentityResolverImpl::ownerOf(const SocketDiagEntry& entry) {
  int32_t pid = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = inodeOwners_.find(entry.inode);
    if (it != inodeOwners_.end()) pid = it->second;
  }
  if (pid == 0) return std::nullopt;
  const auto started = platform::processStartTime(pid, procRoot_);
  if (!started) return std::nullopt;
  return IdentityToken{pid, *started, entry.uid};
}

std::optional<IdentityToken> CodeIdentityResolverImpl::socketOwner(const SocketTuple& tuple) {
  const auto entry = socketDiagLookup(tuple);
  if (!entry) return std::nullopt;
  if (auto owner = ownerOf(*entry)) return owner;
  requestRescan();
  return IdentityToken{0, 0, entry->uid};
}

std::optional<IdentityToken> CodeIdentityResolverImpl::socketOwnerNow(const SocketTuple& tuple) {
  const auto entry = socketDiagLookup(tuple);
  if (!entry) return std::nullopt;
  if (auto owner = ownerOf(*entry)) return owner;
  rescan();
  if (auto owner = ownerOf(*entry)) return owner;
  return IdentityToken{0, 0, entry->uid};
}

void CodeIdentityResolverImpl::rescan() {
  std::unordered_map<uint64_t, int32_t> owners;
  DIR* processes = ::opendir(procRoot_.c_str());
  if (processes != nullptr) {
    while (const dirent* p = ::readdir(processes)) {
      if (!isNumber(p->d_name)) continue;
      const int32_t pid = std::atoi(p->d_name);
      const std::string fdFolder = procRoot_ + "/" + p->d_name + "/fd";
      DIR* fds = ::opendir(fdFolder.c_str());
      if (fds == nullptr) continue;
      while (const dirent* f = ::readdir(fds)) {
        if (!isNumber(f->d_name)) continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) owners.emplace(inode, pid);
      }
      ::closedir(fds);
    }
    ::closedir(processes);
  }
  std::lock_guard<std::mutex> g(mu_);
  inodeOwners_.swap(owners);
  ++rescans_;
}

uint64_t CodeIdentityResolverImpl::rescans() const {
  std::lock_guard<std::mutex> g(mu_);
  return rescans_;
}

void CodeIdentityResolverImpl::setRescanListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> g(listenerMu_);
  rescanListener_ = std::move(listener);
}

void CodeIdentityResolverImpl::requestRescan() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (rescanWanted_) return;
    rescanWanted_ = true;
  }
  wake_.notify_all();
}

void CodeIdentityResolverImpl::rescanLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || rescanWanted_; });
    if (stopping_) return;
    // Cleared before the scan: a socket asked about while it runs gets a
    // scan of its own.
    rescanWanted_ = false;
    lock.unlock();
    rescan();
    {
      std::lock_guard<std::mutex> listening(listenerMu_);
      if (rescanListener_) rescanListener_();
    }
    lock.lock();
    // The next rescan no sooner than the interval after this one.
    wake_.wait_for(lock, std::chrono::milliseconds(kSocketRescanIntervalMs), [this] { return stopping_; });
    if (stopping_) return;
  }
}

// --- destroyed sockets ------------------------------------------------------------------------

std::unique_ptr<SocketDestroyMonitor> SocketDestroyMonitor::start(Handler handler) {
  std::unique_ptr<SocketDestroyMonitor> monitor(new SocketDestroyMonitor());
  monitor->handler_ = std::move(handler);
  monitor->socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (monitor->socket_ < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(monitor->socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  for (uint32_t group : kDestroyGroups) {
    if (::setsockopt(monitor->socket_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      return nullptr;
  }
  monitor->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (monitor->wake_ < 0) return nullptr;
  SocketDestroyMonitor* self = monitor.get();
  monitor->thread_ = std::thread([self] { self->readLoop(); });
  return monitor;
}

SocketDestroyMonitor::~SocketDestroyMonitor() {
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
}

void SocketDestroyMonitor::readLoop() {
  alignas(nlmsghdr) uint8_t buffer[kNetlinkBuffer];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) continue;  // an overrun (ENOBUFS) loses reports, nothing else
    size_t length = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (diag->idiag_family != AF_INET && diag->idiag_family != AF_INET6) continue;
      SocketTuple tuple;
      tuple.local = engineAddress(diag->idiag_family, diag->id.idiag_src, diag->id.idiag_sport);
      tuple.remote = engineAddress(diag->idiag_family, diag->id.idiag_dst, diag->id.idiag_dport);
      tuple.protocol = 0;
      // The protocol comes as an attribute after the message.
      const size_t header = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
      size_t left = h->nlmsg_len > header ? h->nlmsg_len - header : 0;
      for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(h) + header); RTA_OK(a, left);
           a = RTA_NEXT(a, left)) {
        if (a->rta_type == INET_DIAG_PROTOCOL && RTA_PAYLOAD(a) >= 1)
          tuple.protocol = *static_cast<const uint8_t*>(RTA_DATA(a));
      }
      if (handler_) handler_(tuple);
    }
  }
}

}  // namespace krv::netext
