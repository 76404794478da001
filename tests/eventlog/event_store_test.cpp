// The log file store on a temporary directory: naming, rotation, trimming,
// recovery of an interrupted file, purge, resize, snapshots and the registry.
#include "eventlog/event_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/eventlog/test_records.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using evt_test::appendToFile;
using evt_test::makeRecord;
using evt_test::readFile;
using krv::testing::fileMode;
using krv::testing::TempDir;

std::string binName(uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "evt%016llx.bin", static_cast<unsigned long long>(n));
  return buf;
}

// Names in the directory that start with "evt", sorted.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("evt", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Appends every whole record of the recovered file (the store's tests only
// need a plain replay; the service's own validates what it reads).
void plainReplay(EventLogStore* store, int fd, uint32_t size, void* context) {
  std::vector<uint8_t> bytes(size);
  if (::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return;
  for (uint32_t pos = 0; pos + 4 <= size;) {
    const uint32_t n = evtLoad32(bytes.data() + pos);
    if (n < 4 || pos + n > size) break;
    evtStoreAppend(store, bytes.data() + pos, n);
    pos += n;
  }
  ++*static_cast<int*>(context);
}

class StoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.file("logs"); }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  EventLogStore* open(uint32_t count, uint32_t size) {
    return evtStoreOpen(dir().c_str(), "evt", count, size, plainReplay, &replays_);
  }
  TempDir tmp_;
  int replays_ = 0;
};

TEST_F(StoreTest, FirstStartRotatesAtTheSizeLimit) {
  EventLogStore* s = open(10, 1048576);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fileMode(dir()), 0700) << "the directory is created private";
  EXPECT_EQ(listNames(dir()), std::vector<std::string>{"evt.tmp"});
  EXPECT_EQ(fileMode(path("evt.tmp")), 0600);
  const auto rec = makeRecord(2084);
  for (int i = 0; i < 503; ++i) ASSERT_EQ(evtStoreAppend(s, rec.data(), 2084), 1u);  // 1,048,252 bytes
  EXPECT_EQ(listNames(dir()), std::vector<std::string>{"evt.tmp"});
  ASSERT_EQ(evtStoreAppend(s, rec.data(), 2084), 1u);  // would pass 1,048,576: a new file
  EXPECT_EQ(listNames(dir()), (std::vector<std::string>{"evt.tmp", binName(0)}));
  EXPECT_EQ(std::filesystem::file_size(path(binName(0))), 503u * 2084);
  EXPECT_EQ(evtStoreTotalSize(s), 504u * 2084);
  evtStoreClose(s);
  EXPECT_EQ(listNames(dir()), (std::vector<std::string>{binName(0), binName(1)}));
  EXPECT_EQ(fileMode(path(binName(1))), 0600);
  EXPECT_EQ(replays_, 0);
}

TEST_F(StoreTest, CountLimitKeepsTheNewestFiles) {
  EventLogStore* s = open(10, 1000);
  ASSERT_NE(s, nullptr);
  const auto rec = makeRecord(500);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u);  // two per file
  EXPECT_EQ(evtStoreFileCount(s), 10u);
  evtStoreClose(s);
  std::vector<std::string> expected;
  for (uint64_t n = 5; n < 15; ++n) expected.push_back(binName(n));
  EXPECT_EQ(listNames(dir()), expected);

  s = open(1, 1000);  // raised to two files
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(evtStoreFileCount(s), 2u);
  evtStoreClose(s);
}

TEST_F(StoreTest, InterruptedFileIsReplayedIntoTheNewestFile) {
  std::filesystem::create_directories(dir());
  const auto a = makeRecord(60, 1), b = makeRecord(64, 2);
  appendToFile(path(binName(3)), makeRecord(200));
  appendToFile(path(binName(4)), std::vector<uint8_t>(100, 7));
  appendToFile(path("evt.tmp"), a);
  appendToFile(path("evt.tmp"), b);
  appendToFile(path("evt.rec"), makeRecord(52));  // stale, from a process that died while opening

  EventLogStore* s = open(10, 1048576);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(replays_, 1);
  EXPECT_EQ(listNames(dir()), (std::vector<std::string>{"evt.tmp", binName(3)})) << "no .rec left";
  EXPECT_EQ(evtStoreTotalSize(s), 200u + 100 + 60 + 64);
  evtStoreClose(s);
  const auto bytes = readFile(path(binName(4)));
  ASSERT_EQ(bytes.size(), 224u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), bytes.begin() + 100));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 160));
}

