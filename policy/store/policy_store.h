// The policy store: one utility-heap copy of every policy image the engine
// applies, in one list linked through the images' headers. Images come from
// the server's documents (compiled by the parser), the built-in policies and
// two kinds the store builds itself from an address list: the data-gateway
// policy and the server-pushed passthrough and block lists.
//
// The store owns the list, the reference counts that keep an image alive
// while a reader walks it, the replacement of an image by a newer one with
// the same nonzero policy id, the summary of the reputation feature, the
// policy update state, and the report of an applied server policy to the
// device information and diagnostics.
//
// Locking: one non-recursive policy lock guards the list, the link and
// reference words of every header, the update state and the summary flag;
// it is never held while calling out (events, notifications, posts, frees
// happen after it is released). The changed and removed flags and the
// trigger evaluation's words inside the images are whole 32-bit words
// written through atomic references, so readers may look at them unlocked.
// A reader walks the list with nextLoaded and relies on the reference it
// holds, not on the lock.
//
// One process-wide store behind an accessor with start and stop. Owned by
// the policy engine; lower layers reach it through services/policy/policy_services.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/policy/policy_blob.h"
#include "core/platform_core.h"
#include "core/status.h"

// Flags of load.
constexpr uint32_t kPolicyLoadNoEvaluation = 1;
// Parse flag of setDataGatewayPolicy: entries that are not addresses are host names.
constexpr uint32_t kPolicyListHostNames = 128;
// Policy update states.
constexpr uint32_t kPolicyUpdateStateRequested = 2;
constexpr uint32_t kPolicyUpdateStateApplied = 3;
// Device-information attributes that carry the applied policy's name.
constexpr uint16_t kDevInfoAppliedPolicyName = 27;
constexpr uint16_t kDevInfoAppliedNacPolicyName = 28;
// Notification code to the session core: the policy state changed.
constexpr uint32_t kClientNotifyPolicyChanged = 4;

// Times the store waits for; tests may shorten them.
struct PolicyStoreTimeouts {
  uint64_t evaluationWaitMs = 10000;  // policyEvaluateNow off the engine thread
};

// Header reserved bit: the image is followed by its rule index, one u32
// rule position per rule, sorted by priority (rules of one priority in image
// order). Built when the store takes an image; readers find it at
// policyRuleIndex.
constexpr uint32_t kPolicyRuleIndexBit = 2;
// The rule index of a listed image, or null when it has none.
const uint32_t* policyRuleIndex(const PolicyBlob* image);

// The forced trigger pass that policyEvaluateNow runs on the engine thread
// (trigger mask 0). Nothing runs until the trigger evaluation installs one.
using PolicyEvaluationRoutine = void (*)(uint32_t triggerMask);

