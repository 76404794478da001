#include "system_vpn/tun_packet_flow.h"

#include "system_vpn/tun_read_offload.h"
#include "system_vpn/tun_tcp_coalescing.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace krv::netext {

namespace {

constexpr int kMaxTunnelUnits = 100;

// Opens a TUN device named "utunN" with the first N that no interface uses,
// with a segmentation header before every packet where the system has them
// (*offload true).
int openFirstFreeTun(std::string* name, bool* offload, Status* status) {
  for (int unit = 0; unit < kMaxTunnelUnits; ++unit) {
    char candidate[IFNAMSIZ];
    std::snprintf(candidate, sizeof candidate, "utun%d", unit);
    if (if_nametoindex(candidate) != 0) continue;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *status = errno == EACCES || errno == EPERM ? kStatusAccessDenied : kStatusNotSupported;
      return -1;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, candidate, std::strlen(candidate));
    *offload = true;
    int set = ::ioctl(fd, TUNSETIFF, &ifr);
    if (set != 0 && errno == EINVAL) {
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      *offload = false;
      set = ::ioctl(fd, TUNSETIFF, &ifr);
    }
    if (set == 0) {
      // What the system sends the device may then come with a checksum left
      // to complete, and TCP as 64 KB packets that each stand for a run of
      // segments: one read instead of one per segment. Without these
      // offloads every packet comes whole, as before.
      if (*offload) (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
      *name = candidate;
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error == EPERM || error == EACCES) {
      *status = kStatusAccessDenied;
      return -1;
    }
    // Taken meanwhile, or a name of another kind of device: try the next.
  }
  *status = kStatusNotFound;
  return -1;
}

}  // namespace

uint32_t packetFamilyFromVersion(const uint8_t* data, size_t length) {
  if (!data || length == 0) return 0;
  switch (data[0] >> 4) {
    case 4: return kPacketFamilyIpv4;
    case 6: return kPacketFamilyIpv6;
    default: return 0;
  }
}

std::unique_ptr<TunPacketFlow> TunPacketFlow::create(Status* status) {
  Status ignored;
  if (!status) status = &ignored;
  std::string name;
  bool offload = false;
  const int fd = openFirstFreeTun(&name, &offload, status);
  if (fd < 0) return nullptr;
  const uint32_t index = if_nametoindex(name.c_str());
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd < 0 || wakeFd < 0 || index == 0) {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(fd);
    *status = kStatusNoMemory;
    return nullptr;
  }
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
  ev.data.fd = wakeFd;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
  // Loose reverse-path filtering: the flow sync's marker comes from an
  // address (203.0.113.1) that has no route through this interface.
  const std::string rpFilter = "/proc/sys/net/ipv4/conf/" + name + "/rp_filter";
  if (FILE* f = std::fopen(rpFilter.c_str(), "w")) {
    std::fputs("2", f);
    std::fclose(f);
  }
  *status = kStatusSuccess;
  return std::unique_ptr<TunPacketFlow>(new TunPacketFlow(fd, epollFd, wakeFd, std::move(name), index, offload));
}

TunPacketFlow::TunPacketFlow(int fd, int epollFd, int wakeFd, std::string name, uint32_t index, bool offload)
    : fd_(fd), epollFd_(epollFd), wakeFd_(wakeFd), name_(std::move(name)), index_(index), offload_(offload) {
  reader_ = std::thread([this] { readerMain(); });
}

TunPacketFlow::~TunPacketFlow() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(epollFd_);
  ::close(wakeFd_);
  ::close(fd_);
}

void TunPacketFlow::readPacketObjects(PacketReadCompletion completion) {
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = std::move(completion);
  }
  cv_.notify_all();
}

// One packet to the device, retried a few times while its queue is full.
bool TunPacketFlow::writeVector(const struct iovec* parts, int count, size_t length) {
  for (int attempt = 0;; ++attempt) {
    const ssize_t n = ::writev(fd_, parts, count);
    if (n == static_cast<ssize_t>(length)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && attempt < 3) {
      struct pollfd pfd {fd_, POLLOUT, 0};
      (void)::poll(&pfd, 1, 100);
      continue;
    }
    return false;
  }
}

bool TunPacketFlow::writePacketObjects(const std::vector<NetextPacket>& packets) {
  bool all = true;
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size();) {
    const NetextPacket& p = packets[i];
    if (p.data.empty() || tcpAckSuperseded(packets, i, packets.size())) {
      ++i;
      continue;
    }
    if (!offload_) {
      struct iovec part {const_cast<uint8_t*>(p.data.data()), p.data.size()};
      all = writeVector(&part, 1, p.data.size()) && all;
      ++i;
      continue;
    }
    // Consecutive segments of one TCP connection leave as one packet.
    TunOffloadHeader header;
    const size_t run = tcpSegmentRun(packets, i, packets.size());
    const uint8_t* bytes = p.data.data();
    size_t length = p.data.size();
    if (run > 1) {
      joinTcpSegments(packets, i, run, &joined, &header);
      bytes = joined.data();
      length = joined.size();
    }
    struct iovec parts[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(bytes), length}};
    all = writeVector(parts, 2, sizeof header + length) && all;
    i += run;
  }
  return all;
}

