// The ICMP part of the local proxy: echo requests of LocalProxy flows.
//
// Each ICMPv4 or ICMPv6 echo request the device sends into the tunnel is
// sent again from a packet-level ICMP echo session of the socket layer
// (sil/icmp/packet_session.h), with the session's identifier and its own
// sequence number; what comes back for it (echo replies, and ICMP errors
// that quote the request) is rewritten into the device's terms (its
// address, identifier, sequence, checksum and IP identification) and
// written to the device. An ICMP flow is keyed without ports, so every echo
// between two addresses shares one flow and one IcmpFlowContext.
//
// Every request in flight is a PendingIcmpEcho, registered in one table of
// 256 buckets (key: owning context, family, identifier and sequence as
// sent), in its context's pending list and in an expiry list that a
// 1000 ms timer walks: an echo lives 10 to 11 s at most. At most 1,024
// echoes are in flight in all: a further request is dropped unsent and
// counted (s_bounds.s_icmpEchoesRefused). An echo is
// completed exactly once (expiry, failed send, its flow's close or the
// part's stop); its destruction cancels its session request. A reply does
// not complete its echo: each answer the session delivers meanwhile is
// forwarded.
//
// The own-echo test: the proxy's re-originated requests come back through
// the tunnel when the system routes them there. Pending echoes are also
// kept in a set keyed by family, identifier and sequence as sent (across
// all contexts), filled when a request is registered and emptied when its
// echo completes; isOwnPacket looks there.
//
// Threads: packet input on the proxy's packet path, send completions and
// replies on the socket layer's threads, expiry on the timer thread, close
// wherever the flow's contexts are released. Lock order: a context's mutex
// may be held while a bucket lock or the expiry list's mutex is taken;
// those two are never held while another lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "proxy/local/local_proxy.h"
#include "sil/icmp/packet_session.h"

namespace vpn::proxy::local {

class IcmpFlowContext;
class IcmpLocalProxy;

constexpr uint32_t kIcmpEchoLifetimeMs = 10000;
constexpr uint32_t kIcmpPendingEchoLimit = 1024;  // echoes in flight over all flows
constexpr uint32_t kIcmpExpiryPeriodMs = 1000;

struct PendingIcmpEchoKey {
  uint64_t owner;       // the IcmpFlowContext's address
  uint16_t family;      // 2 or 23
  uint16_t identifier;  // as carried in the packet
  uint16_t sequence;    // as carried in the packet
  uint16_t zero;
};
static_assert(sizeof(PendingIcmpEchoKey) == 16);

// One echo request in flight, with what the device sent (to answer in its
// terms).
class PendingIcmpEcho : public std::enable_shared_from_this<PendingIcmpEcho> {
 public:
  PendingIcmpEcho() = default;
  ~PendingIcmpEcho();
  PendingIcmpEcho(const PendingIcmpEcho&) = delete;
  PendingIcmpEcho& operator=(const PendingIcmpEcho&) = delete;

  PendingIcmpEchoKey key{};
  uint64_t deadlineMs = 0;
  std::shared_ptr<IcmpFlowContext> context;
  std::shared_ptr<sil::icmp::packet::Session::EchoRequest> request;
  // IPv4: the request's identification as carried; IPv6: its 20-bit flow
  // label (bits 0-15 header bytes 2-3 as carried, bits 16-19 the low nibble
  // of header byte 1).
  uint32_t savedHeader = 0;
  uint16_t savedChecksum = 0;    // as carried
  uint16_t savedIdentifier = 0;  // as carried
  uint16_t savedSequence = 0;    // as carried
  uint8_t source[16] = {};       // the device's address (4 bytes for IPv4)
  uint8_t destination[16] = {};
  std::atomic<bool> completed{false};
  std::list<std::shared_ptr<PendingIcmpEcho>>::iterator inFlowList;  // valid while linked there
  bool linkedInFlow = false;
  std::list<std::shared_ptr<PendingIcmpEcho>>::iterator inExpiryList;
  bool linkedInExpiry = false;
};

struct PendingIcmpEchoTraits {
  static uint32_t hash(const PendingIcmpEchoKey& key);
  static int compare(const PendingIcmpEchoKey& a, const PendingIcmpEchoKey& b);
  static bool equal(const PendingIcmpEchoKey& a, const PendingIcmpEchoKey& b);
  static void onRemove(const PendingIcmpEchoKey&, std::shared_ptr<PendingIcmpEcho>&) {}
};
using PendingIcmpEchoTable = HashTable<PendingIcmpEchoKey, std::shared_ptr<PendingIcmpEcho>, 256, PendingIcmpEchoTraits>;

// Makes a flow's echo session (tests replace the platform's).
using IcmpSessionFactory = std::shared_ptr<sil::icmp::packet::Session> (*)(uint16_t family);

class IcmpFlowContext final : public FlowContext, public std::enable_shared_from_this<IcmpFlowContext> {
 public:
  // *status: 0, or 0x80000001 when the session cannot be created.
  IcmpFlowContext(Status* status, uint32_t flowId, const FlowKey& key, const std::shared_ptr<LocalProxy>& proxy,
                  IcmpLocalProxy& part);
  ~IcmpFlowContext() override;

