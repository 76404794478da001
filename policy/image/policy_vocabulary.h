// The policy vocabulary: the keyword tables that turn the words of a policy
// document (conditions, actions, operators and enumerated values) into the
// numbers the policy image stores (services/policy/policy_blob.h), and the table that
// maps security-product condition codes to the inventory properties they
// compare.
//
// Every table holds the empty word, whose number is the default for unknown
// words, so a lookup never fails. Words are matched exactly after lower-casing
// the text byte by byte (ASCII); no trimming. The tables are constant data,
// complete before any document is parsed; lookups take no lock. Owned by the
// policy engine; the parser, the trigger evaluation and the verdict use it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct PolicyKeyword {
  std::string_view word;  // lower case
  uint32_t number;        // negative table values stored as their 32-bit pattern
};

struct PolicyKeywordTable {
  std::span<const PolicyKeyword> words;  // the empty word included
  uint32_t defaultNumber;                // the empty word's number
};

extern const PolicyKeywordTable kPolicyOperatorWords;
extern const PolicyKeywordTable kPolicyActionWords;
extern const PolicyKeywordTable kPolicyConditionWords;
extern const PolicyKeywordTable kPolicyProductPropertyWords;
extern const PolicyKeywordTable kPolicyBooleanWords;
extern const PolicyKeywordTable kPolicyPreferenceWords;
extern const PolicyKeywordTable kPolicyFlowDataWords;
extern const PolicyKeywordTable kPolicyDateKindWords;
extern const PolicyKeywordTable kPolicyValueTypeWords;
extern const PolicyKeywordTable kPolicyWeekdayOrdinalWords;
extern const PolicyKeywordTable kPolicyPlatformWords;
extern const PolicyKeywordTable kPolicyArchitectureWords;
extern const PolicyKeywordTable kPolicyProcessorWords;

// The number of the lower-cased text in the table, or the table's default.
uint32_t lookupKeyword(std::string_view text, const PolicyKeywordTable& table);
// The same for the action and the boolean tables.
uint32_t lookupActionKeyword(std::string_view text);
uint32_t parseBoolKeyword(std::string_view text);

// The inventory property a stored security-product condition code compares
// (0x111 for 0x401 "installed" ...), or 0 when there is none.
uint32_t policyProductAttributeId(uint32_t code);
