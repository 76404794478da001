#include "policy/eval/trigger_evaluation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "services/hvx/hvx_services.h"
#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/eval/rule_conditions.h"
#include "policy/eval/server_conditions.h"
#include "policy/eval/policy_subnets.h"
#include "policy/eval/trigger_events.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"
#include "policy/store/policy_validate.h"
#include "services/session/session_services.h"
#include "proxy/flow/flow_proxy_services.h"
#include "services/diags/diags_notifications.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/timer.h"
#include "base/ip/subnet_list.h"
#include "base/text/utf.h"

namespace {

// Above every 32-bit priority, so that a rule of priority 0xFFFFFFFF is
// walked like any other.
constexpr uint64_t kTriggerNoPriority = uint64_t{1} << 32;

struct TriggerState {
  std::atomic<uint32_t> mask{0};
  std::atomic<bool> force{false};
  std::atomic<uint32_t> nacReady{0};
  std::atomic<uint32_t> marker{kPolicyNoMarker};
  std::atomic<uint32_t> flowDataScope{diags::kFlowCollectionNoOverride};
  std::atomic<uint32_t> generation{0};
  bool savedBypass = false;  // engine thread
  TimerHandle timer = 0;
  std::mutex timerLock;  // guards the handle
  std::mutex nacLock;    // the NAC text and balloon flag
  bool nacHasText = false;
  std::u16string nacText;
  bool nacBalloon = false;
  PolicyBlob* webGateway = nullptr;  // engine thread; a reference held
};

// The built-in policy library: the newest image of each policy id.
struct PolicyLibrary {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> images;
};

PolicyLibrary& policyLibrary() {
  static PolicyLibrary library;
  return library;
}

std::atomic<TriggerInterfaceSource>& triggerInterfaceSource() {
  static std::atomic<TriggerInterfaceSource> source{roamCopyInterfaces};
  return source;
}

std::atomic<TriggerState*>& triggerInstance() {
  static std::atomic<TriggerState*> instance{nullptr};
  return instance;
}

TriggerState* triggers() { return triggerInstance().load(std::memory_order_acquire); }

// --- the timer and the work it posts ----------------------------------------------------------

struct TriggerWork {
  RequestBlock block{};
};

Status triggerWorkRun(void* context, Status) {
  heapDelete(static_cast<TriggerWork*>(context));
  if (policyRunTriggerPass(false)) clientNotifyCode(kClientNotifyPolicyChanged, 0);
  return kStatusSuccess;
}

uint32_t triggerTimerFired(void*, void*, uint64_t) {
  auto* work = heapNew<TriggerWork>(utilityHeap(), 0);
  if (!work) return 0;
  work->block.requestCode = kRpcRequestCallRoutine;
  work->block.completion = triggerWorkRun;
  work->block.completionContext = work;
  if (failed(rpcQueueRequest(&work->block, 0))) heapDelete(work);
  return 0;
}

Status triggerArm(TriggerState* state, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(state->timerLock);
  return tmrSchedule(&state->timer, triggerTimerFired, state, nullptr, std::max<uint32_t>(delayMs, 1),
                     kTimerReschedule);
}

// --- walks ---------------------------------------------------------------------------------------

// Rules in priority order: for each priority present (0 first), images in
// list order, rules in array order. `visit` returns false to stop.
template <class Visit>
void triggerWalkByPriority(Visit visit) {
  uint32_t priority = 0;
  for (;;) {
    uint64_t next = kTriggerNoPriority;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        if (rule.priority == priority) {
          if (!visit(image, rule)) {
            policyRelease(image, false);
            return;
          }
        } else if (rule.priority > priority && rule.priority < next) {
          next = rule.priority;
        }
      }
    }
    if (next == kTriggerNoPriority) return;
    priority = static_cast<uint32_t>(next);
  }
}

bool triggerRuleActive(const PolicyRule& rule) { return policyWordLoad(rule.active) != 0; }

