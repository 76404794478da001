// The gateway's side of the client's datagrams and proxied DNS.
//
// Message 61 carries one whole IP packet from the client's virtual address;
// the gateway re-originates its UDP into the servers' network through a
// GatewayUdpOrigin (a kernel socket per mapping in the servers' namespace,
// or an in-memory peer in tests) and returns each reply as a 61 carrying a
// whole IP packet addressed back to the virtual address. Message 89 is the
// same in ZTNA mode with the flow id and connector-group index ahead of the
// packet (replies repeat them); notice 91 ends the flow's mappings. Message
// 87 (a DNS question as TLVs) is resolved through a GatewayDnsResolver and
// answered with message 88 (TLVs 15, 29 and 21 {22, 23, 25, 26, 27}).
//
// The client's IP fragments are put together first, as the router at the
// tunnel's end does (bounded, gateway_reassembly.h), and packets for the
// client above the tunnel's MTU go back as IPv4 fragments.
//
// ICMP and ICMPv6 echo requests in 61 go to an attached GatewayIcmpOrigin
// (gateway_icmp_origin.h) and their answers come back in 61; without one
// they are dropped like any other packet that is not UDP.
//
// Its codec is its own, written from the wire formats (IP, UDP, DNS, TLV):
// it shares nothing with the client's packet code. Options drive the
// client's DNS failure paths: TC on the first DNS reply, queries to one
// server address dropped, REFUSED from one server address, and answers held
// until released. Thread-safe; the sink and the origin are called without
// the server's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/status.h"
#include "testing/gateway/gateway_icmp_origin.h"
#include "testing/gateway/gateway_reassembly.h"

namespace krv::gateway {

constexpr uint16_t kGwDatagram = 61;
constexpr uint16_t kGwDnsQuery = 87;
constexpr uint16_t kGwDnsAnswer = 88;
constexpr uint16_t kGwZtnaDatagram = 89;
constexpr uint16_t kGwDatagramFlowEnd = 91;

struct GwUdpEndpoint {
  uint8_t family = 0;  // 4 or 6
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;  // host order
  bool operator==(const GwUdpEndpoint&) const = default;
  auto operator<=>(const GwUdpEndpoint&) const = default;
};

// A UDP datagram read out of an IP packet.
struct GwUdpPacket {
  GwUdpEndpoint source, destination;
  std::vector<uint8_t> payload;
};

// Reads an IPv4 or IPv6 UDP packet (IPv6 without extension headers);
// kStatusCheckFailed for anything cut short or inconsistent,
// kStatusNotSupported for other protocols.
Status gwDecodeUdpPacket(const uint8_t* p, size_t n, GwUdpPacket* out);
// Writes the packet with checksums (TTL or hop limit 64).
std::vector<uint8_t> gwEncodeUdpPacket(const GwUdpEndpoint& source, const GwUdpEndpoint& destination,
                                       const uint8_t* payload, size_t n);

// One answer record of message 88.
struct GwDnsRecord {
  std::string name;
  uint32_t type = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> address;  // field 26: A and AAAA
  std::vector<uint8_t> data;     // field 27
};

struct GwDnsQuestion {
  uint64_t key = 0;
  std::array<uint8_t, 16> firstId{}, secondId{};
  uint32_t groupIndex = 0;
  std::string name;
  uint32_t type = 0;
};

Status gwDecodeDnsQuery(const uint8_t* p, size_t n, GwDnsQuestion* out);
std::vector<uint8_t> gwEncodeDnsAnswer(uint64_t key, uint8_t rcode, const std::vector<GwDnsRecord>& records);

// A DNS query message for (name, type) with the id, and the reading of a
// DNS response into records (A/AAAA: address and data; CNAME: the target in
// full wire form; others: the data as sent). kStatusCheckFailed for a
// malformed response.
std::vector<uint8_t> gwBuildDnsQuery(uint16_t id, const std::string& name, uint16_t type);
Status gwReadDnsResponse(const uint8_t* p, size_t n, uint8_t* rcode, std::vector<GwDnsRecord>* records);

// The real sockets behind the mappings: one per (client endpoint, server
// endpoint) pair, named by a mapping id.
class GatewayUdpOrigin {
 public:
  virtual ~GatewayUdpOrigin() = default;
  virtual void send(uint64_t mapping, const GwUdpEndpoint& server, const uint8_t* payload, size_t n) = 0;
  virtual void close(uint64_t mapping) = 0;
};

// Resolves a name and type; done(rcode, records) may run on any thread.
class GatewayDnsResolver {
 public:
  virtual ~GatewayDnsResolver() = default;
  virtual void resolve(const std::string& name, uint16_t type,
                       std::function<void(uint8_t rcode, std::vector<GwDnsRecord>)> done) = 0;
};

struct GatewayDatagramOptions {
  bool truncateFirstDnsReply = false;  // TC set on the first DNS reply (its answers cut)
  std::vector<std::array<uint8_t, 16>> dropServers;    // IPv4 in the first 4 bytes
  std::vector<std::array<uint8_t, 16>> refuseServers;  // answered REFUSED by the gateway itself
  bool holdAnswers = false;  // replies and 88s wait for releaseHeld()
  size_t tunnelMtu = 0;      // IPv4 packets for the client above it leave in fragments; 0: none
  GwReassemblyLimits reassembly;
};

class GatewayDatagramServer {
 public:
  using Sink = std::function<void(uint16_t type, std::vector<uint8_t> payload)>;
  GatewayDatagramServer(GatewayUdpOrigin& origin, GatewayDnsResolver* resolver, Sink sink,
                        GatewayDatagramOptions options = {});

