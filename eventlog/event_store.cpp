#include "eventlog/event_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/platform_core.h"

// The files of one log pair, oldest first. A named namespace because the
// store record below holds one.
namespace event_log_files {

struct FileEntry {
  std::string path;
  uint64_t number;
  uint32_t size;
};

struct FileList {
  bool valid = false;
  std::deque<FileEntry> entries;  // oldest first
  uint64_t total = 0;
};

}  // namespace event_log_files

namespace {

constexpr char kOpenSuffix[] = ".tmp";
constexpr char kRecoverySuffix[] = ".rec";
constexpr char kClosedSuffix[] = ".bin";
constexpr size_t kNumberDigits = 16;

using event_log_files::FileEntry;
using event_log_files::FileList;

std::string closedName(const std::string& prefix, uint64_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(number));
  return prefix + buf + kClosedSuffix;
}

// The number of a closed file's name, or false for a name outside the set.
bool parseClosedName(const char* name, const std::string& prefix, uint64_t* number) {
  const size_t len = std::strlen(name);
  if (len != prefix.size() + kNumberDigits + 4 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
    return false;
  }
  if (std::strcmp(name + prefix.size() + kNumberDigits, kClosedSuffix) != 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < kNumberDigits; ++i) {
    const char c = name[prefix.size() + i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    n = n << 4 | static_cast<uint64_t>(d);
  }
  *number = n;
  return true;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// Creates the directory and its missing parents, 0700.
bool ensureDirectory(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !ensureDirectory(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

FileList listDirectory(const std::string& directory, const std::string& prefix) {
  FileList list;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return list;
  std::vector<FileEntry> found;
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    uint64_t number = 0;
    if (!parseClosedName(e->d_name, prefix, &number)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    found.push_back({directory + "/" + e->d_name, number, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size)});
  }
  ::closedir(dir);
  if (!ok) return list;
  std::sort(found.begin(), found.end(), [](const FileEntry& a, const FileEntry& b) { return a.number < b.number; });
  for (FileEntry& f : found) {
    list.total += f.size;
    list.entries.push_back(std::move(f));
  }
  list.valid = true;
  return list;
}

// --- registry --------------------------------------------------------------------
struct PairEntry {
  EventLogStore* store = nullptr;
  bool purging = false;  // a direct purge is deleting the pair's files
  bool snapshotHeld = false;
  std::vector<std::string> snapshotPaths;
};

RtLock g_registryLock;
std::map<std::string, PairEntry>& registry() {
  static auto* r = new std::map<std::string, PairEntry>();  // lives to process exit
  return *r;
}

std::string pairKey(const std::string& directory, const std::string& prefix) {
  return directory + std::string(1, '\0') + prefix;
}

void dropIfUnused(std::map<std::string, PairEntry>::iterator it) {
  if (!it->second.store && !it->second.purging && !it->second.snapshotHeld) registry().erase(it);
}

// Freezes the paths into the pair's entry and hands out an array of them.
uint32_t holdSnapshot(PairEntry& entry, const FileList& list, const char*** paths, uint32_t* count) {
  entry.snapshotPaths.clear();
  for (const FileEntry& f : list.entries) entry.snapshotPaths.push_back(f.path);
  auto* array = new (std::nothrow) const char*[entry.snapshotPaths.size() + 1];
  if (!array) {
    entry.snapshotPaths.clear();
    return kEvtSnapshotRefused;
  }
  for (size_t i = 0; i < entry.snapshotPaths.size(); ++i) array[i] = entry.snapshotPaths[i].c_str();
  array[entry.snapshotPaths.size()] = nullptr;
  entry.snapshotHeld = true;
  if (paths) {
    *paths = array;
  } else {
    delete[] array;
  }
  if (count) *count = static_cast<uint32_t>(entry.snapshotPaths.size());
  return 0;
}

void releaseSnapshot(const std::string& key) {
  RtLockGuard guard(g_registryLock);
  auto it = registry().find(key);
  if (it == registry().end()) return;
  it->second.snapshotHeld = false;
  it->second.snapshotPaths.clear();
  dropIfUnused(it);
}

}  // namespace

// ---------------------------------------------------------------------------
struct EventLogStore {
  std::string directory;
  std::string prefix;
  std::string key;
  std::string openPath;
  std::string recoveryPath;
  uint32_t fileCount = 2;
  uint32_t fileSize = 1;
  FileList list;
  bool hasCurrent = false;  // the newest entry's records are in the open file
  FILE* stream = nullptr;

  FileEntry& current() { return list.entries.back(); }

  void deleteOldest() {
    FileEntry& f = list.entries.front();
    removeFile(f.path);  // errors are ignored; the entry goes regardless
    list.total -= f.size;
    list.entries.pop_front();
  }

  void trim(uint32_t count, uint32_t size) {
    for (auto it = list.entries.begin(); it != list.entries.end();) {
      if (it->size > size) {
        removeFile(it->path);
        list.total -= it->size;
        it = list.entries.erase(it);
      } else {
        ++it;
      }
    }
    while (!list.entries.empty() &&
           (list.entries.size() > count || list.total > uint64_t{count} * uint64_t{size})) {
      deleteOldest();
    }
  }

  FILE* openStream(bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(openPath.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, append ? "a" : "w");
    if (!f) ::close(fd);
    return f;
  }

  bool startNewFile() {
    if (list.entries.size() >= fileCount && !list.entries.empty()) deleteOldest();
    const uint64_t number = list.entries.empty() ? 0 : list.entries.back().number + 1;
    FileEntry entry{directory + "/" + closedName(prefix, number), number, 0};
    if (!removeFile(entry.path)) return false;
    stream = openStream(false);
    if (!stream) return false;
    list.entries.push_back(std::move(entry));
    hasCurrent = true;
    return true;
  }

  bool openCurrentFile() {
    if (list.entries.empty() || list.entries.back().size >= fileSize) return startNewFile();
    FileEntry& newest = list.entries.back();
    if (::rename(newest.path.c_str(), openPath.c_str()) != 0 && errno != ENOENT) return false;
    stream = openStream(true);
    if (stream) {
      hasCurrent = true;
      return true;
    }
    if (::rename(openPath.c_str(), newest.path.c_str()) != 0) {
      removeFile(openPath);
      list.total -= newest.size;
      list.entries.pop_back();
    }
    return false;
  }

  void closeOpenFile(bool keep) {
    if (!stream) return;
    const bool flushed = std::fflush(stream) == 0;
    const bool closed = std::fclose(stream) == 0;
    stream = nullptr;
    if (!hasCurrent) return;
    hasCurrent = false;
    if (closed && keep && flushed && ::rename(openPath.c_str(), current().path.c_str()) == 0) return;
    removeFile(openPath);
    list.total -= current().size;
    list.entries.pop_back();
  }
};

EventLogStore* evtStoreOpen(const char* directory, const char* prefix, uint32_t fileCount, uint32_t fileSize,
                            EvtReplayFunction replay, void* replayContext) {
  if (!directory || !prefix) return nullptr;
  auto* store = new (std::nothrow) EventLogStore();
  if (!store) return nullptr;
  store->directory = directory;
  store->prefix = prefix;
  store->key = pairKey(store->directory, store->prefix);
  store->openPath = store->directory + "/" + store->prefix + kOpenSuffix;
  store->recoveryPath = store->directory + "/" + store->prefix + kRecoverySuffix;
  store->fileCount = std::max<uint32_t>(fileCount, 2);
  store->fileSize = std::max<uint32_t>(fileSize, 1);

  // Claim the pair first, so that no other store or direct purge works on it
  // while this one opens.
  {
    RtLockGuard guard(g_registryLock);
    PairEntry& entry = registry()[store->key];
    if (entry.store || entry.purging) {
      delete store;
      return nullptr;
    }
    entry.store = store;
  }
  bool ok = ensureDirectory(store->directory);
  if (ok) store->list = listDirectory(store->directory, store->prefix);
  ok = ok && store->list.valid;
  bool recovered = false;
  if (ok) {
    if (replay && isRegularFile(store->openPath)) {
      recovered = removeFile(store->recoveryPath) && ::rename(store->openPath.c_str(), store->recoveryPath.c_str()) == 0;
    }
    if (!recovered) removeFile(store->openPath);
    store->trim(store->fileCount, store->fileSize);
    ok = store->openCurrentFile();
    if (ok && recovered) {
      const int fd = ::open(store->recoveryPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0) {
          const uint64_t size = static_cast<uint64_t>(st.st_size);
          replay(store, fd, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size), replayContext);
        }
        ::close(fd);
      }
    }
    if (recovered) removeFile(store->recoveryPath);
  }
  if (ok) return store;
  store->closeOpenFile(true);
  {
    RtLockGuard guard(g_registryLock);
    auto it = registry().find(store->key);
    if (it != registry().end()) {
      it->second.store = nullptr;
      dropIfUnused(it);
    }
  }
  delete store;
  return nullptr;
}

