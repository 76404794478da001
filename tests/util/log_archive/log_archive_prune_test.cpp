// Pruning a folder of log archives: age first, then the oldest beyond the
// retention; only regular files count and go.
#include "util/log_archive/log_archive_prune.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/fixtures/temp_dir.h"

namespace log_archive_prune_test {

void setAgeHours(const std::string& path, int hours) {
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(hours);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogArchivePruneTest, AgeThenRetention) {
  struct File {
    const char* name;
    int ageHours;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    uint32_t retention;
    std::vector<std::string> kept;
  } cases[] = {
      {"four with retention 3: the oldest goes", {{"a.zip", 4}, {"b.zip", 3}, {"c.zip", 2}, {"d.zip", 1}}, 3,
       {"b.zip", "c.zip", "d.zip"}},
      {"31 days old goes below the retention", {{"old.zip", 24 * 31}, {"young.zip", 24 * 30}}, 3, {"young.zip"}},
      {"retention 0 removes all", {{"a.zip", 2}, {"b.zip", 1}}, 0, {}},
      {"within the retention nothing goes", {{"a.zip", 2}}, 3, {"a.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    krv::testing::TempDir dir;
    for (const File& f : c.files) {
      krv::testing::writeTextFile(dir.file(f.name), "zip");
      setAgeHours(dir.file(f.name), f.ageHours);
    }
    krv::pruneLogArchives(dir.path(), c.retention);
    EXPECT_EQ(namesIn(dir.path()), c.kept);
  }
}

TEST(LogArchivePruneTest, FoldersAndLinksAreLeftAloneAndNotCounted) {
  krv::testing::TempDir dir;
  krv::testing::writeTextFile(dir.file("outside.zip"), "zip");
  const std::string uploads = dir.file("uploads");
  std::filesystem::create_directories(uploads + "/folder.zip");
  std::filesystem::create_symlink(dir.file("outside.zip"), uploads + "/link.zip");
  setAgeHours(uploads + "/link.zip", 24 * 40);
  krv::testing::writeTextFile(uploads + "/a.zip", "zip");
  krv::pruneLogArchives(uploads, 0);
  EXPECT_EQ(namesIn(uploads), (std::vector<std::string>{"folder.zip", "link.zip"}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("outside.zip")));
  krv::pruneLogArchives(dir.file("missing"), 0);  // nothing to list: nothing happens
  krv::pruneLogArchives(dir.file("outside.zip"), 0);  // not a folder
  EXPECT_TRUE(std::filesystem::exists(dir.file("outside.zip")));
}

}  // namespace log_archive_prune_test
