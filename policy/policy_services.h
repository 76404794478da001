// What the session core, the network-interface code and the device
// information use of the policy engine: the loaded policy images (walked
// with a reference held; policy/policy_blob.h), the policy store's lists and
// address-list policies, the compilation of the server's policy documents and
// of the built-in policies, the connector-group index, the evaluation of a
// rule's conditions for one interface, the re-evaluation of the policy
// triggers, the policy update state and connection state, and the
// application-group part of an inventory request.
//
// The policy engine provides these by installing its PolicyEngineServices
// (policyEngineInit). While none is installed no policy is loaded: there is
// nothing to iterate, documents compile to nothing, no rule matches, no
// trigger is registered (a scheduled evaluation is ignored), the update state
// is 0, only the all-zero and the default connector group have an index
// (0), and nothing is appended to a request. Tests install the one shared
// double (tests/support/fake_policy_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "policy/policy_blob.h"
#include "runtime/core/status.h"

struct RoamTableBlock;

// The context a rule's conditions are evaluated in: the policy engine's part
// (time, connection state, the tunnel's addresses), then the interface the
// conditions look at, as an interface table block and a record's position.
struct PolicyConditionContext {
  uint8_t engineState[88];
  const RoamTableBlock* interfaces;
  uint32_t interfacePosition;
  uint32_t reserved;
};
static_assert(sizeof(PolicyConditionContext) == 104);

// Policy update states.
constexpr uint32_t kPolicyUpdateRequested = 2;
constexpr uint32_t kPolicyUpdateApplied = 3;

class PolicyEngineServices {
 public:
  virtual ~PolicyEngineServices() = default;
  // --- loaded policies, documents and connector groups ---
  virtual PolicyBlob* policyNextLoaded(PolicyBlob** cursor) = 0;
  virtual void policyRelease(PolicyBlob* image, bool markRemoved) = 0;
  virtual uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) = 0;
  virtual void policyRemoveById(uint32_t policyType) = 0;
  virtual PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                                 const char16_t* name, uint32_t parseFlags) = 0;
  virtual void policyClearDataGatewayPolicy(PolicyBlob* image) = 0;
  virtual uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) = 0;
  virtual Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) = 0;
  virtual Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) = 0;
  virtual void policySetUpdateState(uint32_t state) = 0;
  virtual std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) = 0;
  virtual std::vector<uint8_t> buildBuiltinPolicies() = 0;
  virtual Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) = 0;
  virtual Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) = 0;
  virtual void connectorGroupIndexClear() = 0;
  // --- conditions and triggers ---
  virtual void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags) = 0;
  virtual bool policyRuleMatches(const PolicyBlob* policy, const PolicyRule* rule,
                                 const PolicyConditionContext* context, uint32_t flags) = 0;
  virtual void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) = 0;
  virtual bool policyHasTriggers(uint32_t triggerMask) = 0;
  virtual bool rpcUpdateTriggersOnRPCThread(uint32_t flags) = 0;
  virtual uint32_t policyGetUpdateState() = 0;
  virtual void policySetConnectionState(uint32_t state) = 0;
  virtual void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset) = 0;
};

// Installs the policy engine's services (null: no policy engine). The caller
// keeps ownership and removes them before destroying them.
void setPolicyEngineServices(PolicyEngineServices* services);

// --- loaded policies -------------------------------------------------------------------
// The next loaded image after *cursor (the first for a null cursor) with a
// reference held on it, stored in *cursor; the previous cursor value's
// reference is dropped. Null at the end. A reader that stops early drops the
// current image's reference with policyRelease(image, false).
PolicyBlob* policyNextLoaded(PolicyBlob** cursor);
// Drops one reference; with markRemoved the image first leaves the list
// logically (nothing when it already has). Nothing for an image not listed.
void policyRelease(PolicyBlob* image, bool markRemoved);
// Loads the whole images of a buffer of concatenated images (invalid ones are
// skipped); the number loaded.
uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags);
// Removes every loaded image of the type (0: every type).
void policyRemoveById(uint32_t policyType);
// Builds and loads a one-rule address-list policy ("remote[,local]" entries
// separated by ';'); the caller holds a reference to the image until it
// passes it to policyClearDataGatewayPolicy. Null on failure.
PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                       const char16_t* name, uint32_t parseFlags);
void policyClearDataGatewayPolicy(PolicyBlob* image);
// Copies the loaded images while they fit; the total length of all of them.
uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size);
// The names of the loaded images of the type and class, separated by ",".
Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag);
// The feature flags of the first loaded image of the type and class;
// kStatusNotFound when there is none.
Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag);
void policySetUpdateState(uint32_t state);

// --- policy documents ----------------------------------------------------------------------
// The images of the server's NUL-terminated policy documents, concatenated;
// empty when any document is rejected. Never reads past `length`.
std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length);
// The images of the four built-in policies, concatenated.
std::vector<uint8_t> buildBuiltinPolicies();

// --- connector groups ------------------------------------------------------------------------
// 0 with the connector group's index; index 0 for the all-zero id and the
// default group; else index 0 and kStatusNotFound (with a debug event when
// `log` is set and the session core runs).
Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log);
// Replaces the index with the content of RPC message 90 (header and payload).
Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length);
void connectorGroupIndexClear();

// --- conditions and triggers -------------------------------------------------------------------
// Fills the engine's part of the context; the caller sets the interface part.
void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags);
// True when the rule's conditions hold for the context. Off the engine thread
// the evaluation runs there and the caller waits for the answer.
bool policyRuleMatches(const PolicyBlob* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                       uint32_t flags);
// Schedules a re-evaluation of the triggers of the mask after 1000 ms; a mask
// outside the registered triggers is ignored.
void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags);
// True when triggers of the mask are registered.
bool policyHasTriggers(uint32_t triggerMask);
// Re-evaluates the triggers on the engine thread; true when something changed.
bool rpcUpdateTriggersOnRPCThread(uint32_t flags);
uint32_t policyGetUpdateState();
// Stores the tunnel connection state the policies are evaluated against.
void policySetConnectionState(uint32_t state);
// Appends an empty attribute 512 and one attribute 513 per application name of
// the policies' groups, as device-information records from *offset on (which
// always advances, so that a null buffer sizes the request).
void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset);
