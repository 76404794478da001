#include "extension/dump/rulesets/ruleset_dump.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "services/policy/policy_blob.h"
#include "policy/store/policy_match.h"
#include "base/ip/address_text.h"
#include "shared/guid.h"
#include "base/packet/ip_protocol.h"

namespace {

// --- name tables ---------------------------------------------------------------------------

constexpr DumpValueName kRulesetTypeNames[] = {{"STATIC_OUTSIDE_TUNNEL", 1}, {"PUSHED_OUTSIDE_TUNNEL", 3},
                                               {"PUSHED_BLOCK", 4},          {"STATIC", 5},
                                               {"EPHEMERAL", 2},             {"PUSHED", 6},
                                               {"UNKNOWN", 0},               {nullptr, 0}};
constexpr DumpValueName kRulesetClassNames[] = {{"POLICY", 0}, {"NAC", 1}, {nullptr, 0}};
constexpr DumpValueName kOperatorNames[] = {{"==", 1},       {"!=", 2},        {"<", 3},
                                            {"<=", 4},       {">", 5},         {">=", 6},
                                            {"PRESENT", 7},  {"CONTAINS", 9},  {"NOT-PRESENT", 8},
                                            {"NOT-CONTAINS", 10}, {"WILDCARD", 11}, {nullptr, 0}};
constexpr DumpValueName kActionTypeNames[] = {{"BLOCK", 1},
                                              {"KILL", 2},
                                              {"DISCONNECT", 2},
                                              {"INSIDE_TUNNEL", 3},
                                              {"INSIDE_TUNNEL+OUTSIDE_TUNNEL", 7},
                                              {"OUTSIDE_TUNNEL", 5},
                                              {"OUTSIDE_TUNNEL_BY_ROUTE", 6},
                                              {"SWG", 4},
                                              {"ROUTE", 8},
                                              {"KRHIDE", 9},
                                              {"NOROAM", 14},
                                              {"IFACE_BIAS", 10},
                                              {"OVERRIDE", 11},
                                              {"LAUNCH", 12},
                                              {"LAUNCH-BANDWIDTH-TEST", 19},
                                              {"LAUNCH-DIAGNOSTICS", 18},
                                              {"LOCAL-NETWORKING", 13},
                                              {"SERVICE-PARAMETERS", 15},
                                              {"SET-NAC-STATE", 16},
                                              {"BYPASS", 17},
                                              {"SET-FLOWDATA", 20},
                                              {nullptr, 0}};
constexpr DumpValueName kValueKindNames[] = {{"[NETAPP]", 1}, {"[ULONG64]", 2}, {"[APP]", 3},  {"[BOOL]", 4},
                                             {"[NAC]", 5},    {"[TEXT]", 6},    {"[DWORD]", 7}, {"[ADDR]", 8},
                                             {nullptr, 0}};
constexpr DumpValueName kRecurrenceNames[] = {{"minutes", 0}, {"hours", 1}, {"days", 2},  {"weeks", 3},
                                              {"months", 4},  {"years", 5}, {nullptr, 0}};
constexpr DumpValueName kWeekOfMonthNames[] = {{"the first week of the month", 1},
                                               {"the second week of the month", 2},
                                               {"the third week of the month", 3},
                                               {"the fourth week of the month", 4},
                                               {"the last week of the month", 0xFFFFFFFFu},
                                               {nullptr, 0}};
constexpr const char* kWeekdayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr DumpValueName kInterfaceTypeNames[] = {
    {"Unknown", 0}, {"Ethernet", 1}, {"WiFi", 2}, {"Cellular", 3}, {nullptr, 0}};
constexpr DumpValueName kTriggerTypeNames[] = {
    {"MAX_SPEED", 769},        {"IFACE_EXISTS", 770},       {"TIME", 258},
    {"SSID", 771},             {"AP_MAC", 772},             {"AP_SEC", 782},
    {"QOR_UNREACHABLE", 513},  {"OS_INFO", 259},            {"OS_SUBPLATFORM", 263},
    {"OS_SERVICE_PACK", 262},  {"KR_VERSION", 260},         {"QOR_REACHABLE", 514},
    {"BATTERY", 3585},         {"ATTENDED", 3329},          {"CONNECTED", 3330},
    {"POP", 773},              {"QOR_GWS_ADDR", 515},       {"WINS", 774},
    {"DNS", 775},              {"DNS_DOMAIN", 776},         {"FRIENDLY_NAME", 777},
    {"IFACE_PNP_HW_ID", 779},  {"IFACE_COST", 778},         {"IFACE_TYPE", 780},
    {"IS_VNIC", 781},          {"DEFAULT", 257},            {"NOT_BEGIN", 264},
    {"NOT_END", 265},          {"AV_INSTALLED", 1025},      {"AV_RTP_ENABLED", 1026},
    {"AV_THREATFREE", 1027},   {"AV_BRAND", 1028},          {"AV_PRODUCT", 1029},
    {"AV_VERSION", 1030},      {"AV_VIRUS_DEF_VERSION", 1031}, {"AV_VIRUS_DEF_DATE", 1032},
    {"AV_LAST_SCAN", 1033},    {"AS_INSTALLED", 1281},      {"AS_RTP_ENABLED", 1282},
    {"AS_THREATFREE", 1283},   {"AS_BRAND", 1284},          {"AS_PRODUCT", 1285},
    {"AS_VERSION", 1286},      {"AS_VIRUS_DEF_VERSION", 1287}, {"AS_VIRUS_DEF_DATE", 1288},
    {"AS_LAST_SCAN", 1289},    {"FW_INSTALLED", 1537},      {"FW_RUNNING", 1538},
    {"FW_BRAND", 1540},        {"FW_PRODUCT", 1541},        {"FW_VERSION", 1542},
    {"AU_LEVEL", 3073},        {"AU_PATCH", 1794},          {"PROCESS", 2049},
    {"FILE_EXISTS", 2305},     {"REGISTRY_KEY", 2561},      {"EXTERNAL", 2817},
    {"SERVER_EXTERNAL", 4097}, {"COMPLIANCE_LEVEL", 261},   {"ROAMED", 783},
    {nullptr, 0}};
static_assert(std::size(kTriggerTypeNames) == 61);

constexpr uint32_t kTriggerNotBegin = 264;
constexpr uint32_t kTriggerNotEnd = 265;

struct RulesetDumpContext {
  uint64_t depth = 0;  // trigger nesting
  DumpTextWriter writer;
  void* context;
  const PolicyBlob* ruleset;
  bool last = true;  // the last writer result
};

void put(RulesetDumpContext& d, const char* text) { d.last = d.writer(text, d.context); }
void putf(RulesetDumpContext& d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void putf(RulesetDumpContext& d, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)dumpVPrintf(d.writer, d.context, format, arguments);
  va_end(arguments);
}

void putWide(RulesetDumpContext& d, std::u16string_view text) {
  dumpUtf16Text(d.writer, d.context, text.data(), text.size());
}

void dumpQuotedAttribute(RulesetDumpContext& d, const char* key, std::string_view text) {
  if (text.empty()) return;
  put(d, key);
  put(d, "=\"");
  put(d, std::string(text).c_str());
  put(d, "\"");
}

void dumpQuotedWideAttribute(RulesetDumpContext& d, const char* key, std::u16string_view text) {
  if (text.empty()) return;
  put(d, key);
  put(d, "=\"");
  putWide(d, text);
  put(d, "\"");
}

// The quoted text, or (null) when it is absent.
void putQuotedWide(RulesetDumpContext& d, const BlobRef& ref) {
  const PolicyArray<char16_t> units = policyArray<char16_t>(d.ruleset, ref);
  if (units.empty()) {
    put(d, "(null)");
    return;
  }
  put(d, "\"");
  putWide(d, policyText16(d.ruleset, ref));
  put(d, "\"");
}

std::string addressText(const tagSIL_NETADDRESS_GENERIC& address) {
  const SilNetText text = silNetToText(&address, 0);
  return text.length > 0 && text.text[text.length - 1] == 0 ? std::string(text.text) : std::string();
}

std::string guidText(const Guid& id) {
  char text[40];
  return guidToString(id, text, sizeof text);
}

// "first-hop (<guid>)", "<name> (<guid>)" for a group of the ruleset, or the GUID.
std::string groupLabel(RulesetDumpContext& d, const Guid& id, bool connectorGroups) {
  const std::string text = guidText(id);
  if (id == kFirstHopConnectorGroupId) return "first-hop (" + text + ")";
  if (connectorGroups) {
    for (const PolicyConnectorGroup& g : policyArray<PolicyConnectorGroup>(d.ruleset, d.ruleset->connectorGroups)) {
      if (g.id == id) return std::string(policyText8(d.ruleset, g.name)) + " (" + text + ")";
    }
  } else {
    for (const PolicyAppGroup& g : policyArray<PolicyAppGroup>(d.ruleset, d.ruleset->appGroups)) {
      if (g.id == id) return std::string(policyText8(d.ruleset, g.name)) + " (" + text + ")";
    }
  }
  return text;
}

// --- targets and filters ----------------------------------------------------------------------

void dumpSegmentTarget(RulesetDumpContext& d, const PolicyAddressSpec& target) {
  if (target.kind == kPolicyAddressKindHostGroup) {
    put(d, " HG=");
    put(d, std::string(policyText8(d.ruleset, policyLoadRef(&target.text))).c_str());
  } else if (target.kind == kPolicyAddressKindName) {
    put(d, " DN=");
    put(d, std::string(policyText8(d.ruleset, policyLoadRef(&target.text))).c_str());
  } else {
    tagSIL_NETADDRESS_GENERIC address;
    std::memcpy(&address, &target.address, sizeof address);
    const std::string text = addressText(address);
    if (!text.empty()) {
      put(d, " ADDR=");
      put(d, text.c_str());
    }
  }
  const PolicyArray<PolicyPortRange> ports = policyArray<PolicyPortRange>(d.ruleset, target.ports);
  if (ports.empty()) return;
  put(d, " PORT=");
  for (uint64_t i = 0; i < ports.size(); ++i) {
    if (i != 0) put(d, ",");
    putf(d, "%u", ports[i].low);
    if (ports[i].high != ports[i].low) putf(d, "-%u", ports[i].high);
  }
}

bool targetSet(const PolicyAddressSpec& target) {
  const uint16_t family = static_cast<uint16_t>(target.address.ipv4.address.addr_family);
  return (target.kind != kPolicyAddressKindAddress) || family != 0 || policyLoadRef(&target.ports).count != 0;
}

void dumpAddressFilters(RulesetDumpContext& d, const BlobRef& filters) {
  const PolicyArray<PolicyAddressPair> pairs = policyArray<PolicyAddressPair>(d.ruleset, filters);
  for (uint64_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) put(d, " ; ");
    const PolicyAddressPair& p = pairs[i];
    if (targetSet(p.remote)) {
      put(d, " REMOTE");
      dumpSegmentTarget(d, p.remote);
    }
    if (targetSet(p.local)) {
      put(d, " LOCAL");
      dumpSegmentTarget(d, p.local);
    }
    if (p.protocol != 0) dumpQuotedAttribute(d, " PROTO", ipProtocolName(p.protocol));
  }
}