void evtStoreClose(EventLogStore* store) {
  if (!store) return;
  {
    RtLockGuard guard(g_registryLock);
    auto it = registry().find(store->key);
    if (it != registry().end() && it->second.store == store) {
      it->second.store = nullptr;
      dropIfUnused(it);
    }
  }
  store->closeOpenFile(true);
  delete store;
}

uint32_t evtStoreAppend(EventLogStore* store, const void* record, uint32_t length) {
  if (!store || !record || length > store->fileSize) return 0;
  if (!store->stream && !store->openCurrentFile()) return 0;
  if (length > store->fileSize - store->current().size) {
    store->closeOpenFile(true);
    if (!store->startNewFile()) return 0;
  }
  if (std::fwrite(record, 1, length, store->stream) != length) {
    store->closeOpenFile(false);
    return 0;
  }
  store->current().size += length;
  store->list.total += length;
  return 1;
}

void evtStoreFlush(EventLogStore* store) {
  if (store && store->stream) std::fflush(store->stream);
}

uint32_t evtStorePurge(EventLogStore* store) {
  if (!store) return 0;
  store->closeOpenFile(true);
  store->trim(0, 0);
  return 1;
}

uint32_t evtStoreResize(EventLogStore* store, uint32_t fileCount, uint32_t fileSize) {
  if (!store) return 0;
  store->closeOpenFile(true);
  if (fileCount == store->fileCount && fileSize == store->fileSize) return 1;
  store->fileCount = fileCount;
  store->fileSize = fileSize;
  store->trim(fileCount, fileSize);
  return 1;
}

