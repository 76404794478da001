#include <gtest/gtest.h>

#include <filesystem>

#include "platform/defaults/app_group.h"
#include "platform/defaults/defaults_file.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "platform/defaults/shared_defaults_impl.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

using krv::testing::TempDir;

TEST(SharedDefaultsImplTest, StoresEveryTypeAndAnotherInstanceSeesIt) {
  TempDir dir;
  SharedDefaultsImpl a(dir.file("prefs"), "suite");
  SharedDefaultsImpl b(dir.file("prefs"), "suite");
  EXPECT_FALSE(a.objectForKey("missing"));
  ASSERT_EQ(a.setObject("b", DefaultsValue(true)), kStatusSuccess);
  ASSERT_EQ(a.setObject("n", DefaultsValue(int64_t{-7})), kStatusSuccess);
  ASSERT_EQ(a.setObject("s", DefaultsValue(std::string("text"))), kStatusSuccess);
  ASSERT_EQ(a.setObject("d", DefaultsValue(DefaultsData{0, 1, 255})), kStatusSuccess);
  EXPECT_EQ(b.objectForKey("b"), DefaultsValue(true));
  EXPECT_EQ(b.objectForKey("n"), DefaultsValue(int64_t{-7}));
  EXPECT_EQ(b.objectForKey("s"), DefaultsValue(std::string("text")));
  EXPECT_EQ(b.objectForKey("d"), DefaultsValue(DefaultsData{0, 1, 255}));
  ASSERT_EQ(b.setObject("s", DefaultsValue(int64_t{3})), kStatusSuccess);  // a new type replaces the old
  EXPECT_EQ(a.objectForKey("s"), DefaultsValue(int64_t{3}));
  ASSERT_EQ(a.removeObject("b"), kStatusSuccess);
  ASSERT_EQ(a.removeObject("never"), kStatusSuccess);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.dictionaryRepresentation()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "n", "s"}));
  ASSERT_EQ(b.removeObjectsIf([](std::string_view key) { return key != "n"; }), kStatusSuccess);
  keys.clear();
  for (const auto& [k, v] : a.dictionaryRepresentation()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"n"}));
}

TEST(SharedDefaultsImplTest, FilesArePrivate) {
  TempDir dir;
  SharedDefaultsImpl d(dir.file("a/b/prefs"), "suite");
  ASSERT_EQ(d.setObject("k", DefaultsValue(true)), kStatusSuccess);
  EXPECT_EQ(krv::testing::fileMode(dir.file("a/b/prefs")), 0700);
  EXPECT_EQ(krv::testing::fileMode(d.filePath()), 0600);
  EXPECT_EQ(krv::testing::fileMode(dir.file("a/b/prefs/suite.lock")), 0600);
}

TEST(SharedDefaultsImplTest, DamagedFileReadsEmptyAndIsSetAsideOnWrite) {
  TempDir dir;
  SharedDefaultsImpl d(dir.path(), "suite");
  krv::testing::writeTextFile(d.filePath(), "not a defaults file");
  EXPECT_TRUE(d.dictionaryRepresentation().empty());
  ASSERT_EQ(d.setObject("k", DefaultsValue(int64_t{1})), kStatusSuccess);
  EXPECT_EQ(d.dictionaryRepresentation().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(d.filePath() + ".damaged"));
}

// A suite that cannot be read (here: over the size cap) is not replaced by
// a suite of the one key written.
TEST(SharedDefaultsImplTest, NoWriteAfterAReadErrorOtherThanAbsence) {
  TempDir dir;
  SharedDefaultsImpl d(dir.path(), "suite");
  ASSERT_EQ(d.setObject("kept", DefaultsValue(true)), kStatusSuccess);
  const auto tooLarge = static_cast<std::uintmax_t>(64u << 20) + 1;
  std::filesystem::resize_file(d.filePath(), tooLarge);  // sparse: takes no room
  EXPECT_EQ(d.setObject("k", DefaultsValue(int64_t{1})), kStatusFail);
  EXPECT_EQ(d.removeObject("kept"), kStatusFail);
  EXPECT_EQ(d.removeObjectsIf([](std::string_view) { return true; }), kStatusFail);
  EXPECT_EQ(std::filesystem::file_size(d.filePath()), tooLarge);
  EXPECT_FALSE(std::filesystem::exists(d.filePath() + ".damaged"));
}