TEST_F(StoreTest, WithoutReplayTheInterruptedFileIsDeleted) {
  std::filesystem::create_directories(dir());
  appendToFile(path("evt.tmp"), makeRecord(60));
  EventLogStore* s = evtStoreOpen(dir().c_str(), "evt", 10, 1000, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(evtStoreTotalSize(s), 0u);
  evtStoreClose(s);
}

TEST_F(StoreTest, OnlyExactlyNamedRegularFilesBelongToTheSet) {
  std::filesystem::create_directories(dir() + "/" + binName(9));  // a directory named like a log file
  for (const char* name : {"evt12.bin", "Evt0000000000000001.bin", "evt000000000000000A.bin",
                           "evt0000000000000001.bin.old", "xevt0000000000000001.bin"}) {
    appendToFile(path(name), {1, 2, 3, 4});
  }
  appendToFile(path(binName(3)), makeRecord(52));
  std::filesystem::create_symlink(path(binName(3)), path(binName(7)));
  EXPECT_EQ(evtDirectorySize(dir().c_str(), "evt"), 52u);

  EventLogStore* s = open(10, 1000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(evtStoreFileCount(s), 1u);
  const auto rec = makeRecord(1000);
  ASSERT_EQ(evtStoreAppend(s, rec.data(), 1000), 1u);  // file 3 is full: file 4 starts
  evtStoreClose(s);
  EXPECT_TRUE(std::filesystem::exists(path(binName(4))));
  EXPECT_TRUE(std::filesystem::exists(path("evt12.bin"))) << "files outside the set are left alone";
}

TEST_F(StoreTest, PurgeDeletesEveryFileAndNumberingRestarts) {
  EventLogStore* s = open(10, 1000);
  ASSERT_NE(s, nullptr);
  const auto rec = makeRecord(500);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u);
  EXPECT_EQ(evtStorePurge(s), 1u);
  EXPECT_TRUE(listNames(dir()).empty());
  EXPECT_EQ(evtStoreTotalSize(s), 0u);
  ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u);
  EXPECT_EQ(listNames(dir()), std::vector<std::string>{"evt.tmp"});
  evtStoreClose(s);
  EXPECT_EQ(listNames(dir()), std::vector<std::string>{binName(0)});
}

TEST_F(StoreTest, ResizeTrimsToTheNewLimits) {
  EventLogStore* s = open(150, 1000);
  ASSERT_NE(s, nullptr);
  const auto small = makeRecord(500), large = makeRecord(1000);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(evtStoreAppend(s, (i == 19 ? large : small).data(), i == 19 ? 1000 : 500), 1u);
  EXPECT_EQ(evtStoreFileCount(s), 11u);
  EXPECT_EQ(evtStoreResize(s, 10, 1000), 1u);
  EXPECT_EQ(evtStoreFileCount(s), 10u) << "the oldest beyond 10 are deleted at once";
  EXPECT_FALSE(std::filesystem::exists(path(binName(0))));
  EXPECT_EQ(evtStoreResize(s, 10, 999), 1u);
  EXPECT_EQ(evtStoreFileCount(s), 1u) << "every file larger than 999 bytes is deleted";
  EXPECT_EQ(evtStoreTotalSize(s), 500u);
  EXPECT_EQ(evtStoreAppend(s, large.data(), 1000), 0u) << "a record larger than the size limit is never written";
  EXPECT_EQ(evtStoreAppend(s, small.data(), 500), 1u) << "into a new file: 500 + 500 > 999";
  EXPECT_EQ(evtStoreFileCount(s), 2u);
  evtStoreClose(s);
}