  bool isIdle(FlowEntry& flow) override;
  void close(FlowEntry& flow) override;
  void close();

  // Sends one echo request of the flow (the device's parsed request).
  void sendPing(const std::shared_ptr<IcmpFlowContext>& self, const PacketInfo& request);
  // An answer the session delivered for one of the flow's requests.
  void onEchoAnswer(PacketInfo& packet);

  size_t pendingCount();
  const std::shared_ptr<sil::icmp::packet::Session>& session() const { return session_; }

 private:
  friend class IcmpLocalProxy;
  struct SendContext;
  void onEchoSent(SendContext* send, int status);
  // Registers the echo; false when refused.
  bool registerEcho(const std::shared_ptr<PendingIcmpEcho>& echo);
  void answerEchoReply(PacketInfo& packet, uint16_t family);
  void answerError(PacketInfo& packet, uint16_t family);

  std::mutex mutex_;
  bool closed_ = false;
  std::list<std::shared_ptr<PendingIcmpEcho>> pending_;
  const uint32_t flowId_;
  const FlowKey key_;
  std::shared_ptr<LocalProxy> proxy_;
  IcmpLocalProxy& part_;  // alive as long as proxy_
  std::shared_ptr<sil::icmp::packet::Session> session_;
};

struct IcmpLocalProxyOptions {
  IcmpSessionFactory sessionFactory = nullptr;  // null: the platform's sessions
};

class IcmpLocalProxy final : public LocalDatagramPart, public std::enable_shared_from_this<IcmpLocalProxy> {
 public:
  IcmpLocalProxy(const std::shared_ptr<LocalProxy>& proxy, IcmpLocalProxyOptions options = {});
  ~IcmpLocalProxy() override;

  Status start() override;
  void stop() override;
  bool isOwnPacket(const PacketInfo& packet) override;
  void receivePacketFromVpn(const PacketInfo& packet) override;

  // --- used by the flow contexts ---
  // 0, 0x80000001 (no room, or 1,024 pending), 0x80000003 (the key is pending), 0x80000008
  // (the expiry timer is not open).
  Status addPendingEcho(const std::shared_ptr<PendingIcmpEcho>& echo);
  // The echo of the key, or empty.
  std::shared_ptr<PendingIcmpEcho> findPendingEcho(const PendingIcmpEchoKey& key);
  // Takes the echo out of every list and the table, once.
  void completeEcho(const std::shared_ptr<PendingIcmpEcho>& echo);
  std::shared_ptr<sil::icmp::packet::Session> createSession(uint16_t family);
  krvco::ShutdownManager& guard() { return *guard_; }

  // Completes every echo whose deadline has passed; true while echoes remain.
  bool expireEchoes();

  // --- inspection ---
  uint32_t pendingCount() { return table_.count(); }

 private:
  struct ExpiryTimer;
  std::shared_ptr<IcmpFlowContext> flowContextOf(const std::shared_ptr<LocalProxy>& proxy,
                                                 const std::shared_ptr<FlowEntry>& entry);

  const std::weak_ptr<LocalProxy> proxy_;
  krvco::ShutdownManager* const guard_;
  const IcmpLocalProxyOptions options_;
  PendingIcmpEchoTable table_;
  std::mutex expiryMutex_;
  std::list<std::shared_ptr<PendingIcmpEcho>> expiry_;
  bool expiryOpen_ = false;  // guarded by expiryMutex_
  std::mutex startMutex_;    // start and stop
  ExpiryTimer* timer_ = nullptr;
  uint64_t timerHandle_ = 0;
  bool started_ = false;
  std::mutex ownMutex_;
  std::set<std::tuple<uint16_t, uint16_t, uint16_t>> ownEchoes_;
};

}  // namespace vpn::proxy::local
