#include "platform/files/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace krv::platform {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

template <typename Bytes>
Status readFileInto(const std::string& path, Bytes* out, size_t maxBytes) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kStatusNotFound : kStatusFail;
  struct stat st{};
  Status result = kStatusSuccess;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    result = kStatusFail;
  } else {
    uint8_t chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = kStatusFail;
        break;
      }
      if (n == 0) break;
      if (out->size() + static_cast<size_t>(n) > maxBytes) {
        result = kStatusFail;
        break;
      }
      out->insert(out->end(), chunk, chunk + n);
    }
    ::explicit_bzero(chunk, sizeof chunk);
  }
  ::close(fd);
  if (failed(result)) out->clear();
  return result;
}

}  // namespace

bool ensurePrivateDirectory(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  const std::string parent = parentOf(path);
  if (parent != path && !isDirectory(parent) && !ensurePrivateDirectory(parent)) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isDirectory(path);
}

Status readWholeFile(const std::string& path, std::vector<uint8_t>* out, size_t maxBytes) {
  return readFileInto(path, out, maxBytes);
}

Status readWholeFile(const std::string& path, WipedBytes* out, size_t maxBytes) {
  return readFileInto(path, out, maxBytes);
}

Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, int* error, mode_t mode) {
  int failedErrno = 0;
  const auto fail = [&] {
    if (failedErrno == 0) failedErrno = errno != 0 ? errno : EIO;
    if (error) *error = failedErrno;
    return kStatusFail;
  };
  if (error) *error = 0;
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail();
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (!ok) failedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failedErrno = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    failedErrno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return fail();
  }
  const int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return kStatusSuccess;
}

FileLock::FileLock(const std::string& lockPath, mode_t mode) {
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ >= 0) {
    (void)::fchmod(fd_, mode);  // the umask may have cut the group's bits of a shared one
  } else {
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::unique_ptr<OwnerLock> OwnerLock::take(const std::string& lockPath, Status* status, pid_t* holder) {
  Status ignored;
  if (!status) status = &ignored;
  if (holder) *holder = 0;
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    return nullptr;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK && holder) {
      char text[24] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (n > 0) {
        char* end = nullptr;
        const long pid = std::strtol(text, &end, 10);
        if (end != text && (*end == '\n' || *end == 0) && pid > 0) *holder = static_cast<pid_t>(pid);
      }
    }
    ::close(fd);
    *status = error == EWOULDBLOCK ? kStatusAlreadyExists : statusFromSystemCode(static_cast<uint32_t>(error));
    return nullptr;
  }
  // Held: the file names this process from here on.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the name; a second process only cannot say whose it is.
  }
  *status = kStatusSuccess;
  return std::unique_ptr<OwnerLock>(new OwnerLock(fd));
}

OwnerLock::~OwnerLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool isSafePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace krv::platform