TEST(DefaultsFileTest, MalformedFilesAreRefused) {
  DefaultsDictionary values{{"a", DefaultsValue(true)}, {"b", DefaultsValue(int64_t{5})}};
  const std::vector<uint8_t> good = encodeDefaultsFile(values);
  DefaultsDictionary out;
  ASSERT_EQ(decodeDefaultsFile(good, &out), kStatusSuccess);
  EXPECT_EQ(out, values);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  for (size_t cut = 1; cut < good.size(); cut += 3) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut)});
  }
  auto bad = good;
  bad[0] = 'X';
  cases.push_back({"magic", bad});
  bad = good;
  bad[4] = 2;
  cases.push_back({"version", bad});
  bad = good;
  bad.push_back(0);
  cases.push_back({"trailing byte", bad});
  bad = good;
  bad[12] = 9;  // type of the first entry
  cases.push_back({"unknown type", bad});
  bad = good;
  bad[12 + 1 + 4 + 1 + 4] = 2;  // boolean byte of "a"
  cases.push_back({"boolean not 0 or 1", bad});
  bad = good;
  bad[8] = 0xFF;  // count far beyond the data
  cases.push_back({"count", bad});
  bad = encodeDefaultsFile({{"b", DefaultsValue(true)}});
  auto second = encodeDefaultsFile({{"a", DefaultsValue(true)}});
  bad[8] = 2;
  bad.insert(bad.end(), second.begin() + 12, second.end());
  cases.push_back({"keys out of order", bad});
  for (const auto& c : cases) {
    DefaultsDictionary untouched{{"x", DefaultsValue(false)}};
    EXPECT_EQ(decodeDefaultsFile(c.bytes, &untouched), kStatusFail) << c.what;
    EXPECT_EQ(untouched.size(), 1u) << c.what;
  }
}

// Several processes write different keys of one suite at the same time; every
// change survives because each write re-reads the suite under the lock.
TEST(SharedDefaultsImplTest, ProcessesWritingDifferentKeysLoseNothing) {
  TempDir dir;
  constexpr int kProcesses = 4;
  constexpr int kKeysEach = 25;
  const int failures = krv::testing::runInChildProcesses(kProcesses, [&](int p) {
    SharedDefaultsImpl d(dir.path(), "suite");
    for (int k = 0; k < kKeysEach; ++k) {
      const std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
      if (failed(d.setObject(key, DefaultsValue(int64_t{p * 1000 + k})))) return false;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  SharedDefaultsImpl d(dir.path(), "suite");
  const DefaultsDictionary all = d.dictionaryRepresentation();
  ASSERT_EQ(all.size(), size_t{kProcesses * kKeysEach});
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeysEach; ++k) {
      EXPECT_EQ(all.at("p" + std::to_string(p) + "k" + std::to_string(k)), DefaultsValue(int64_t{p * 1000 + k}));
    }
  }
}

TEST(MemorySharedDefaultsTest, FailedWritesChangeNothing) {
  MemorySharedDefaults d;
  ASSERT_EQ(d.setObject("k", DefaultsValue(true)), kStatusSuccess);
  d.failWrites(true);
  EXPECT_EQ(d.setObject("k", DefaultsValue(false)), kStatusFail);
  EXPECT_EQ(d.removeObject("k"), kStatusFail);
  EXPECT_EQ(d.removeObjectsIf([](std::string_view) { return true; }), kStatusFail);
  EXPECT_EQ(d.objectForKey("k"), DefaultsValue(true));
}

class AppGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { setAppGroupRoot(dir_.path()); }
  void TearDown() override { setAppGroupRoot(""); }
  krv::testing::TempDir dir_;
};

TEST_F(AppGroupTest, ContainerAndSuiteLiveUnderTheRoot) {
  const auto container = appGroupContainerPath("group.one");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir_.path() + "/group.one/Container");
  EXPECT_EQ(krv::testing::fileMode(*container), 0700);
  auto suite = openAppGroupDefaults("group.one");
  ASSERT_TRUE(suite);
  ASSERT_EQ(suite->setObject("k", DefaultsValue(true)), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/group.one/Preferences/group.one.defaults"));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(appGroupContainerPath(bad)) << bad;
    EXPECT_FALSE(openAppGroupDefaults(bad)) << bad;
  }
}

TEST_F(AppGroupTest, BackupExclusionNeedsAnExistingEntry) {
  EXPECT_FALSE(excludeFromBackup(dir_.file("missing")));
  ASSERT_TRUE(excludeFromBackup(dir_.path()));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("CACHEDIR.TAG")));
  EXPECT_TRUE(excludeFromBackup(dir_.path()));  // marking again is fine
}

}  // namespace
}  // namespace krv::platform