void dumpIdList(RulesetDumpContext& d, const char* key, const BlobRef& ref) {
  const PolicyArray<uint32_t> ids = policyArray<uint32_t>(d.ruleset, ref);
  if (ids.empty()) return;
  putf(d, " %s=", key);
  for (uint64_t i = 0; i < ids.size(); ++i) putf(d, i == 0 ? "%u" : ",%u", policyLoadU32(&ids[i]));
}

void dumpNetApp(RulesetDumpContext& d, const PolicyTrafficParams& p) {
  if (policyNetAppMatchesAll(p)) {
    put(d, " ALL");
  } else {
    for (const BlobRef& name : policyArray<BlobRef>(d.ruleset, p.applications))
      dumpQuotedWideAttribute(d, " PROC", policyText16(d.ruleset, name));
    dumpAddressFilters(d, p.include);
    if (p.exclude.count != 0) {
      put(d, " EXCLUDE");
      dumpAddressFilters(d, p.exclude);
    }
  }
  if (!p.appGroup.isNull()) dumpQuotedAttribute(d, " APPGROUP", groupLabel(d, p.appGroup, false));
  dumpIdList(d, "RISKS", p.risks);
  dumpIdList(d, "CATEGORIES", p.categories);
  dumpIdList(d, "CATEGORY GROUPS", p.categoryGroups);
  if (p.balloonPresent != 0) {
    dumpQuotedWideAttribute(d, " BALLOON", policyText16(d.ruleset, p.balloonMessage));
    if (p.balloonOnce != 0) put(d, " SHOW-ONCE");
  }
  dumpQuotedWideAttribute(d, " SWG-PROFILE", policyText16(d.ruleset, p.swgProfile));
  if (p.swgFallback != 0) dumpQuotedAttribute(d, " FALLBACK", lookupValueName(kActionTypeNames, p.swgFallback));
  if (p.forceFlush != 0) put(d, " FLUSH");
  if (p.tcpForceFlush != 0) put(d, " TCPFLUSH");
  const std::pair<const char*, uint32_t> numbers[] = {
      {" EXP=", p.expiryTime},      {" DSCP_ECN=", p.typeOfService}, {" QOS_PRI=", p.qosPriority},
      {" RTQOR_ENA=", p.enableRtqor}, {" N=", p.fecMaxN},            {" K=", p.fecMaxK},
      {" PARITY_COAL_TIMEOUT=", p.parityCoalTime}, {" BANDWDTH_OPT=", p.autoBdOptBytes}};
  for (const auto& [key, value] : numbers) {
    if (value != 0) putf(d, "%s%u", key, value);
  }
}

