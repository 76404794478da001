// ValueMap: the ordered text-keyed map of numbers and texts that the shared
// extension state keeps for the authentication prompt and the balloon shown
// to the app. It is built from and turned back into a property-list
// dictionary (our stand-in for the platform's dictionary type): texts and
// 64-bit integers pass, every other value is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/plist/property_list.h"

namespace krv {

struct PromptValue {
  uint64_t kind = 0;  // 0 number, 1 text
  int64_t number = 0;
  std::string text;
  bool operator==(const PromptValue&) const = default;
};

constexpr uint64_t kPromptValueNumber = 0;
constexpr uint64_t kPromptValueText = 1;

using ValueMap = std::map<std::string, PromptValue>;

// Texts become kind 1, integers kind 0; booleans, reals, dates, data, arrays
// and dictionaries are skipped. No dictionary gives an empty map.
ValueMap valueMapFromDictionary(const platform::PlistValue::Dictionary* dictionary);
platform::PlistValue::Dictionary valueMapToDictionary(const ValueMap& map);

}  // namespace krv
