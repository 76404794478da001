#include "shared/resource_strings.h"

#include <cassert>

#include "localization/catalogue.h"
#include "localization/localizations.h"
#include "platform/files/private_files.h"

namespace krv {

namespace {

std::optional<platform::PlistValue::Dictionary> readDictionary(const platform::Bundle& bundle,
                                                               const std::string& name) {
  const std::string path = bundle.pathForResource(name, "plist");
  if (path.empty()) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (failed(platform::readWholeFile(path, &bytes, 16u << 20))) return std::nullopt;
  platform::PlistValue value;
  if (failed(platform::plistFromBytes(bytes, &value))) return std::nullopt;
  auto* dict = value.as<platform::PlistValue::Dictionary>();
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

struct LAErrorText {
  int64_t code;
  std::string (*text)();
};

constexpr LAErrorText kLAErrors[] = {
    {-1, &Localizations::BiometricsErrorAuthenticationFailed},
    {-2, &Localizations::BiometricsErrorUserCancel},
    {-3, &Localizations::BiometricsErrorUserFallback},
    {-4, &Localizations::BiometricsErrorSystemCancel},
    {-5, &Localizations::BiometricsErrorPasscodeNotSet},
    {-6, &Localizations::BiometricsErrorBiometryNotAvailable},
    {-7, &Localizations::BiometricsErrorBiometryNotEnrolled},
    {-8, &Localizations::BiometricsErrorBiometryLockout},
};

}  // namespace

std::shared_ptr<const platform::Bundle> ResourceStrings::tessaruBundle() { return platform::Bundle::main(); }

std::optional<platform::PlistValue::Dictionary> ResourceStrings::resourcesFromBundle(const platform::Bundle* bundle,
                                                                                   const char* file,
                                                                                   bool localized) {
  if (!bundle || !file) return std::nullopt;
  if (localized) {
    const std::string language = bundle->preferredLocalizations().front();
    if (auto dict = readDictionary(*bundle, std::string(file) + "_" + language)) return dict;
  }
  return readDictionary(*bundle, file);
}

std::optional<platform::PlistValue> ResourceStrings::resourceValueForId(std::optional<int64_t> number,
                                                                        const platform::Bundle* bundle,
                                                                        const char* file, bool localized) {
  if (!number) return std::nullopt;
  auto dict = resourcesFromBundle(bundle, file, localized);
  if (!dict) return std::nullopt;
  auto it = dict->find(std::to_string(*number));
  if (it == dict->end()) return std::nullopt;
  return std::move(it->second);
}

std::optional<std::string> ResourceStrings::stringForLAError(int64_t code) {
  for (const auto& e : kLAErrors) {
    if (e.code == code) return e.text();
  }
  return std::nullopt;
}

std::optional<platform::PlistValue> resourceStringForId(const char* file, int32_t identifier, bool localized) {
  const auto bundle = ResourceStrings::tessaruBundle();
  return ResourceStrings::resourceValueForId(identifier, bundle.get(), file, localized);
}

std::optional<platform::PlistValue::Dictionary> resourceDictionaryForFile(const char* file, bool localized) {
  const auto bundle = ResourceStrings::tessaruBundle();
  return ResourceStrings::resourcesFromBundle(bundle.get(), file, localized);
}

std::string tessaruLocalizedString(const char* key, const char* englishDefault) {
  [[maybe_unused]] const localization::CatalogueText* listed = localization::catalogueTextForKey(key);
  assert((!listed || listed->english == englishDefault) && "a catalogue key looked up with another default");
  return localization::lookUpTessaruText(key, englishDefault);
}

}  // namespace krv
