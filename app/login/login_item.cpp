#include "app/login/login_item.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/log/event_log.h"
#include "platform/files/private_files.h"

namespace krv::app {

namespace {

// A desktop entry's Exec argument: quoted, with the characters the format
// reserves inside quotes escaped.
std::string quotedExec(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out += c;
  }
  return out + "\"";
}

std::string executablePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

std::optional<std::string> KRVLoginItemHelper::loginItemPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart/" + kLoginItemFileName;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/autostart/" + kLoginItemFileName;
  return std::nullopt;
}

std::string KRVLoginItemHelper::desktopEntry(const std::string& executable) {
  return "[Desktop Entry]\nType=Application\nName=Strandway\nExec=" + quotedExec(executable) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

void KRVLoginItemHelper::enable(bool enabled) {
  std::string error;
  const auto path = loginItemPath();
  if (!path) {
    error = "no configuration folder";
  } else if (enabled) {
    const std::string executable = executablePath();
    const std::string entry = desktopEntry(executable);
    const std::string folder = std::filesystem::path(*path).parent_path().string();
    if (executable.empty() || !platform::ensurePrivateDirectory(folder) ||
        failed(platform::writeFileAtomically(*path, {reinterpret_cast<const uint8_t*>(entry.data()), entry.size()}))) {
      error = "the autostart entry could not be written";
    }
  } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    error = std::strerror(errno);
  }
  const char* flag = enabled ? "true" : "false";
  if (!error.empty()) {
    KRVEventLog::instance().error("Error registering SMAppService " + error);
    KRVEventLog::instance().error(std::string("Error registering login item. enabled: ") + flag);
    return;
  }
  KRVEventLog::instance().info(std::string("Successfully registered login item. enabled: ") + flag);
}

}  // namespace krv::app