// --- triggers -----------------------------------------------------------------------------

void putOperator(RulesetDumpContext& d, uint32_t op) {
  put(d, " ");
  put(d, lookupValueName(kOperatorNames, op));
  put(d, " ");
}

bool operatorHasValue(uint32_t op) { return op != kPolicyOpPresent && op != kPolicyOpNotPresent; }

void putCalendar(RulesetDumpContext& d, const PolicyCalendarTime& t) {
  struct tm tm {};
  tm.tm_sec = t.second;
  tm.tm_min = t.minute;
  tm.tm_hour = t.hour;
  tm.tm_mday = t.day;
  tm.tm_mon = t.month;
  tm.tm_year = t.year;
  tm.tm_isdst = t.daylight;
  const time_t seconds = mktime(&tm);
  if (seconds == static_cast<time_t>(-1)) {
    put(d, "never");
    return;
  }
  dumpTimestamp(d.writer, d.context, static_cast<uint64_t>(seconds));
}

void dumpSchedule(RulesetDumpContext& d, const PolicySchedule& s) {
  put(d, " Start ");
  putCalendar(d, s.start);
  put(d, " End ");
  putCalendar(d, s.end);
  putf(d, " Recurrence %u %s", s.frequency, lookupValueName(kRecurrenceNames, s.recurrence));
  if (s.weekdayOfMonth != 0) {
    put(d, ",");
    put(d, lookupValueName(kWeekOfMonthNames, static_cast<uint32_t>(s.weekdayOfMonth)));
  }
  for (int day = 0; day < 7; ++day) {
    if ((s.weekdayMask & (1u << day)) != 0) {
      put(d, ",");
      put(d, kWeekdayNames[day]);
    }
  }
  if (s.dayOfMonth != 0) {
    put(d, ",");
    if (static_cast<int32_t>(s.dayOfMonth) < 0) put(d, "Last-Day-of-Month");
    else putf(d, "%u", s.dayOfMonth);
  }
}

