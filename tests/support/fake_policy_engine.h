// The one test double of the policy engine's services (PolicyEngineServices):
// policy images that the test adds (built with
// tests/support/policy_image_builder.h) or loads through policyLoadBuffer, a
// rule matcher the test sets (every rule matches by default), the scheduled
// evaluations, trigger updates, connection states and store calls recorded,
// registered triggers, update state, compiled documents, connector-group
// indexes and application-group names set by the test. Counts the policy
// references the iteration holds, so a test can check that every one is
// released. The flow services too: a verdict the test sets (per remote port,
// or one for all), policy and rule names, an application table of processes
// and flow owners, a name cache and connector groups set by the test, and the
// datagram-policy requests recorded. With `flowLocksHeld` set, the verdict,
// application and name-cache calls fail the test when the calling thread
// holds a flow lock (the flow code calls them without it).
// The cache services too: DNS-snooping address owners set by the test, the
// owners stored, the DNS messages recorded and the processes reported; the
// application inventory's processes, images and flow owners and the name
// cache's names and host information come from the flow part above.
// Installs itself for its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/policy/policy_services.h"
#include "runtime/core/heap.h"

namespace krv::testing {

class FakePolicyEngine final : public PolicyEngineServices, public PolicyFlowServices, public PolicyCacheServices {
 public:
  FakePolicyEngine() {
    setPolicyEngineServices(this);
    setPolicyFlowServices(this);
    setPolicyCacheServices(this);
  }
  ~FakePolicyEngine() override {
    setPolicyCacheServices(nullptr);
    setPolicyFlowServices(nullptr);
    setPolicyEngineServices(nullptr);
  }
  FakePolicyEngine(const FakePolicyEngine&) = delete;
  FakePolicyEngine& operator=(const FakePolicyEngine&) = delete;

  // Adds a loaded image (a copy of the bytes); returns it.
  const PolicyBlob* addImage(const std::vector<uint8_t>& image) {
    std::lock_guard<std::mutex> g(mu_);
    return addLocked(image.data(), image.size());
  }

  // Whether a rule matches for a context; null: every rule matches.
  std::function<bool(const PolicyBlob*, const PolicyRule*, const TriggerContext*)> matcher;

