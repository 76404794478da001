#include "policy/store/policy_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "net/devinfo/device_attributes.h"
#include "policy/store/address_list_policy.h"
#include "policy/store/policy_store_events.h"
#include "policy/store/policy_validate.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/diags/diags_notifications.h"
#include "services/session/session_services.h"
#include "base/text/bounded_string.h"
#include "base/text/utf.h"

namespace {

PolicyBlob* storeNext(const PolicyBlob* image) {
  return reinterpret_cast<PolicyBlob*>(static_cast<uintptr_t>(image->listLink));
}
void storeSetNext(PolicyBlob* image, const PolicyBlob* next) {
  image->listLink = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(next));
}

bool storeRemoved(const PolicyBlob* image) { return policyWordLoad(image->removed) != 0; }
void storeMarkRemoved(PolicyBlob* image) { policyWordStore(image->removed, 1); }

std::u16string_view storeName(const PolicyBlob* image) { return policyText16(image, image->name); }

// Copies an image word by word: the trigger evaluation may write its words
// (active states, run-time fields) while the copy is taken.
void storeCopyWords(uint8_t* out, const PolicyBlob* image, uint64_t length) {
  auto* words = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(image));
  for (uint64_t i = 0; i < length / 4; ++i) {
    const uint32_t w = std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_relaxed);
    std::memcpy(out + i * 4, &w, 4);
  }
  const PolicyBlobHeader cleared{};
  std::memcpy(out + offsetof(PolicyBlobHeader, listLink), &cleared.listLink, sizeof cleared.listLink);
  std::memcpy(out + offsetof(PolicyBlobHeader, referenceCount), &cleared.referenceCount, sizeof cleared.referenceCount);
  // The rule index stays behind: a copy carries the image alone.
  uint32_t reserved = 0;
  std::memcpy(&reserved, out + offsetof(PolicyBlobHeader, reserved), sizeof reserved);
  reserved &= ~kPolicyRuleIndexBit;
  std::memcpy(out + offsetof(PolicyBlobHeader, reserved), &reserved, sizeof reserved);
}

// A utility-heap copy of an image of `length` bytes followed by its rule
// index (the reserved bit set); null when memory is short.
PolicyBlob* storeCopyWithRuleIndex(const void* source, uint64_t length) {
  uint64_t rules = 0;
  std::memcpy(&rules, static_cast<const uint8_t*>(source) + offsetof(PolicyBlobHeader, rules), sizeof rules);
  if (rules > kPolicyMaxElements) rules = 0;
  auto* image = static_cast<PolicyBlob*>(heapAlloc(utilityHeap(), length + rules * 4, kHeapNoZero));
  if (!image) return nullptr;
  std::memcpy(image, source, length);
  return image;
}

// Builds the index after the image (priorities as they stand now).
void storeBuildRuleIndex(PolicyBlob* image) {
  const std::span<const PolicyRule> rules = policyArray<PolicyRule>(image, image->rules);
  auto* index = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(image) + image->totalLength);
  for (uint32_t i = 0; i < rules.size(); ++i) index[i] = i;
  std::sort(index, index + rules.size(), [&rules](uint32_t a, uint32_t b) {
    return rules[a].priority != rules[b].priority ? rules[a].priority < rules[b].priority : a < b;
  });
  image->reserved |= kPolicyRuleIndexBit;
}

// The work request that reports an applied server policy on the engine thread.
struct PolicyAppliedRequest {
  RequestBlock block;
  uint32_t classFlag;
  char16_t name[1];  // terminated; the block holds as many units as the name needs
};

Status policyReportApplied(void* context, Status) {
  auto* request = static_cast<PolicyAppliedRequest*>(context);
  devInfoSetStringAttribute(request->classFlag ? kDevInfoAppliedNacPolicyName : kDevInfoAppliedPolicyName,
                            request->name);
  if (request->classFlag == 0) {
    if (diags::Notifications* n = diags::notifications()) {
      const size_t units = palStrLenW(request->name);
      size_t bytes = 0;
      std::string name;
      if (utf16ToUtf8(request->name, units, nullptr, 0, &bytes, true) == kStatusMoreData) {
        name.resize(bytes);
        if (failed(utf16ToUtf8(request->name, units, name.data(), name.size(), &bytes, true))) name.clear();
      }
      n->policyRulesetChanged(name.c_str(), 1);
    }
  }
  pktFreeChain(&request->block);
  return kStatusSuccess;
}

