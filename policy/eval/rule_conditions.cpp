#include "policy/eval/rule_conditions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_queries.h"
#include "net/roam/roam_table.h"
#include "policy/eval/server_conditions.h"
#include "policy/image/policy_vocabulary.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_schedule.h"
#include "session/extension_state/vpn_extension_info.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/time_functions.h"
#include "services/session/session_services.h"

namespace {

constexpr uint32_t kAllProducts = 0xFFFFFFFF;
constexpr uint32_t kRoamTextUnits = 256;

std::atomic<uint32_t>& conditionNacState() {
  static std::atomic<uint32_t> state{kNacStateUndefined};
  return state;
}

bool conditionNegative(uint32_t op) {
  return op == kPolicyOpNeq || op == kPolicyOpNotPresent || op == kPolicyOpNotContains;
}

// What an absent value answers: true for the negative operators only.
bool conditionAbsent(uint32_t op) { return conditionNegative(op); }

std::u16string conditionAttributeText(const DevInfoAttribute* a) {
  std::u16string text;
  if (!a) return text;
  const size_t units = a->length / sizeof(char16_t);
  for (size_t i = 0; i < units; ++i) {
    char16_t u;
    std::memcpy(&u, a->value + i * sizeof(char16_t), sizeof u);
    if (u == 0) break;
    text.push_back(u);
  }
  return text;
}

bool conditionEqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// One call's evaluation state: per level the result and the three product
// masks, the cached product kind masks and device attributes.
class RuleConditionEvaluator {
 public:
  RuleConditionEvaluator(const PolicyBlob* image, const TriggerContext* context, uint32_t* delayOut,
                         uint8_t* tickOut)
      : image_(image), context_(context), delayOut_(delayOut), tickOut_(tickOut) {}

  bool evaluate(const PolicyRule* rule, bool writeStates, uint32_t* maskOut) {
    uint32_t level = 0;
    result_[0] = true;
    resetMasks(0);
    for (const PolicyCondition& c : policyArray<PolicyCondition>(image_, rule->conditions)) {
      if (maskOut) *maskOut |= policyTriggerBit(c.code);
      bool r = false;
      uint32_t m = kAllProducts;
      if (c.code == kPolicyCondAndNotOpen) {
        if (level >= kConditionMaxLevel) return false;
        ++level;
        result_[level] = true;
        resetMasks(level);
        r = true;
      } else if (c.code == kPolicyCondAndNotClose) {
        // A close without its open (possible in a persisted image) makes the rule false.
        if (level == 0) return false;
        --level;
        r = !result_[level + 1];
      } else {
        r = condition(c, level, &m);
      }
      if (writeStates) {
        policyWordStore(const_cast<PolicyCondition&>(c).state, m != kAllProducts || r ? m : 0);
      }
      result_[level] = result_[level] && r;
    }
    return result_[0];
  }

 private:
  void resetMasks(uint32_t level) {
    for (uint32_t& m : productMask_[level]) m = kAllProducts;
  }

  void offerDelay(int64_t seconds) {
    if (!delayOut_ || seconds <= 0) return;
    const uint32_t d = seconds > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(seconds);
    if (*delayOut_ == 0 || d < *delayOut_) *delayOut_ = d;
  }

  std::u16string_view conditionText(const PolicyCondition& c) const {
    return policyText16(image_, policyConditionRef(c));
  }

  const RoamInterface* currentInterface() const {
    const RoamTableBlock* list = context_->interfaces;
    if (!list || context_->currentInterface >= list->count) return nullptr;
    return &list->records[context_->currentInterface];
  }

  static bool eligible(const RoamInterface& r) {
    return r.adapter.linkConnected != 0 && (r.adapter.flags & 0x7) == 0;
  }