void dumpTrigger(RulesetDumpContext& d, const PolicyCondition& c) {
  const uint32_t type = c.code;
  if (type == kTriggerNotEnd && d.depth > 0) --d.depth;
  for (uint64_t i = 0; i < d.depth; ++i) put(d, " ");
  if (type == kTriggerNotBegin) ++d.depth;
  put(d, "  TRIG");
  const uint32_t mask = policyWordLoad(c.state);
  if (mask == 0) put(d, " FALSE");
  else if (mask == 0xFFFFFFFFu) put(d, " TRUE");
  else putf(d, " MASK: %u", mask);
  putf(d, " %s", lookupValueName(kTriggerTypeNames, type));
  if (c.anyInterface != 0) put(d, " (any-interface)");
  const uint32_t op = c.op;
  const bool value = operatorHasValue(op);
  switch (policyConditionValueType(c)) {
    case kPolicyValueTypeAddressPairs:
      putOperator(d, op);
      dumpAddressFilters(d, policyConditionRef(c));
      break;
    case kPolicyValueTypeU32:
      putOperator(d, op);
      if (value) putf(d, "%u", policyConditionU32(c));
      break;
    case kPolicyValueTypeU64:
      putOperator(d, op);
      if (value) putf(d, "%llu", static_cast<unsigned long long>(policyConditionU64(c)));
      break;
    case kPolicyValueTypeBoolean:
      putOperator(d, op);
      if (value) put(d, policyConditionU32(c) != 0 ? "TRUE" : "FALSE");
      break;
    case kPolicyValueTypeText:
      putOperator(d, op);
      if (value) putQuotedWide(d, policyConditionRef(c));
      break;
    case kPolicyValueTypeItemName:
      put(d, " ");
      putQuotedWide(d, policyConditionRef(c));
      putOperator(d, op);
      break;
    case kPolicyValueTypeKeyValue: {
      const auto* kv = policyRecordAt<PolicyKeyValue>(d.ruleset, policyConditionU64(c));
      put(d, " ");
      if (kv == nullptr) {
        put(d, "(null)");
        putOperator(d, op);
        break;
      }
      putQuotedWide(d, kv->name);
      putOperator(d, op);
      if (!value) break;
      switch (kv->valueType) {
        case kPolicyValueDword: putf(d, "%u", policyLoadU32(kv->value)); break;
        case kPolicyValueString: putQuotedWide(d, policyLoadRef(kv->value)); break;
        case kPolicyValueBinary: {
          const std::span<const uint8_t> bytes = policyBytes(d.ruleset, policyLoadRef(kv->value));
          dumpHexBytes(d.writer, d.context, bytes.data(), bytes.size());
          break;
        }
        default: put(d, "<bad type>"); break;
      }
      break;
    }
    case kPolicyValueTypeDate: {
      putOperator(d, op);
      const auto* date = policyRecordAt<PolicyDateValue>(d.ruleset, policyConditionU64(c));
      if (!value || date == nullptr) break;
      if (date->kind == 0) putf(d, "%u sec", static_cast<uint32_t>(policyLoadU64(&date->relative)));
      else putCalendar(d, date->date);
      break;
    }
    case kPolicyValueTypeOsVersion: {
      putOperator(d, op);
      const auto* v = policyRecordAt<PolicyOsVersion>(d.ruleset, policyConditionU64(c));
      if (v == nullptr) break;
      const std::pair<const char*, uint32_t> parts[] = {{"Platform", v->platform}, {"Major", v->major},
                                                        {"Minor", v->minor},       {"Build", v->build},
                                                        {"Proc Arch", v->architecture}, {"Proc Type", v->processor}};
      for (const auto& [name, number] : parts) {
        if (number != 0xFFFFFFFFu) putf(d, "%s=%u ", name, number);
      }
      break;
    }
    case kPolicyValueTypeClientVersion: {
      putOperator(d, op);
      const auto* v = policyRecordAt<PolicyClientVersion>(d.ruleset, policyConditionU64(c));
      if (v == nullptr) break;
      const std::pair<const char*, uint32_t> parts[] = {{"Major", v->major}, {"Minor", v->minor}, {"Build", v->build}};
      for (const auto& [name, number] : parts) {
        if (number != 0xFFFFFFFFu) putf(d, "%s=%u ", name, number);
      }
      break;
    }
    case kPolicyValueTypeSchedule:
      // Without its record the trigger ends with its type name.
      if (const auto* s = policyRecordAt<PolicySchedule>(d.ruleset, policyConditionU64(c))) dumpSchedule(d, *s);
      break;
    case kPolicyValueTypeBytes: {
      putOperator(d, op);
      if (!value) break;
      const std::span<const uint8_t> bytes = policyBytes(d.ruleset, policyConditionRef(c));
      if (!bytes.empty()) dumpHexBytes(d.writer, d.context, bytes.data(), bytes.size());
      break;
    }
    case kPolicyValueTypeEnum:
      putOperator(d, op);
      if (value) put(d, lookupValueName(kInterfaceTypeNames, policyConditionU32(c)));
      break;
    default: break;
  }
}

