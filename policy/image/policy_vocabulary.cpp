#include "policy/image/policy_vocabulary.h"

#include <array>

#include "services/policy/policy_blob.h"

namespace {

constexpr uint32_t kVocabularyNegativeOne = 0xFFFFFFFFu;

constexpr PolicyKeyword kOperatorWordList[] = {
    {"", kPolicyOpNone},
    {"eq", kPolicyOpEq},
    {"neq", kPolicyOpNeq},
    {"lt", kPolicyOpLt},
    {"leq", kPolicyOpLeq},
    {"gt", kPolicyOpGt},
    {"geq", kPolicyOpGeq},
    {"present", kPolicyOpPresent},
    {"notpresent", kPolicyOpNotPresent},
    {"contains", kPolicyOpContains},
    {"notcontains", kPolicyOpNotContains},
    {"wildcard", kPolicyOpWildcard},
};

constexpr PolicyKeyword kActionWordList[] = {
    {"", 0},
    {"block", kPolicyActionBlock},
    {"disconnect", kPolicyActionDisconnect},
    {"allow", kPolicyActionAllow},
    {"swg", kPolicyActionSwg},
    {"passthru", kPolicyActionPassthru},
    {"allowthru", kPolicyActionAllowThru},
    {"route", kPolicyActionRoute},
    {"hide", kPolicyActionHide},
    {"ifacebias", kPolicyActionInterfaceBias},
    {"override", kPolicyActionOverride},
    {"launch", kPolicyActionLaunch},
    {"lclprint", kPolicyActionLocalPrint},
    {"disableroaming", kPolicyActionNoRoam},
    {"noroam", kPolicyActionNoRoam},
    {"serviceparams", kPolicyActionServiceParams},
    {"naccompliance", kPolicyActionNacCompliance},
    {"bypass", kPolicyActionBypass},
    {"launchdiagnostics", kPolicyActionLaunchDiagnostics},
    {"launchbandwidthtest", kPolicyActionLaunchBandwidthTest},
    {"flowdata", kPolicyActionFlowData},
    {"reauthuser", kPolicyActionReauthUser},
};

constexpr PolicyKeyword kConditionWordList[] = {
    {"", 0},
    {"any", kPolicyCondAny},
    {"datetime", kPolicyCondDateTime},
    {"os", kPolicyCondOs},
    {"zan", kPolicyCondClientVersion},
    {"naccomptrig", kPolicyCondNacComplianceTrigger},
    {"servicepack", kPolicyCondServicePack},
    {"subplatform", kPolicyCondSubplatform},
    {"andnot", kPolicyCondAndNotOpen},
    {"unreach", kPolicyCondUnreach},
    {"reach", kPolicyCondReach},
    {"qorgwsaddr", kPolicyCondGatewayAddress},
    {"speed", kPolicyCondSpeed},
    {"iface", kPolicyCondInterface},
    {"apssid", kPolicyCondApSsid},
    {"apmac", kPolicyCondApMac},
    {"pop", kPolicyCondPop},
    {"wins", kPolicyCondWins},
    {"dns", kPolicyCondDns},
    {"domain", kPolicyCondDomain},
    {"friendlyname", kPolicyCondFriendlyName},
    {"ifacecost", kPolicyCondInterfaceCost},
    {"ifacepnphwid", kPolicyCondInterfacePnpHwId},
    {"ifacetype", kPolicyCondInterfaceType},
    {"isvnic", kPolicyCondIsVnic},
    {"apsec", kPolicyCondApSecurity},
    {"roamed", kPolicyCondRoamed},
    {"patchinstalled", kPolicyCondPatchInstalled},
    {"processname", kPolicyCondProcessName},
    {"filename", kPolicyCondFileName},
    {"registrykey", kPolicyCondRegistryKey},
    {"extcondition", kPolicyCondExtCondition},
    {"autoupdate", kPolicyCondAutoUpdate},
    {"attended", kPolicyCondAttended},
    {"connected", kPolicyCondConnected},
    {"battery", kPolicyCondBattery},
    {"antivirus", kPolicyGroupAntivirus},
    {"antispyware", kPolicyGroupAntispyware},
    {"firewall", kPolicyGroupFirewall},
    {"and", kPolicyGroupAnd},
    {"nacstates", kPolicyGroupList},
    {"stategroup", kPolicyGroupList},
    {"osx", kPolicyGroupList},
    {"windowsupdate", kPolicyGroupList},
    {"serverexternal", kPolicyCondServerExternal},
};

constexpr PolicyKeyword kProductPropertyWordList[] = {
    {"", 0},
    {"installed", kPolicyPropInstalled},
    {"running", kPolicyPropRunning},
    {"realtimeprot", kPolicyPropRunning},
    {"threatfree", kPolicyPropThreatFree},
    {"brand", kPolicyPropBrand},
    {"product", kPolicyPropProduct},
    {"version", kPolicyPropVersion},
    {"virusdefversion", kPolicyPropVirusDefVersion},
    {"virusdefupdate", kPolicyPropVirusDefUpdate},
    {"lastscan", kPolicyPropLastScan},
};

constexpr PolicyKeyword kBooleanWordList[] = {{"", 0}, {"true", 1}, {"on", 1}, {"false", 0}, {"off", 0}};

constexpr PolicyKeyword kPreferenceWordList[] = {
    {"", kPolicyBiasNeutral},
    {"prefer", kPolicyBiasPrefer},
    {"neutral", kPolicyBiasNeutral},
    {"notprefer", kPolicyBiasNotPrefer},
};

constexpr PolicyKeyword kFlowDataWordList[] = {{"", kPolicyFlowDataUnknown}, {"none", 0}, {"all", 1}, {"inside", 2}};

constexpr PolicyKeyword kDateKindWordList[] = {{"", 0}, {"absolute", 1}, {"relative", 0}};

constexpr PolicyKeyword kValueTypeWordList[] = {
    {"", 0},
    {"dword", kPolicyValueDword},
    {"ulong64", kPolicyValueUlong64},
    {"bool", kPolicyValueBool},
    {"string", kPolicyValueString},
    {"date", kPolicyValueDate},
    {"binary", kPolicyValueBinary},
};

constexpr PolicyKeyword kWeekdayOrdinalWordList[] = {
    {"", 0}, {"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"last", kVocabularyNegativeOne},
};

constexpr PolicyKeyword kPlatformWordList[] = {
    {"", kVocabularyNegativeOne},
    {"unknown", 0},
    {"win32_windows", 1},
    {"win32_nt", 2},
    {"win32_ce", 3},
    {"android", 256},
    {"ios", 258},
    {"osx", 259},
    {"any", kVocabularyNegativeOne},
};

constexpr PolicyKeyword kArchitectureWordList[] = {
    {"", kVocabularyNegativeOne},
    {"intel", 0},
    {"mips", 1},
    {"alpha", 2},
    {"ppc", 3},
    {"shx", 4},
    {"arm", 5},
    {"amd64", 9},
    {"arm64", 12},
    {"unknown", 0xFFFF},
};

// "intel_436" is the document's word for processor type 486.
constexpr PolicyKeyword kProcessorWordList[] = {
    {"", kVocabularyNegativeOne},
    {"unknown", 0},
    {"shx_sh3", 103},
    {"shx_sh4", 104},
    {"intel_386", 386},
    {"intel_436", 486},
    {"intel_pentium", 586},
    {"ppc_601", 601},
    {"ppc_603", 603},
    {"ppc_604", 604},
    {"ppc_620", 620},
    {"ppc_821", 821},
    {"intel_860", 860},
    {"arm720", 1824},
    {"mips_r2000", 2000},
    {"arm820", 2080},
    {"arm920", 2336},
    {"strongarm", 2577},
    {"mips_r3000", 3000},
    {"mips_r4000", 4000},
    {"amd_x8664", 8664},
    {"hitachi_sh3", 10003},
    {"alpha_21064", 21064},
};

// Checked when compiled: every table holds the empty word, with the default.
template <size_t N>
constexpr PolicyKeywordTable vocabularyTable(const PolicyKeyword (&words)[N]) {
  for (const PolicyKeyword& w : words) {
    if (w.word.empty()) return PolicyKeywordTable{std::span<const PolicyKeyword>(words, N), w.number};
  }
  throw "a keyword table without the empty word";
}

bool vocabularyWordEquals(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

}  // namespace

constexpr PolicyKeywordTable kPolicyOperatorWords = vocabularyTable(kOperatorWordList);
constexpr PolicyKeywordTable kPolicyActionWords = vocabularyTable(kActionWordList);
constexpr PolicyKeywordTable kPolicyConditionWords = vocabularyTable(kConditionWordList);
constexpr PolicyKeywordTable kPolicyProductPropertyWords = vocabularyTable(kProductPropertyWordList);
constexpr PolicyKeywordTable kPolicyBooleanWords = vocabularyTable(kBooleanWordList);
constexpr PolicyKeywordTable kPolicyPreferenceWords = vocabularyTable(kPreferenceWordList);
constexpr PolicyKeywordTable kPolicyFlowDataWords = vocabularyTable(kFlowDataWordList);
constexpr PolicyKeywordTable kPolicyDateKindWords = vocabularyTable(kDateKindWordList);
constexpr PolicyKeywordTable kPolicyValueTypeWords = vocabularyTable(kValueTypeWordList);
constexpr PolicyKeywordTable kPolicyWeekdayOrdinalWords = vocabularyTable(kWeekdayOrdinalWordList);
constexpr PolicyKeywordTable kPolicyPlatformWords = vocabularyTable(kPlatformWordList);
constexpr PolicyKeywordTable kPolicyArchitectureWords = vocabularyTable(kArchitectureWordList);
constexpr PolicyKeywordTable kPolicyProcessorWords = vocabularyTable(kProcessorWordList);

uint32_t lookupKeyword(std::string_view text, const PolicyKeywordTable& table) {
  for (const PolicyKeyword& w : table.words) {
    if (vocabularyWordEquals(text, w.word)) return w.number;
  }
  return table.defaultNumber;
}

uint32_t lookupActionKeyword(std::string_view text) { return lookupKeyword(text, kPolicyActionWords); }
uint32_t parseBoolKeyword(std::string_view text) { return lookupKeyword(text, kPolicyBooleanWords); }

uint32_t policyProductAttributeId(uint32_t code) {
  // Antivirus and antispyware share the property numbers of their low byte.
  static constexpr std::array<uint32_t, 10> kAntivirusIds = {0,     0x111, 0x104, 0x105, 0x109,
                                                             0x107, 0x108, 0x10C, 0x10D, 0x10E};
  if (code >= 0x400 && code <= 0x5FF) {
    const uint32_t property = code & 0xFF;
    return property < kAntivirusIds.size() ? kAntivirusIds[property] : 0;
  }
  switch (code) {
    case 0x601:
      return 0x182;
    case 0x602:
      return 0x186;
    case 0x604:
      return 0x183;
    case 0x605:
      return 0x184;
    case 0x606:
      return 0x185;
    default:
      return 0;
  }
}
