#include "platform/access/shared_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace krv::platform::access {

std::optional<gid_t> primaryGroupOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_gid;
}

bool prepareFolder(const std::string& folder, std::optional<gid_t> group, mode_t mode) {
  if (folder.empty()) return false;
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(folder.c_str(), mode & 0777) != 0 && errno != EEXIST) return false;
  // Opened without following a link: what is changed is the folder itself.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  bool ok = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  if (ok && group && info.st_gid != *group) ok = ::fchown(fd, static_cast<uid_t>(-1), *group) == 0;
  // After the group: a change of group clears the set-id bits.
  if (ok) ok = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

bool createMissingFolder(const std::string& folder, mode_t mode) {
  if (folder.empty()) return false;
  struct stat info{};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(folder.c_str(), mode) != 0) return errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Made here: the mode as asked, whatever the umask took away.
  return ::chmod(folder.c_str(), mode) == 0;
}

bool shareSocket(const std::string& path, std::optional<gid_t> group, mode_t mode) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  if (group && info.st_gid != *group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) return false;
  // A socket is no link (lstat above): chmod reaches the socket itself.
  return ::chmod(path.c_str(), mode) == 0;
}

int openTrustedSocketEntry(int folderFd, const char* name, uid_t applicationUid, struct stat* info) {
  const int fd = ::openat(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // One name only: a hard link put in the folder to a socket elsewhere (a
  // service the user may not reach itself) is not an entry of the folder's.
  if (::fstat(fd, info) != 0 || !S_ISSOCK(info->st_mode) || info->st_nlink != 1 ||
      (info->st_uid != 0 && info->st_uid != applicationUid)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace krv::platform::access