bool triggerSameAddress(const SilSockAddress& local, const tagSIL_NETADDRESS_GENERIC& item) {
  const uint16_t family = silFamily(local);
  if (family != silFamily(item)) return false;
  if (family == kSilFamilyIpv4) return local.m_address.ipv4.addr == item.ipv4.address.addr;
  if (family != kSilFamilyIpv6) return false;
  if (std::memcmp(local.m_address.ipv6.addr, item.ipv6.address.addr, 16) != 0) return false;
  const uint32_t scope = local.m_address.ipv6.scope_id;
  return scope == 0 || item.ipv6.address.scope_id == 0 || item.ipv6.address.scope_id == scope;
}

uint32_t triggerCurrentInterface(const RoamTableBlock* list, const SilSockAddress& local) {
  uint32_t found = kTriggerNoInterface;
  for (uint32_t i = 0; i < list->count; ++i) {
    const AdapterRecord& a = list->records[i].adapter;
    for (uint32_t k = 0; k < std::min(a.addressCount, kAdapterMaxAddresses); ++k) {
      if (triggerSameAddress(local, a.addresses[k].address)) found = i;
    }
  }
  return found;
}

std::string triggerNacName(uint32_t state) {
  switch (state) {
    case kNacStateHealthy:
      return "Healthy";
    case kNacStateDisconnect:
      return "Disconnect";
    case kNacStateQuarantine:
      return "Quarantine";
    case kNacStateWarn:
      return "Warn";
    case kNacStateUndefined:
      return "Undefined";
    default:
      return "Remediate-" + std::to_string(state);
  }
}

std::string triggerUtf8(std::u16string_view text) {
  std::string out(text.size() * 3 + 1, '\0');
  size_t count = 0;
  if (failed(utf16ToUtf8(text.data(), text.size(), out.data(), out.size(), &count, false))) return {};
  out.resize(count);
  return out;
}

void triggerLaunch(const PolicyBlob* image, const PolicyAction& action) {
  const auto* launch = policyRecordAt<PolicyLaunchParams>(image, policyActionU64(action));
  if (!launch) return;
  auto& params = const_cast<PolicyLaunchParams&>(*launch);
  policyWordStore(params.one, params.once == 0 ? 1 : 0);
  const std::u16string command(policyText16(image, params.command));
  // Nothing here runs a command: the session core is told and decides.
  clientNotify(kClientNotifyLaunch, static_cast<uint32_t>((command.size() + 1) * sizeof(char16_t)), command.c_str());
}

// --- the passes ------------------------------------------------------------------------------------

// Result of the NAC pass: whether the state changed and was published.
bool triggerNacPass(TriggerState* state, const TriggerContext& context) {
  bool changed = false;
  if (state->nacReady.load() != 1) {
    if (!policySetNacState(kNacStateUndefined, false, u"Please wait...")) return false;
    changed = true;
  } else {
    bool taken = false;
    triggerWalkByPriority([&](const PolicyBlob* image, const PolicyRule& rule) {
      for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
        if (a.code != kPolicyActionNacCompliance || a.kind != kPolicyParamNac) continue;
        auto* nac = const_cast<PolicyNacParams*>(policyRecordAt<PolicyNacParams>(image, policyActionU64(a)));
        if (!nac) continue;
        if (taken) {
          policyWordStore(nac->status, 0);
        } else if (!policyEvaluateRuleConditions(image, &rule, &context, false, nullptr, nullptr, nullptr)) {
          policyWordStore(nac->status, 1);
        } else {
          changed = policySetNacState(nac->level, nac->balloon != 0, policyText16(image, nac->description));
          policyWordStore(nac->status, 2);
          taken = true;
        }
      }
      return true;
    });
    if (!taken) changed = policySetNacState(kNacStateUndefined, false, u"Not defined");
    if (!changed) return false;
  }
  // Publish.
  const uint32_t nac = policyCurrentNacState();
  if (nac == kNacStateUndefined) {
    devInfoPostAttribute(kDevInfoNacState, nullptr, 0);
  } else {
    devInfoPostAttribute(kDevInfoNacState, &nac, sizeof nac);
  }
  if ((nac == kNacStateDisconnect || nac == kNacStateQuarantine) && context.connectionState == kClientStateConnected) {
    clientPostSendDeviceInfo();
  }
  const std::u16string text = policyNacStateText();
  if (policyNacBalloon()) clientShowBalloonText(text.c_str());
  devInfoPostAttribute(kDevInfoNacStateText, text.c_str(), static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t)));
  return true;
}

