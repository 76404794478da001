// Texts from the resource files of the program's bundle: property-list
// dictionaries keyed by the decimal text of a numeric identifier (files such
// as "DisconnectReasons", "ConnectStatus", "EventCategories"), each optionally
// localized as "<file>_<language>.plist". Also the localized texts of the
// biometric-check errors and the key-based lookup of the "Tessaru" string
// table. Built into both programs; nothing is cached here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/plist/property_list.h"

namespace krv {

class ResourceStrings {
 public:
  ResourceStrings() = delete;

  // The running program's own bundle.
  static std::shared_ptr<const platform::Bundle> tessaruBundle();
  // The dictionary of the resource file: with `localized`, "<file>_<first
  // preferred localization>.plist" when it is a readable dictionary, else
  // "<file>.plist". Nothing for a null bundle or file or a missing file.
  static std::optional<platform::PlistValue::Dictionary> resourcesFromBundle(const platform::Bundle* bundle,
                                                                            const char* file, bool localized);
  // The value stored under the number's decimal text.
  static std::optional<platform::PlistValue> resourceValueForId(std::optional<int64_t> number,
                                                                const platform::Bundle* bundle, const char* file,
                                                                bool localized);
  // Localized text of a biometric-check error code (-1 to -8), else nothing.
  static std::optional<std::string> stringForLAError(int64_t code);
};

// resourceValueForId with the identifier and tessaruBundle().
std::optional<platform::PlistValue> resourceStringForId(const char* file, int32_t identifier, bool localized);
// resourcesFromBundle with tessaruBundle().
std::optional<platform::PlistValue::Dictionary> resourceDictionaryForFile(const char* file, bool localized);

// The text of `key` in the main bundle's string table "Tessaru", or the
// English default when the table has none: for code that looks a key up
// directly rather than by its name in the catalogue (localizations.h). A key
// the catalogue lists must come with the catalogue's English default (checked
// in debug builds), so no copy of a text can drift from it.
std::string tessaruLocalizedString(const char* key, const char* englishDefault);

}  // namespace krv
