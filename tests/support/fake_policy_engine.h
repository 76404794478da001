// The one test double of the policy engine's services (PolicyEngineServices):
// policy images that the test adds (built with
// tests/support/policy_image_builder.h) or loads through policyLoadBuffer, a
// rule matcher the test sets (every rule matches by default), the scheduled
// evaluations, trigger updates, connection states and store calls recorded,
// registered triggers, update state, compiled documents, connector-group
// indexes and application-group names set by the test. Counts the policy
// references the iteration holds, so a test can check that every one is
// released. Installs itself for its lifetime. Safe for concurrent use.
// Header only.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "policy/policy_services.h"

namespace krv::testing {

class FakePolicyEngine final : public PolicyEngineServices {
 public:
  FakePolicyEngine() { setPolicyEngineServices(this); }
  ~FakePolicyEngine() override { setPolicyEngineServices(nullptr); }
  FakePolicyEngine(const FakePolicyEngine&) = delete;
  FakePolicyEngine& operator=(const FakePolicyEngine&) = delete;

  // Adds a loaded image (a copy of the bytes); returns it.
  const PolicyBlob* addImage(const std::vector<uint8_t>& image) {
    std::lock_guard<std::mutex> g(mu_);
    return addLocked(image.data(), image.size());
  }

  // Whether a rule matches for a context; null: every rule matches.
  std::function<bool(const PolicyBlob*, const PolicyRule*, const PolicyConditionContext*)> matcher;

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
    return nullptr;
  }
  void policyClearDataGatewayPolicy(PolicyBlob*) override {}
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
  void policyConditionContextInit(PolicyConditionContext* context, uint32_t) override {
    *context = PolicyConditionContext{};
    context->engineState[0] = 0xC7;  // shows that the engine's part was filled
  }
  bool policyRuleMatches(const PolicyBlob* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                         uint32_t) override {
    ++matchCalls;
    return matcher ? matcher(policy, rule, context) : true;
  }
  void policyScheduleEvaluation(uint32_t mask, uint32_t flags) override {
    std::lock_guard<std::mutex> g(mu_);
    evaluations_.emplace_back(mask, flags);
  }
  bool policyHasTriggers(uint32_t mask) override { return (registeredTriggers.load() & mask) != 0; }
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
  void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset) override {
    std::vector<std::u16string> names;
    {
      std::lock_guard<std::mutex> g(mu_);
      names = appGroupNames_;
    }
    append(buffer, size, offset, 512, u"", 0);
    for (const auto& n : names) append(buffer, size, offset, 513, n.c_str(), static_cast<uint32_t>((n.size() + 1) * 2));
  }

  // --- what the test sets and reads ---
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
  std::vector<std::u16string> dataGatewayLists() {
    std::lock_guard<std::mutex> g(mu_);
    return dataGatewayLists_;
  }
  void setAppGroupNames(std::vector<std::u16string> names) {
    std::lock_guard<std::mutex> g(mu_);
    appGroupNames_ = std::move(names);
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
  std::vector<uint8_t> compiledDocuments_;
  std::vector<uint8_t> builtinImages_;
  std::vector<std::pair<Guid, uint16_t>> connectorGroups_;
  std::vector<std::pair<uint32_t, uint32_t>> evaluations_;
  std::vector<uint32_t> connectionStates_;
  std::vector<std::u16string> appGroupNames_;
};

}  // namespace krv::testing
