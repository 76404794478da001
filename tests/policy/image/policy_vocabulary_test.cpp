#include "policy/image/policy_vocabulary.h"

#include <gtest/gtest.h>

#include <string>

#include "services/policy/policy_blob.h"

namespace {

struct KeywordCase {
  const PolicyKeywordTable* table;
  const char* word;
  uint32_t number;
};

// Every word of every table, as documents write them.
const KeywordCase kEveryKeyword[] = {
    {&kPolicyOperatorWords, "eq", 1},
    {&kPolicyOperatorWords, "neq", 2},
    {&kPolicyOperatorWords, "lt", 3},
    {&kPolicyOperatorWords, "leq", 4},
    {&kPolicyOperatorWords, "gt", 5},
    {&kPolicyOperatorWords, "geq", 6},
    {&kPolicyOperatorWords, "present", 7},
    {&kPolicyOperatorWords, "notpresent", 8},
    {&kPolicyOperatorWords, "contains", 9},
    {&kPolicyOperatorWords, "notcontains", 10},
    {&kPolicyOperatorWords, "wildcard", 11},
    {&kPolicyOperatorWords, "like", 0},

    {&kPolicyActionWords, "block", 1},
    {&kPolicyActionWords, "disconnect", 2},
    {&kPolicyActionWords, "allow", 3},
    {&kPolicyActionWords, "swg", 4},
    {&kPolicyActionWords, "passthru", 5},
    {&kPolicyActionWords, "allowthru", 7},
    {&kPolicyActionWords, "route", 8},
    {&kPolicyActionWords, "hide", 9},
    {&kPolicyActionWords, "ifacebias", 10},
    {&kPolicyActionWords, "override", 11},
    {&kPolicyActionWords, "launch", 12},
    {&kPolicyActionWords, "lclprint", 13},
    {&kPolicyActionWords, "disableroaming", 14},
    {&kPolicyActionWords, "noroam", 14},
    {&kPolicyActionWords, "serviceparams", 15},
    {&kPolicyActionWords, "naccompliance", 16},
    {&kPolicyActionWords, "bypass", 17},
    {&kPolicyActionWords, "launchdiagnostics", 18},
    {&kPolicyActionWords, "launchbandwidthtest", 19},
    {&kPolicyActionWords, "flowdata", 20},
    {&kPolicyActionWords, "reauthuser", 21},
    {&kPolicyActionWords, "Passthru", 5},
    {&kPolicyActionWords, "PASSTHRU", 5},
    {&kPolicyActionWords, "pass-thru", 0},

    {&kPolicyConditionWords, "any", 0x101},
    {&kPolicyConditionWords, "datetime", 0x102},
    {&kPolicyConditionWords, "os", 0x103},
    {&kPolicyConditionWords, "zan", 0x104},
    {&kPolicyConditionWords, "naccomptrig", 0x105},
    {&kPolicyConditionWords, "servicepack", 0x106},
    {&kPolicyConditionWords, "subplatform", 0x107},
    {&kPolicyConditionWords, "andnot", 0x108},
    {&kPolicyConditionWords, "unreach", 0x201},
    {&kPolicyConditionWords, "reach", 0x202},
    {&kPolicyConditionWords, "qorgwsaddr", 0x203},
    {&kPolicyConditionWords, "speed", 0x301},
    {&kPolicyConditionWords, "iface", 0x302},
    {&kPolicyConditionWords, "apssid", 0x303},
    {&kPolicyConditionWords, "apmac", 0x304},
    {&kPolicyConditionWords, "pop", 0x305},
    {&kPolicyConditionWords, "wins", 0x306},
    {&kPolicyConditionWords, "dns", 0x307},
    {&kPolicyConditionWords, "domain", 0x308},
    {&kPolicyConditionWords, "friendlyname", 0x309},
    {&kPolicyConditionWords, "ifacecost", 0x30A},
    {&kPolicyConditionWords, "ifacepnphwid", 0x30B},
    {&kPolicyConditionWords, "ifacetype", 0x30C},
    {&kPolicyConditionWords, "isvnic", 0x30D},
    {&kPolicyConditionWords, "apsec", 0x30E},
    {&kPolicyConditionWords, "roamed", 0x30F},
    {&kPolicyConditionWords, "patchinstalled", 0x702},
    {&kPolicyConditionWords, "processname", 0x801},
    {&kPolicyConditionWords, "filename", 0x901},
    {&kPolicyConditionWords, "registrykey", 0xA01},
    {&kPolicyConditionWords, "extcondition", 0xB01},
    {&kPolicyConditionWords, "autoupdate", 0xC01},
    {&kPolicyConditionWords, "attended", 0xD01},
    {&kPolicyConditionWords, "connected", 0xD02},
    {&kPolicyConditionWords, "Connected", 0xD02},
    {&kPolicyConditionWords, "battery", 0xE01},
    {&kPolicyConditionWords, "antivirus", 0xF01},
    {&kPolicyConditionWords, "antispyware", 0xF02},
    {&kPolicyConditionWords, "firewall", 0xF03},
    {&kPolicyConditionWords, "and", 0xF04},
    {&kPolicyConditionWords, "nacstates", 0xF05},
    {&kPolicyConditionWords, "stategroup", 0xF05},
    {&kPolicyConditionWords, "osx", 0xF05},
    {&kPolicyConditionWords, "windowsupdate", 0xF05},
    {&kPolicyConditionWords, "serverexternal", 0x1001},
    {&kPolicyConditionWords, "andnotx", 0},

    {&kPolicyProductPropertyWords, "installed", 1},
    {&kPolicyProductPropertyWords, "running", 2},
    {&kPolicyProductPropertyWords, "realtimeprot", 2},
    {&kPolicyProductPropertyWords, "threatfree", 3},
    {&kPolicyProductPropertyWords, "brand", 4},
    {&kPolicyProductPropertyWords, "product", 5},
    {&kPolicyProductPropertyWords, "version", 6},
    {&kPolicyProductPropertyWords, "virusdefversion", 7},
    {&kPolicyProductPropertyWords, "virusdefupdate", 8},
    {&kPolicyProductPropertyWords, "lastscan", 9},
    {&kPolicyProductPropertyWords, "vendor", 0},

    {&kPolicyBooleanWords, "true", 1},
    {&kPolicyBooleanWords, "ON", 1},
    {&kPolicyBooleanWords, "false", 0},
    {&kPolicyBooleanWords, "off", 0},
    {&kPolicyBooleanWords, "1", 0},
    {&kPolicyBooleanWords, "yes", 0},

    {&kPolicyPreferenceWords, "prefer", 10},
    {&kPolicyPreferenceWords, "PREFER", 10},
    {&kPolicyPreferenceWords, "neutral", 50},
    {&kPolicyPreferenceWords, "notprefer", 90},
    {&kPolicyPreferenceWords, "", 50},
    {&kPolicyPreferenceWords, "avoid", 50},

    {&kPolicyFlowDataWords, "none", 0},
    {&kPolicyFlowDataWords, "all", 1},
    {&kPolicyFlowDataWords, "inside", 2},
    {&kPolicyFlowDataWords, "everything", 0x7FFFFFFF},

    {&kPolicyDateKindWords, "absolute", 1},
    {&kPolicyDateKindWords, "relative", 0},
    {&kPolicyDateKindWords, "fixed", 0},

    {&kPolicyValueTypeWords, "dword", 3},
    {&kPolicyValueTypeWords, "ulong64", 4},
    {&kPolicyValueTypeWords, "bool", 5},
    {&kPolicyValueTypeWords, "string", 6},
    {&kPolicyValueTypeWords, "date", 9},
    {&kPolicyValueTypeWords, "binary", 13},
    {&kPolicyValueTypeWords, "qword", 0},

    {&kPolicyWeekdayOrdinalWords, "first", 1},
    {&kPolicyWeekdayOrdinalWords, "second", 2},
    {&kPolicyWeekdayOrdinalWords, "third", 3},
    {&kPolicyWeekdayOrdinalWords, "fourth", 4},
    {&kPolicyWeekdayOrdinalWords, "last", 0xFFFFFFFF},
    {&kPolicyWeekdayOrdinalWords, "fifth", 0},

    {&kPolicyPlatformWords, "unknown", 0},
    {&kPolicyPlatformWords, "win32_windows", 1},
    {&kPolicyPlatformWords, "win32_nt", 2},
    {&kPolicyPlatformWords, "win32_ce", 3},
    {&kPolicyPlatformWords, "android", 256},
    {&kPolicyPlatformWords, "ios", 258},
    {&kPolicyPlatformWords, "osx", 259},
    {&kPolicyPlatformWords, "any", 0xFFFFFFFF},
    {&kPolicyPlatformWords, "linux", 0xFFFFFFFF},

    {&kPolicyArchitectureWords, "intel", 0},
    {&kPolicyArchitectureWords, "mips", 1},
    {&kPolicyArchitectureWords, "alpha", 2},
    {&kPolicyArchitectureWords, "ppc", 3},
    {&kPolicyArchitectureWords, "shx", 4},
    {&kPolicyArchitectureWords, "arm", 5},
    {&kPolicyArchitectureWords, "amd64", 9},
    {&kPolicyArchitectureWords, "arm64", 12},
    {&kPolicyArchitectureWords, "unknown", 0xFFFF},
    {&kPolicyArchitectureWords, "riscv", 0xFFFFFFFF},

    {&kPolicyProcessorWords, "unknown", 0},
    {&kPolicyProcessorWords, "shx_sh3", 103},
    {&kPolicyProcessorWords, "shx_sh4", 104},
    {&kPolicyProcessorWords, "intel_386", 386},
    {&kPolicyProcessorWords, "intel_436", 486},
    {&kPolicyProcessorWords, "intel_486", 0xFFFFFFFF},
    {&kPolicyProcessorWords, "intel_pentium", 586},
    {&kPolicyProcessorWords, "ppc_601", 601},
    {&kPolicyProcessorWords, "ppc_603", 603},
    {&kPolicyProcessorWords, "ppc_604", 604},
    {&kPolicyProcessorWords, "ppc_620", 620},
    {&kPolicyProcessorWords, "ppc_821", 821},
    {&kPolicyProcessorWords, "intel_860", 860},
    {&kPolicyProcessorWords, "arm720", 1824},
    {&kPolicyProcessorWords, "mips_r2000", 2000},
    {&kPolicyProcessorWords, "arm820", 2080},
    {&kPolicyProcessorWords, "arm920", 2336},
    {&kPolicyProcessorWords, "strongarm", 2577},
    {&kPolicyProcessorWords, "mips_r3000", 3000},
    {&kPolicyProcessorWords, "mips_r4000", 4000},
    {&kPolicyProcessorWords, "amd_x8664", 8664},
    {&kPolicyProcessorWords, "hitachi_sh3", 10003},
    {&kPolicyProcessorWords, "alpha_21064", 21064},
    {&kPolicyProcessorWords, "", 0xFFFFFFFF},
};

TEST(PolicyVocabularyTest, EveryKeywordAndTheDefaults) {
  for (const KeywordCase& c : kEveryKeyword) {
    EXPECT_EQ(lookupKeyword(c.word, *c.table), c.number) << c.word;
  }
  // Only ASCII letters fold; text is never trimmed.
  EXPECT_EQ(lookupKeyword(" eq", kPolicyOperatorWords), 0u);
  EXPECT_EQ(lookupKeyword("eq ", kPolicyOperatorWords), 0u);
  EXPECT_EQ(lookupActionKeyword("BlOcK"), kPolicyActionBlock);
  EXPECT_EQ(parseBoolKeyword("True"), 1u);
  EXPECT_EQ(parseBoolKeyword(""), 0u);
}

TEST(PolicyVocabularyTest, EveryTableHoldsTheEmptyWordOnce) {
  const PolicyKeywordTable* tables[] = {
      &kPolicyOperatorWords,  &kPolicyActionWords,         &kPolicyConditionWords, &kPolicyProductPropertyWords,
      &kPolicyBooleanWords,   &kPolicyPreferenceWords,     &kPolicyFlowDataWords,  &kPolicyDateKindWords,
      &kPolicyValueTypeWords, &kPolicyWeekdayOrdinalWords, &kPolicyPlatformWords,  &kPolicyArchitectureWords,
      &kPolicyProcessorWords,
  };
  EXPECT_EQ(std::size(tables), 13u);
  for (const PolicyKeywordTable* t : tables) {
    int empty = 0;
    for (const PolicyKeyword& w : t->words) {
      empty += w.word.empty();
      for (char c : w.word) EXPECT_FALSE(c >= 'A' && c <= 'Z') << w.word;
    }
    EXPECT_EQ(empty, 1);
  }
}

TEST(PolicyVocabularyTest, ProductAttributeIds) {
  const struct {
    uint32_t code;
    uint32_t id;
  } cases[] = {
      {0x401, 0x111}, {0x402, 0x104}, {0x403, 0x105}, {0x404, 0x109}, {0x405, 0x107}, {0x406, 0x108}, {0x407, 0x10C},
      {0x408, 0x10D}, {0x409, 0x10E}, {0x501, 0x111}, {0x505, 0x107}, {0x509, 0x10E}, {0x601, 0x182}, {0x602, 0x186},
      {0x603, 0},     {0x604, 0x183}, {0x605, 0x184}, {0x606, 0x185}, {0x607, 0},     {0x608, 0},     {0x609, 0},
      {0x400, 0},     {0x40A, 0},     {0x4FF, 0},     {0x5FF, 0},     {0x301, 0},     {0x701, 0},     {0x101, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(policyProductAttributeId(c.code), c.id) << std::hex << c.code;
}

}  // namespace
