// Private files of the platform layers: the helpers with which the app-group
// defaults and the keychain files keep their data on disk. Directories are
// created 0700 and files 0600; a file is replaced atomically (temporary file
// in the same directory, fsync, rename, fsync of the directory), and writers
// serialise on an advisory lock file, which excludes other threads of this
// process as well as other processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files/wiped_bytes.h"
#include "core/status.h"

namespace krv::platform {

// Creates the directory and its missing parents with mode 0700. True when a
// directory exists there afterwards.
bool ensurePrivateDirectory(const std::string& path);

// Reads a whole file. kStatusNotFound when it does not exist, kStatusFail for
// other errors and for files larger than `maxBytes`.
Status readWholeFile(const std::string& path, std::vector<uint8_t>* out, size_t maxBytes = 64u << 20);
// The same into a buffer that is wiped when released, for files with secrets.
Status readWholeFile(const std::string& path, WipedBytes* out, size_t maxBytes = 64u << 20);

// Replaces `path` with `bytes` (mode 0600, or `mode`) so that a reader sees either the old
// or the new content, never a mix, and a crash leaves one of the two. On
// failure the temporary file is removed, the old content stays, and `error`
// (when given) receives the errno of the step that failed (ENOSPC, EDQUOT and
// EFBIG tell a full disk from other faults); it is 0 on success.
Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, int* error = nullptr,
                           mode_t mode = 0600);

// Exclusive advisory lock on a lock file (created 0600, or `mode`, when
// missing), held for the lifetime of the object.
class FileLock {
 public:
  explicit FileLock(const std::string& lockPath, mode_t mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The lock that makes one process the owner of something for as long as it
// runs: an exclusive advisory lock taken without waiting on a lock file
// (0600, created when missing), which then names the holder's process id.
// The kernel lets it go with the holder, however that ends; a lock file left
// behind holds nothing. Any other open of the file, in this process or
// another, is refused while it is held.
class OwnerLock {
 public:
  // The lock, or null: *status is kStatusAlreadyExists while another holds
  // it (*holder, when given, its process id as the file names it, 0 when the
  // file names none), or the failure to open or lock the file.
  static std::unique_ptr<OwnerLock> take(const std::string& lockPath, Status* status, pid_t* holder = nullptr);
  ~OwnerLock();
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  explicit OwnerLock(int fd) : fd_(fd) {}
  int fd_;
};

// True when `name` can be used as one component of a path: not empty, not
// "." or "..", no '/' and no NUL.
bool isSafePathComponent(const std::string& name);

}  // namespace krv::platform