// The work request of a forced evaluation off the engine thread, shared by
// the engine thread and the waiter: the last of the two frees it.
struct PolicyEvaluationRequest {
  RequestBlock block{};
  RtAutoEvent done;
  std::atomic<uint32_t> references{2};
  PolicyStore* store = nullptr;
};

void policyEvaluationRequestRelease(PolicyEvaluationRequest* request) {
  if (request->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rtEventDestroy(&request->done);
    heapDelete(request);
  }
}

Status policyEvaluationRequestRun(void* context, Status) {
  auto* request = static_cast<PolicyEvaluationRequest*>(context);
  request->store->runEvaluation(0);
  rtAutoEventSignal(&request->done);
  policyEvaluationRequestRelease(request);
  return kStatusSuccess;
}

std::atomic<PolicyStore*>& storeInstance() {
  static std::atomic<PolicyStore*> instance{nullptr};
  return instance;
}

}  // namespace

PolicyStore::PolicyStore() { palLockInit(&lock_); }

PolicyStore::~PolicyStore() {
  PolicyBlob* list;
  palLockAcquire(&lock_);
  list = head_;
  head_ = nullptr;
  webGateway_ = nullptr;
  palLockRelease(&lock_);
  while (list) {
    PolicyBlob* next = storeNext(list);
    heapFree(list);
    list = next;
  }
}

bool PolicyStore::listedLocked(const PolicyBlob* image) const {
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (p == image) return true;
  }
  return false;
}

void PolicyStore::recomputeFlagsLocked() {
  uint32_t flags = 0;
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (!storeRemoved(p)) flags |= p->featureFlags;
  }
  reputationInUse_.store((flags & kPolicyFeatureReputation) != 0, std::memory_order_release);
}

void PolicyStore::dropLocked(PolicyBlob* image, PolicyBlob** freed) {
  if (--image->referenceCount != 0) return;
  PolicyBlob* previous = nullptr;
  PolicyBlob* p = head_;
  while (p && p != image) {
    previous = p;
    p = storeNext(p);
  }
  if (p) {
    if (previous) {
      storeSetNext(previous, storeNext(image));
    } else {
      head_ = storeNext(image);
    }
  }
  if (webGateway_ == image) webGateway_ = nullptr;
  storeSetNext(image, *freed);
  *freed = image;
  recomputeFlagsLocked();
}

void PolicyStore::releaseFreed(PolicyBlob* freed) {
  while (freed) {
    PolicyBlob* next = storeNext(freed);
    krv::evt::report(krv::policy::EV_ZAN_PRIVATE_POLICY_UNLOADED, kEvtLevelDebug, storeName(freed), freed->policyId);
    heapFree(freed);
    freed = next;
  }
}

