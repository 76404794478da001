#include "platform/bundle/bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/files/private_files.h"
#include "platform/plist/property_list.h"

namespace krv::platform {

namespace {

constexpr char kDevelopmentLanguage[] = "en";

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string defaultResourceDirectory() {
  const char* env = std::getenv("KRV_RESOURCE_DIR");
  if (env && *env) return env;
  const std::string program = programDirectory();
  if (program.empty()) return "/usr/share/krv/Resources";
  return program + "/../share/krv/Resources";
}

std::mutex& mainMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Bundle>& mainSlot() {
  static std::shared_ptr<const Bundle> slot;
  return slot;
}

}  // namespace

Bundle::Bundle(std::string resourceDirectory, std::vector<std::string> userLanguages)
    : directory_(std::move(resourceDirectory)), candidates_(languageCandidates(userLanguages)) {}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> out;
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    constexpr std::string_view kSuffix = ".lproj";
    if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      out.push_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Bundle::languageCandidates(const std::vector<std::string>& userLanguages) {
  std::vector<std::string> out;
  auto add = [&](const std::string& language) {
    if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
  };
  for (const std::string& wanted : userLanguages) {
    add(wanted);
    std::string dashed = wanted;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    add(dashed);
    const auto cut = wanted.find_first_of("_-");
    if (cut != std::string::npos) add(wanted.substr(0, cut));
  }
  add(kDevelopmentLanguage);
  return out;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  const std::vector<std::string> have = localizations();
  std::vector<std::string> out;
  for (const std::string& language : candidates_) {
    if (std::find(have.begin(), have.end(), language) != have.end()) out.push_back(language);
  }
  // "en" is there even when the bundle has no such folder.
  if (std::find(out.begin(), out.end(), kDevelopmentLanguage) == out.end()) out.push_back(kDevelopmentLanguage);
  return out;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
  const std::string file = type.empty() ? name : name + "." + type;
  if (!isSafePathComponent(file)) return {};
  if (fileExists(directory_ + "/" + file)) return directory_ + "/" + file;
  for (const std::string& language : preferredLocalizations()) {
    const std::string path = directory_ + "/" + language + ".lproj/" + file;
    if (fileExists(path)) return path;
  }
  return {};
}

std::shared_ptr<const Bundle::StringTable> Bundle::stringTable(const std::string& language,
                                                                const std::string& table) const {
  const std::string relative = language + ".lproj/" + table + ".strings";
  {
    std::lock_guard<std::mutex> g(tablesMutex_);
    auto it = tables_.find(relative);
    if (it != tables_.end()) return it->second;
  }
  // Read outside the lock; when two threads read the same table at once, the
  // first to finish is kept and both answer from it.
  std::shared_ptr<StringTable> parsed;
  std::vector<uint8_t> bytes;
  PlistValue strings;
  if (succeeded(readWholeFile(directory_ + "/" + relative, &bytes, 4u << 20)) &&
      succeeded(plistFromBytes(bytes, &strings))) {
    if (const auto* dict = strings.as<PlistValue::Dictionary>()) {
      parsed = std::make_shared<StringTable>();
      for (const auto& [key, value] : *dict) {
        if (const auto* text = value.as<std::string>()) parsed->emplace(key, *text);
      }
    }
  }
  std::lock_guard<std::mutex> g(tablesMutex_);
  return tables_.emplace(relative, std::move(parsed)).first->second;
}

std::string Bundle::localizedString(const std::string& key, const std::string& defaultValue,
                                    const std::string& table) const {
  if (!isSafePathComponent(table + ".strings")) return defaultValue;
  for (const std::string& language : candidates_) {
    // A language from the environment is only a folder name of the bundle.
    if (!isSafePathComponent(language + ".lproj")) continue;
    const auto strings = stringTable(language, table);
    if (!strings) continue;
    auto it = strings->find(key);
    if (it != strings->end()) return it->second;
  }
  return defaultValue;
}

std::optional<std::map<std::string, PlistValue>> Bundle::infoDictionary() const {
  std::vector<uint8_t> bytes;
  if (failed(readWholeFile(directory_ + "/Info.plist", &bytes, 4u << 20))) return std::nullopt;
  PlistValue info;
  if (failed(plistFromBytes(bytes, &info))) return std::nullopt;
  auto* dict = info.as<PlistValue::Dictionary>();
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard<std::mutex> g(mainMutex());
  auto& slot = mainSlot();
  if (!slot) slot = std::make_shared<Bundle>(defaultResourceDirectory(), userLanguagesFromEnvironment());
  return slot;
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
  std::lock_guard<std::mutex> g(mainMutex());
  mainSlot() = std::move(bundle);
}

std::string programDirectory() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

std::vector<std::string> userLanguagesFromEnvironment() {
  std::string list;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list = v;
      break;
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    std::string item = list.substr(start, end - start);
    item = item.substr(0, item.find_first_of(".@"));
    if (!item.empty() && item != "C" && item != "POSIX") out.push_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace krv::platform
