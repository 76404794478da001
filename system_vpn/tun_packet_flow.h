// TunPacketFlow: the packet flow over a TUN device (/dev/net/tun, IFF_TUN |
// IFF_NO_PI) named "utunN" with the first free N, created in the calling
// thread's network namespace. The descriptor is non-blocking; an epoll thread
// of the flow serves the outstanding read: once the device is readable it
// takes every packet waiting (at most kMaxReadBatch) and completes the read
// with them on that thread. The protocol family of a read packet comes from
// its IP version nibble; there is no per-application metadata.
//
// The device carries a segmentation header before each packet where the
// system allows it: a write batch's consecutive segments of one TCP
// connection then leave as one packet (tun_tcp_coalescing.h), and a bare
// acknowledgement that a later one of the same connection in the batch
// overtakes is left out. The device then also takes checksum and TCP
// segmentation offloads for what the system sends it: one read may bring a
// 64 KB TCP packet, which the reader cuts into the segments it stands for,
// and a checksum left to the reader is completed (tun_read_offload.h), so a
// read batch holds the plain packets a device without offloads would give.
//
// Each packet is read straight into a buffer of kReadSlot bytes (a longer
// packet spills into a scratch area and is joined after the read, or cut
// into segments from there). The buffers a completion leaves in its batch are
// kept, up to one full batch, and filled again by the next read, so a busy
// flow does not allocate per packet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "system_vpn/packet_flow.h"
#include "core/status.h"

struct iovec;

namespace krv::netext {

class TunPacketFlow final : public PacketFlow {
 public:
  static constexpr uint32_t kMaxReadBatch = 256;
  static constexpr uint32_t kMaxPacketSize = 65535;
  // The buffer a packet is read into first: an interface MTU up to this size
  // never needs more.
  static constexpr uint32_t kReadSlot = 2048;

  // Creates the device and starts the reader; null with *status set when the
  // device cannot be made (no /dev/net/tun, no privilege, no free name).
  static std::unique_ptr<TunPacketFlow> create(Status* status);
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  void readPacketObjects(PacketReadCompletion completion) override;
  bool writePacketObjects(const std::vector<NetextPacket>& packets) override;

  const std::string& name() const { return name_; }
  uint32_t interfaceIndex() const { return index_; }
  int descriptor() const { return fd_; }

 private:
  TunPacketFlow(int fd, int epollFd, int wakeFd, std::string name, uint32_t index, bool offload);
  void readerMain();
  bool writeVector(const struct iovec* parts, int count, size_t length);

  const int fd_;
  const int epollFd_;
  const int wakeFd_;
  const std::string name_;
  const uint32_t index_;
  const bool offload_;  // a segmentation header before every packet
  std::mutex mu_;
  std::condition_variable cv_;
  PacketReadCompletion pending_;
  bool stopping_ = false;
  std::thread reader_;
};

// The protocol family (2 or 30) of an IP packet by its version nibble; 0 for
// an empty packet or another version.
uint32_t packetFamilyFromVersion(const uint8_t* data, size_t length);

}  // namespace krv::netext