PolicyBlob* PolicyStore::load(const void* source, uint64_t available, uint32_t flags) {
  if (!policyValidateBlob(source, available)) return nullptr;
  const uint64_t length = policyLoadU64(source);
  auto* image = storeCopyWithRuleIndex(source, length);
  if (!image) return nullptr;
  image->listLink = 0;
  image->referenceCount = 2;  // the list's and this call's
  image->reserved = 0;
  image->changed = 1;
  image->removed = 0;
  if (image->classFlag == 1 && clientNacVerbosePolling()) image->featureFlags |= kPolicyFeatureNacVerbose;
  if (image->policyType == kPolicyTypeBuiltin) {
    for (const PolicyRule& r : policyArray<PolicyRule>(image, image->rules)) {
      if (r.priority == 100) const_cast<PolicyRule&>(r).priority = 60;
    }
  }
  storeBuildRuleIndex(image);

  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  PolicyBlob* last = head_;
  while (last && storeNext(last)) last = storeNext(last);
  if (last) {
    storeSetNext(last, image);
  } else {
    head_ = image;
  }
  if (image->policyId != 0) {
    for (PolicyBlob* p = head_; p;) {
      PolicyBlob* next = storeNext(p);
      if (p != image && p->policyId == image->policyId && !storeRemoved(p)) {
        storeMarkRemoved(p);
        dropLocked(p, &freed);
      }
      p = next;
    }
  }
  if (image->policyType == kPolicyTypeServerDocument && image->classFlag == 1) {
    updateState_ = kPolicyUpdateStateRequested;
  }
  recomputeFlagsLocked();
  palLockRelease(&lock_);
  releaseFreed(freed);

  if (image->policyType == kPolicyTypeServerDocument) {
    postApplied(image);
    if (image->classFlag == 0) {
      if (diags::Notifications* n = diags::notifications()) n->policyConnectorGroups(image);
    }
  }
  krv::evt::report(krv::policy::EV_ZAN_PRIVATE_POLICY_LOADED, kEvtLevelDebug, storeName(image), image->policyId);
  if (image->policyType == kPolicyTypeServerDocument) {
    if (image->classFlag == 1) {
      krv::evt::report(krv::policy::EV_NAC_POLICY_LOADED, kEvtLevelInfo, storeName(image));
    } else {
      krv::evt::report(krv::policy::EV_POLICY_LOADED, kEvtLevelInfo, storeName(image));
    }
  }
  clientNotifyCode(kClientNotifyPolicyChanged, 0);
  const uint32_t type = image->policyType;
  if (!(flags & kPolicyLoadNoEvaluation) && type != kPolicyTypePassthruList && type != kPolicyTypeBlockList &&
      type != kPolicyTypeServerDocument) {
    evaluateNow();
  }
  release(image, false);
  return image;
}

void PolicyStore::postApplied(const PolicyBlob* image) {
  const std::u16string_view name = storeName(image);
  const uint64_t size = sizeof(PolicyAppliedRequest) + name.size() * sizeof(char16_t);
  auto* request = static_cast<PolicyAppliedRequest*>(heapAlloc(utilityHeap(), size, 0));
  if (!request) return;
  request->block.requestCode = kRpcRequestCallRoutine;
  request->block.completion = policyReportApplied;
  request->block.completionContext = request;
  request->classFlag = image->classFlag;
  if (!name.empty()) std::memcpy(request->name, name.data(), name.size() * sizeof(char16_t));
  if (failed(rpcQueueRequest(&request->block, 0))) pktFreeChain(&request->block);
}

uint32_t PolicyStore::loadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) {
  uint32_t loaded = 0;
  uint64_t offset = 0;
  while (buffer && length - offset >= sizeof(PolicyBlobHeader)) {
    const uint64_t total = policyLoadU64(buffer + offset);
    if (total < sizeof(PolicyBlobHeader) || total > length - offset) break;
    if (load(buffer + offset, total, flags)) ++loaded;
    offset += total;
  }
  return loaded;
}

PolicyBlob* PolicyStore::nextLoaded(PolicyBlob** cursor) {
  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  PolicyBlob* previous = *cursor;
  PolicyBlob* next = previous ? storeNext(previous) : head_;
  while (next && storeRemoved(next)) next = storeNext(next);
  if (next) ++next->referenceCount;
  if (previous && listedLocked(previous)) dropLocked(previous, &freed);
  palLockRelease(&lock_);
  releaseFreed(freed);
  *cursor = next;
  return next;
}

void PolicyStore::release(PolicyBlob* image, bool markRemoved) {
  if (!image) return;
  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  if (listedLocked(image) && !(markRemoved && storeRemoved(image))) {
    if (markRemoved) storeMarkRemoved(image);
    dropLocked(image, &freed);
  }
  palLockRelease(&lock_);
  releaseFreed(freed);
}

PolicyBlob* PolicyStore::copyImage(const PolicyBlob* image) {
  if (!image) return nullptr;
  const uint64_t length = image->totalLength;
  const uint64_t rules = image->rules.count <= kPolicyMaxElements ? image->rules.count : 0;
  auto* copy = static_cast<PolicyBlob*>(heapAlloc(utilityHeap(), length + rules * 4, kHeapNoZero));
  if (!copy) return nullptr;
  // The header's link and reference words change under the lock.
  palLockAcquire(&lock_);
  storeCopyWords(reinterpret_cast<uint8_t*>(copy), image, length);
  palLockRelease(&lock_);
  copy->removed = 0;
  copy->reserved = image->reserved & ~kPolicyRuleIndexBit;
  storeBuildRuleIndex(copy);
  return copy;
}