// --- actions ------------------------------------------------------------------------------

void dumpAction(RulesetDumpContext& d, const PolicyAction& a) {
  dumpQuotedAttribute(d, "  ACTION", lookupValueName(kActionTypeNames, a.code));
  putf(d, " %s", lookupValueName(kValueKindNames, a.kind));
  switch (a.kind) {
    case kPolicyParamTraffic:
      if (const auto* p = policyRecordAt<PolicyTrafficParams>(d.ruleset, policyActionU64(a))) dumpNetApp(d, *p);
      break;
    case kPolicyParamNumber: putf(d, "=%llu", static_cast<unsigned long long>(policyActionU64(a))); break;
    case kPolicyParamLaunch:
      if (const auto* l = policyRecordAt<PolicyLaunchParams>(d.ruleset, policyActionU64(a))) {
        put(d, "=");
        putQuotedWide(d, l->command);
        if (l->once != 0) put(d, " RUN-ONCE");
      }
      break;
    case kPolicyParamBoolean:
    case kPolicyParamEnum: putf(d, "=%u", policyActionU32(a)); break;
    case kPolicyParamNac:
      if (const auto* n = policyRecordAt<PolicyNacParams>(d.ruleset, policyActionU64(a))) {
        static const char* const kActivity[] = {" UNUSED", " INACTIVE", " ACTIVE"};
        const uint32_t activity = policyWordLoad(n->status);
        if (activity < 3) put(d, kActivity[activity]);
        switch (n->level) {
          case 999: put(d, " WARN"); break;
          case 1000: put(d, " HEALTHY"); break;
          case 1001: put(d, " DISCONNECT"); break;
          case 1002: put(d, " QUARANTINE"); break;
          default:
            if (static_cast<int32_t>(n->level) < 0) put(d, " REMEDIATE=NONE");
            else putf(d, " REMEDIATE=%u", n->level);
            break;
        }
        if (n->balloon != 0) put(d, " BALLOON");
        dumpQuotedWideAttribute(d, " DESCR", policyText16(d.ruleset, n->description));
      }
      break;
    case kPolicyParamComment:
      dumpQuotedWideAttribute(d, " COMMENT", policyText16(d.ruleset, policyActionRef(a)));
      break;
    case kPolicyParamAddress:
      if (const auto* t = policyRecordAt<PolicyAddressSpec>(d.ruleset, policyActionU64(a))) dumpSegmentTarget(d, *t);
      break;
    default: break;
  }
}