  // The interface walk: `test` answers 1 true, 0 false, -1 skip this
  // interface, -2 the property could not be read.
  template <class Test>
  bool interfaceWalk(const PolicyCondition& c, Test test) const {
    if (!c.anyInterface) {
      const RoamInterface* r = currentInterface();
      if (!r) return conditionAbsent(c.op);
      const int v = test(*r, false);
      return v < 0 ? conditionAbsent(c.op) : v == 1;
    }
    const bool negative = conditionNegative(c.op);
    bool result = negative;
    const RoamTableBlock* list = context_->interfaces;
    for (uint32_t i = 0; list && i < list->count; ++i) {
      const RoamInterface& r = list->records[i];
      if (!eligible(r)) continue;
      const int v = test(r, true);
      if (v == -1) continue;
      if (v == -2) break;
      result = negative ? (result && v == 1) : (result || v == 1);
    }
    return result;
  }

  bool textWalk(const PolicyCondition& c, uint32_t selector) const {
    const std::u16string_view expected = conditionText(c);
    return interfaceWalk(c, [&](const RoamInterface& r, bool walking) {
      char16_t buffer[kRoamTextUnits + 1] = {};
      uint32_t needed = 0;
      const Status s = roamInterfaceGetString(&r, selector, buffer, kRoamTextUnits + 1, &needed);
      if (failed(s) || s == kStatusMoreData) return -2;
      const std::u16string_view text(buffer);
      if (text.empty() && !walking) return policyCompareText(std::nullopt, expected, c.op) ? 1 : 0;
      return policyCompareText(text, expected, c.op) ? 1 : 0;
    });
  }

  template <class Each>
  bool addressMatch(const PolicyCondition& c, Each each) const {
    bool match = false;
    const BlobRef pairs = policyConditionRef(c);
    const auto test = [&](const RoamInterface& r) {
      each(r, [&](const SilSockAddress& a) {
        if (!match && policyMatchConditionAddresses(&a, image_, pairs)) match = true;
      });
    };
    if (c.anyInterface) {
      const RoamTableBlock* list = context_->interfaces;
      for (uint32_t i = 0; list && i < list->count; ++i) {
        if (eligible(list->records[i])) test(list->records[i]);
      }
    } else if (const RoamInterface* r = currentInterface()) {
      test(*r);
    }
    return conditionAbsent(c.op) != match;
  }

  bool compareU32(int64_t actual, const PolicyCondition& c) const {
    return policyCompareNumbers(actual, static_cast<int32_t>(policyConditionU32(c)), c.op);
  }

  // Ordered comparison of version fields: the first that differs decides.
  static bool compareFields(const uint32_t* actual, const uint32_t* expected, size_t count, size_t wildFrom,
                            uint32_t op) {
    for (size_t i = 0; i < count; ++i) {
      if (i >= wildFrom && expected[i] == 0xFFFFFFFF) break;
      if (actual[i] != expected[i]) {
        return policyCompareNumbers(static_cast<int32_t>(actual[i]), static_cast<int32_t>(expected[i]), op);
      }
    }
    return policyCompareNumbers(0, 0, op);
  }

  bool osCondition(const PolicyCondition& c) {
    const auto* expected = policyRecordAt<PolicyOsVersion>(image_, policyConditionU64(c));
    if (!osLooked_) {
      osLooked_ = true;
      const DevInfoAttribute* a = devInfoFindAttribute(kDevInfoOsRecord);
      if (a && a->length == sizeof(PolicyOsVersion)) {
        std::memcpy(&os_, a->value, sizeof os_);
        osPresent_ = true;
      }
    }
    if (!expected || !osPresent_) return false;
    const auto fits = [](uint32_t actual, uint32_t wanted) { return wanted == 0xFFFFFFFF || actual == wanted; };
    if (!fits(os_.platform, expected->platform) || !fits(os_.architecture, expected->architecture) ||
        !fits(os_.processor, expected->processor)) {
      return false;
    }
    const uint32_t actual[] = {os_.major, os_.minor, os_.build};
    const uint32_t wanted[] = {expected->major, expected->minor, expected->build};
    return compareFields(actual, wanted, 3, 0, c.op);
  }

