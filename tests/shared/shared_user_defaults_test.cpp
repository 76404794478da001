#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/defaults/app_group.h"
#include "shared/shared_user_defaults.h"
#include "tests/fixtures/temp_dir.h"

namespace krv {
namespace {

class SharedUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setAppGroupRoot(dir_.path());
    KRVSharedUserDefaults::setDefaults(nullptr);
  }
  void TearDown() override {
    KRVSharedUserDefaults::setDefaults(nullptr);
    platform::setAppGroupRoot("");
  }
  krv::testing::TempDir dir_;
};

TEST_F(SharedUserDefaultsTest, OneSuitePerProcessEvenWhenFirstUsedByTwoThreads) {
  std::shared_ptr<platform::SharedDefaults> a, b;
  std::thread t1([&] { a = KRVSharedUserDefaults::defaults(); });
  std::thread t2([&] { b = KRVSharedUserDefaults::defaults(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a->setObject("k", platform::DefaultsValue(true)), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/" + kAppGroupIdentifier + "/Preferences"));
}

TEST_F(SharedUserDefaultsTest, ContainerSubdirectoriesAreMadeAndExcludedFromBackup) {
  const auto container = getAppGroupContainerPath();
  ASSERT_TRUE(container);
  struct Case {
    std::optional<std::string> (*get)();
    const char* name;
  };
  for (const Case& c : {Case{getLogCacheDirectory, "LogCache"}, Case{getSamplesDirectory, "Samples"},
                        Case{getSampleArchiveDirectory, "SampleArchive"},
                        Case{getDiagnosticFilesDirectory, "DiagnosticFiles"}}) {
    const auto path = c.get();
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, *container + "/" + c.name);
    EXPECT_TRUE(std::filesystem::is_directory(*path));
    EXPECT_TRUE(std::filesystem::exists(*path + "/CACHEDIR.TAG"));
    EXPECT_EQ(c.get(), path);  // an existing folder comes back unchanged
  }
}

TEST_F(SharedUserDefaultsTest, AnExistingEntryCountsAndAnUncreatableOneFails) {
  const auto container = getAppGroupContainerPath();
  ASSERT_TRUE(container);
  krv::testing::writeTextFile(*container + "/Plain", "x");
  EXPECT_TRUE(ensureDirectoryExists(*container + "/Plain"));
  EXPECT_FALSE(ensureDirectoryExists(""));
  // A plain file where a folder is needed: the subdirectory cannot be made.
  EXPECT_FALSE(getContainerSubdirectory("Plain/New"));
  if (::geteuid() != 0) {  // root ignores folder permissions
    std::filesystem::permissions(*container, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(getContainerSubdirectory("New"));
    std::filesystem::permissions(*container, std::filesystem::perms::owner_all);
  }
}

TEST_F(SharedUserDefaultsTest, ApplicationSupportFolderFollowsTheUserDataDirectory) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  const auto path = getApplicationSupportDirectory();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_.path() + "/" + kApplicationSupportFolderName);
  EXPECT_TRUE(std::filesystem::is_directory(*path));
  if (saved) {
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace krv
