#include "system_vpn/resolv_conf_keeper.h"

#include "system_vpn/tunnel_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace krv::netext {
namespace {

// The temporary files of the atomic writes: beside resolv.conf, and beside
// the private saved-state files. Only this code makes files of these names.
constexpr const char kReplaceTempSuffix[] = ".krv-tmp";
constexpr const char kPrivateTempSuffix[] = ".tmp";

// The saved file: a header line naming what was there, then the bytes.
//   "krv-resolv-conf absent\n"
//   "krv-resolv-conf file <octal mode>\n" and the file's bytes
//   "krv-resolv-conf link\n" and the link's target
constexpr char kMagic[] = "krv-resolv-conf ";

struct SavedState {
  enum class Kind { Absent, File, Link } kind = Kind::Absent;
  unsigned mode = 0644;
  std::string bytes;  // the file's contents or the link's target
};

Status lastError() { return statusFromSystemCode(static_cast<uint32_t>(errno ? errno : EIO)); }

std::optional<std::string> readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return bytes.str();
}

std::string encode(const SavedState& s) {
  switch (s.kind) {
    case SavedState::Kind::Absent:
      return std::string(kMagic) + "absent\n";
    case SavedState::Kind::File: {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", s.mode & 07777);
      return std::string(kMagic) + "file " + mode + "\n" + s.bytes;
    }
    case SavedState::Kind::Link:
      return std::string(kMagic) + "link\n" + s.bytes;
  }
  return {};
}

std::optional<SavedState> decode(const std::string& text) {
  const size_t end = text.find('\n');
  if (end == std::string::npos || text.compare(0, sizeof kMagic - 1, kMagic) != 0) return std::nullopt;
  const std::string header = text.substr(sizeof kMagic - 1, end - (sizeof kMagic - 1));
  SavedState s;
  s.bytes = text.substr(end + 1);
  if (header == "absent") {
    s.kind = SavedState::Kind::Absent;
    s.bytes.clear();
  } else if (header == "link") {
    s.kind = SavedState::Kind::Link;
    if (s.bytes.empty()) return std::nullopt;
  } else if (header.rfind("file ", 0) == 0) {
    s.kind = SavedState::Kind::File;
    char* stop = nullptr;
    const unsigned long mode = std::strtoul(header.c_str() + 5, &stop, 8);
    if (stop == header.c_str() + 5 || *stop != 0 || mode > 07777) return std::nullopt;
    s.mode = static_cast<unsigned>(mode);
  } else {
    return std::nullopt;
  }
  return s;
}

// Writes the private file atomically (0600) and syncs its folder.
Status writePrivate(const std::string& path, const std::string& bytes) {
  const std::string temp = path + kPrivateTempSuffix;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const Status s = lastError();
    ::unlink(temp.c_str());
    return s;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return kStatusSuccess;
}

}  // namespace

Status replaceFileContents(const std::string& path, const std::string& bytes, unsigned mode) {
  const std::string temp = path + kReplaceTempSuffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  bool ok = fd >= 0 && ::fchmod(fd, mode & 07777) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return kStatusSuccess;
  const int renameError = errno;
  ::unlink(temp.c_str());
  if (!ok || renameError != EBUSY) {
    errno = ok ? renameError : errno;
    return lastError();
  }
  // A mount point: the file stays, its contents change.
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? kStatusSuccess : lastError();
}

ResolvConfKeeper::ResolvConfKeeper(std::string path, std::string savedPath)
    : path_(std::move(path)), savedPath_(std::move(savedPath)), lastPath_(savedPath_ + ".last") {
  // A write that a kill cut short leaves its temporary file behind (beside
  // resolv.conf that is in /etc): gone before anything else.
  for (const std::string& temp :
       {path_ + kReplaceTempSuffix, savedPath_ + kPrivateTempSuffix, lastPath_ + kPrivateTempSuffix}) {
    ::unlink(temp.c_str());
  }
  struct stat info{};
  if (::lstat(savedPath_.c_str(), &info) == 0) {
    saved_ = true;       // left by a daemon that did not stop
    (void)restore();
  }
}