  bool clientVersionCondition(const PolicyCondition& c) const {
    const auto* expected = policyRecordAt<PolicyClientVersion>(image_, policyConditionU64(c));
    if (!expected) return false;
    const uint32_t actual[] = {kClientVersionMajor, kClientVersionMinor, kClientVersionBuild};
    const uint32_t wanted[] = {expected->major, expected->minor, expected->build};
    return compareFields(actual, wanted, 3, 1, c.op);
  }

  bool nacCondition(const PolicyCondition& c) const {
    uint32_t state = policyCurrentNacState();
    if (state == kNacStateUndefined) return conditionAbsent(c.op);
    if (c.op == kPolicyOpPresent) return true;
    if (c.op == kPolicyOpNotPresent) return false;
    if (state == kNacStateDisconnect || state == kNacStateQuarantine) state = 0;
    return compareU32(static_cast<int32_t>(state), c);
  }

  bool attributeTextCondition(const PolicyCondition& c, uint16_t id) const {
    const std::u16string text = conditionAttributeText(devInfoFindAttribute(id));
    if (text.empty()) return policyCompareText(std::nullopt, conditionText(c), c.op);
    return policyCompareText(text, conditionText(c), c.op);
  }

  bool reachCondition(const PolicyCondition& c) {
    if (VpnExtensionInfo::isSuspended()) return false;
    const uint32_t state = context_->connectionState;
    const bool inState = c.code == kPolicyCondReach
                             ? state == kClientStateConnected
                             : state == kClientStateConnecting || state == kClientStateUnreachable;
    if (!inState) return false;
    const uint32_t value = policyConditionU32(c);
    const uint32_t seconds = context_->secondsInState;
    if (value > seconds) offerDelay(static_cast<int64_t>(value) - seconds);
    return policyCompareNumbers(static_cast<int32_t>(seconds), static_cast<int32_t>(value), c.op);
  }

  bool listedName(uint16_t id, std::u16string_view name) const {
    for (const DevInfoAttribute* a = devInfoAttributeListHead(); a; a = a->next) {
      if (a->id == id && conditionEqualsIgnoringCase(conditionAttributeText(a), name)) return true;
    }
    return false;
  }

  bool extCondition(const PolicyCondition& c) const {
    const auto* kv = policyRecordAt<PolicyKeyValue>(image_, policyConditionU64(c));
    if (!kv) return false;
    const std::u16string_view name = policyText16(image_, kv->name);
    const std::u16string_view expected =
        kv->valueType == kPolicyValueString ? policyText16(image_, policyLoadRef(kv->value)) : std::u16string_view();
    for (const DevInfoAttribute* a = devInfoAttributeListHead(); a; a = a->next) {
      if (a->id != kDevInfoExtCondition || a->length < 4) continue;
      const size_t units = a->length / sizeof(char16_t);
      std::u16string all(units, u'\0');
      std::memcpy(all.data(), a->value, units * sizeof(char16_t));
      const size_t end = all.find(u'\0');
      if (end == std::u16string::npos) continue;
      if (!conditionEqualsIgnoringCase(std::u16string_view(all).substr(0, end), name)) continue;
      std::u16string_view value = std::u16string_view(all).substr(end + 1);
      value = value.substr(0, value.find(u'\0'));
      return policyCompareText(value, expected, c.op);
    }
    return conditionAbsent(c.op);
  }

  bool serverExternalCondition(const PolicyCondition& c) const {
    const auto* kv = policyRecordAt<PolicyKeyValue>(image_, policyConditionU64(c));
    if (!kv) return false;
    const std::u16string_view name = policyText16(image_, kv->name);
    const std::u16string_view expected =
        kv->valueType == kPolicyValueString ? policyText16(image_, policyLoadRef(kv->value)) : std::u16string_view();
    std::lock_guard<std::mutex> g(serverConditionsLock());
    const std::vector<uint8_t>& list = serverConditionsList();
    if (list.empty()) return false;
    const std::optional<std::u16string> value = serverConditionsLookup(list, name);
    if (!value) return conditionAbsent(c.op);
    return policyCompareText(std::u16string_view(*value), expected, c.op);
  }

