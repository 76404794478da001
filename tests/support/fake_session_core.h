// The one test double of the session core's services (SessionCoreServices):
// an engine thread "rpc" that refuses requests, runs them inline, keeps them
// until the test pumps, or runs them on a thread of its own; the session
// core's notifications, reports and route updates recorded; the device
// identifier digest, the two server-setting copies, the awaited inventory
// sequence and whether the session core has started set by the test; the
// session's virtual addresses and connection state set by the test; the
// broadcast test, the proxies' settings and the tunnel MTU set by the test,
// and the packets written to the tunnel interface handed to a sink the test
// sets; for the policy caches, RPC messages built and kept when sent (a send
// under a cache lock is counted when `locksHeld` is set), the current
// device, the bypass state and the reputation settings. Installs itself for
// its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/hvx/engine/hvx_engine.h"
#include "services/session/session_services.h"
#include "services/session/vnic_config.h"
#include "runtime/ip/address.h"
#include "runtime/core/heap.h"
#include "runtime/core/packet_queue.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

class FakeSessionCore final : public SessionCoreServices {
 public:
  enum class Rpc { Refuse, Inline, Queue, Thread };

  explicit FakeSessionCore(Rpc mode = Rpc::Queue) : mode_(mode), registered_(mode == Rpc::Thread) {
    if (mode_ == Rpc::Thread) thread_ = std::thread([this] { threadMain(); });
    setSessionCoreServices(this);
  }
  ~FakeSessionCore() override {
    setSessionCoreServices(nullptr);
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  FakeSessionCore(const FakeSessionCore&) = delete;
  FakeSessionCore& operator=(const FakeSessionCore&) = delete;

  // --- engine thread ---
  // Runs the queued blocks on the calling thread (those queued meanwhile too).
  size_t pump() {
    size_t n = 0;
    while (RequestBlock* block = take()) {
      run(block);
      ++n;
    }
    return n;
  }
  size_t queued() {
    std::lock_guard<std::mutex> g(mu_);
    return queue_.size();
  }
  // --- answers to the tunnel engine's requests (identity request 0x1007) ---
  // Called with each block just before it is completed, on the thread that
  // runs it, so that a test can fill its data and set its status. Set before
  // blocks run.
  std::function<void(RequestBlock*)> answer;
  // The data of each queued block (data pointer and length), in queue order.
  std::vector<std::vector<uint8_t>> queuedData() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (const RequestBlock* b : queue_) out.emplace_back(b->data, b->data + (b->data ? b->length : 0));
    return out;
  }
  // Whether nothing is queued or running (no wait).
  bool idle() {
    std::lock_guard<std::mutex> g(mu_);
    return queue_.empty() && !busy_;
  }
  // Waits (real time, at most the test wait bound) until the thread mode has run everything.
  bool settle() {
    std::unique_lock<std::mutex> g(mu_);
    return idleCv_.wait_for(g, kTestWaitBound, [&] { return queue_.empty() && !busy_; });
  }
  // The tunnel engine's indication blocks among the queued ones, decoded.
  struct HvxIndicationView {
    uint32_t code;
    uint32_t handle;
    uint32_t reason;
    Status status;
    std::vector<uint8_t> payload;
  };
  std::vector<HvxIndicationView> hvxIndications() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<HvxIndicationView> out;
    for (RequestBlock* b : queue_) {
      if ((b->requestCode & 0xF000) != 0x1000) continue;
      const auto* ind = reinterpret_cast<const krv::hvx::HvxIndication*>(b);
      out.push_back({b->requestCode, ind->handle, ind->reason, ind->status,
                     std::vector<uint8_t>(b->data, b->data + (b->data ? b->length : 0))});
    }
    return out;
  }
  void setRegistered(bool registered) { registered_ = registered; }
  // --- a bounded queue: with a limit, the Queue and Thread modes refuse a
  // block with the queue-full status (0x80010005) while that many wait,
  // unless it is flagged kRpcQueueBeyondDepth ---
  std::atomic<size_t> queueLimit{0};  // 0: unbounded
  std::atomic<uint32_t> lastQueueFlags{0};
  // --- end bounded queue block ---
  // The next block with this request code is refused as by a stopped
  // thread (0x80000000), once; 0: none.
  std::atomic<uint32_t> refuseNextCode{0};
  std::atomic<int> refused{0};
  std::atomic<int> ran{0};
  std::atomic<int> posted{0};  // blocks taken into the queue (queue and thread modes)

  Status rpcQueueRequest(RequestBlock* block, uint32_t flags) override {
    lastQueueFlags = flags;
    switch (mode_) {
      case Rpc::Refuse:
        ++refused;
        return kStatusFail;
      case Rpc::Inline:
        run(block);
        return kStatusSuccess;
      case Rpc::Queue:
      case Rpc::Thread: {
        uint32_t code = block->requestCode;
        if (code != 0 && refuseNextCode.compare_exchange_strong(code, 0)) {
          ++refused;
          return kStatusFail;
        }
        std::lock_guard<std::mutex> g(mu_);
        if (queueLimit != 0 && queue_.size() >= queueLimit && !(flags & kRpcQueueBeyondDepth)) {
          ++refused;
          return makeStatus(0x80010005);  // the session core's queue is full
        }
        queue_.push_back(block);
        ++posted;
      }
        cv_.notify_all();
        return kStatusSuccess;
    }
    return kStatusFail;
  }
  bool rpcThreadRegistered() override { return registered_; }
  bool rpcIsCurrentThread() override { return onRpcThread(); }

  // --- session core ---
  // Code 27 and any other: the answer of onNotify when set, else 0.
  std::function<Status(uint32_t code, uint32_t length, const void* data)> onNotify;
  Status clientNotify(uint32_t code, uint32_t length, const void* data) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      notifications_.emplace_back(code, std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                                             static_cast<const uint8_t*>(data) + (data ? length : 0)));
    }
    return onNotify ? onNotify(code, length, data) : kStatusSuccess;
  }
  // (code, bytes) of each clientNotify call.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> notifications() {
    std::lock_guard<std::mutex> g(mu_);
    return notifications_;
  }
  void clientNotifyCode(uint32_t code, uint32_t value) override {
    std::lock_guard<std::mutex> g(mu_);
    notifyCodes_.emplace_back(code, value);
  }
  std::vector<std::pair<uint32_t, uint32_t>> notifyCodes() {
    std::lock_guard<std::mutex> g(mu_);
    return notifyCodes_;
  }
  void clientScheduleDeviceInfoReport(uint32_t) override { ++reportsScheduled; }
  // --- user methods (OIDC): the connection-state changes posted, as
  // "connected bypass reason". ---
  void clientPostConnectionState(bool connected, bool bypass, uint32_t reason) override {
    std::lock_guard<std::mutex> g(mu_);
    connectionStates_.push_back(std::to_string(connected) + " " + std::to_string(bypass) + " " +
                                std::to_string(reason));
  }
  std::vector<std::string> connectionStates() {
    std::lock_guard<std::mutex> g(mu_);
    return connectionStates_;
  }
  std::vector<std::string> connectionStates_;
  // --- end user methods block ---
  bool clientSessionsChanged() override {
    ++sessionsExamined;
    return sessionsChanged.load();
  }
  void sessionRecomputeState() override { ++stateRecomputes; }
  Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!digest_) return kStatusNotInitialized;
    if (!digest_->empty()) std::memcpy(buffer, digest_->data(), digest_->size());
    *length = static_cast<uint32_t>(digest_->size());
    return kStatusSuccess;
  }
  // The loaded identifier's digest (16 bytes, or empty for a placeholder).
  void setDeviceIdDigest(std::optional<std::vector<uint8_t>> digest) {
    std::lock_guard<std::mutex> g(mu_);
    digest_ = std::move(digest);
  }
  Status pidDeviceInfoChanged() override {
    ++registrationResumes;
    return kStatusSuccess;
  }
  bool clientVerboseDevcapReporting() override { return verboseDevcapReporting.load(); }
  bool clientNacVerbosePolling() override { return nacVerbosePolling.load(); }
  uint32_t clientAwaitedInventorySequence() override { return awaitedInventory.load(); }
  void clientClearAwaitedInventorySequence() override {
    awaitedInventory = 0;
    ++awaitedCleared;
  }
  bool clientIsInitialised() override { return initialised.load(); }

  std::atomic<int> reportsScheduled{0};
  std::atomic<int> sessionsExamined{0};
  std::atomic<bool> sessionsChanged{false};
  std::atomic<int> stateRecomputes{0};
  std::atomic<int> registrationResumes{0};
  std::atomic<bool> verboseDevcapReporting{true};
  std::atomic<bool> nacVerbosePolling{true};
  std::atomic<uint32_t> awaitedInventory{0};
  std::atomic<int> awaitedCleared{0};
  std::atomic<bool> initialised{false};

  // --- virtual adapter ---
  void vnicRequestUpdateRoutes(const char* reason, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    routeUpdates_.push_back(reason ? reason : "");
  }
  std::vector<std::string> routeUpdates() {
    std::lock_guard<std::mutex> g(mu_);
    return routeUpdates_;
  }

  // --- the tunnel's addresses and connection state ---
  // A virtual address of the session with its scope level.
  void addVirtualAddress(const SilAddress& address, uint32_t scope) {
    std::lock_guard<std::mutex> g(mu_);
    virtualAddresses_.emplace_back(address, scope);
  }
  bool vpnIsVirtualAddress(const SilSockAddress* address) override {
    if (address == nullptr) return false;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [a, scope] : virtualAddresses_) {
      (void)scope;
      const uint16_t family = a.m_address.head.addr_family;
      if (family != address->m_address.ipv4.addr_family) continue;
      const size_t n = family == kSilFamilyIpv4 ? 4 : 16;
      if (std::memcmp(a.m_address.ipv6.addr, address->m_address.ipv6.addr, n) == 0) return true;
    }
    return false;
  }
  Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [a, scope] : virtualAddresses_) {
      if (a.m_address.head.addr_family != family) continue;
      const uint32_t wanted = family == kSilFamilyIpv4 ? std::min<uint32_t>(minimumScope, 3) : minimumScope;
      if (scope < wanted) continue;
      *out = a;
      return kStatusSuccess;
    }
    return kStatusNotFound;
  }
  uint32_t vpnGetConnectionState() override { return connectionState.load(); }
  std::atomic<uint32_t> connectionState{kVpnDisconnected};

  // --- the proxy bridge's view ---
  // IPv4 255.255.255.255 and the directed broadcast of the first IPv4 virtual
  // address under `ipv4Prefix` bits.
  bool vpnIsBroadcastAddress(const SilSockAddress* address) override {
    if (address == nullptr || address->m_address.ipv4.addr_family != kSilFamilyIpv4) return false;
    const uint8_t* b = address->m_address.ipv4.addr_b;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [a, scope] : virtualAddresses_) {
      (void)scope;
      if (a.m_address.head.addr_family != kSilFamilyIpv4) continue;
      const uint32_t prefix = ipv4Prefix.load();
      const uint32_t host = prefix >= 32 ? 0 : (0xFFFFFFFFu >> prefix);
      uint32_t v = 0, x = 0;
      for (int i = 0; i < 4; ++i) {
        v = (v << 8) | a.m_address.ipv4.addr_b[i];
        x = (x << 8) | b[i];
      }
      return host != 0 && x == (v | host);
    }
    return false;
  }
  std::atomic<uint32_t> ipv4Prefix{24};
  uint32_t rpcTcpProxyMode() override { return tcpProxyMode.load(); }
  std::atomic<uint32_t> tcpProxyMode{0};
  ProxyMulticastSettings proxyMulticastSettings() override {
    std::lock_guard<std::mutex> g(mu_);
    return multicast_;
  }
  void setMulticastSettings(const ProxyMulticastSettings& settings) {
    std::lock_guard<std::mutex> g(mu_);
    multicast_ = settings;
  }
  uint32_t vpnGetTunnelMtu() override { return tunnelMtu.load(); }
  std::atomic<uint32_t> tunnelMtu{0};
  // Receives every packet written to the tunnel interface (null: refused).
  std::function<Status(const PacketInfo&)> onWritePacket;
  Status packetBridgeWritePacket(const PacketInfo& packet) override {
    return onWritePacket ? onWritePacket(packet) : kStatusNotInitialized;
  }

  // --- engine host and connection snapshot: the session core's accessors ---
  // Each answer is what the test set (the stopped engine's answers until
  // then); sessionSetReady and clientPostConnectionCheck calls are recorded.
  struct Accessors {
    uint32_t connectionState = kClientStateIdle;
    uint32_t connectDiagnostic = 0;
    std::optional<SilAddress> virtualV4;
    std::optional<SilAddress> virtualV6;
    std::optional<ClientSessionInfo> sessionInfo;
    std::optional<std::pair<SilSockAddress, SilSockAddress>> peers;  // server, local
    std::function<Status(RoamInterface*)> adapter;  // fills the record; unset: none
  };
  void setAccessors(Accessors a) {
    std::lock_guard<std::mutex> g(mu_);
    accessors_ = std::move(a);
  }
  uint32_t clientGetConnectionState() override {
    std::lock_guard<std::mutex> g(mu_);
    return accessors_.connectionState;
  }
  uint32_t clientGetConnectDiagnostic() override {
    std::lock_guard<std::mutex> g(mu_);
    return accessors_.connectDiagnostic;
  }
  Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!accessors_.virtualV4) return StoppedSessionCoreServices().clientGetVirtualAddressV4(device, out);
    *out = *accessors_.virtualV4;
    return kStatusSuccess;
  }
  Status clientFindVirtualAddress(ClientDevice*, uint16_t family, SilAddress* out) override {
    std::lock_guard<std::mutex> g(mu_);
    const std::optional<SilAddress>& a = family == kSilFamilyIpv6 ? accessors_.virtualV6 : accessors_.virtualV4;
    if (!a) return kStatusNotFound;
    if (out) *out = *a;
    return kStatusSuccess;
  }
  Status clientGetSessionInfo(ClientSessionInfo* out) override {
    std::lock_guard<std::mutex> g(mu_);
    *out = accessors_.sessionInfo.value_or(ClientSessionInfo{});
    return kStatusSuccess;
  }
  Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!accessors_.peers) return kStatusNotFound;
    *server = accessors_.peers->first;
    *local = accessors_.peers->second;
    return kStatusSuccess;
  }
  Status clientGetCurrentAdapter(RoamInterface* out) override {
    std::function<Status(RoamInterface*)> fill;
    {
      std::lock_guard<std::mutex> g(mu_);
      fill = accessors_.adapter;
    }
    return fill ? fill(out) : kStatusNotFound;
  }
  void sessionSetReady(bool ready, uint32_t reason) override {
    std::lock_guard<std::mutex> g(mu_);
    readyCalls_.emplace_back(ready, reason);
  }
  std::vector<std::pair<bool, uint32_t>> readyCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return readyCalls_;
  }
  void clientPostConnectionCheck(uint32_t handle) override {
    std::lock_guard<std::mutex> g(mu_);
    connectionChecks_.push_back(handle);
  }
  std::vector<uint32_t> connectionChecks() {
    std::lock_guard<std::mutex> g(mu_);
    return connectionChecks_;
  }
  // --- the policy engine's caches: messages, device, bypass, settings ---
  // Messages are built in utility-heap blocks (header and payload) and kept
  // as (device, type, payload) when sent; `refuseMessages` makes the
  // allocation fail, `failSends` the send. With `locksHeld` set, a send or a
  // text message while the calling thread holds a cache lock is counted in
  // `lockViolations` (the double links without the test framework; tests
  // assert that the count stays 0).
  struct SentMessage {
    ClientDevice* device;
    uint16_t type;
    uint16_t sequence;
    std::vector<uint8_t> payload;
  };
  std::atomic<ClientDevice*> currentDevice{nullptr};
  std::atomic<bool> refuseMessages{false};
  std::atomic<bool> failSends{false};
  std::atomic<bool> refuseText{false};
  std::atomic<bool> bypassActive{false};
  std::function<uint32_t()> locksHeld;
  std::atomic<int> lockViolations{0};
  ClientDevice* clientCurrentDevice() override { return currentDevice.load(); }
  RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize, uint32_t, uint32_t,
                                uint16_t type, uint16_t flags, uint16_t sequence, uint32_t) override {
    if (payload) *payload = nullptr;
    if (device == nullptr) device = currentDevice.load();
    if (refuseMessages.load() || device == nullptr) return nullptr;
    auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + 8 + payloadSize, 0));
    if (!block) return nullptr;
    block->requestCode = 0x2002;
    block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
    block->length = 8 + payloadSize;
    block->completionContext = device;
    const uint16_t header[4] = {type, flags, sequence, static_cast<uint16_t>(payloadSize)};
    std::memcpy(block->data, header, 8);
    if (payload) *payload = block->data + 8;
    return block;
  }
  Status rpcSendMessage(RequestBlock* request, uint32_t) override {
    checkNoCacheLock("rpcSendMessage");
    if (failSends.load() || request == nullptr) return 1;
    uint16_t header[4];
    std::memcpy(header, request->data, 8);
    SentMessage m{static_cast<ClientDevice*>(request->completionContext), header[0], header[2],
                  std::vector<uint8_t>(request->data + 8, request->data + request->length)};
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(std::move(m));
    }
    pktFreeChain(request);
    return kStatusSuccess;
  }
  uint16_t rpcNextSequence() override {
    uint16_t s = static_cast<uint16_t>(sequence_.fetch_add(1) + 1);
    while (s == 0) s = static_cast<uint16_t>(sequence_.fetch_add(1) + 1);
    return s;
  }
  Status rpcSendTextMessage(const char* text) override {
    checkNoCacheLock("rpcSendTextMessage");
    if (refuseText.load()) return kStatusFail;
    std::lock_guard<std::mutex> g(mu_);
    texts_.emplace_back(text ? text : "");
    return kStatusSuccess;
  }
  bool isBypassActive() override { return bypassActive.load(); }
  ReputationSettings reputationSettings() override {
    std::lock_guard<std::mutex> g(mu_);
    return reputation_;
  }
  void setReputationSettings(const ReputationSettings& settings) {
    std::lock_guard<std::mutex> g(mu_);
    reputation_ = settings;
  }
  std::vector<SentMessage> sentMessages() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  // The sent messages of one type, in order.
  std::vector<SentMessage> sentMessages(uint16_t type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<SentMessage> out;
    for (const SentMessage& m : sent_) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  void clearSentMessages() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
    texts_.clear();
  }
  std::vector<std::string> textMessages() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }

  // --- the trigger context of the policy conditions ---
  // (the connection state and peer addresses are the accessors' above)
  std::atomic<uint32_t> msSinceStateChange{0};
  std::atomic<bool> roamed{false};
  void setClientConnectionState(uint32_t state) {
    std::lock_guard<std::mutex> g(mu_);
    accessors_.connectionState = state;
  }
  void setPeerAddresses(const SilSockAddress& server, const SilSockAddress& local) {
    std::lock_guard<std::mutex> g(mu_);
    accessors_.peers.emplace(server, local);
  }
  uint32_t clientMsSinceStateChange() override { return msSinceStateChange.load(); }
  bool clientTakeRoamedFlag() override { return roamed.exchange(false); }
  // --- the policy trigger pass ---
  std::atomic<uint32_t> policyBypass{0};
  std::atomic<bool> bypassTraffic{false};
  std::atomic<int> deviceInfoSends{0};
  std::atomic<uint32_t> useLocalProxyForPassthrough{0};
  uint32_t clientSetPolicyBypass(uint32_t value) override { return policyBypass.exchange(value); }
  bool isBypassTraffic() override { return bypassTraffic.load(); }
  Status clientPostSendDeviceInfo() override {
    ++deviceInfoSends;
    return kStatusSuccess;
  }
  // --- the authentication dialogs' status: (code, value) of each call ---
  void clientSetStatus(uint32_t code, uint32_t value, const char16_t*) override {
    std::lock_guard<std::mutex> g(mu_);
    dialogStatuses_.emplace_back(code, value);
  }
  std::vector<std::pair<uint32_t, uint32_t>> dialogStatuses() {
    std::lock_guard<std::mutex> g(mu_);
    return dialogStatuses_;
  }
  void clientShowBalloonText(const char16_t* text) override {
    std::lock_guard<std::mutex> g(mu_);
    balloons_.emplace_back(text ? text : u"");
  }
  std::vector<std::u16string> balloons() {
    std::lock_guard<std::mutex> g(mu_);
    return balloons_;
  }
  uint32_t clientUseLocalProxyForPassthrough() override { return useLocalProxyForPassthrough.load(); }
  std::atomic<int> reauthenticationRequests{0};
  void clientRequestReauthentication() override { ++reauthenticationRequests; }
  // --- the flow verdict's view of the session ---
  std::atomic<bool> neverConnected{false};
  std::atomic<bool> policyBypassOverridden{false};
  std::atomic<uint32_t> disableEncryptedDns{1};
  std::atomic<uint32_t> virtualAdapterIndex{0};
  bool clientNeverConnected() override { return neverConnected.load(); }
  bool isPolicyBypassOverridden() override { return policyBypassOverridden.load(); }
  uint32_t clientDisableEncryptedDns() override { return disableEncryptedDns.load(); }
  uint32_t clientVirtualAdapterIndex() override { return virtualAdapterIndex.load(); }
  bool clientIsTunnelDnsServer(const SilSockAddress* address) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const SilSockAddress& a : tunnelDnsServers_) {
      if (address && silFamily(a) == silFamily(*address) &&
          std::memcmp(a.m_address.raw + 4, address->m_address.raw + 4, 16) == 0) {
        return true;
      }
    }
    return false;
  }
  void addTunnelDnsServer(const SilSockAddress& address) {
    std::lock_guard<std::mutex> g(mu_);
    tunnelDnsServers_.push_back(address);
  }
  std::atomic<uint32_t> datagramExpireTimeMs{0};
  std::atomic<uint32_t> defaultDatagramRtqor{0};
  std::atomic<bool> realtimeOverride{false};
  uint32_t clientDatagramExpireTimeMs() override { return datagramExpireTimeMs.load(); }
  uint32_t clientDefaultDatagramRtqor() override { return defaultDatagramRtqor.load(); }
  bool clientRealtimeOverride() override { return realtimeOverride.load(); }
  // --- the verdicts' further view of the session: the zero-trust mapping
  // is one IPv4 prefix when set ---
  std::atomic<uint32_t> reputationTimeoutAction{0};
  std::atomic<uint32_t> ztnaMappedPrefix{0};  // host order; 0: none
  std::atomic<uint8_t> ztnaMappedPrefixLength{0};
  bool sessionIsZtnaMappedAddress(const SilSockAddress* address) override {
    if (!ztnaModeEnabled() || ztnaMappedPrefixLength.load() == 0 || silFamily(*address) != kSilFamilyIpv4) return false;
    const uint32_t host = __builtin_bswap32(address->m_address.ipv4.addr);
    const uint32_t mask = 0xFFFFFFFFu << (32 - ztnaMappedPrefixLength.load());
    return (host & mask) == (ztnaMappedPrefix.load() & mask);
  }
  uint32_t clientReputationTimeoutAction() override { return reputationTimeoutAction.load(); }

  // --- the packet-tunnel provider's network settings: the session's current
  // interface configuration (set before the code under test reads it) and
  // whether it needs the synthesized IPv6 address.
  std::optional<VnicConfigInfo> vnicConfig;
  std::atomic<bool> needsSynthesizedIpv6{false};
  const VnicConfigInfo* vpnGetVnicConfig() override { return vnicConfig ? &*vnicConfig : nullptr; }
  bool vpnNeedsSynthesizedIpv6Vip() override { return needsSynthesizedIpv6.load(); }

  // --- the disconnect reasons' flags: what the test set, else 0.
  void setReasonFlags(uint32_t reason, uint32_t flags) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [r, f] : reasonFlags_)
      if (r == reason) {
        f = flags;
        return;
      }
    reasonFlags_.emplace_back(reason, flags);
  }
  uint32_t getDisconnectReasonFlags(uint32_t reason) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [r, f] : reasonFlags_)
      if (r == reason) return f;
    return 0;
  }
  std::vector<std::pair<uint32_t, uint32_t>> reasonFlags_;
  // --- the DNS proxy's view: the two DNS server lists, connector mode, the
  // datagram time limit and the short-limit flag, as the test sets them.
  void setDnsServerLists(std::vector<SilAddress> first, std::vector<SilAddress> second) {
    std::lock_guard<std::mutex> g(mu_);
    dnsServerLists_[0] = std::move(first);
    dnsServerLists_[1] = std::move(second);
  }
  uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) override {
    std::lock_guard<std::mutex> g(mu_);
    if (list > 1) return 0;
    const auto& l = dnsServerLists_[list];
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(l.size()));
    for (uint32_t i = 0; i < n; ++i) out[i] = l[i];
    return n;
  }
  std::atomic<bool> dnsConnectorMode{false};
  std::atomic<uint32_t> datagramTimeLimitMs{0};
  std::atomic<bool> shortTimeLimit{false};
  bool dnsConnectorModeEnabled() override { return dnsConnectorMode.load(); }
  uint32_t clientDatagramTimeLimitMs() override { return datagramTimeLimitMs.load(); }
  bool clientShortTimeLimit() override { return shortTimeLimit.load(); }
  std::atomic<bool> ztnaMode{false};
  bool ztnaModeEnabled() override { return ztnaMode.load(); }
  // --- the datagram relay: the largest RPC message the connection takes and
  // the ZTNA substitute-address map in both directions (host-order pairs of
  // substitute and real IPv4 addresses; only in ZTNA mode).
  std::atomic<uint32_t> maxMessageSize{0};
  uint32_t rpcCurrentMaxMessageSize() override { return maxMessageSize.load(); }
  void mapZtnaAddress(uint32_t substitute, uint32_t real) {
    std::lock_guard<std::mutex> g(mu_);
    ztnaMap_.emplace_back(substitute, real);
  }
  bool vpnAddressMapLookup(uint32_t* address) override { return mapZtna(address, true); }
  bool vpnAddressMapReverseLookup(uint32_t* address) override { return mapZtna(address, false); }
  std::atomic<bool> adapterUp{false};
  bool virtualAdapterUp() override { return adapterUp.load(); }
  // --- the rest of the interface, with the stopped engine's answers unless
  // the test sets them: the packet bridge's read queue (refused), the
  // dispatch queue and TCP proxy mode, the RPC TCP windows, the reasons as
  // peers know them (unchanged), and the counted adapter states and policy
  // evaluations.
  Status packetBridgeQueueReadPacket(const uint8_t*, uint32_t, uint32_t) override { return kStatusNotInitialized; }
  std::atomic<uint32_t> defaultDispatchQueue{5};
  uint32_t clientDefaultDispatchQueue() override { return defaultDispatchQueue.load(); }
  uint32_t clientTcpProxyMode() override { return tcpProxyMode.load(); }
  std::atomic<uint32_t> tcpSendWindow{65536};
  std::atomic<uint32_t> tcpUnackedReceiveWindowMax{4096};
  uint32_t rpcTcpSendWindowSize() override { return tcpSendWindow.load(); }
  uint32_t rpcTcpUnackedReceiveWindowMax() override { return tcpUnackedReceiveWindowMax.load(); }
  uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t) override { return reason; }
  std::atomic<int> vnicStatesUp{0};
  std::atomic<int> vnicStatesDown{0};
  void clientPostVnicState(bool up) override { ++(up ? vnicStatesUp : vnicStatesDown); }
  std::atomic<uint32_t> tunnelSettingsFailedReason{0};
  void clientPostTunnelSettingsFailed(uint32_t reason) override { tunnelSettingsFailedReason = reason; }
  std::atomic<int> policyEvaluationsScheduled{0};
  void clientSchedulePolicyEvaluation() override { ++policyEvaluationsScheduled; }

 private:
  std::vector<SilAddress> dnsServerLists_[2];
  std::vector<std::pair<uint32_t, uint32_t>> ztnaMap_;
  bool mapZtna(uint32_t* address, bool toReal) {
    if (!ztnaModeEnabled() || address == nullptr) return false;
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t host = ntohl(*address);
    for (const auto& [substitute, real] : ztnaMap_) {
      if (host == (toReal ? substitute : real)) {
        *address = htonl(toReal ? real : substitute);
        return true;
      }
    }
    return false;
  }
  void checkNoCacheLock(const char* what) {
    if (locksHeld && locksHeld() != 0) {
      ++lockViolations;
      std::lock_guard<std::mutex> g(mu_);
      lockViolationCalls_.emplace_back(what);
    }
  }
  std::vector<std::string> lockViolationCalls_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> texts_;
  std::atomic<uint32_t> sequence_{0};
  ReputationSettings reputation_{};

  static bool& onRpcThread() {
    static thread_local bool on = false;
    return on;
  }

  void run(RequestBlock* block) {
    const bool was = onRpcThread();
    onRpcThread() = true;
    if (answer) answer(block);
    pktComplete(block, block->status);
    onRpcThread() = was;
    ++ran;
  }

  RequestBlock* take() {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.empty()) return nullptr;
    RequestBlock* block = queue_.front();
    queue_.pop_front();
    return block;
  }

  // Runs blocks until stopped; the queue is emptied before it ends.
  void threadMain() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) break;
      RequestBlock* block = queue_.front();
      queue_.pop_front();
      busy_ = true;
      g.unlock();
      run(block);
      g.lock();
      busy_ = false;
      if (queue_.empty()) idleCv_.notify_all();
    }
  }

  const Rpc mode_;
  std::atomic<bool> registered_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<RequestBlock*> queue_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> notifications_;
  std::vector<std::pair<uint32_t, uint32_t>> notifyCodes_;
  std::optional<std::vector<uint8_t>> digest_;
  std::vector<std::string> routeUpdates_;
  std::vector<std::pair<SilAddress, uint32_t>> virtualAddresses_;
  ProxyMulticastSettings multicast_{};
  // --- engine host and connection snapshot ---
  Accessors accessors_;
  std::vector<std::pair<bool, uint32_t>> readyCalls_;
  std::vector<uint32_t> connectionChecks_;
  std::vector<std::u16string> balloons_;
  std::vector<std::pair<uint32_t, uint32_t>> dialogStatuses_;
  std::vector<SilSockAddress> tunnelDnsServers_;
};

}  // namespace krv::testing
