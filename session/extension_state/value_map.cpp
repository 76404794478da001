#include "session/extension_state/value_map.h"

namespace krv {

ValueMap valueMapFromDictionary(const platform::PlistValue::Dictionary* dictionary) {
  ValueMap map;
  if (!dictionary) return map;
  for (const auto& [key, value] : *dictionary) {
    PromptValue entry;
    if (const std::string* text = value.as<std::string>()) {
      entry.kind = kPromptValueText;
      entry.text = *text;
    } else if (const int64_t* number = value.as<int64_t>()) {
      entry.kind = kPromptValueNumber;
      entry.number = *number;
    } else {
      continue;
    }
    map.emplace(key, std::move(entry));  // a key seen twice keeps its first entry
  }
  return map;
}

platform::PlistValue::Dictionary valueMapToDictionary(const ValueMap& map) {
  platform::PlistValue::Dictionary dictionary;
  for (const auto& [key, value] : map) {
    if (value.kind == kPromptValueText) {
      dictionary.emplace(key, platform::PlistValue(value.text));
    } else {
      dictionary.emplace(key, platform::PlistValue(value.number));
    }
  }
  return dictionary;
}

}  // namespace krv