  bool autoUpdateCondition(const PolicyCondition& c) const {
    const DevInfoAttribute* a = devInfoFindAttribute(kDevInfoAutoUpdate);
    if (!a) return conditionAbsent(c.op);
    if (c.op == kPolicyOpPresent) return true;
    if (c.op == kPolicyOpNotPresent) return false;
    if (a->length != 4) return true;
    return compareU32(static_cast<int32_t>(policyLoadU32(a->value)), c);
  }

  bool batteryCondition(const PolicyCondition& c) {
    if (!batteryLooked_) {
      batteryLooked_ = true;
      const DevInfoAttribute* a = devInfoFindAttribute(kDevInfoBattery);
      if (a && a->length == 20 && policyLoadU32(a->value) == 1) {
        battery_ = std::min<uint32_t>(policyLoadU32(a->value + 8), 100);
      }
    }
    return compareU32(battery_, c);
  }

  bool flagCondition(const PolicyCondition& c, bool actual) const {
    const bool wanted = policyConditionU32(c) != 0;
    if (c.op == kPolicyOpEq) return actual == wanted;
    if (c.op == kPolicyOpNeq) return actual != wanted;
    return false;
  }

  bool productCondition(const PolicyCondition& c, uint32_t level, uint32_t* m) {
    const uint32_t property = policyProductAttributeId(c.code);
    if (property == 0) return false;
    const uint32_t category = c.code >> 8;
    const uint32_t valueType = policyConditionValueType(c);
    const bool absence = policyAbsenceSatisfies(c, valueType);
    const DevInfoAttribute* list = devInfoAttributeListHead();
    int64_t now = static_cast<int64_t>(context_->utcTime);
    if (category == kPolicyProductCategoryFirewall) {
      *m = policyMatchProducts(list, kDevInfoFirewallRecord, static_cast<uint16_t>(property), image_, c, c.op,
                               valueType, absence, now, 0);
      uint32_t& mask = productMask_[level][2];
      mask &= *m;
      return mask != 0;
    }
    const uint32_t slot = category == kPolicyProductCategoryAntivirus ? 0 : 1;
    if (!kindKnown_[slot]) {
      kindKnown_[slot] = true;
      kindMask_[slot] = policyMatchProducts(list, kDevInfoProductRecord, kDevInfoProductKind, image_, c, kPolicyOpEq,
                                            kPolicyValueTypeProductKind, false, now, slot + 1);
    }
    uint32_t& mask = productMask_[level][slot];
    if (mask == kAllProducts) mask = kindMask_[slot];
    if (kindMask_[slot] == 0 && absence) return true;
    *m = policyMatchProducts(list, kDevInfoProductRecord, static_cast<uint16_t>(property), image_, c, c.op, valueType,
                             absence, now, 0) &
         kindMask_[slot];
    mask &= *m;
    return mask != 0;
  }