TEST_F(StoreTest, SnapshotsOfTheOpenStore) {
  EventLogStore* s = open(10, 1000);
  ASSERT_NE(s, nullptr);
  const auto rec = makeRecord(500);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u);
  const char** paths = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(evtStoreSnapshot(s, &paths, &count), 0u);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::string(paths[0]), path(binName(0)));
  EXPECT_EQ(std::string(paths[2]), path(binName(2))) << "the open file was closed into the snapshot";
  EXPECT_EQ(std::filesystem::file_size(paths[2]), 500u);
  const char** again = nullptr;
  EXPECT_EQ(evtStoreSnapshot(s, &again, &count), kEvtSnapshotRefused);
  EXPECT_EQ(evtSnapshotDirectory(dir().c_str(), "evt", &again, &count), kEvtSnapshotRefused);
  evtFreePathArray(paths);
  evtStoreReleaseSnapshot(s);
  ASSERT_EQ(evtStoreSnapshot(s, &paths, &count), 0u);
  evtFreePathArray(paths);
  evtStoreReleaseSnapshot(s);
  ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u) << "appending reopens the newest file";
  evtStoreClose(s);
  EXPECT_EQ(std::filesystem::file_size(path(binName(2))), 1000u);
}

TEST_F(StoreTest, RegistryKeepsOneUserPerDirectory) {
  EventLogStore* s = open(10, 1000);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(evtStoreIsOpen(dir().c_str(), "evt"));
  EXPECT_EQ(open(10, 1000), nullptr) << "a second store on the pair";
  EventLogStore* other = evtStoreOpen(dir().c_str(), "oth", 10, 1000, nullptr, nullptr);
  EXPECT_NE(other, nullptr) << "another prefix is another pair";
  evtStoreClose(other);
  const auto rec = makeRecord(500);
  ASSERT_EQ(evtStoreAppend(s, rec.data(), 500), 1u);
  EXPECT_EQ(evtPurgeDirectory(dir().c_str(), "evt"), 0u);
  EXPECT_EQ(evtDirectorySize(dir().c_str(), "evt"), 0u);
  EXPECT_EQ(listNames(dir()), (std::vector<std::string>{"evt.tmp"})) << "nothing deleted";
  evtStoreClose(s);
  EXPECT_FALSE(evtStoreIsOpen(dir().c_str(), "evt"));

  EXPECT_EQ(evtDirectorySize(dir().c_str(), "evt"), 500u);
  const char** paths = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(evtSnapshotDirectory(dir().c_str(), "evt", &paths, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(evtSnapshotDirectory(dir().c_str(), "evt", nullptr, &count), kEvtSnapshotRefused);
  evtFreePathArray(paths);
  evtReleaseDirectorySnapshot(dir().c_str(), "evt");
  EXPECT_EQ(evtPurgeDirectory(dir().c_str(), "evt"), 1u);
  EXPECT_TRUE(listNames(dir()).empty());
}

TEST_F(StoreTest, DirectPurgeAlsoRemovesAnInterruptedFile) {
  std::filesystem::create_directories(dir());
  appendToFile(path("evt.tmp"), makeRecord(60));
  appendToFile(path(binName(1)), makeRecord(60));
  EXPECT_EQ(evtPurgeDirectory(dir().c_str(), "evt"), 1u);
  EXPECT_TRUE(listNames(dir()).empty());
  EXPECT_EQ(evtPurgeDirectory(tmp_.file("missing").c_str(), "evt"), 0u);
}

TEST_F(StoreTest, RecoverDirectoryTurnsTheOpenFileIntoRegularFiles) {
  std::filesystem::create_directories(dir());
  appendToFile(path("evt.tmp"), makeRecord(60));
  evtRecoverDirectory(dir().c_str(), "evt", 150, 1048576, plainReplay, &replays_);
  EXPECT_EQ(replays_, 1);
  EXPECT_EQ(listNames(dir()), std::vector<std::string>{binName(0)});
  EXPECT_EQ(std::filesystem::file_size(path(binName(0))), 60u);
}

TEST_F(StoreTest, UnusableDirectoryFailsToOpen) {
  appendToFile(tmp_.file("plainfile"), {1});
  EXPECT_EQ(evtStoreOpen(tmp_.file("plainfile").c_str(), "evt", 10, 1000, nullptr, nullptr), nullptr);
  EXPECT_FALSE(evtStoreIsOpen(tmp_.file("plainfile").c_str(), "evt"));
  EXPECT_EQ(evtDirectorySize(tmp_.file("plainfile").c_str(), "evt"), 0u);
}

}  // namespace