bool ResolvConfKeeper::holdsTunnelText() const {
  struct stat info{};
  if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::optional<std::string> bytes = readAll(path_);
  return bytes && bytes->compare(0, sizeof kTunnelResolvConfHeader - 1, kTunnelResolvConfHeader) == 0;
}

Status ResolvConfKeeper::save() {
  if (holdsTunnelText()) {
    // The tunnel's own text is no original: the last known one is saved in
    // its place, or nothing when there is none.
    const std::optional<std::string> last = readAll(lastPath_);
    if (!last || !decode(*last)) return kStatusNotFound;
    const Status written = writePrivate(savedPath_, *last);
    if (succeeded(written)) saved_ = true;
    return written;
  }
  SavedState s;
  struct stat info{};
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return lastError();
    s.kind = SavedState::Kind::Absent;
  } else if (S_ISLNK(info.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path_.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return kStatusFail;
    s.kind = SavedState::Kind::Link;
    s.bytes.assign(target, static_cast<size_t>(n));
  } else if (S_ISREG(info.st_mode)) {
    const std::optional<std::string> bytes = readAll(path_);
    if (!bytes) return lastError();
    s.kind = SavedState::Kind::File;
    s.mode = info.st_mode & 07777;
    s.bytes = *bytes;
  } else {
    return kStatusInvalidArg;  // neither file nor link: nothing is written over it
  }
  const std::string encoded = encode(s);
  const Status written = writePrivate(savedPath_, encoded);
  if (failed(written)) return written;
  saved_ = true;
  (void)writePrivate(lastPath_, encoded);
  return written;
}

Status ResolvConfKeeper::write(const std::string& text) {
  if (!saved_) {
    const Status s = save();
    // With the tunnel's text in place and no original known, there is
    // nothing of the machine's left to lose: the text is replaced, and
    // restore() reports the loss.
    if (failed(s) && s != kStatusNotFound) return s;
  }
  // Over a link the tunnel's file takes the link's place (restore puts the link back).
  struct stat info{};
  unsigned mode = 0644;  // resolvers of every user read it
  if (::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) ::unlink(path_.c_str());
  return replaceFileContents(path_, text, mode);
}

Status ResolvConfKeeper::restore() {
  if (!saved_) return holdsTunnelText() ? kStatusNotFound : kStatusSuccess;
  std::optional<std::string> text = readAll(savedPath_);
  std::optional<SavedState> s = text ? decode(*text) : std::nullopt;
  if (!s && holdsTunnelText()) {
    // The saved state was taken (or spoilt) while the tunnel's text stands:
    // the last known original goes back in its place.
    text = readAll(lastPath_);
    s = text ? decode(*text) : std::nullopt;
    if (s) (void)writePrivate(savedPath_, *text);
  }
  if (!s) {
    // Not ours to read: leave resolv.conf alone rather than guess.
    const bool lost = holdsTunnelText();
    ::unlink(savedPath_.c_str());
    saved_ = false;
    return lost ? kStatusNotFound : kStatusInvalidArg;
  }
  Status result = kStatusSuccess;
  switch (s->kind) {
    case SavedState::Kind::Absent:
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) result = lastError();
      break;
    case SavedState::Kind::File:
      result = replaceFileContents(path_, s->bytes, s->mode);
      break;
    case SavedState::Kind::Link: {
      const std::string temp = path_ + kReplaceTempSuffix;
      ::unlink(temp.c_str());
      if (::symlink(s->bytes.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
        result = lastError();
        ::unlink(temp.c_str());
      }
      break;
    }
  }
  if (failed(result)) return result;
  // Given back, and kept as the last known original.
  if (::rename(savedPath_.c_str(), lastPath_.c_str()) != 0) ::unlink(savedPath_.c_str());
  saved_ = false;
  return kStatusSuccess;
}

}  // namespace krv::netext