PolicyBlob* PolicyStore::replaceWithEdited(PolicyBlob* image, PolicyBlob* edited) {
  if (!image || !edited) {
    if (edited) heapFree(edited);
    return nullptr;
  }
  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  if (!listedLocked(image) || storeRemoved(image) || webGateway_ == image) {
    palLockRelease(&lock_);
    heapFree(edited);
    return nullptr;
  }
  edited->referenceCount = 2;  // the list's and the caller's
  edited->removed = 0;
  storeSetNext(edited, storeNext(image));
  storeSetNext(image, edited);
  storeMarkRemoved(image);
  dropLocked(image, &freed);  // the list's reference
  recomputeFlagsLocked();
  palLockRelease(&lock_);
  releaseFreed(freed);
  return edited;
}

uint32_t PolicyStore::acquireListed(PolicyBlob** out, uint32_t max) {
  palLockAcquire(&lock_);
  uint32_t count = 0;
  for (PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (!storeRemoved(p)) ++count;
  }
  if (count <= max) {
    uint32_t i = 0;
    for (PolicyBlob* p = head_; p; p = storeNext(p)) {
      if (storeRemoved(p)) continue;
      ++p->referenceCount;
      out[i++] = p;
    }
  }
  palLockRelease(&lock_);
  return count;
}

const uint32_t* policyRuleIndex(const PolicyBlob* image) {
  if (!image || !(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(image->reserved)).load(std::memory_order_relaxed) &
                  kPolicyRuleIndexBit)) {
    return nullptr;
  }
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(image) + image->totalLength);
}

void PolicyStore::removeById(uint32_t policyType) {
  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  for (PolicyBlob* p = head_; p;) {
    PolicyBlob* next = storeNext(p);
    if ((policyType == 0 || p->policyType == policyType) && !storeRemoved(p)) {
      storeMarkRemoved(p);
      if (webGateway_ == p) webGateway_ = nullptr;
      dropLocked(p, &freed);
    }
    p = next;
  }
  recomputeFlagsLocked();
  palLockRelease(&lock_);
  releaseFreed(freed);
}

PolicyBlob* PolicyStore::setDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                              const char16_t* name, uint32_t parseFlags) {
  PolicyBlob* image = nullptr;
  try {
    image = policyBuildAddressListImage(list, policyType, action, name, parseFlags);
  } catch (...) {
    image = nullptr;
  }
  if (!image) return nullptr;
  if (PolicyBlob* indexed = storeCopyWithRuleIndex(image, image->totalLength)) {
    heapFree(image);
    image = indexed;
    storeBuildRuleIndex(image);
  }
  image->referenceCount = 2;  // the list's and the caller's
  krv::evt::report(krv::policy::EV_ZAN_PRIVATE_POLICY_LOADED, kEvtLevelDebug, storeName(image), 0u);
  palLockAcquire(&lock_);
  storeSetNext(image, head_);
  head_ = image;
  palLockRelease(&lock_);
  return image;
}

void PolicyStore::clearDataGatewayPolicy(PolicyBlob* image) {
  if (!image) return;
  PolicyBlob* freed = nullptr;
  palLockAcquire(&lock_);
  if (listedLocked(image)) {
    if (!storeRemoved(image)) {
      storeMarkRemoved(image);
      dropLocked(image, &freed);  // the list's reference
    }
    if (freed != image) dropLocked(image, &freed);  // the caller's
  }
  palLockRelease(&lock_);
  releaseFreed(freed);
}

uint64_t PolicyStore::copyLoadedPolicies(uint8_t* buffer, uint64_t size) {
  uint64_t total = 0;
  uint64_t used = 0;
  bool copying = buffer != nullptr;
  palLockAcquire(&lock_);
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (storeRemoved(p)) continue;
    const uint64_t length = p->totalLength;
    total += length;
    if (copying && length <= size - used) {
      storeCopyWords(buffer + used, p, length);
      used += length;
    } else {
      copying = false;
    }
  }
  palLockRelease(&lock_);
  return total;
}