void dumpRule(RulesetDumpContext& d, const PolicyRule& r) {
  d.depth = 0;
  put(d, policyWordLoad(r.active) != 0 ? " RULE ACTIVE" : " RULE INACTV");
  dumpQuotedWideAttribute(d, " DESCR", policyText16(d.ruleset, r.name));
  dumpQuotedWideAttribute(d, " LIMIT", policyText16(d.ruleset, r.limit));
  putf(d, " PRIORITY=%u", r.priority);
  for (const PolicyCondition& c : policyArray<PolicyCondition>(d.ruleset, r.conditions)) {
    put(d, "\r\n");
    dumpTrigger(d, c);
  }
  for (const PolicyAction& a : policyArray<PolicyAction>(d.ruleset, r.actions)) {
    put(d, "\r\n");
    dumpAction(d, a);
  }
  put(d, "\r\n");
}

void dumpRuleset(RulesetDumpContext& d) {
  const PolicyBlob* s = d.ruleset;
  dumpQuotedAttribute(d, "RULESET TYPE", lookupValueName(kRulesetTypeNames, s->policyType));
  if (s->classFlag != 0) dumpQuotedAttribute(d, " CLASS", lookupValueName(kRulesetClassNames, s->classFlag));
  dumpQuotedWideAttribute(d, " NAME", policyText16(s, s->name));
  if (s->adIncluded != 0) dumpQuotedAttribute(d, " AD-INCLUDED-RULES", std::to_string(s->adIncluded));
  if (s->adRemoved != 0) dumpQuotedAttribute(d, " AD-REMOVED_RULES", std::to_string(s->adRemoved));
  put(d, "\r\n");
  for (const PolicyRule& r : policyArray<PolicyRule>(s, s->rules)) dumpRule(d, r);
  for (const PolicyHostGroup& g : policyArray<PolicyHostGroup>(s, s->hostGroups)) {
    put(d, " HOSTGROUP ");
    dumpQuotedAttribute(d, "ID", policyText8(s, g.id));
    put(d, "\r\n");
    uint64_t items = 0;
    for (const BlobRef& name : policyArray<BlobRef>(s, g.names)) {
      dumpQuotedAttribute(d, "\tHOST", policyText8(s, name));
      if (++items % 4 == 0) put(d, "\r\n");
    }
    for (const tagSIL_NETADDRESS_GENERIC& address : policyArray<tagSIL_NETADDRESS_GENERIC>(s, g.addresses)) {
      dumpQuotedAttribute(d, "\tADDR", addressText(address));
      if (++items % 4 == 0) put(d, "\r\n");
    }
    put(d, "\r\n");
  }
  const PolicyArray<PolicyAppGroup> appGroups = policyArray<PolicyAppGroup>(s, s->appGroups);
  if (!appGroups.empty()) {
    put(d, "\r\n");
    for (const PolicyAppGroup& g : appGroups) {
      put(d, " APPGROUP");
      dumpQuotedAttribute(d, " ID", guidText(g.id));
      put(d, "\r\n");
      dumpQuotedAttribute(d, "  CGID", groupLabel(d, g.connectorGroup, true));
      put(d, "\r\n");
      dumpQuotedAttribute(d, "  NAME", policyText8(s, g.name));
      if (g.defaultFlag != 0) put(d, "\r\n  DEFAULT");
      put(d, "\r\n");
      for (const PolicyAppSegment& segment : policyArray<PolicyAppSegment>(s, g.segments)) {
        put(d, "  SEGMENT");
        dumpSegmentTarget(d, segment.address);
        if (segment.protocol != 0)
          dumpQuotedAttribute(d, " PROTO", ipProtocolName(static_cast<uint8_t>(segment.protocol)));
        put(d, "\r\n");
      }
    }
  }
  const PolicyArray<PolicyConnectorGroup> connectorGroups = policyArray<PolicyConnectorGroup>(s, s->connectorGroups);
  if (!connectorGroups.empty()) {
    put(d, "\r\n");
    for (const PolicyConnectorGroup& g : connectorGroups) {
      put(d, " CONNECTORGROUP");
      dumpQuotedAttribute(d, " id", guidText(g.id));
      dumpQuotedAttribute(d, " name", policyText8(s, g.name));
      put(d, "\r\n");
    }
  }
  put(d, "\r\n");
}

}  // namespace