  bool condition(const PolicyCondition& c, uint32_t level, uint32_t* m) {
    const uint32_t category = c.code >> 8;
    if (category >= kPolicyProductCategoryAntivirus && category <= kPolicyProductCategoryFirewall) {
      return productCondition(c, level, m);
    }
    switch (c.code) {
      case kPolicyCondAny:
        return true;
      case kPolicyCondDateTime: {
        auto* schedule = const_cast<PolicySchedule*>(policyRecordAt<PolicySchedule>(image_, policyConditionU64(c)));
        if (!schedule) return false;
        int64_t delay = 0;
        uint8_t tick = 0;
        const bool active = policyEvaluateSchedule(schedule, static_cast<int64_t>(context_->localTime), &delay, &tick,
                                                   const_cast<PolicyBlob*>(image_));
        offerDelay(delay);
        if (tickOut_ && tick) *tickOut_ = tick;
        return active;
      }
      case kPolicyCondOs:
        return osCondition(c);
      case kPolicyCondClientVersion:
        return clientVersionCondition(c);
      case kPolicyCondNacComplianceTrigger:
        return nacCondition(c);
      case kPolicyCondServicePack:
        return attributeTextCondition(c, kDevInfoServicePack);
      case kPolicyCondSubplatform:
        return attributeTextCondition(c, kDevInfoSubplatform);
      case kPolicyCondUnreach:
      case kPolicyCondReach:
        return reachCondition(c);
      case kPolicyCondGatewayAddress: {
        if (context_->connectionState != kClientStateConnected) return false;
        const bool match = policyMatchConditionAddresses(&context_->serverAddress, image_, policyConditionRef(c));
        return conditionNegative(c.op) ? !match : match;
      }
      case kPolicyCondSpeed: {
        const uint64_t wanted = policyConditionU64(c);
        return interfaceWalk(c, [&](const RoamInterface& r, bool) {
          uint64_t speed = 0;
          if (failed(roamInterfaceGetLinkSpeed(&r, kRoamLinkSpeedRx, &speed))) return -2;
          const int64_t difference = static_cast<int64_t>(speed - wanted);
          return policyCompareNumbers(difference, 0, c.op) ? 1 : 0;
        });
      }
      case kPolicyCondInterface:
        return textWalk(c, kRoamStringDisplayName);
      case kPolicyCondApSsid:
        return textWalk(c, kRoamStringSsid);
      case kPolicyCondDomain:
        return textWalk(c, kRoamStringDnsSuffix);
      case kPolicyCondFriendlyName:
        return textWalk(c, kRoamStringSecondName);
      case kPolicyCondInterfacePnpHwId:
        return textWalk(c, 5);
      case kPolicyCondApMac: {
        const std::span<const uint8_t> expected = policyBytes(image_, policyConditionRef(c));
        return interfaceWalk(c, [&](const RoamInterface& r, bool) {
          uint8_t bssid[kRoamBssidMaxBytes] = {};
          uint32_t length = 0;
          if (failed(roamInterfaceGetBssid(&r, kRoamBssid, bssid, sizeof bssid, &length))) return -2;
          if (length == 0) return -1;
          return policyCompareBytes(std::span<const uint8_t>(bssid, length), expected, c.op) ? 1 : 0;
        });
      }
      case kPolicyCondPop:
        return addressMatch(c, [](const RoamInterface& r, auto&& match) {
          const uint32_t n = std::min(r.adapter.addressCount, kAdapterMaxAddresses);
          for (uint32_t i = 0; i < n; ++i) {
            // The socket address of the net address (an IPv4 one ends with its prefix length).
            SilSockAddress a{};
            const tagSIL_NETADDRESS_GENERIC& net = r.adapter.addresses[i].address;
            std::memcpy(&a, &net, silFamily(net) == kSilFamilyIpv4 ? sizeof(tagSIL_SOCKADDRESS_IPV4) : sizeof a);
            match(a);
          }
        });
      case kPolicyCondDns:
        return addressMatch(c, [](const RoamInterface& r, auto&& match) {
          const uint32_t n = std::min(r.adapter.dnsServerCount, kAdapterMaxDnsServers);
          for (uint32_t i = 0; i < n; ++i) {
            SilSockAddress a{};
            std::memcpy(&a, &r.adapter.dnsServers[i], sizeof(SilAddress));
            silSetPort(&a, 0);
            match(a);
          }
        });
      case kPolicyCondWins:
        return conditionAbsent(c.op);
      case kPolicyCondInterfaceCost:
      case kPolicyCondIsVnic:
      case kPolicyCondApSecurity: {
        const uint32_t selector = c.code == kPolicyCondInterfaceCost ? kRoamFlagReserved
                                  : c.code == kPolicyCondIsVnic      ? kRoamFlagVnic
                                                                     : kRoamFlagSecurityEnabled;
        const uint32_t wanted = policyConditionU32(c);
        return interfaceWalk(c, [&](const RoamInterface& r, bool) {
          uint8_t flag = 0;
          if (failed(roamInterfaceGetFlag(&r, selector, &flag))) return -2;
          if (c.op == kPolicyOpEq) return flag == wanted ? 1 : 0;
          if (c.op == kPolicyOpNeq) return flag != wanted ? 1 : 0;
          return 0;
        });
      }
      case kPolicyCondInterfaceType:
        return interfaceWalk(c, [&](const RoamInterface& r, bool) {
          uint32_t type = 0;
          if (failed(roamInterfaceGetMediaType(&r, kRoamMediaType, &type))) return -2;
          return compareU32(static_cast<int32_t>(type), c) ? 1 : 0;
        });
      case kPolicyCondRoamed:
        return context_->roamed != 0;
      case kPolicyCondPatchInstalled: {
        const bool found = listedName(kDevInfoPatch, conditionText(c));
        const bool positive = c.op == kPolicyOpEq || c.op == kPolicyOpPresent;
        return found ? positive : !positive;
      }
      case kPolicyCondProcessName: {
        const std::u16string name(conditionText(c));
        const bool running = appTableIsAppRunning(name.c_str());
        return c.op == kPolicyOpPresent ? running : !running;
      }
      case kPolicyCondFileName: {
        const bool found = listedName(kDevInfoFileName, conditionText(c));
        return c.op == kPolicyOpPresent ? found : !found;
      }
      case kPolicyCondRegistryKey:
        return false;
      case kPolicyCondExtCondition:
        return extCondition(c);
      case kPolicyCondAutoUpdate:
        return autoUpdateCondition(c);
      case kPolicyCondAttended:
        return flagCondition(c, context_->attended != 0);
      case kPolicyCondConnected:
        return flagCondition(c, context_->connectionState == kClientStateConnected ||
                                    context_->connectionState == kClientStateUnreachable);
      case kPolicyCondBattery:
        return batteryCondition(c);
      case kPolicyCondServerExternal:
        return serverExternalCondition(c);
      default:
        return false;
    }
  }