void triggerBypassPass(const TriggerContext& context) {
  uint32_t bypass = 0;
  triggerWalkByPriority([&](const PolicyBlob* image, const PolicyRule& rule) {
    const PolicyArray<PolicyAction> actions = policyArray<PolicyAction>(image, rule.actions);
    const PolicyAction* found = nullptr;
    for (const PolicyAction& a : actions) {
      if (a.code == kPolicyActionBypass) {
        found = &a;
        break;
      }
    }
    if (!found || !policyEvaluateRuleConditions(image, &rule, &context, false, nullptr, nullptr, nullptr)) {
      return true;
    }
    bypass = policyActionU32(*found) != 0 ? 1 : 0;
    return false;
  });
  clientSetPolicyBypass(bypass);
}

// No include list, applications, application group or reputation lists (the
// exclude list is not looked at).
bool triggerParamsUnrestricted(const PolicyTrafficParams& p) {
  return p.include.count == 0 && p.applications.count == 0 && p.appGroup.isNull() && p.risks.count == 0 &&
         p.categories.count == 0 && p.categoryGroups.count == 0;
}

struct MainPassResult {
  uint32_t mask = 0;
  uint32_t delay = 0;
  uint32_t touched = 0;  // bit per action code
  bool webGatewayActive = false;
  bool printingTaken = false;
  uint32_t printing = 0;
  bool serviceParamsTaken = false;
  uint32_t marker = kPolicyNoMarker;
  bool flowDataTaken = false;
  uint32_t flowDataScope = diags::kFlowCollectionNoOverride;
};

void triggerTouch(MainPassResult& r, uint32_t code) {
  if (code < 32) r.touched |= 1u << code;
}

void triggerRuleActions(PolicyBlob* image, const PolicyRule& rule, bool active, bool fire, MainPassResult& r) {
  for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
    switch (a.code) {
      case kPolicyActionSwg:
        if (image->policyType != kPolicyTypeBuiltin && active) r.webGatewayActive = true;
        break;
      case kPolicyActionLaunch: {
        if (a.kind != kPolicyParamLaunch || !fire || !active) break;
        const auto* launch = policyRecordAt<PolicyLaunchParams>(image, policyActionU64(a));
        if (launch && policyWordLoad(launch->one) != 0) triggerLaunch(image, a);
        break;
      }
      case kPolicyActionLocalPrint:
        if (!r.printingTaken && active) {
          r.printing = policyActionU32(a) != 0 ? 1 : 0;
          r.printingTaken = true;
        }
        break;
      case kPolicyActionServiceParams: {
        if (a.kind != kPolicyParamTraffic || !active || r.serviceParamsTaken) break;
        r.serviceParamsTaken = true;
        const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
        if (params && triggerParamsUnrestricted(*params)) r.marker = params->typeOfService;
        break;
      }
      case kPolicyActionLaunchDiagnostics:
      case kPolicyActionLaunchBandwidthTest: {
        if (!fire || !active) break;
        diags::Notifications* n = diags::notifications();
        if (!n) break;
        const std::string comment =
            a.kind == kPolicyParamComment ? triggerUtf8(policyText16(image, policyActionRef(a))) : std::string();
        const char* text = comment.empty() ? nullptr : comment.c_str();
        if (a.code == kPolicyActionLaunchDiagnostics) {
          n->reportingRunDiagnosticTest(text);
        } else {
          n->reportingRunBandwidthTest(text);
        }
        break;
      }
      case kPolicyActionReauthUser:
        if (fire && active) clientRequestReauthentication();
        break;
      case kPolicyActionFlowData:
        if (a.kind == kPolicyParamEnum && active && !r.flowDataTaken) {
          r.flowDataTaken = true;
          r.flowDataScope = policyActionU32(a);
        }
        break;
      default:
        break;
    }
  }
}