  void onClientMessage(uint16_t type, const uint8_t* payload, size_t n);
  // Set before the first message; null: ICMP is dropped.
  void attachIcmpOrigin(GatewayIcmpOrigin* origin) { icmpOrigin_ = origin; }
  // An ICMP message (type first) that reached the gateway from `from`: an
  // answer to one of the client's re-originated echoes goes back to it.
  void originIcmp(uint8_t family, const GwIpAddress& from, const uint8_t* icmp, size_t n);
  // Echo requests re-originated, and answered by the gateway itself (TTL 1).
  uint64_t icmpForwarded() const;
  uint64_t icmpExpired() const;
  // A reply from the server side of a mapping.
  void originReply(uint64_t mapping, const uint8_t* payload, size_t n);
  void releaseHeld();

  size_t mappings() const;
  uint64_t malformed() const;
  uint64_t dropped() const;
  // Datagrams of the client's put together from fragments, and fragments
  // refused (with the datagrams they belonged to).
  uint64_t reassembled() const;
  uint64_t fragmentsDropped() const;

 private:
  struct Mapping {
    GwUdpEndpoint client, server;
    bool ztna = false;
    uint32_t flowId = 0;
    uint16_t groupIndex = 0;
  };
  struct IcmpMapping {
    uint8_t family = 0;
    GwIpAddress client{};
    uint16_t clientIdentifier = 0;
  };
  void datagram(const uint8_t* packet, size_t n, bool ztna, uint32_t flowId, uint16_t groupIndex);
  // An echo request of the client's (whole packet): re-originated, or
  // answered with time exceeded when its TTL is 1 or less.
  bool icmpEcho(const uint8_t* packet, size_t n);
  void replyToClient(const Mapping& m, const uint8_t* payload, size_t n);
  // An IP packet for the client in 61 (or 89 with the ZTNA prefix), in
  // fragments when it is above the tunnel's MTU.
  void emitPacket(std::vector<uint8_t> packet, const uint8_t* ztnaPrefix = nullptr);
  void emit(uint16_t type, std::vector<uint8_t> payload);
  bool listed(const std::vector<std::array<uint8_t, 16>>& list, const GwUdpEndpoint& e) const;

  GatewayUdpOrigin& origin_;
  GatewayDnsResolver* resolver_;
  Sink sink_;
  GatewayDatagramOptions options_;
  mutable std::mutex mu_;
  std::map<std::pair<GwUdpEndpoint, GwUdpEndpoint>, uint64_t> byPair_;
  std::map<uint64_t, Mapping> mappings_;
  uint64_t nextMapping_ = 1;
  bool truncatedOnce_ = false;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> held_;
  uint64_t malformed_ = 0, dropped_ = 0;
  GwReassembler reassembler_;
  GatewayIcmpOrigin* icmpOrigin_ = nullptr;
  std::map<uint16_t, IcmpMapping> icmpMappings_;  // by the gateway's identifier
  std::map<std::tuple<uint8_t, GwIpAddress, uint16_t>, uint16_t> icmpByClient_;
  uint64_t icmpForwarded_ = 0, icmpExpired_ = 0;
};

}  // namespace krv::gateway