Status PolicyStore::listNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) {
  if (!buffer || units == 0) return kStatusSuccess;
  buffer[0] = 0;
  palLockAcquire(&lock_);
  bool first = true;
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (storeRemoved(p) || p->policyType != policyType || p->classFlag != classFlag) continue;
    if (!first) palWcsCat(buffer, units, u",");
    first = false;
    const std::u16string_view name = storeName(p);
    palWcsCatN(buffer, units, name.data(), name.size());
  }
  palLockRelease(&lock_);
  return kStatusSuccess;
}

Status PolicyStore::getFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) {
  Status status = kStatusNotFound;
  palLockAcquire(&lock_);
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) {
    if (storeRemoved(p) || p->policyType != policyType || p->classFlag != classFlag) continue;
    if (flags) *flags = p->featureFlags;
    status = kStatusSuccess;
    break;
  }
  palLockRelease(&lock_);
  return status;
}

uint32_t PolicyStore::updateState() {
  RtLockGuard g(lock_);
  return updateState_;
}

void PolicyStore::setUpdateState(uint32_t state) {
  RtLockGuard g(lock_);
  updateState_ = state;
}

PolicyBlob* PolicyStore::webGatewayPolicy() {
  RtLockGuard g(lock_);
  return webGateway_;
}

void PolicyStore::setWebGatewayPolicy(PolicyBlob* image) {
  RtLockGuard g(lock_);
  webGateway_ = image;
}

void PolicyStore::reportPushedPolicies() {
  diags::Notifications* n = diags::notifications();
  if (!n) return;
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* p = nextLoaded(&cursor)) {
    if (p->policyType == kPolicyTypeServerDocument && p->classFlag == 0) n->policyConnectorGroups(p);
  }
}

void PolicyStore::runEvaluation(uint32_t triggerMask) {
  if (PolicyEvaluationRoutine routine = evaluation_.load()) routine(triggerMask);
}

void PolicyStore::evaluateNow() {
  if (rpcIsCurrentThread()) {
    runEvaluation(0);
    return;
  }
  auto* request = heapNew<PolicyEvaluationRequest>(utilityHeap(), 0);
  if (!request) return;
  rtAutoEventInit(&request->done);
  request->store = this;
  request->block.requestCode = kRpcRequestCallRoutine;
  request->block.completion = policyEvaluationRequestRun;
  request->block.completionContext = request;
  if (failed(rpcQueueRequest(&request->block, 0))) {
    // Not posted: nothing will run, so nothing is waited for.
    request->references.store(1);
  } else {
    const uint64_t timeout = timeouts.evaluationWaitMs;
    rtAutoEventWait(&request->done, &timeout);
  }
  policyEvaluationRequestRelease(request);
}

uint32_t PolicyStore::listedCount() {
  RtLockGuard g(lock_);
  uint32_t n = 0;
  for (const PolicyBlob* p = head_; p; p = storeNext(p)) ++n;
  return n;
}

// --- the process-wide store -------------------------------------------------------------------

PolicyStore* policyStore() { return storeInstance().load(std::memory_order_acquire); }

bool policyStoreStart() {
  auto* fresh = new (std::nothrow) PolicyStore();
  PolicyStore* expected = nullptr;
  if (!fresh || !storeInstance().compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

void policyStoreStop() { delete storeInstance().exchange(nullptr); }

PolicyBlob* policyLoad(const void* image, uint64_t available, uint32_t flags) {
  PolicyStore* store = policyStore();
  return store ? store->load(image, available, flags) : nullptr;
}

void policyEvaluateNow() {
  if (PolicyStore* store = policyStore()) store->evaluateNow();
}

bool policyReputationInUse() {
  PolicyStore* store = policyStore();
  return store && store->reputationInUse();
}

void policyReportPushedPolicies() {
  if (PolicyStore* store = policyStore()) store->reportPushedPolicies();
}

const PolicyAppGroup* policyFindAppGroup(const PolicyBlob* image, const Guid& id) {
  if (!image) return nullptr;
  for (const PolicyAppGroup& g : policyArray<PolicyAppGroup>(image, image->appGroups)) {
    if (g.id == id) return &g;
  }
  return nullptr;
}
