// The console users of this machine from systemd-logind's session records.
//
// logind keeps one record per session in <root>/sessions/<id> (written to a
// hidden temporary file and renamed into place), and per seat and user in
// <root>/seats and <root>/users. The console users are the users of the
// records that isConsoleSession accepts (logind_records.h). Changes are
// watched with inotify on those three folders, and on the root for folders
// that logind creates after the watch began. The root is /run/systemd on a
// running system; tests point it at a folder of their own.
#pragma once

#include <string>

#include "platform/session/console_user_source.h"

namespace krv::platform {

class LogindConsoleUserSource final : public ConsoleUserSource {
 public:
  explicit LogindConsoleUserSource(std::string root = "/run/systemd", std::string loginDefs = "/etc/login.defs");

  // Reads every record afresh. A record that vanishes or cannot be read
  // while the folder is read is skipped; at most 64 KiB of each are read.
  std::vector<uint32_t> consoleUsers() override;
  // kStatusNotFound when the root folder does not exist (no logind). One
  // thread per watch waits for the notifications.
  Status watch(dispatch::QueuePtr queue, dispatch::Work onChange, std::unique_ptr<ConsoleUserWatch>* out) override;
  // UID_MIN of the login.defs file, read afresh; kDefaultMinimumUserId
  // when the file or the setting is absent or unreadable.
  uint32_t minimumUserId() override;
  // From the system's user database (getpwuid_r).
  std::optional<std::string> accountName(uint32_t uid) override;

 private:
  const std::string root_;
  const std::string loginDefs_;
};

}  // namespace krv::platform
