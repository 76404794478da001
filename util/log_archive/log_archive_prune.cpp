#include "util/log_archive/log_archive_prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/clock.h"

namespace krv {

namespace {

struct StoredArchive {
  std::string name;
  int64_t modifiedNs;
};

int64_t modifiedNsOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

void pruneLogArchives(const std::string& folder, uint32_t retention) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<StoredArchive> archives;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    archives.push_back({name, modifiedNsOf(st)});
  }
  const int64_t nowNs = processClock().wallNs();
  const int64_t oldestKeptNs = nowNs - kLogArchiveMaxAgeSeconds * 1'000'000'000;
  std::vector<StoredArchive> kept;
  bool failed = false;
  for (const StoredArchive& archive : archives) {
    if (archive.modifiedNs > oldestKeptNs) {
      kept.push_back(archive);
    } else if (::unlinkat(dirFd, archive.name.c_str(), 0) != 0) {
      failed = true;
      break;
    }
  }
  if (!failed && kept.size() > retention) {
    std::sort(kept.begin(), kept.end(),
              [](const StoredArchive& a, const StoredArchive& b) { return a.modifiedNs < b.modifiedNs; });
    for (size_t i = 0; i + retention < kept.size(); ++i) {
      if (::unlinkat(dirFd, kept[i].name.c_str(), 0) != 0) break;
    }
  }
  ::closedir(dir);
}

}  // namespace krv