void triggerMainPass(const TriggerContext& context, MainPassResult& r) {
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyNextLoaded(&cursor)) {
    const bool imageChanged = policyWordLoad(image->changed) != 0;
    for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
      for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
        switch (a.code) {
          case kPolicyActionRoute:
          case kPolicyActionHide:
          case kPolicyActionInterfaceBias:
          case kPolicyActionOverride:
          case kPolicyActionLocalPrint:
          case kPolicyActionNoRoam:
            triggerTouch(r, a.code);
            break;
          default:
            break;
        }
      }
      uint8_t tick = 0;
      const bool active = policyEvaluateRuleConditions(image, &rule, &context, true, &r.mask, &r.delay, &tick);
      const bool wasActive = triggerRuleActive(rule);
      policyWordStore(const_cast<PolicyRule&>(rule).active, active ? 1 : 0);
      const bool changed = imageChanged || active != wasActive;
      if (changed) {
        if (active) {
          krv::evt::report(krv::policy::EV_POLICY_ACTIVATED, kEvtLevelDebug, policyText16(image, rule.name));
        } else {
          krv::evt::report(krv::policy::EV_POLICY_DEACTIVATED, kEvtLevelDebug, policyText16(image, rule.name));
        }
        for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) triggerTouch(r, a.code);
      }
      triggerRuleActions(image, rule, active, changed || tick != 0, r);
    }
    policyWordStore(image->changed, 0);
  }
}

// Loads the web-gateway internal policy while an swg action is active and
// evaluates its rules; releases it when none is.
void triggerWebGatewayPass(TriggerState* state, const TriggerContext& context, MainPassResult& r) {
  if (r.webGatewayActive && !state->webGateway) {
    const std::vector<uint8_t> copy = policyLibraryCopy(kPolicyIdWebGatewayInternal);
    const PolicyBlob* loaded =
        copy.empty() ? nullptr : policyLoad(copy.data(), copy.size(), kPolicyLoadNoEvaluation);
    if (loaded) {
      // Keep a reference: walk to the image and stop there.
      PolicyBlob* cursor = nullptr;
      while (PolicyBlob* image = policyNextLoaded(&cursor)) {
        if (image == loaded) {
          state->webGateway = image;
          break;
        }
      }
      if (PolicyStore* store = policyStore()) store->setWebGatewayPolicy(state->webGateway);
    }
    if (PolicyBlob* image = state->webGateway) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        uint8_t tick = 0;
        const bool active = policyEvaluateRuleConditions(image, &rule, &context, true, &r.mask, &r.delay, &tick);
        policyWordStore(const_cast<PolicyRule&>(rule).active, active ? 1 : 0);
      }
      policyWordStore(image->changed, 0);
    }
  } else if (!r.webGatewayActive && state->webGateway) {
    if (PolicyStore* store = policyStore()) {
      if (store->webGatewayPolicy() == state->webGateway) store->setWebGatewayPolicy(nullptr);
    }
    policyRelease(state->webGateway, true);
    state->webGateway = nullptr;
  }
}

}  // namespace

Status policyTakeTriggerInterfaces(RoamTableBlock** out, TriggerContext* context) {
  *out = nullptr;
  RoamTableBlock* interfaces = nullptr;
  if (failed(triggerInterfaceSource().load()(&interfaces)) || !interfaces) return kStatusNoMemory;
  context->interfaces = interfaces;
  context->currentInterface = triggerCurrentInterface(interfaces, context->tunnelLocalAddress);
  *out = interfaces;
  return kStatusSuccess;
}

void policySetTriggerInterfaceSource(TriggerInterfaceSource source) {
  triggerInterfaceSource().store(source ? source : roamCopyInterfaces);
}

