// The text catalogue's entries and its one lookup, for code that needs more
// than a text by name: the key-based entry point of the shared classes
// (tessaruLocalizedString), tests that check the catalogue, and tests that
// reset the process-wide store of looked-up texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "localization/localized_format.h"

namespace krv::localization {

// The string table every text is looked up in.
inline constexpr char kTessaruTable[] = "Tessaru";
// Every key is this prefix followed by the text's name.
inline constexpr char kKeyPrefix[] = "kKRLocalized";

// One text of the catalogue.
struct CatalogueText {
  std::string_view name;
  std::string_view key;
  std::string_view english;  // the default, or the English format
  std::string_view comment;  // for translators; a plain text's is its English text
  std::span<const FormatArgKind> arguments;  // a format's arguments in order; empty for a plain text
  bool format;
};

inline constexpr size_t kPlainTextCount = 400;
inline constexpr size_t kFormatTextCount = 46;

// The plain texts, then the format texts, each in catalogue order.
std::span<const CatalogueText> catalogueTexts();
// The text with this key; null when the catalogue has none.
const CatalogueText* catalogueTextForKey(std::string_view key);

// The text of `key` in the main bundle's table "Tessaru", else `englishDefault`
// (an empty default gives "", never the key). Every lookup of the catalogue
// goes through here.
std::string lookUpTessaruText(const std::string& key, const std::string& englishDefault);

// Called with the key at every lookup, when set. Tests only.
using LookupHook = void (*)(std::string_view key);
void setLookupHookForTesting(LookupHook hook);

// Forgets every looked-up plain text, so each is looked up again at its next
// read. Tests only.
void resetTextStoreForTesting();

}  // namespace krv::localization