class PolicyStore {
 public:
  PolicyStore();
  ~PolicyStore();  // frees every image still listed
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  // Validates the image (at most `available` bytes are read), keeps a copy
  // and returns it, or null when the image is invalid or memory is short.
  // The returned pointer is valid while the image is listed; a caller that
  // keeps it takes a reference through nextLoaded.
  PolicyBlob* load(const void* image, uint64_t available, uint32_t flags);
  // Loads every whole image of a buffer of concatenated images, stepping by
  // each header's total length; stops at the end, a cut header, a length
  // below the header's or one that passes the end. Invalid images are skipped.
  // The number of images loaded.
  uint32_t loadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags);

  // The next listed image after *cursor (the first for null) with a reference
  // taken, stored in *cursor; the reference of the previous cursor value is
  // dropped. Null at the end. Removed images are skipped.
  PolicyBlob* nextLoaded(PolicyBlob** cursor);
  // Drops one reference; with markRemoved the image leaves the list
  // logically first (nothing when it already has). Nothing for an image that
  // is not listed.
  void release(PolicyBlob* image, bool markRemoved);
  // Marks every image of the type (0: every type) removed and drops the
  // list's reference.
  void removeById(uint32_t policyType);

  // Builds an address-list policy from a ';'-separated list of entries
  // "remote[,local]" and puts it at the head of the list. The caller holds a
  // reference to the returned image until clearDataGatewayPolicy. Null when
  // the list does not parse, is empty, or memory is short.
  PolicyBlob* setDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action, const char16_t* name,
                                   uint32_t parseFlags);
  // Marks the image removed (if not yet) and drops the caller's reference.
  void clearDataGatewayPolicy(PolicyBlob* image);

  // Puts `edited` (a utility-heap image of the caller's, an edited copy of
  // `image` with the same id) in the list right after `image`, which leaves
  // the list logically: readers that hold it keep reading it until they
  // release it, new walks find the copy. The copy's store words are set
  // here; the trigger evaluation's words are the caller's to carry over.
  // Returns the copy with a reference for the caller, or null (the copy
  // freed) when `image` is no longer listed, already removed, or is the
  // web-gateway policy.
  PolicyBlob* replaceWithEdited(PolicyBlob* image, PolicyBlob* edited);
  // A copy of the image from the utility heap, word by word under the
  // policy lock (the trigger evaluation's words may change meanwhile), with
  // the store's words zero; null when memory is short.
  PolicyBlob* copyImage(const PolicyBlob* image);

  // Copies the listed images whole while the next one fits into `size`;
  // returns the total length of all of them (size 0 asks for it). The store's
  // link and reference words of the copies are zero.
  uint64_t copyLoadedPolicies(uint8_t* buffer, uint64_t size);
  // The names of the listed images of the type and class, separated by ","
  // (cut silently at the buffer's size). 0.
  Status listNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag);
  // The feature flags of the first listed image of the type and class;
  // kStatusNotFound when there is none.
  Status getFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag);

  uint32_t updateState();
  void setUpdateState(uint32_t state);
  // At least one listed image has a traffic action with a reputation element.
  bool reputationInUse() const { return reputationInUse_.load(std::memory_order_acquire); }

  // The loaded web-gateway internal policy the trigger evaluation keeps.
  PolicyBlob* webGatewayPolicy();
  void setWebGatewayPolicy(PolicyBlob* image);

  // Reports every listed server document of class 0 to diagnostics.
  void reportPushedPolicies();

  // The forced evaluation: inline on the engine thread; elsewhere posted to
  // it and waited for (bounded), or not waited for when it cannot be posted.
  void evaluateNow();
  void setEvaluationRoutine(PolicyEvaluationRoutine routine) { evaluation_.store(routine); }
  void runEvaluation(uint32_t triggerMask);
  PolicyStoreTimeouts timeouts;

  // The policy lock (the trigger evaluation guards its own state with it).
  RtLock& lock() { return lock_; }
  // Listed images, removed ones included (for tests and diagnostics).
  uint32_t listedCount();
  // Takes a reference on each listed image that is not removed, in list
  // order, into out (at most max); returns how many there are (more than
  // max: none taken). Each taken one is released with release(image, false).
  uint32_t acquireListed(PolicyBlob** out, uint32_t max);

 private:
  // Drops one reference under the lock; at zero unlinks the image and adds
  // it to `freed` (linked through its header) for releaseFreed.
  void dropLocked(PolicyBlob* image, PolicyBlob** freed);
  void releaseFreed(PolicyBlob* freed);
  void recomputeFlagsLocked();
  bool listedLocked(const PolicyBlob* image) const;
  void postApplied(const PolicyBlob* image);

  RtLock lock_;
  PolicyBlob* head_ = nullptr;
  PolicyBlob* webGateway_ = nullptr;
  uint32_t updateState_ = 0;
  std::atomic<bool> reputationInUse_{false};
  std::atomic<PolicyEvaluationRoutine> evaluation_{nullptr};
};

// The started store, or null.
PolicyStore* policyStore();
// Starts an empty store (false when one runs already or memory is short) and
// stops it, freeing what it holds. Stop only once nothing uses the store.
bool policyStoreStart();
void policyStoreStop();

// Entry points of the policy engine over the started store (they do nothing,
// or answer null and false, while none is started).
PolicyBlob* policyLoad(const void* image, uint64_t available, uint32_t flags);
void policyEvaluateNow();
bool policyReputationInUse();
void policyReportPushedPolicies();
// The application group of the image with that id, or null.
const PolicyAppGroup* policyFindAppGroup(const PolicyBlob* image, const Guid& id);