bool policyTriggersStart() {
  auto* fresh = new (std::nothrow) TriggerState();
  TriggerState* expected = nullptr;
  if (!fresh || !triggerInstance().compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  policySetCurrentNacState(kNacStateUndefined);
  {
    std::lock_guard<std::mutex> g(serverConditionsLock());
    serverConditionsList().clear();
  }
  if (PolicyStore* store = policyStore()) {
    store->setEvaluationRoutine([](uint32_t) {
      if (policyRunTriggerPass(true)) clientNotifyCode(kClientNotifyPolicyChanged, 0);
    });
  }
  return true;
}

void policyTriggersStop() {
  if (PolicyStore* store = policyStore()) store->setEvaluationRoutine(nullptr);
  TriggerState* state = triggerInstance().exchange(nullptr);
  if (!state) return;
  {
    std::lock_guard<std::mutex> g(state->timerLock);
    tmrCancel(&state->timer, triggerTimerFired, state);
  }
  {
    std::lock_guard<std::mutex> g(serverConditionsLock());
    serverConditionsList().clear();
  }
  policySetCurrentNacState(kNacStateUndefined);
  if (state->webGateway) {
    if (PolicyStore* store = policyStore()) store->setWebGatewayPolicy(nullptr);
    policyRelease(state->webGateway, true);
  }
  policyLibraryClear();
  delete state;
}

Status policyScheduleEvaluationStatus(uint32_t triggerMask, bool immediate) {
  TriggerState* state = triggers();
  if (!state) return kStatusFail;
  if (triggerMask == 0) {
    state->force = true;
  } else if ((state->mask.load(std::memory_order_relaxed) & triggerMask) == 0) {
    return kStatusInvalidArg;
  }
  return triggerArm(state, immediate ? kTriggerImmediateMs : kTriggerDelayMs);
}

bool policyTriggerMaskHas(uint32_t triggerMask) {
  TriggerState* state = triggers();
  return state && (state->mask.load(std::memory_order_relaxed) & triggerMask) != 0;
}

uint32_t policyTriggerMask() {
  TriggerState* state = triggers();
  return state ? state->mask.load() : 0;
}

void policySetNacReady(uint32_t ready) {
  if (TriggerState* state = triggers()) state->nacReady = ready;
}

uint32_t policyGetNacReady() {
  TriggerState* state = triggers();
  return state ? state->nacReady.load() : 0;
}

bool policySetNacState(uint32_t nacState, bool balloon, std::u16string_view text) {
  TriggerState* state = triggers();
  if (!state) return false;
  {
    std::lock_guard<std::mutex> g(state->nacLock);
    if (policyCurrentNacState() == nacState && state->nacBalloon == balloon && state->nacHasText &&
        state->nacText == text) {
      return false;
    }
  }
  krv::evt::report(krv::policy::EV_POLICY_COMPLIANCE_LEVEL_CHANGED, kEvtLevelInfo, triggerNacName(nacState), text,
                   balloon ? 1u : 0u);
  {
    std::lock_guard<std::mutex> g(state->nacLock);
    policySetCurrentNacState(nacState);
    state->nacBalloon = balloon;
    state->nacText.assign(text.begin(), text.end());
    state->nacHasText = true;
  }
  clientNotifyCode(kClientNotifyPolicyChanged, 0);
  return true;
}

std::u16string policyNacStateText() {
  TriggerState* state = triggers();
  if (!state) return {};
  std::lock_guard<std::mutex> g(state->nacLock);
  return state->nacText;
}

bool policyNacBalloon() {
  TriggerState* state = triggers();
  if (!state) return false;
  std::lock_guard<std::mutex> g(state->nacLock);
  return state->nacBalloon;
}

uint32_t policyGeneration() {
  TriggerState* state = triggers();
  return state ? state->generation.load(std::memory_order_acquire) : 0;
}
uint32_t policyLocalPrinting() { return policyLocalSubnetPassthrough() ? 1 : 0; }
uint32_t policyTypeOfServiceMarker() {
  TriggerState* state = triggers();
  return state ? state->marker.load() : kPolicyNoMarker;
}
uint32_t policyFlowDataScope() {
  TriggerState* state = triggers();
  return state ? state->flowDataScope.load() : diags::kFlowCollectionNoOverride;
}

bool policyRunTriggerPass(bool force) {
  TriggerState* state = triggers();
  if (!state) return false;
  if (force) state->force = true;

  TriggerContext context;
  policyFillTriggerContext(&context, true);
  RoamTableBlock* interfaces = nullptr;
  if (failed(policyTakeTriggerInterfaces(&interfaces, &context))) return false;

  const bool result = triggerNacPass(state, context);
  triggerBypassPass(context);
  MainPassResult r;
  triggerMainPass(context, r);
  triggerWebGatewayPass(state, context, r);
  // An edited image swapped in by the subnet list changes what flows match.
  const bool subnetEdit = policyBuildSubnetList();

  state->marker = r.marker;
  hvxSetPolicyMarker(r.marker);
  heapFree(interfaces);

  if (PolicyStore* store = policyStore()) {
    if (store->updateState() == kPolicyUpdateRequested) store->setUpdateState(kPolicyUpdateApplied);
  }
  state->mask = r.mask;
  // The local printing value is the process-wide local-subnet pass-through
  // flag the virtual adapter reads when it builds its include routes.
  policySetLocalSubnetPassthrough(r.printing != 0);

  const bool bypass = isBypassTraffic();
  const uint32_t significantCodes = (1u << kPolicyActionBlock) | (1u << kPolicyActionDisconnect) |
                                    (1u << kPolicyActionAllow) | (1u << kPolicyActionSwg) |
                                    (1u << kPolicyActionPassthru) | (1u << kPolicyActionPassthruByRoute) |
                                    (1u << kPolicyActionLocalPrint) | (1u << kPolicyActionServiceParams);
  const bool significant = bypass != state->savedBypass || state->force.load() || subnetEdit ||
                           (r.touched & significantCodes);
  if (significant) {
    state->generation.fetch_add(1, std::memory_order_acq_rel);
    vpn::proxy::refreshAllFlowPolicies();
    const bool passthroughTouched = (r.touched & (1u << kPolicyActionPassthru)) != 0;
    if ((r.touched & (1u << kPolicyActionPassthruByRoute)) ||
        (passthroughTouched && clientUseLocalProxyForPassthrough() == 0)) {
      vnicRequestUpdateRoutes("policy", 0);
    }
  }
  state->flowDataScope = r.flowDataScope;
  if (diags::Notifications* n = diags::notifications()) n->setFlowDataScope(r.flowDataScope);
  state->savedBypass = bypass;

  if (r.delay != 0) triggerArm(state, r.delay > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : r.delay * 1000);
  const uint32_t rankingCodes = (1u << kPolicyActionRoute) | (1u << kPolicyActionHide) |
                                (1u << kPolicyActionInterfaceBias) | (1u << kPolicyActionOverride) |
                                (1u << kPolicyActionLocalPrint) | (1u << kPolicyActionNoRoam);
  if ((r.touched & rankingCodes) || state->force.load()) {
    state->force = false;
    roamRequestRefresh();
  }
  return result;
}

void policyRefreshServerConditions() {
  TriggerState* state = triggers();
  if (!state) return;
  uint32_t changed = 0;
  {
    std::lock_guard<std::mutex> g(serverConditionsLock());
    changed = serverConditionsRebuild(serverConditionsList());
  }
  if (changed && (state->mask.load() & kTriggerServerExternal)) triggerArm(state, kTriggerDelayMs);
}

void policyAppendFileNameRecords(uint8_t* buffer, uint32_t size, uint32_t* offset) {
  if (!offset) return;
  const auto put = [&](uint16_t id, const std::u16string& text, uint32_t length) {
    const uint32_t at = *offset;
    *offset += 4 + length;
    if (!buffer || *offset > size || *offset < at) return;
    const uint16_t header[2] = {id, static_cast<uint16_t>(length)};
    std::memcpy(buffer + at, header, 4);
    std::memset(buffer + at + 4, 0, length);
    std::memcpy(buffer + at + 4, text.data(), std::min<size_t>(text.size() * 2, length));
  };
  put(kDevInfoFileNameRequest, u"", 0);
  std::vector<std::u16string> seen;
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyNextLoaded(&cursor)) {
    for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
      for (const PolicyCondition& c : policyArray<PolicyCondition>(image, rule.conditions)) {
        if (c.code != kPolicyCondFileName) continue;
        const std::u16string text(policyText16(image, policyConditionRef(c)));
        if (text.size() >= 0x7FFE) continue;
        bool known = false;
        for (const std::u16string& s : seen) {
          if (s.size() != text.size()) continue;
          known = std::equal(s.begin(), s.end(), text.begin(), [](char16_t a, char16_t b) {
            const auto up = [](char16_t u) { return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u; };
            return up(a) == up(b);
          });
          if (known) break;
        }
        if (known) continue;
        seen.push_back(text);
        put(kDevInfoFileName, text, static_cast<uint32_t>(((text.size() + 1) * 2 + 3) & ~size_t{3}));
      }
    }
  }
}

