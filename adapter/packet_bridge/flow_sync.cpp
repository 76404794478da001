#include "adapter/packet_bridge/flow_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/packet/packet_parser.h"
#include "session/engine_bridge/engine_bridge.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "services/session/session_services.h"
#include "base/packet/checksum.h"

namespace {

using namespace krv::pktbev;

// A manual-reset event.
struct FlowSyncEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  void signal() {
    std::lock_guard<std::mutex> g(mutex);
    set = true;
    changed.notify_all();
  }
  bool waitFor(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return set; });
  }
};

std::mutex& flowSyncLock() {
  static std::mutex lock;
  return lock;
}

void receiveMarker(int socketFd, int stopFd, uint32_t waitMs, FlowSyncEvent* ready, FlowSyncEvent* done) {
  pthread_setname_np(pthread_self(), "flow sync");
  ready->signal();
  krv::evt::report(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET, kEvtLevelDebug);
  pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int n = -1;
  do {
    n = poll(fds, 2, static_cast<int>(waitMs));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    krv::evt::report(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_ERROR, kEvtLevelDebug, static_cast<uint32_t>(errno));
  } else if (fds[0].revents & POLLIN) {
    krv::evt::report(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_SUCCESS, kEvtLevelDebug);
  } else if (n == 0) {
    krv::evt::report(EV_FLOW_SYNC_WAIT_RECV_SYNC_PACKET_TIMEOUT, kEvtLevelDebug);
  }
  done->signal();
}

class EngineFlowSyncHost final : public FlowSyncHost {
 public:
  Status virtualAddress(SilAddress* out) override { return vpnGetVirtualAddress(kSilFamilyIpv4, out, 3); }
  Status writePacket(const PacketInfo& packet) override { return providerWritePacket(packet); }
};

}  // namespace

void flowSyncBuildMarker(uint32_t vip, uint16_t port, uint8_t out[kFlowSyncMarkerSize]) {
  std::memset(out, 0, kFlowSyncMarkerSize);
  out[0] = 0x45;
  out[3] = kFlowSyncMarkerSize;
  out[8] = 1;
  out[9] = 17;
  const uint8_t source[4] = {203, 0, 113, 1};
  std::memcpy(out + 12, source, 4);
  std::memcpy(out + 16, &vip, 4);
  const uint16_t p = htons(port);
  std::memcpy(out + 20, &p, 2);
  std::memcpy(out + 22, &p, 2);
  out[25] = 16;
  std::memcpy(out + 28, "FLOWSYNC", 8);
  const uint16_t header = ipv4HeaderChecksum(out);
  std::memcpy(out + 10, &header, 2);
  const uint16_t udp = udpv4Checksum(out, out + 20, out + 28);
  std::memcpy(out + 26, &udp, 2);
}

Status flowSyncWith(FlowSyncHost& host, const FlowSyncTimeouts& timeouts) {
  krv::evt::report(EV_FLOW_SYNC_START, kEvtLevelDebug);
  {
    std::lock_guard<std::mutex> serial(flowSyncLock());
    SilAddress vip{};
    if (succeeded(host.virtualAddress(&vip)) && silFamily(vip) == kSilFamilyIpv4) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in bound{};
      bound.sin_family = AF_INET;
      socklen_t size = sizeof bound;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 && bound.sin_port != 0) {
        uint8_t marker[kFlowSyncMarkerSize];
        flowSyncBuildMarker(vip.m_address.ipv4.addr, ntohs(bound.sin_port), marker);
        PacketInfo parsed;
        const int stopFd = eventfd(0, EFD_CLOEXEC);
        if (stopFd >= 0 && succeeded(packetParse(parsed, PacketBuffer{marker, 0, sizeof marker}, kIfTypeIp))) {
          FlowSyncEvent ready;
          FlowSyncEvent done;
          std::thread receiver(receiveMarker, fd, stopFd, timeouts.receiveMs, &ready, &done);
          if (!ready.waitFor(timeouts.readyMs)) {
            krv::evt::report(EV_FLOW_SYNC_RECV_THREAD_READY_TIMEOUT, kEvtLevelDebug);
          } else {
            krv::evt::report(EV_FLOW_SYNC_WRITE_PACKET, kEvtLevelDebug);
            const Status written = host.writePacket(parsed);
            if (failed(written)) {
              krv::evt::report(EV_FLOW_SYNC_WRITE_PACKET_ERROR, kEvtLevelDebug, static_cast<uint32_t>(written));
            } else {
              krv::evt::report(EV_FLOW_SYNC_SYNC_SIGNAL_WAIT, kEvtLevelDebug);
              if (done.waitFor(timeouts.doneMs)) {
                krv::evt::report(EV_FLOW_SYNC_SYNC_SIGNAL_SUCCESS, kEvtLevelDebug);
              } else {
                krv::evt::report(EV_FLOW_SYNC_SYNC_SIGNAL_TIMEOUT, kEvtLevelDebug);
              }
            }
          }
          const uint64_t one = 1;
          (void)!write(stopFd, &one, sizeof one);
          receiver.join();
        }
        if (stopFd >= 0) close(stopFd);
      }
      if (fd >= 0) close(fd);
    }
  }
  krv::evt::report(EV_FLOW_SYNC_COMPLETE, kEvtLevelDebug);
  return kStatusSuccess;
}

Status flowSync() {
  static EngineFlowSyncHost host;
  return flowSyncWith(host, FlowSyncTimeouts{});
}