uint64_t evtStoreTotalSize(const EventLogStore* store) { return store ? store->list.total : 0; }

uint32_t evtStoreFileCount(const EventLogStore* store) {
  return store ? static_cast<uint32_t>(store->list.entries.size()) : 0;
}

uint32_t evtStoreSnapshot(EventLogStore* store, const char*** paths, uint32_t* count) {
  if (!store) return kEvtSnapshotRefused;
  {
    RtLockGuard guard(g_registryLock);
    if (registry()[store->key].snapshotHeld) return kEvtSnapshotRefused;
  }
  store->closeOpenFile(true);
  RtLockGuard guard(g_registryLock);
  return holdSnapshot(registry()[store->key], store->list, paths, count);
}

void evtStoreReleaseSnapshot(EventLogStore* store) {
  if (store) releaseSnapshot(store->key);
}

bool evtStoreIsOpen(const char* directory, const char* prefix) {
  if (!directory || !prefix) return false;
  RtLockGuard guard(g_registryLock);
  auto it = registry().find(pairKey(directory, prefix));
  return it != registry().end() && it->second.store;
}

void evtFreePathArray(const char** paths) { delete[] paths; }

// ---------------------------------------------------------------------------
uint32_t evtPurgeDirectory(const char* directory, const char* prefix) {
  if (!directory || !prefix) return 0;
  const std::string dir = directory;
  const std::string pre = prefix;
  const std::string key = pairKey(dir, pre);
  {
    // Marked for the duration, so that no store opens on the pair meanwhile.
    RtLockGuard guard(g_registryLock);
    PairEntry& entry = registry()[key];
    if (entry.store || entry.purging) return 0;
    entry.purging = true;
  }
  const FileList list = listDirectory(dir, pre);
  const std::string openPath = dir + "/" + pre + kOpenSuffix;
  if (isRegularFile(openPath)) {
    const std::string recoveryPath = dir + "/" + pre + kRecoverySuffix;
    if (::rename(openPath.c_str(), recoveryPath.c_str()) == 0) {
      removeFile(recoveryPath);
    } else {
      removeFile(openPath);
    }
  }
  if (list.valid) {
    for (const FileEntry& f : list.entries) removeFile(f.path);
  }
  {
    RtLockGuard guard(g_registryLock);
    auto it = registry().find(key);
    it->second.purging = false;
    dropIfUnused(it);
  }
  return list.valid ? 1 : 0;
}

uint64_t evtDirectorySize(const char* directory, const char* prefix) {
  if (!directory || !prefix || evtStoreIsOpen(directory, prefix)) return 0;
  const FileList list = listDirectory(directory, prefix);
  return list.valid ? list.total : 0;
}

uint32_t evtSnapshotDirectory(const char* directory, const char* prefix, const char*** paths, uint32_t* count) {
  if (!directory || !prefix) return kEvtSnapshotRefused;
  const std::string key = pairKey(directory, prefix);
  {
    RtLockGuard guard(g_registryLock);
    PairEntry& entry = registry()[key];
    if (entry.store || entry.purging || entry.snapshotHeld) {
      dropIfUnused(registry().find(key));
      return kEvtSnapshotRefused;
    }
    entry.snapshotHeld = true;  // claimed while listing
  }
  const FileList list = listDirectory(directory, prefix);
  RtLockGuard guard(g_registryLock);
  auto it = registry().find(key);
  it->second.snapshotHeld = false;
  const uint32_t result = list.valid ? holdSnapshot(it->second, list, paths, count) : kEvtSnapshotRefused;
  if (result != 0) dropIfUnused(it);
  return result;
}

void evtReleaseDirectorySnapshot(const char* directory, const char* prefix) {
  if (directory && prefix) releaseSnapshot(pairKey(directory, prefix));
}

void evtRecoverDirectory(const char* directory, const char* prefix, uint32_t fileCount, uint32_t fileSize,
                         EvtReplayFunction replay, void* replayContext) {
  if (evtStoreIsOpen(directory, prefix)) return;
  evtStoreClose(evtStoreOpen(directory, prefix, fileCount, fileSize, replay, replayContext));
}
