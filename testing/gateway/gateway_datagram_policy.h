// The gateway's side of the client's datagram policies and multicast
// memberships.
//
// Message 70 announces a datagram policy (endpoints, verdict type, service
// parameters as TLVs, optionally the host name and its address): the
// gateway records it and answers 71 with the policy id, a status and a
// real-time status: accept, refuse, or accept but refuse the real-time
// binding, as the test commands. Message 72 cancels a policy: answered with
// 73, or withheld while the test says so. Message 78 (group joins and
// leaves) is recorded.
//
// Its codec is its own, written from the wire formats; it shares nothing
// with the client's code. Thread-safe; the sink is called without the
// server's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"

namespace krv::gateway {

constexpr uint16_t kGwAddDatagramPolicy = 70;
constexpr uint16_t kGwAddDatagramPolicyReply = 71;
constexpr uint16_t kGwCancelDatagramPolicy = 72;
constexpr uint16_t kGwCancelDatagramPolicyReply = 73;
constexpr uint16_t kGwMulticastMembership = 78;

struct GwPolicyEndpoint {
  uint16_t family = 0;  // 2, 23, or 0 for an endpoint left empty
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;  // host order
  bool operator==(const GwPolicyEndpoint&) const = default;
};

// A decoded message 70.
struct GwDatagramPolicy {
  uint32_t id = 0;
  uint16_t family = 0;
  uint8_t protocol = 0;
  uint16_t type = 0;
  uint32_t appId = 0;
  GwPolicyEndpoint local, remote;
  std::map<uint16_t, uint32_t> parameters;  // TLV id to value
  std::string hostName;                     // TLV 17 without its NUL
  GwPolicyEndpoint resolved;                // TLV 18
};

// kStatusCheckFailed for anything cut short or inconsistent.
Status gwDecodeDatagramPolicy(const uint8_t* p, size_t n, GwDatagramPolicy* out);

// A decoded message 78.
struct GwMembershipReport {
  uint16_t family = 0;
  std::vector<std::pair<uint32_t, GwPolicyEndpoint>> entries;  // operation, group
};
Status gwDecodeMembershipReport(const uint8_t* p, size_t n, GwMembershipReport* out);

enum class GwPolicyAnswer { Accept, Refuse, RefuseRealtime };

class GatewayDatagramPolicyServer {
 public:
  using Sink = std::function<void(uint16_t type, std::vector<uint8_t> payload)>;
  explicit GatewayDatagramPolicyServer(Sink sink) : sink_(std::move(sink)) {}

  void onClientMessage(uint16_t type, const uint8_t* payload, size_t n);

  // What the next 70s are answered with; whether 72s are answered.
  void setAnswer(GwPolicyAnswer answer);
  void setWithholdCancelReplies(bool withhold);
  // Sends the 73s withheld so far.
  void releaseCancelReplies();

  // --- the acknowledgement of a policy (71) ---
  // While on, each 71 is answered as setAnswer says but kept back: the
  // client's policy stays requested and its real-time flow unacknowledged.
  void setWithholdPolicyReplies(bool withhold);
  // Sends the 71s withheld so far, in the order of their 70s.
  void releasePolicyReplies();

  std::map<uint32_t, GwDatagramPolicy> policies() const;  // live policies by id
  std::vector<uint32_t> cancelled() const;
  std::vector<GwMembershipReport> memberships() const;
  uint64_t malformed() const;

 private:
  Sink sink_;
  mutable std::mutex mu_;
  GwPolicyAnswer answer_ = GwPolicyAnswer::Accept;
  bool withhold_ = false;
  std::vector<uint32_t> withheld_;
  bool withholdPolicyReplies_ = false;
  std::vector<std::vector<uint8_t>> withheldPolicyReplies_;
  std::map<uint32_t, GwDatagramPolicy> policies_;
  std::vector<uint32_t> cancelled_;
  std::vector<GwMembershipReport> memberships_;
  uint64_t malformed_ = 0;
};

}  // namespace krv::gateway