  const PolicyBlob* image_;
  const TriggerContext* context_;
  uint32_t* delayOut_;
  uint8_t* tickOut_;
  bool result_[kConditionMaxLevel + 1] = {};
  uint32_t productMask_[kConditionMaxLevel + 1][3] = {};
  bool kindKnown_[2] = {};
  uint32_t kindMask_[2] = {};
  bool osLooked_ = false;
  bool osPresent_ = false;
  PolicyOsVersion os_{};
  bool batteryLooked_ = false;
  uint32_t battery_ = 100;
};

// A rule evaluation carried to the engine thread; the side finishing second
// frees it.
struct RuleEvaluationRequest {
  RequestBlock block{};
  RtAutoEvent done;
  std::atomic<uint32_t> references{2};
  // 0 waiting, 1 running on the engine thread, 2 given up by the caller
  // (the image may be gone then, so the evaluation must not start).
  std::atomic<uint32_t> phase{0};
  const PolicyBlob* image = nullptr;
  const PolicyRule* rule = nullptr;
  TriggerContext context{};
  bool writeStates = false;
  uint32_t mask = 0;
  uint32_t delay = 0;
  uint8_t tick = 0;
  bool result = false;
};

void ruleEvaluationRequestRelease(RuleEvaluationRequest* request) {
  if (request->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rtEventDestroy(&request->done);
    heapDelete(request);
  }
}

Status ruleEvaluationRequestRun(void* context, Status) {
  auto* request = static_cast<RuleEvaluationRequest*>(context);
  uint32_t waiting = 0;
  if (request->phase.compare_exchange_strong(waiting, 1, std::memory_order_acq_rel)) request->result = policyEvaluateRuleConditions(request->image, request->rule, &request->context,
                                                 request->writeStates, &request->mask, &request->delay,
                                                 &request->tick);
  rtAutoEventSignal(&request->done);
  ruleEvaluationRequestRelease(request);
  return kStatusSuccess;
}

}  // namespace