void policyRunLaunchActions() {
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyNextLoaded(&cursor)) {
    for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
      for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
        if (a.code != kPolicyActionLaunch || a.kind != kPolicyParamLaunch) continue;
        auto* launch = const_cast<PolicyLaunchParams*>(policyRecordAt<PolicyLaunchParams>(image, policyActionU64(a)));
        if (!launch) continue;
        policyWordStore(launch->one, 1);
        if (triggerRuleActive(rule)) triggerLaunch(image, a);
      }
    }
  }
}

void policyLibraryInstall(const uint8_t* buffer, uint64_t length) {
  uint64_t offset = 0;
  while (buffer && length - offset >= sizeof(PolicyBlobHeader)) {
    const uint64_t total = policyLoadU64(buffer + offset);
    if (total < sizeof(PolicyBlobHeader) || total > length - offset) break;
    if (!policyValidateBlob(buffer + offset, total)) break;
    const uint32_t id = policyLoadU32(buffer + offset + offsetof(PolicyBlobHeader, policyId));
    try {
      std::vector<uint8_t> copy(buffer + offset, buffer + offset + total);
      PolicyLibrary& library = policyLibrary();
      std::lock_guard<std::mutex> g(library.lock);
      std::erase_if(library.images, [&](const std::vector<uint8_t>& image) {
        return policyLoadU32(image.data() + offsetof(PolicyBlobHeader, policyId)) == id;
      });
      library.images.insert(library.images.begin(), std::move(copy));
    } catch (const std::bad_alloc&) {
      // Nothing is added when memory is short.
    }
    offset += total;
  }
}

std::vector<uint8_t> policyLibraryCopy(uint32_t policyId) {
  PolicyLibrary& library = policyLibrary();
  std::lock_guard<std::mutex> g(library.lock);
  for (const std::vector<uint8_t>& image : library.images) {
    if (policyLoadU32(image.data() + offsetof(PolicyBlobHeader, policyId)) != policyId) continue;
    try {
      std::vector<uint8_t> copy = image;
      const uint64_t cleared = 0;
      std::memcpy(copy.data() + offsetof(PolicyBlobHeader, listLink), &cleared, sizeof cleared);
      return copy;
    } catch (const std::bad_alloc&) {
      return {};
    }
  }
  return {};
}

void policyLibraryClear() {
  PolicyLibrary& library = policyLibrary();
  std::lock_guard<std::mutex> g(library.lock);
  library.images.clear();
}

const PolicyBlob* policyWebGatewayPolicy() {
  TriggerState* state = triggers();
  return state ? state->webGateway : nullptr;
}