bool dumpRulesets(DumpTextWriter writer, void* context, const uint8_t* buffer, uint64_t length) {
  if (writer == nullptr) return false;
  RulesetDumpContext d{0, writer, context, nullptr, true};
  put(d, "\r\n");
  put(d, "---Rulesets---");
  put(d, "\r\n");
  if (buffer == nullptr) return d.last;
  uint64_t at = 0;
  std::vector<uint64_t> copy;
  while (at + sizeof(uint64_t) <= length) {
    const uint64_t size = policyLoadU64(buffer + at);
    // A size of 0, one that cannot hold the header or one past the buffer ends the dump.
    if (size < sizeof(PolicyBlobHeader) || size > length - at) break;
    // Each ruleset is read from an aligned private copy.
    copy.assign((size + 7) / 8, 0);
    std::memcpy(copy.data(), buffer + at, size);
    d.ruleset = reinterpret_cast<const PolicyBlob*>(copy.data());
    dumpRuleset(d);
    at += size;
  }
  return d.last;
}

std::string dumpRulesetsText(const uint8_t* buffer, uint64_t length) {
  std::string text;
  (void)dumpRulesets(
      [](const char* piece, void* context) {
        static_cast<std::string*>(context)->append(piece);
        return true;
      },
      &text, buffer, length);
  return text;
}