namespace {

// What one read gave.
enum class TunRead { Nothing, Packet, Segmented, Dropped };

// Buffers for the segments of one read: the spare ones first.
struct SegmentSink {
  std::vector<NetextPacket>* batch;
  std::vector<std::vector<uint8_t>>* spare;
  static std::vector<uint8_t>* next(void* context) {
    auto* sink = static_cast<SegmentSink*>(context);
    NetextPacket& p = sink->batch->emplace_back();
    if (!sink->spare->empty()) {
      p.data = std::move(sink->spare->back());
      sink->spare->pop_back();
    } else {
      p.data.reserve(TunPacketFlow::kReadSlot);  // kept for later reads
    }
    return &p.data;
  }
};

// Reads one packet into `buffer`, resized to the packet; a packet longer than
// the slot continues in `overflow` and is joined to it. With `offload` the
// segmentation header before the packet is read and acted on: a checksum
// left to complete is completed, and a segmentation packet is cut into its
// segments, appended to `batch` (TunRead::Segmented; `buffer` is left
// unused). A packet that does not agree with its header is dropped.
TunRead readTunPacket(int fd, bool offload, std::vector<uint8_t>& buffer, std::vector<uint8_t>& overflow,
                      std::vector<NetextPacket>& batch, std::vector<std::vector<uint8_t>>& spare) {
  constexpr size_t kSlot = TunPacketFlow::kReadSlot;
  buffer.resize(kSlot);
  TunOffloadHeader header;
  struct iovec iov[3] = {{&header, sizeof header}, {buffer.data(), kSlot}, {overflow.data(), overflow.size()}};
  const size_t skip = offload ? sizeof header : 0;
  ssize_t got;
  do {
    got = ::readv(fd, iov + (offload ? 0 : 1), offload ? 3 : 2);
  } while (got < 0 && errno == EINTR);
  if (got <= static_cast<ssize_t>(skip)) return TunRead::Nothing;
  const size_t n = static_cast<size_t>(got) - skip;
  if (offload && header.gsoType != kTunGsoNone) {
    const std::span<const uint8_t> head(buffer.data(), std::min(n, kSlot));
    const std::span<const uint8_t> tail(overflow.data(), n > kSlot ? n - kSlot : 0);
    SegmentSink sink{&batch, &spare};
    return splitTunSegments(header, head, tail, &SegmentSink::next, &sink) != 0 ? TunRead::Segmented
                                                                                : TunRead::Dropped;
  }
  buffer.resize(n);
  if (n > kSlot) std::memcpy(buffer.data() + kSlot, overflow.data(), n - kSlot);
  if (offload && !completeTunChecksum(header, buffer.data(), n)) return TunRead::Dropped;
  return TunRead::Packet;
}

}  // namespace

void TunPacketFlow::readerMain() {
  std::vector<NetextPacket> batch;
  batch.reserve(kMaxReadBatch);
  // Buffers back from earlier batches, most recently used last.
  std::vector<std::vector<uint8_t>> spare;
  spare.reserve(kMaxReadBatch);
  std::vector<uint8_t> overflow(kMaxPacketSize + kReadSlot);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || static_cast<bool>(pending_); });
      if (stopping_) return;
    }
    struct epoll_event events[2];
    const int n = ::epoll_wait(epollFd_, events, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakeFd_) {
        uint64_t value;
        (void)!::read(wakeFd_, &value, sizeof value);
      } else if (events[i].data.fd == fd_) {
        readable = true;
      }
    }
    if (!readable) continue;
    batch.clear();
    // Reads until nothing waits or the batch holds kMaxReadBatch packets (a
    // segmentation packet's segments all join the batch, so it may end a
    // little beyond).
    while (batch.size() < kMaxReadBatch) {
      std::vector<uint8_t> buffer;
      if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
      }
      const TunRead read = readTunPacket(fd_, offload_, buffer, overflow, batch, spare);
      if (read != TunRead::Packet) {
        spare.push_back(std::move(buffer));
        if (read == TunRead::Nothing) break;
        continue;
      }
      NetextPacket& p = batch.emplace_back();
      p.data = std::move(buffer);
    }
    if (batch.empty()) continue;
    for (NetextPacket& p : batch) p.protocolFamily = packetFamilyFromVersion(p.data.data(), p.data.size());
    PacketReadCompletion completion;
    {
      std::lock_guard<std::mutex> g(mu_);
      completion = std::move(pending_);
      pending_ = nullptr;
    }
    if (completion) completion(batch);
    // Keep the slot-sized buffers the completion left; grown ones (a long
    // packet's) and anything beyond one batch are freed.
    for (NetextPacket& p : batch) {
      const size_t capacity = p.data.capacity();
      if (capacity >= kReadSlot && capacity < 2 * kReadSlot && spare.size() < kMaxReadBatch) {
        spare.push_back(std::move(p.data));
      }
    }
    batch.clear();
  }
}

}  // namespace krv::netext