  // --- PolicyEngineServices ---
  PolicyBlob* policyNextLoaded(PolicyBlob** cursor) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t next = 0;
    if (*cursor) {
      --referencesHeld_;
      next = indexOfLocked(*cursor) + 1;
    }
    while (next < images_.size() && images_[next].removed) ++next;
    if (next >= images_.size()) {
      *cursor = nullptr;
      return nullptr;
    }
    ++referencesHeld_;
    *cursor = images_[next].blob();
    return *cursor;
  }
  void policyRelease(PolicyBlob* image, bool) override {
    std::lock_guard<std::mutex> g(mu_);
    if (indexOfLocked(image) < images_.size()) --referencesHeld_;
  }
  // Loads each whole image of the buffer, stepping by the headers' lengths.
  uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t n = 0;
    for (uint64_t offset = 0; buffer && length - offset >= sizeof(PolicyBlobHeader);) {
      const uint64_t total = policyLoadU64(buffer + offset);
      if (total < sizeof(PolicyBlobHeader) || total > length - offset) break;
      addLocked(buffer + offset, total);
      offset += total;
      ++n;
    }
    return n;
  }
  void policyRemoveById(uint32_t policyType) override {
    std::lock_guard<std::mutex> g(mu_);
    for (Stored& s : images_) {
      if (policyType == 0 || s.blob()->policyType == policyType) s.removed = true;
    }
    removedTypes_.push_back(policyType);
  }
  // Records the list's text; answers null (no store behind the double).
  PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t, uint32_t, const char16_t*,
                                         uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    dataGatewayLists_.emplace_back(list ? list : u"");
    return dataGatewayAnswer_;
  }
  void policyClearDataGatewayPolicy(PolicyBlob* image) override {
    std::lock_guard<std::mutex> g(mu_);
    dataGatewayClears_.push_back(image);
  }
  uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) override {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t total = 0;
    bool copying = buffer != nullptr;
    for (const Stored& s : images_) {
      if (s.removed) continue;
      total += s.bytes.size();
      if (copying && s.bytes.size() <= size) {
        std::memcpy(buffer, s.bytes.data(), s.bytes.size());
        buffer += s.bytes.size();
        size -= s.bytes.size();
      } else {
        copying = false;
      }
    }
    return total;
  }
  Status policyListNames(char16_t* buffer, uint32_t units, uint32_t, uint32_t) override {
    if (buffer && units) buffer[0] = 0;
    return kStatusSuccess;
  }
  Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const Stored& s : images_) {
      const PolicyBlob* b = s.blob();
      if (!s.removed && b->policyType == policyType && b->classFlag == classFlag) {
        *flags = b->featureFlags;
        return kStatusSuccess;
      }
    }
    return kStatusNotFound;
  }
  void policySetUpdateState(uint32_t state) override { updateState = state; }
  std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) override {
    std::lock_guard<std::mutex> g(mu_);
    parsedTexts_.emplace_back(buffer, buffer ? length : 0);
    return compiledDocuments_;
  }
  std::vector<uint8_t> buildBuiltinPolicies() override {
    std::lock_guard<std::mutex> g(mu_);
    return builtinImages_;
  }
  Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool) override {
    std::lock_guard<std::mutex> g(mu_);
    *index = 0;
    if (groupId.isNull() || groupId == kFirstHopConnectorGroupId) return kStatusSuccess;
    for (const auto& [id, value] : connectorGroups_) {
      if (id == groupId) {
        *index = value;
        return kStatusSuccess;
      }
    }
    return kStatusNotFound;
  }
  Status connectorGroupIndexUpdate(const uint8_t*, uint32_t) override {
    ++connectorGroupUpdates;
    return kStatusSuccess;
  }
  void connectorGroupIndexClear() override {
    std::lock_guard<std::mutex> g(mu_);
    connectorGroups_.clear();
  }
  uint32_t policyBuildTriggerContext(TriggerContext* context, bool) override {
    *context = TriggerContext{};
    context->currentInterface = kTriggerNoInterface;
    context->secondsInState = 0xC7;  // shows that the engine's part was filled
    return 0;
  }
  bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                     bool, uint32_t*, uint32_t*, uint8_t*) override {
    ++matchCalls;
    return matcher ? matcher(policy, rule, context) : true;
  }
  void policyScheduleEvaluation(uint32_t mask, uint32_t flags) override {
    if (cacheLocksHeld && cacheLocksHeld() != 0) ADD_FAILURE() << "re-evaluation asked for with a cache lock held";
    std::lock_guard<std::mutex> g(mu_);
    evaluations_.emplace_back(mask, flags);
  }
  bool policyTriggerMaskIncludes(uint32_t mask) override { return (registeredTriggers.load() & mask) != 0; }
  bool rpcUpdateTriggersOnRPCThread(uint32_t) override {
    ++triggerUpdates;
    return triggersChange.load();
  }
  uint32_t policyGetUpdateState() override { return updateState.load(); }
  void policySetConnectionState(uint32_t state) override {
    std::lock_guard<std::mutex> g(mu_);
    connectionStates_.push_back(state);
  }
  // An empty record 512, then one record 513 per name (UTF-16 with terminator).
  void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) override {
    std::vector<std::u16string> names;
    {
      std::lock_guard<std::mutex> g(mu_);
      names = fileNames_;
    }
    append(buffer, size, offset, 512, u"", 0);
    for (const auto& n : names) append(buffer, size, offset, 513, n.c_str(), static_cast<uint32_t>((n.size() + 1) * 2));
  }

  // Counts the resets of the connection-time conditions; the NAC answers are
  // the stopped engine's (Undefined, no text, not enforced) unless set.
  std::atomic<int> connectionTimeResets{0};
  void policyResetConnectionTimeConditions() override { ++connectionTimeResets; }
  std::atomic<int32_t> nacStateAnswer{kStatusFail};
  std::atomic<bool> nacEnforcement{false};
  int32_t policyGetNacState(uint8_t*, uint32_t) override { return nacStateAnswer.load(); }
  char16_t* policyCopyNacStateText() override { return nullptr; }
  bool policyNacEnforcementActive() override { return nacEnforcement.load(); }

  // --- what the test sets and reads ---
  // The number of policy-cache locks the calling thread holds; null: not
  // checked. A re-evaluation request under one fails the test.
  std::function<uint32_t()> cacheLocksHeld;
  std::atomic<uint32_t> registeredTriggers{0};
  std::atomic<uint32_t> updateState{0};
  std::atomic<bool> triggersChange{false};
  std::atomic<int> triggerUpdates{0};
  std::atomic<int> matchCalls{0};
  std::atomic<int> connectorGroupUpdates{0};
  // What policyParseDocuments and buildBuiltinPolicies answer.
  void setCompiledDocuments(std::vector<uint8_t> images) {
    std::lock_guard<std::mutex> g(mu_);
    compiledDocuments_ = std::move(images);
  }
  void setBuiltinImages(std::vector<uint8_t> images) {
    std::lock_guard<std::mutex> g(mu_);
    builtinImages_ = std::move(images);
  }
  void setConnectorGroupIndex(const Guid& id, uint16_t index) {
    std::lock_guard<std::mutex> g(mu_);
    connectorGroups_.emplace_back(id, index);
  }
  // The texts handed to policyParseDocuments, the types removed, the lists of
  // policySetDataGatewayPolicy.
  std::vector<std::string> parsedTexts() {
    std::lock_guard<std::mutex> g(mu_);
    return parsedTexts_;
  }
  std::vector<uint32_t> removedTypes() {
    std::lock_guard<std::mutex> g(mu_);
    return removedTypes_;
  }
  // --- data-gateway handles (shared extension state) ---
  // The handle policySetDataGatewayPolicy answers (null by default), and the
  // handles given to policyClearDataGatewayPolicy.
  void setDataGatewayAnswer(PolicyBlob* handle) {
    std::lock_guard<std::mutex> g(mu_);
    dataGatewayAnswer_ = handle;
  }
  std::vector<PolicyBlob*> dataGatewayClears() {
    std::lock_guard<std::mutex> g(mu_);
    return dataGatewayClears_;
  }
  std::vector<std::u16string> dataGatewayLists() {
    std::lock_guard<std::mutex> g(mu_);
    return dataGatewayLists_;
  }
  void setFileNames(std::vector<std::u16string> names) {
    std::lock_guard<std::mutex> g(mu_);
    fileNames_ = std::move(names);
  }
  std::vector<std::pair<uint32_t, uint32_t>> evaluations() {
    std::lock_guard<std::mutex> g(mu_);
    return evaluations_;
  }
  std::vector<uint32_t> connectionStates() {
    std::lock_guard<std::mutex> g(mu_);
    return connectionStates_;
  }
  int referencesHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return referencesHeld_;
  }

 private:
  struct Stored {
    std::vector<uint8_t> bytes;
    bool removed = false;
    PolicyBlob* blob() const { return reinterpret_cast<PolicyBlob*>(const_cast<uint8_t*>(bytes.data())); }
  };

  const PolicyBlob* addLocked(const uint8_t* data, uint64_t length) {
    images_.push_back(Stored{std::vector<uint8_t>(data, data + length)});
    return images_.back().blob();
  }
  size_t indexOfLocked(const PolicyBlob* image) const {
    for (size_t i = 0; i < images_.size(); ++i) {
      if (images_[i].blob() == image) return i;
    }
    return images_.size();
  }

  static void append(uint8_t* buffer, uint32_t size, uint32_t* offset, uint16_t id, const void* value, uint32_t length) {
    const uint32_t padded = (length + 3) & ~3u;
    if (buffer && *offset <= size && 4 + padded <= size - *offset) {
      uint8_t* p = buffer + *offset;
      p[0] = static_cast<uint8_t>(id);
      p[1] = static_cast<uint8_t>(id >> 8);
      p[2] = static_cast<uint8_t>(padded);
      p[3] = static_cast<uint8_t>(padded >> 8);
      std::memset(p + 4, 0, padded);
      if (length) std::memcpy(p + 4, value, length);
    }
    *offset += 4 + padded;
  }

  std::mutex mu_;
  std::deque<Stored> images_;
  int referencesHeld_ = 0;
  std::vector<std::string> parsedTexts_;
  std::vector<uint32_t> removedTypes_;
  std::vector<std::u16string> dataGatewayLists_;
  // --- data-gateway handles (shared extension state) ---
  PolicyBlob* dataGatewayAnswer_ = nullptr;
  std::vector<PolicyBlob*> dataGatewayClears_;
  std::vector<uint8_t> compiledDocuments_;
  std::vector<uint8_t> builtinImages_;
  std::vector<std::pair<Guid, uint16_t>> connectorGroups_;
  std::vector<std::pair<uint32_t, uint32_t>> evaluations_;
  std::vector<uint32_t> connectionStates_;
  std::vector<std::u16string> fileNames_;

  // ==========================================================================
  // Flow services
  // ==========================================================================
 public:
  struct VerdictQuery {
    uint32_t kind;
    uint64_t pid;
    uint64_t flowId;
    SilSockAddress local;
    SilSockAddress remote;
    uint8_t protocol;
    uint32_t adapterGeneration;
    uint8_t passive;
    // The content filter's queries: the application name, the decision-log
    // flag and the last flag.
    std::u16string appName;
    uint8_t logDecision;
    uint8_t final;
  };
  struct DatagramUpdate {
    uint64_t appId;
    SilSockAddress local;
    uint32_t result;
  };

  // The verdict every flow gets (its result UNDEFINED until set), or the one
  // set for the remote port (host order).
  void setFlowVerdict(const FlowVerdict& verdict) {
    std::lock_guard<std::mutex> g(flowMu_);
    verdict_ = verdict;
  }
  void setFlowVerdictForPort(uint16_t port, const FlowVerdict& verdict) {
    std::lock_guard<std::mutex> g(flowMu_);
    verdictByPort_[port] = verdict;
  }
  static FlowVerdict verdictOf(uint32_t result) {
    FlowVerdict v{};
    v.result = result;
    return v;
  }
  // Host information returned with every verdict (zero: none).
  void setVerdictHostInfo(const ReputationSnapshot& info) {
    std::lock_guard<std::mutex> g(flowMu_);
    verdictHostInfo_ = info;
  }
  std::vector<VerdictQuery> verdictQueries() {
    std::lock_guard<std::mutex> g(flowMu_);
    return queries_;
  }
  void setPolicyName(uint16_t id, std::u16string name) {
    std::lock_guard<std::mutex> g(flowMu_);
    policyNames_[id] = std::move(name);
  }
  void setRuleName(uint16_t id, std::u16string name) {
    std::lock_guard<std::mutex> g(flowMu_);
    ruleNames_[id] = std::move(name);
  }
  // An application the inventory knows; with `inInventory` false the table
  // can still give its process information, so that it is added on demand.
  void addProcess(uint64_t pid, std::u16string name, bool inInventory = true) {
    std::lock_guard<std::mutex> g(flowMu_);
    processNames_[pid] = std::move(name);
    if (inInventory) inventory_.insert(pid);
  }
  // The owner the application flow table gives for a remote endpoint.
  void setFlowOwner(const SilSockAddress& remote, uint8_t protocol, uint64_t pid) {
    std::lock_guard<std::mutex> g(flowMu_);
    owners_[ownerKey(remote, protocol)] = pid;
  }
  std::vector<uint64_t> processesAdded() {
    std::lock_guard<std::mutex> g(flowMu_);
    return added_;
  }
  // A name-cache record for an address (the cache is active once one is set).
  void setCachedName(const SilSockAddress& address, const std::string& name, uint16_t attribute16 = 0) {
    std::lock_guard<std::mutex> g(flowMu_);
    CachedName r{name, address, attribute16};
    r.address.m_address.ipv4.port = 0;
    names_[addressKey(address)] = r;
    cacheActive = true;
  }
  void setNameHostInfo(const std::string& name, const ReputationSnapshot& info) {
    std::lock_guard<std::mutex> g(flowMu_);
    hostInfoByName_[name] = info;
  }
  void setConnectorGroup(const std::array<uint8_t, 16>& id, uint16_t index) {
    std::lock_guard<std::mutex> g(flowMu_);
    groups_[id] = index;
  }
  std::vector<DatagramUpdate> datagramUpdates() {
    std::lock_guard<std::mutex> g(flowMu_);
    return datagramUpdates_;
  }
  std::vector<uint32_t> cancelledDatagramPolicies() {
    std::lock_guard<std::mutex> g(flowMu_);
    return cancelled_;
  }
  std::vector<SilSockAddress> releasedLocalPolicies() {
    std::lock_guard<std::mutex> g(flowMu_);
    return released_;
  }
  // The local endpoints whose blocking binding the DNS proxy dropped.
  std::vector<SilSockAddress> droppedBlocks() {
    std::lock_guard<std::mutex> g(flowMu_);
    return droppedBlocks_;
  }
  std::atomic<bool> cacheActive{false};
  std::atomic<int> verdictCalls{0};
  // The number of flow locks the calling thread holds; null: not checked.
  std::function<uint32_t()> flowLocksHeld;

  // --- PolicyFlowServices ---
  uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId, uint64_t,
                                const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                                uint32_t adapterGeneration, uint32_t, uint8_t passive, uint8_t logDecision,
                                FlowVerdict* verdict, ReputationSnapshot* hostInfo, uint8_t final) override {
    checkNoFlowLock("policyGetFlowVerdict");
    ++verdictCalls;
    std::lock_guard<std::mutex> g(flowMu_);
    queries_.push_back(VerdictQuery{kind, pid, flowId, local ? *local : SilSockAddress{},
                                    remote ? *remote : SilSockAddress{}, protocol, adapterGeneration, passive,
                                    appName ? std::u16string(appName) : std::u16string(), logDecision, final});
    const uint16_t port = remote ? static_cast<uint16_t>((remote->m_address.raw[2] << 8) | remote->m_address.raw[3]) : 0;
    const auto it = verdictByPort_.find(port);
    *verdict = it != verdictByPort_.end() ? it->second : verdict_;
    if (hostInfo) *hostInfo = verdictHostInfo_;
    return verdict->result;
  }
  void policyInitVerdict(PolicyVerdict* verdict) override {
    *verdict = PolicyVerdict{};
    verdict->ruleNameId = 1;
  }
  void policyFillFlowVerdict(uint32_t, const char16_t*, uint64_t, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t, uint8_t, uint8_t, PolicyVerdict* verdict) override {
    checkNoFlowLock("policyFillFlowVerdict");
    if (local) verdict->localEndpoint = *local;
    if (remote) verdict->remoteEndpoint = *remote;
  }
  const char16_t* policyGetPolicyName(uint16_t id) override {
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = policyNames_.find(id);
    return it != policyNames_.end() ? it->second.c_str() : u"";
  }
  const char16_t* policyGetRuleName(uint16_t id) override {
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = ruleNames_.find(id);
    return it != ruleNames_.end() ? it->second.c_str() : u"";
  }
  void portPolicyBindUdpFlow(uint32_t, const char16_t*, uint64_t appId, const SilSockAddress* local,
                             const SilSockAddress*, const SilSockAddress*, uint32_t result, uint32_t) override {
    checkNoFlowLock("portPolicyBindUdpFlow");
    std::lock_guard<std::mutex> g(flowMu_);
    datagramUpdates_.push_back(DatagramUpdate{appId, local ? *local : SilSockAddress{}, result});
  }
  Status rpcqzCancelDatagramPolicy(uint32_t id) override {
    std::lock_guard<std::mutex> g(flowMu_);
    cancelled_.push_back(id);
    return kStatusSuccess;
  }
  bool portPolicyReleasePort(const SilSockAddress* local) override {
    std::lock_guard<std::mutex> g(flowMu_);
    released_.push_back(local ? *local : SilSockAddress{});
    return true;
  }
  void portPolicyDropBlock(const SilSockAddress* local) override {
    std::lock_guard<std::mutex> g(flowMu_);
    droppedBlocks_.push_back(local ? *local : SilSockAddress{});
  }
  Status datagramPolicyDescribe(const SilSockAddress&, const SilSockAddress&, uint8_t,
                                vpn::proxy::FlowSnapshotDatagram*) override {
    ++snapshotDatagramFills;
    return kStatusSuccess;
  }
  std::atomic<int> snapshotDatagramFills{0};

  Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool) override {
    std::array<uint8_t, 16> id{};
    if (groupId) std::memcpy(id.data(), groupId, 16);
    *index = 0;
    if (id == std::array<uint8_t, 16>{}) return kStatusSuccess;
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = groups_.find(id);
    if (it == groups_.end()) return kStatusNotFound;
    *index = it->second;
    return kStatusSuccess;
  }

  // --- multicast group handling: counted ---
  void mcastSnoopIgmp(const PacketInfo&) override { ++igmpPackets; }
  void mcastSnoopMld(const PacketInfo&) override { ++mldPackets; }
  void mcastStartQueryTimer() override { ++mcastTimerStarts; }
  void mcastStopQueryTimer() override { ++mcastTimerStops; }
  std::atomic<int> igmpPackets{0};
  std::atomic<int> mldPackets{0};
  std::atomic<int> mcastTimerStarts{0};
  std::atomic<int> mcastTimerStops{0};

 private:
  // Family, address bytes and port of an endpoint (scope ignored).
  static std::string addressKey(const SilSockAddress& a) {
    std::string k(reinterpret_cast<const char*>(a.m_address.raw), 20);
    k[2] = k[3] = 0;  // the port
    return k;
  }
  static std::string ownerKey(const SilSockAddress& a, uint8_t protocol) {
    return std::string(reinterpret_cast<const char*>(a.m_address.raw), 20) + static_cast<char>(protocol);
  }
  static char16_t* heapText(const std::u16string& text) {
    auto* p = static_cast<char16_t*>(heapAlloc(utilityHeap(), (text.size() + 1) * sizeof(char16_t), 0));
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return p;
  }
  void checkNoFlowLock(const char* what) {
    if (flowLocksHeld && flowLocksHeld() != 0) ADD_FAILURE() << what << " was called with a flow lock held";
  }

  std::mutex flowMu_;
  FlowVerdict verdict_{};
  std::map<uint16_t, FlowVerdict> verdictByPort_;
  ReputationSnapshot verdictHostInfo_{};
  std::vector<VerdictQuery> queries_;
  std::map<uint16_t, std::u16string> policyNames_;
  std::map<uint16_t, std::u16string> ruleNames_;
  std::map<uint64_t, std::u16string> processNames_;
  std::set<uint64_t> inventory_;
  std::vector<uint64_t> added_;
  std::map<std::string, uint64_t> owners_;
  struct CachedName {
    std::string name;
    SilSockAddress address;
    uint16_t connectorGroupIndex;
  };
  std::map<std::string, CachedName> names_;
  std::vector<uint64_t> reported_;
  std::map<std::string, ReputationSnapshot> hostInfoByName_;
  std::map<std::array<uint8_t, 16>, uint16_t> groups_;
  std::vector<DatagramUpdate> datagramUpdates_;
  std::vector<SilSockAddress> droppedBlocks_;
  std::vector<uint32_t> cancelled_;
  std::vector<SilSockAddress> released_;

  // ==========================================================================
  // Cache services
  // ==========================================================================
 public:
  // The process DNS snooping recorded for an address (port ignored); the
  // address then has a snooping record.
  void setSnoopedOwner(const SilSockAddress& address, uint64_t pid) {
    std::lock_guard<std::mutex> g(snoopMu_);
    snoopOwners_[addressKey(address)] = pid;
  }
  // Addresses that have a snooping record (without an owner yet).
  void addSnoopRecord(const SilSockAddress& address) {
    std::lock_guard<std::mutex> g(snoopMu_);
    snoopOwners_.emplace(addressKey(address), kUnknownProcessId);
  }
  uint64_t snoopedOwner(const SilSockAddress& address) {
    std::lock_guard<std::mutex> g(snoopMu_);
    const auto it = snoopOwners_.find(addressKey(address));
    return it != snoopOwners_.end() ? it->second : kUnknownProcessId;
  }
  std::atomic<int> recordedDnsMessages{0};

  // --- PolicyCacheServices: application tables ---
  Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid,
                                 uint64_t* secondPid) override {
    checkNoFlowLock("appTableFindFlowProcess");
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = remote ? owners_.find(ownerKey(*remote, static_cast<uint8_t>(protocol))) : owners_.end();
    const uint64_t owner = it != owners_.end() ? it->second : kUnknownProcessId;
    if (pid) *pid = owner;
    if (secondPid) *secondPid = owner;
    return kStatusSuccess;
  }
  uint32_t appGetProcessIdForIdentifier(const char*, const char*) override { return 0; }
  bool appTableHasProcess(uint64_t pid) override {
    checkNoFlowLock("appTableHasProcess");
    std::lock_guard<std::mutex> g(flowMu_);
    return inventory_.count(pid) != 0;
  }
  Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path,
                                char16_t** version, uint32_t*, uint32_t*) override {
    checkNoFlowLock("appTableGetProcessInfo");
    std::u16string known;
    {
      std::lock_guard<std::mutex> g(flowMu_);
      const auto it = processNames_.find(pid);
      if (it == processNames_.end()) return kStatusNotFound;
      known = it->second;
    }
    *identifier = heapText(known);
    *name = heapText(known);
    *path = heapText(u"");
    *version = heapText(u"");
    return kStatusSuccess;
  }
  Status appTableAddProcess(uint64_t pid, const char16_t*, const char16_t*, const char16_t*, const char16_t*, uint32_t,
                            uint32_t, const char16_t*) override {
    checkNoFlowLock("appTableAddProcess");
    std::lock_guard<std::mutex> g(flowMu_);
    if (!inventory_.insert(pid).second) return kStatusAlreadyExists;
    added_.push_back(pid);
    return kStatusSuccess;
  }
  // The image of a process known by name: key byte 0 and the version words
  // from the pid, the name as given.
  AppProcessImage* appTableCopyProcessImage(uint64_t pid) override {
    checkNoFlowLock("appTableCopyProcessImage");
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = processNames_.find(pid);
    if (it == processNames_.end() || inventory_.count(pid) == 0) return nullptr;
    auto* image = static_cast<AppProcessImage*>(heapAlloc(utilityHeap(), sizeof(AppProcessImage), 0));
    if (image == nullptr) return nullptr;
    std::memset(image, 0, sizeof *image);
    image->key[0] = static_cast<uint8_t>(pid);
    image->versionHigh = static_cast<uint32_t>(pid);
    const size_t n = std::min<size_t>(it->second.size(), 255);
    std::memcpy(image->name, it->second.data(), n * sizeof(char16_t));
    return image;
  }
  Status appTableReportProcess(ClientDevice*, uint64_t pid, bool) override {
    std::lock_guard<std::mutex> g(flowMu_);
    reported_.push_back(pid);
    return kStatusSuccess;
  }
  std::vector<uint64_t> processesReported() {
    std::lock_guard<std::mutex> g(flowMu_);
    return reported_;
  }
  uint32_t appTableTestAndClearNew(uint64_t) override { return 0; }
  bool appTableIsAppRunning(const char16_t*) override { return false; }
  void appTableRegisterPseudoApp() override {}
  void appTableForgetDevice(ClientDevice*) override {}
  void appTableClear() override {}
  int64_t appTableSnapshot(uint8_t*, int64_t) override { return 0; }
  void appTableAnnounceAll() override {}

  // --- PolicyCacheServices: DNS snooping ---
  void dnsSnoopClampTtl(const PacketInfo& packet) override {
    if (onDnsClampTtl) onDnsClampTtl(packet);
  }
  void dnsSnoopParseResponse(const PacketInfo& packet) override {
    if (onDnsParseResponse) onDnsParseResponse(packet);
  }
  // --- DNS responses handed to the snoop (RPC TCP's DNS over TCP) ---
  // Run on each clamp (which may rewrite the packet's bytes) and each parse.
  std::function<void(const PacketInfo&)> onDnsClampTtl;
  std::function<void(const PacketInfo&)> onDnsParseResponse;
  Status dnsSnoopRecordQuery(const PacketInfo&) override {
    ++recordedDnsMessages;
    return kStatusSuccess;
  }
  void dnsSnoopBegin(DnsSnoopContext* context, const char*, uint16_t, uint16_t, uint8_t) override {
    std::memset(context, 0, sizeof *context);
  }
  void dnsSnoopAddAddress(DnsSnoopContext*, uint32_t, const SilAddress*, const SilAddress*) override {}
  void dnsSnoopEnd(DnsSnoopContext*) override {}
  void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) override {
    checkNoFlowLock("dnsSnoopLookupAddress");
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = address ? names_.find(addressKey(*address)) : names_.end();
    if (it == names_.end()) return;
    out->name = static_cast<char*>(heapAlloc(utilityHeap(), it->second.name.size() + 1, 0));
    if (out->name) std::memcpy(out->name, it->second.name.c_str(), it->second.name.size() + 1);
    out->address = it->second.address;
    out->connectorGroupIndex = it->second.connectorGroupIndex;
  }
  Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) override {
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = address ? names_.find(addressKey(*address)) : names_.end();
    if (it == names_.end()) return kStatusNotFound;
    if (it->second.name.size() + 1 > size) return kStatusMoreData;
    std::memcpy(buffer, it->second.name.c_str(), it->second.name.size() + 1);
    return kStatusSuccess;
  }
  uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) override {
    return address ? snoopedOwner(*address) : kUnknownProcessId;
  }
  Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) override {
    if (address == nullptr) return kStatusNotFound;
    SilSockAddress a{};
    std::memcpy(&a, address, sizeof *address);
    std::lock_guard<std::mutex> g(snoopMu_);
    const auto it = snoopOwners_.find(addressKey(a));
    if (it == snoopOwners_.end()) return kStatusNotFound;
    it->second = pid;
    return kStatusSuccess;
  }
  Status dnsSnoopGetQueryName(const SilSockAddress*, char*, uint32_t, uint8_t*) override { return kStatusNotFound; }
  void dnsSnoopForgetQuery(const SilSockAddress*) override {}
  void dnsSnoopPurge() override {}

  // --- PolicyCacheServices: host reputation (the host information of names
  // set by the test, while the cache is active) ---
  bool reputationIsActive() override { return cacheActive.load(); }
  bool reputationBlockingActive() override { return false; }
  Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t) override {
    checkNoFlowLock("reputationLookup");
    std::lock_guard<std::mutex> g(flowMu_);
    const auto it = hostName ? hostInfoByName_.find(hostName) : hostInfoByName_.end();
    if (!cacheActive.load() || it == hostInfoByName_.end()) return kStatusNotFound;
    *out = ReputationRecord{};
    out->risk = it->second.risk;
    for (int i = 0; i < 10; ++i) out->categories[i] = it->second.categories[i];
    return kStatusSuccess;
  }
  Status reputationStartQuery(const char*, const PacketInfo*) override { return kStatusSuccess; }
  Status reputationHoldQuery(const char*, const PacketInfo&) override { return kStatusSuccess; }
  Status reputationOfAddress(const SilSockAddress*, uint32_t, ReputationSnapshot*) override { return kStatusNotFound; }
  void reputationCacheFlush(uint32_t) override {}
  void reputationCachePurge() override {}
  // --- the session core's messages 80 and 83: payload lengths and flushes counted ---
  Status rpcHandleReputationAnswer(const uint8_t*, uint32_t length) override {
    std::lock_guard<std::mutex> g(mu_);
    reputationAnswerLengths_.push_back(length);
    return kStatusSuccess;
  }
  Status rpcHandleReputationPurge() override {
    ++reputationPurges;
    return kStatusSuccess;
  }
  std::vector<uint32_t> reputationAnswerLengths() {
    std::lock_guard<std::mutex> g(mu_);
    return reputationAnswerLengths_;
  }
  std::atomic<int> reputationPurges{0};

 private:
  std::mutex snoopMu_;
  std::map<std::string, uint64_t> snoopOwners_;
  std::vector<uint32_t> reputationAnswerLengths_;  // messages 80 and 83
};

}  // namespace krv::testing
