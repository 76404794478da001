// Server condition values: the named values the server pushes in the settings
// A_SE_Conditions (1323) and A_Other_Conditions (1324), each a JSON object of
// name and value members, kept as one serialised list of (name, value text)
// pairs that serverexternal conditions look names up in.
//
// The list is a TLV field list: one field of id 0 per member, in document
// order (first A_SE_Conditions, then A_Other_Conditions), whose value is
// itself a field list of id 1 (the name) and id 2 (the value's text), both
// UTF-16 with their terminating zero unit. Members whose value is an object
// or an array are left out. The trigger pass owns the process-wide list and
// guards it with its lock (serverConditionsLock); the builders and the lookup
// here are pure. Owned by the policy engine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kSettingSeConditions = 1323;
constexpr uint32_t kSettingOtherConditions = 1324;
// JSON documents nested deeper than this are refused as unparsable.
constexpr uint32_t kServerConditionsMaxDepth = 64;

// Appends the members of one JSON document (UTF-8) to the list. A document
// that does not parse, or nests deeper than the limit, stops where it failed
// (members appended before stay); false then.
bool serverConditionsAppendDocument(std::vector<uint8_t>& list, std::string_view json);

// The list of both documents (nullopt: the setting could not be read).
std::vector<uint8_t> serverConditionsBuild(const std::optional<std::string>& seConditions,
                                           const std::optional<std::string>& otherConditions);

// Rebuilds the list from the two settings into `list`; 1 when its content
// changed, else 0.
uint32_t serverConditionsRebuild(std::vector<uint8_t>& list);

// The value text of the last member whose name equals `name` exactly
// (case-sensitive); nullopt when none.
std::optional<std::u16string> serverConditionsLookup(const std::vector<uint8_t>& list, std::u16string_view name);

// The process-wide list and its lock (the trigger pass rebuilds it, the
// serverexternal conditions read it).
std::mutex& serverConditionsLock();
std::vector<uint8_t>& serverConditionsList();  // guarded by serverConditionsLock
