// Condition matching: how a condition's operator applies to text, byte
// strings and numbers, how an address is matched against an address item,
// how a host name is matched against a name pattern or host group, how
// security-product inventory records are matched, and which value type each
// condition code carries.
//
// Every function reads only its arguments and the image (through the bounded
// readers of services/policy/policy_blob.h), takes no lock and may run on any thread.
// Absent arguments are answered as described, never as failures. Owned by the
// policy engine; the rule condition evaluation and the verdict use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "services/policy/policy_blob.h"

struct DevInfoAttribute;
struct PolicyDecision;

// Value types of conditions (policyConditionValueType).
constexpr uint32_t kPolicyValueTypeUnchecked = 0;
constexpr uint32_t kPolicyValueTypeNone = 1;
constexpr uint32_t kPolicyValueTypeAddressPairs = 2;
constexpr uint32_t kPolicyValueTypeU32 = 3;
constexpr uint32_t kPolicyValueTypeU64 = 4;
constexpr uint32_t kPolicyValueTypeBoolean = 5;
constexpr uint32_t kPolicyValueTypeText = 6;
constexpr uint32_t kPolicyValueTypeItemName = 7;  // a patch, process or file name looked up on the device
constexpr uint32_t kPolicyValueTypeKeyValue = 8;
constexpr uint32_t kPolicyValueTypeDate = 9;
constexpr uint32_t kPolicyValueTypeOsVersion = 10;
constexpr uint32_t kPolicyValueTypeClientVersion = 11;
constexpr uint32_t kPolicyValueTypeSchedule = 12;
constexpr uint32_t kPolicyValueTypeBytes = 13;
constexpr uint32_t kPolicyValueTypeEnum = 14;
constexpr uint32_t kPolicyValueTypeProductKind = 15;

uint32_t policyConditionValueType(const PolicyCondition& condition);

// Text comparison by operator. `actual` absent (nullopt) matches only the
// negative operators; present and notpresent ignore the texts; leading units
// below 33 are skipped; contains/notcontains search ignoring case; wildcard
// matches a pattern with "*", "?" and "\" escapes; every other operator
// compares in order (dotted numbers as numbers, else ignoring case).
bool policyCompareText(std::optional<std::u16string_view> actual, std::u16string_view expected, uint32_t op);

// Byte comparison by operator (unsigned bytes; a shorter equal prefix is smaller).
bool policyCompareBytes(std::span<const uint8_t> actual, std::span<const uint8_t> expected, uint32_t op);

// Number comparison: equal values satisfy eq, leq and geq; different ones
// neq, gt and geq when actual is larger, every other operator when smaller.
bool policyCompareNumbers(int64_t actual, int64_t expected, uint32_t op);

// Whether the condition holds for a value that is absent.
bool policyAbsenceSatisfies(const PolicyCondition& condition, uint32_t valueType);

// An address (null: none) against an address item of kind 0: its port ranges
// first, then any address, a zero prefix length, the all-zero full-length
// prefix of the address's family, or the address inside the prefix. Items of
// other kinds do not match.
bool policyMatchAddressSpec(const SilSockAddress* address, const PolicyBlob* image, const PolicyAddressSpec& spec);

// True when the address matches the local item of any pair of the array.
bool policyMatchConditionAddresses(const SilSockAddress* address, const PolicyBlob* image, const BlobRef& pairs);

// 0.0.0.0, or :: with scope id 0; false for null and other families.
bool silAddressIsUnspecified(const SilSockAddress* address);

// A host name (UTF-8, lower case; null: none) against an item: kind 1 by its
// name pattern (case folded), kind 2 by the host group of that id in the image.
bool policyMatchHostItem(const char* hostName, const PolicyBlob* image, const PolicyAddressSpec& spec);

// Anchored match of a name against a pattern where "*" matches any run of
// bytes and "?" one UTF-8 character; with foldCase ASCII capitals are folded.
bool policyMatchNamePattern(std::string_view name, std::string_view pattern, bool foldCase);

// The first pair whose remote item matches the host name, or null.
const PolicyAddressPair* policyFindHostInList(const char* hostName, const PolicyBlob* image, const BlobRef& pairs);

// Whether the application is one of the action's applications (ignoring
// case; an empty entry matches every application). On a match the
// decision's match kind (when given) becomes "application".
bool policyMatchApplication(std::u16string_view application, const PolicyBlob* image, const PolicyTrafficParams& params,
                            PolicyDecision* decision);

// The products of the device-information attribute list whose property
// satisfies the condition: one bit per product, 1 << (product index mod 32).
// A product that lacks the property counts when absenceSatisfies is set;
// without any product the result is all ones then, else 0. `now` is UTC
// seconds (relative dates); kindValue is compared for value type 15.
uint32_t policyMatchProducts(const DevInfoAttribute* attributes, uint16_t groupId, uint16_t propertyId,
                             const PolicyBlob* image, const PolicyCondition& condition, uint32_t op, uint32_t valueType,
                             bool absenceSatisfies, int64_t now, uint32_t kindValue);
