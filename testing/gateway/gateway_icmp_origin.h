// The gateway's ICMP origin: the client's ICMP and ICMPv6 echo requests that
// arrive in message 61 are re-originated from raw sockets in the gateway's
// namespace, so that ping and traceroute through the tunnel meet real
// routers behind it.
//
// A request whose TTL (hop limit) is at most 1 is answered by the gateway
// itself with time exceeded, from its address toward the destination. Any
// other leaves with its TTL lowered by one and the gateway's own identifier
// for the (client address, identifier) pair. Echo replies and router errors
// (IPv4 3/x and 11/x, IPv6 1/x and 3/x) that quote one of those requests go
// back in 61 to the client's address with the client's identifier restored,
// in the quoted request too (with its checksums mended).
//
// The codec is written from the wire formats and pinned by hand-written byte
// vectors in its tests; it shares nothing with the client's packet code.
// Test infrastructure only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/status.h"

namespace krv::gateway {

class GatewayDatagramServer;

using GwIpAddress = std::array<uint8_t, 16>;  // IPv4 in the first 4 bytes

// An ICMP or ICMPv6 echo request read out of a whole IP packet.
struct GwIcmpEcho {
  uint8_t family = 0;  // 4 or 6
  GwIpAddress source{}, destination{};
  uint8_t hopLimit = 0;
  uint16_t identifier = 0;  // host order
  uint16_t sequence = 0;
  std::vector<uint8_t> data;  // behind the 8-byte echo header
};

// An echo request (IPv4 protocol 1 type 8 code 0; IPv6 next header 58 type
// 128 code 0, no extension headers); kStatusNotSupported for any other
// packet, kStatusCheckFailed for one cut short or inconsistent.
Status gwDecodeIcmpEcho(const uint8_t* p, size_t n, GwIcmpEcho* out);
// An echo message: request (8 / 128) or reply (0 / 129), checksum 0.
std::vector<uint8_t> gwEchoMessage(uint8_t family, bool reply, uint16_t identifier, uint16_t sequence,
                                   const std::vector<uint8_t>& data);
// Time exceeded in transit (11/0, or ICMPv6 3/0) quoting `original`: the IP
// header and 8 bytes for IPv4, as much as keeps the packet within 1280 bytes
// for IPv6. Checksum 0.
std::vector<uint8_t> gwTimeExceededMessage(uint8_t family, const uint8_t* original, size_t n);
// The IP packet (TTL 64) carrying `icmp` from `source` to `destination`, with
// the ICMP checksum (ICMPv6: over the pseudo header) and the IPv4 header's.
std::vector<uint8_t> gwEncodeIcmpPacket(uint8_t family, const GwIpAddress& source, const GwIpAddress& destination,
                                        std::vector<uint8_t> icmp);

// What a received ICMP message (type first) answers.
struct GwIcmpAnswer {
  enum class Kind : uint8_t { kNone, kEchoReply, kError } kind = Kind::kNone;
  uint16_t identifier = 0;  // of the echo request answered (host order)
  uint16_t sequence = 0;
};
// An echo reply, or an error that quotes an echo request whose whole echo
// header lies within the message; kNone otherwise. Reads only the n bytes.
GwIcmpAnswer gwReadIcmpAnswer(uint8_t family, const uint8_t* icmp, size_t n);
// Rewrites an answer for the client: the identifier becomes
// `clientIdentifier` (in the quoted request of an error too, whose source
// becomes `clientAddress`, with the quoted checksums mended). The outer
// checksum is left for gwEncodeIcmpPacket. kStatusCheckFailed when the
// message is not an answer.
Status gwRestoreIcmpAnswer(uint8_t family, std::vector<uint8_t>& icmp, uint16_t clientIdentifier,
                           const GwIpAddress& clientAddress);

// Where the re-originated requests leave.
class GatewayIcmpOrigin {
 public:
  virtual ~GatewayIcmpOrigin() = default;
  // Sends an echo request with the gateway's identifier.
  virtual void sendEcho(uint8_t family, const GwIpAddress& destination, uint8_t hopLimit, uint16_t identifier,
                        uint16_t sequence, const std::vector<uint8_t>& data) = 0;
  // The gateway's own address toward `destination` (the source of its time
  // exceeded answers); false when there is no route.
  virtual bool localAddressToward(uint8_t family, const GwIpAddress& destination, GwIpAddress* out) = 0;
};

// Raw ICMP and ICMPv6 sockets (root) of the namespace it was made in, with
// a poll thread that hands every ICMP message to the datagram server.
class SocketIcmpOrigin final : public GatewayIcmpOrigin {
 public:
  SocketIcmpOrigin();
  ~SocketIcmpOrigin() override;
  SocketIcmpOrigin(const SocketIcmpOrigin&) = delete;
  SocketIcmpOrigin& operator=(const SocketIcmpOrigin&) = delete;

  // False when neither raw socket could be opened (no privilege).
  bool ok() const { return raw4_ >= 0 || raw6_ >= 0; }
  void attach(GatewayDatagramServer* server) { server_.store(server); }
  void sendEcho(uint8_t family, const GwIpAddress& destination, uint8_t hopLimit, uint16_t identifier, uint16_t sequence,
                const std::vector<uint8_t>& data) override;
  bool localAddressToward(uint8_t family, const GwIpAddress& destination, GwIpAddress* out) override;

 private:
  void run();
  int raw4_ = -1;
  int raw6_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex sendMu_;
  std::atomic<GatewayDatagramServer*> server_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The gateway's identifiers of re-originated requests: unique in the process.
uint16_t gwNextIcmpIdentifier();

}  // namespace krv::gateway
