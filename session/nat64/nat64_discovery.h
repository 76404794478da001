// NAT64 prefix discovery: asks each IPv6 DNS server of each usable IPv6
// interface address for the AAAA records of "ipv4only.arpa." and looks in
// the answers for 192.0.0.170 or 192.0.0.171 embedded in an IPv6 address;
// the position gives the prefix length. Each prefix found goes to the
// tunnel protocol for every connection (updateHvxNat64State); every new
// discovery first clears the old state.
//
// An answer counts only when it comes from the queried server's address and
// port 53 and carries the query's id and question, so that no other host can
// choose the prefix used to synthesise the server's addresses.
//
// Start, stop, restart and the one-second tick run under the unit's lock;
// answers arrive on the transport's thread and announce outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"

constexpr uint32_t kNat64AdapterLoopback = 2;
constexpr uint32_t kNat64AdapterTunnel = 4;
constexpr uint32_t kNat64MaxTries = 6;
constexpr uint32_t kNat64RetryGapMs = 2001;
constexpr uint32_t kNat64TickMs = 1000;
constexpr char kNat64QueryName[] = "ipv4only.arpa";

struct Nat64Adapter {
  uint32_t flags = 0;
  std::vector<SilSockAddress> addresses;
  std::vector<SilSockAddress> dnsServers;
};

// The datagram sockets of the queries. Answers reach nat64Received with the
// key; after close(key) returns no answer of that key is delivered.
class Nat64Transport {
 public:
  virtual ~Nat64Transport() = default;
  // Opens a socket bound to the local address, kept off the tunnel; the
  // address actually bound (with its port) in `bound`.
  virtual Status open(const SilSockAddress& local, uint64_t key, SilSockAddress* bound) = 0;
  virtual Status send(uint64_t key, const SilSockAddress& to, const uint8_t* bytes, size_t length) = 0;
  virtual void close(uint64_t key) = 0;
};

struct Nat64Hooks {
  std::function<Status(std::vector<Nat64Adapter>* out)> adapters;  // adapters that have addresses
  Nat64Transport* transport = nullptr;
  std::function<uint32_t()> nowMs;  // the timer service's tick
  std::function<Status(const SilSockAddress* local, const SilSockAddress* prefix, uint8_t length)> announce;
  std::function<void()> clearState;
};
void setNat64Hooks(Nat64Hooks hooks);

Status nat64Start();
void nat64Stop();
// 0, or 0x80000001 when the unit is not started.
Status nat64Restart();
void nat64InterfaceChanged();
// An answer for the query of the key (transport thread).
void nat64Received(uint64_t key, const SilSockAddress& source, const uint8_t* bytes, size_t length);
// The one-second tick (normally the timer's; tests may run it).
void nat64Tick();
size_t nat64QueryCount();
bool nat64TickTimerArmed();

// --- the DNS messages ----------------------------------------------------------------
// A query for "ipv4only.arpa." type AAAA class IN with recursion desired.
std::vector<uint8_t> nat64BuildQuery(uint16_t id);
enum class Nat64AnswerKind { kNotAnswer, kFailed, kAnswer };
// Checks the datagram against the query id and question and collects the
// addresses of its answer records (AAAA as IPv6, A as IPv4). kNotAnswer for
// anything that is not the answer to this query (dropped); kFailed for an
// answer that is not a successful standard response.
Nat64AnswerKind nat64ParseAnswer(const uint8_t* bytes, size_t length, uint16_t id,
                                 std::vector<SilSockAddress>* addresses);