uint32_t policyCurrentNacState() { return conditionNacState().load(std::memory_order_acquire); }
void policySetCurrentNacState(uint32_t state) { conditionNacState().store(state, std::memory_order_release); }

bool policyEvaluateRuleConditions(const PolicyBlob* image, const PolicyRule* rule, const TriggerContext* context,
                                  bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut) {
  if (!image || !rule || !context) return false;
  RuleConditionEvaluator evaluator(image, context, delayOut, tickOut);
  return evaluator.evaluate(rule, writeStates, maskOut);
}

uint32_t policyFillTriggerContext(TriggerContext* context, bool takeRoamed) {
  if (!context) return 0;
  std::memset(context, 0, sizeof *context);
  context->currentInterface = kTriggerNoInterface;
  context->connectionState = clientGetConnectionState();
  context->attended = 1;
  context->secondsInState = clientMsSinceStateChange() / 1000;
  int64_t now = 0;
  if (succeeded(getUnixTime(&now))) context->utcTime = static_cast<uint64_t>(now);
  if (succeeded(getLocalUnixTime(&now))) context->localTime = static_cast<uint64_t>(now);
  const Status status = clientGetPeerAddresses(&context->serverAddress, &context->tunnelLocalAddress);
  if (!takeRoamed) return static_cast<uint32_t>(status);
  context->roamed = clientTakeRoamedFlag() ? 1 : 0;
  return context->roamed;
}

RuleEvaluationTimeouts& ruleEvaluationTimeouts() {
  static RuleEvaluationTimeouts timeouts;
  return timeouts;
}

bool policyRunRuleEvaluation(const PolicyBlob* image, const PolicyRule* rule, const TriggerContext* context,
                             bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut) {
  if (!rpcThreadRegistered() || rpcIsCurrentThread()) {
    return policyEvaluateRuleConditions(image, rule, context, writeStates, maskOut, delayOut, tickOut);
  }
  if (!image || !rule || !context) return false;
  auto* request = heapNew<RuleEvaluationRequest>(utilityHeap(), 0);
  if (!request) return false;
  rtAutoEventInit(&request->done);
  request->image = image;
  request->rule = rule;
  request->context = *context;
  request->writeStates = writeStates;
  request->delay = delayOut ? *delayOut : 0;
  request->block.requestCode = kRpcRequestCallRoutine;
  request->block.completion = ruleEvaluationRequestRun;
  request->block.completionContext = request;
  if (failed(rpcQueueRequest(&request->block, 0))) {
    request->references.store(1);
    ruleEvaluationRequestRelease(request);
    return false;
  }
  const uint64_t timeout = ruleEvaluationTimeouts().waitMs;
  bool finished = rtAutoEventWait(&request->done, &timeout) == kStatusSuccess;
  uint32_t waiting = 0;
  if (!finished && !request->phase.compare_exchange_strong(waiting, 2, std::memory_order_acq_rel)) {
    // Already running on the engine thread: it reads the caller's image, so
    // wait for it to end.
    finished = rtAutoEventWait(&request->done, nullptr) == kStatusSuccess;
  }
  bool result = false;
  if (finished) {
    result = request->result;
    if (maskOut) *maskOut |= request->mask;
    if (delayOut) *delayOut = request->delay;
    if (tickOut && request->tick) *tickOut = request->tick;
  }
  ruleEvaluationRequestRelease(request);
  return result;
}
