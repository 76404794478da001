// The program's bundle: the folder of its resource files and the languages it
// is localized in. Localized resources live in "<language>.lproj" folders
// inside the resource folder; string tables are "<table>.strings" files there,
// each a property-list dictionary from key to text.
//
// Bundle::main() is the running program's bundle: resources from
// $KRV_RESOURCE_DIR, else <program folder>/../share/krv/Resources, and the
// user's languages from the environment. Tests install their own.
//
// A bundle reads each string table of each language once and keeps what it
// found (or that there was nothing) for its lifetime: texts are looked up
// from any thread at any time, and a table file changed on disk takes effect
// in a new bundle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/plist/property_list.h"

namespace krv::platform {

class Bundle {
 public:
  // `userLanguages`: the user's languages, most wanted first ("de_CH", "fr").
  Bundle(std::string resourceDirectory, std::vector<std::string> userLanguages);

  const std::string& resourceDirectory() const { return directory_; }

  // The localizations the bundle has (names of its .lproj folders), sorted.
  std::vector<std::string> localizations() const;
  // The bundle's localizations in the user's order (a language with a region
  // also matches the bare language), always ending with the development
  // language "en". Never empty.
  std::vector<std::string> preferredLocalizations() const;

  // Path of "<name>.<type>" in the resource folder, else in the folders of the
  // preferred localizations; empty when there is none or the name is not one
  // path component.
  std::string pathForResource(const std::string& name, const std::string& type) const;

  // The text of `key` in string table `table`, from the first preferred
  // localization whose table holds it; `defaultValue` when none does. A
  // table that is missing, damaged or not a dictionary holds nothing;
  // entries that are not strings are ignored.
  std::string localizedString(const std::string& key, const std::string& defaultValue,
                              const std::string& table) const;

  // The bundle's information dictionary ("Info.plist" in the resource
  // folder); nothing when the file is missing or not a dictionary.
  std::optional<std::map<std::string, PlistValue>> infoDictionary() const;

  static std::shared_ptr<const Bundle> main();
  // Installs the main bundle (null restores the default). Tests only.
  static void setMain(std::shared_ptr<const Bundle> bundle);

 private:
  using StringTable = std::unordered_map<std::string, std::string>;

  // The user's languages, each followed by its dashed form and its bare
  // language, then "en"; without repeats.
  static std::vector<std::string> languageCandidates(const std::vector<std::string>& userLanguages);
  // "<language>.lproj/<table>.strings", read on first use; null when there is
  // no such table.
  std::shared_ptr<const StringTable> stringTable(const std::string& language, const std::string& table) const;

  std::string directory_;
  std::vector<std::string> candidates_;  // languageCandidates of the user's languages
  mutable std::mutex tablesMutex_;
  mutable std::map<std::string, std::shared_ptr<const StringTable>> tables_;  // under tablesMutex_
};

// The running program's folder (from /proc/self/exe); empty when it cannot
// be read. The bundle's files lie beside it: ../share/krv/Resources, and the
// modules a program loads itself in ../lib/krv.
std::string programDirectory();

// The user's languages from LANGUAGE, LC_ALL, LC_MESSAGES or LANG, with the
// codeset and modifier removed ("de_DE.UTF-8" gives "de_DE"); "C" and
// "POSIX" are dropped.
std::vector<std::string> userLanguagesFromEnvironment();

}  // namespace krv::platform
