#include "platform/defaults/app_group.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/defaults/shared_defaults_impl.h"
#include "platform/files/private_files.h"

namespace krv::platform {

namespace {

std::mutex& rootMutex() {
  static std::mutex mu;
  return mu;
}

std::string& rootOverride() {
  static std::string root;
  return root;
}

constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This directory holds data that is not to be backed up.\n";

}  // namespace

std::string appGroupRoot() {
  {
    std::lock_guard<std::mutex> g(rootMutex());
    if (!rootOverride().empty()) return rootOverride();
  }
  const char* env = std::getenv("KRV_APP_GROUP_ROOT");
  if (env && *env) return env;
  return "/var/lib/krv/app-groups";
}

void setAppGroupRoot(const std::string& root) {
  std::lock_guard<std::mutex> g(rootMutex());
  rootOverride() = root;
}

std::optional<std::string> appGroupContainerPath(const std::string& group) {
  if (!isSafePathComponent(group)) return std::nullopt;
  std::string path = appGroupRoot() + "/" + group + "/Container";
  if (!ensurePrivateDirectory(path)) return std::nullopt;
  return path;
}

std::unique_ptr<SharedDefaults> openAppGroupDefaults(const std::string& group) {
  if (!isSafePathComponent(group)) return nullptr;
  return std::make_unique<SharedDefaultsImpl>(appGroupRoot() + "/" + group + "/Preferences", group);
}

std::vector<std::string> userApplicationSupportDirectories() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return {data};
  const char* home = std::getenv("HOME");
  if (home && *home) return {std::string(home) + "/.local/share"};
  return {};
}

bool excludeFromBackup(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    const std::string tag = path + "/" + kBackupExclusionTagFile;
    std::vector<uint8_t> current;
    if (succeeded(readWholeFile(tag, &current, 4096)) &&
        std::string_view(reinterpret_cast<const char*>(current.data()), current.size()) == kCacheTag) {
      return true;
    }
    return succeeded(writeFileAtomically(
        tag, std::span(reinterpret_cast<const uint8_t*>(kCacheTag.data()), kCacheTag.size())));
  }
  static constexpr char kValue[] = "false";
  return ::lsetxattr(path.c_str(), "user.xdg.robots.backup", kValue, std::strlen(kValue), 0) == 0;
}

}  // namespace krv::platform
