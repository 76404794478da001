#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/dispatch_group.h"
#include "shared/resource_strings.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

TEST(KRVDispatchGroupTest, LeaveNeverGoesBelowZero) {
  KRVDispatchGroup group;
  group.leave();
  EXPECT_EQ(group.refCount(), 0);
  EXPECT_TRUE(group.wait(0));
  group.enter();
  group.enter();
  EXPECT_FALSE(group.wait(0));
  group.leave();
  group.leave();
  group.leave();
  EXPECT_EQ(group.refCount(), 0);
  EXPECT_TRUE(group.wait(0));
}

class KRVDispatchGroupClockTest : public krv::testing::EngineTest {};

TEST_F(KRVDispatchGroupClockTest, WaitTimesOutInVirtualTimeAndEndsWhenEmptied) {
  auto& clock = useVirtualClock();
  KRVDispatchGroup group;
  group.enter();
  std::atomic<bool> done{false};
  bool result = true;
  const uint64_t start = clock.monotonicMs();
  std::thread waiter([&] {
    result = group.wait(30);
    done = true;
  });
  while (!done) {
    clock.advanceMs(1'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_GE(clock.monotonicMs() - start, 30'000u);

  std::thread second([&] { result = group.wait(30); });
  group.leave();
  second.join();
  EXPECT_TRUE(result);
}

class ResourceStringsTest : public ::testing::Test {
 protected:
  ResourceStringsTest() : bundle_({"de_AT"}) {
    bundle_.writeStrings("DisconnectReasons.plist", {{"34005", "plain five"}, {"-5", "minus five"}});
    bundle_.writeStrings("ConnectStatus.plist", {{"34601", "plain status"}});
    bundle_.writeStrings("ConnectStatus_de.plist", {{"34601", "Status eins"}});
    bundle_.writeStrings("de.lproj/Tessaru.strings", {{"kKRLocalizedBiometricsErrorUserCancel", "Abgebrochen."}});
  }
  krv::testing::TestBundle bundle_;
};

TEST_F(ResourceStringsTest, LocalizedFileFirstThenThePlainOne) {
  EXPECT_EQ(resourceStringForId("ConnectStatus", 34601, true), platform::PlistValue("Status eins"));
  EXPECT_EQ(resourceStringForId("ConnectStatus", 34601, false), platform::PlistValue("plain status"));
  EXPECT_EQ(resourceStringForId("DisconnectReasons", 34005, true), platform::PlistValue("plain five"));
  EXPECT_EQ(resourceStringForId("DisconnectReasons", -5, false), platform::PlistValue("minus five"));
  EXPECT_FALSE(resourceStringForId("DisconnectReasons", 34006, true));
  EXPECT_FALSE(resourceStringForId("Missing", 1, true));
  EXPECT_FALSE(ResourceStrings::resourceValueForId(std::nullopt, ResourceStrings::tessaruBundle().get(),
                                                   "DisconnectReasons", false));
  EXPECT_FALSE(ResourceStrings::resourcesFromBundle(nullptr, "DisconnectReasons", false));
  EXPECT_TRUE(resourceDictionaryForFile("ConnectStatus", false));
}

TEST_F(ResourceStringsTest, DamagedLocalizedFileFallsBackToThePlainOne) {
  krv::testing::writeTextFile(bundle_.dir().file("ConnectStatus_de.plist"), "damaged");
  EXPECT_EQ(resourceStringForId("ConnectStatus", 34601, true), platform::PlistValue("plain status"));
}

TEST_F(ResourceStringsTest, BiometricErrorTextsAreLocalizedWithEnglishDefaults) {
  EXPECT_EQ(ResourceStrings::stringForLAError(-2), "Abgebrochen.");
  EXPECT_EQ(ResourceStrings::stringForLAError(-8),
            "There were too many failed biometry attempts and biometry is now locked.");
  EXPECT_EQ(ResourceStrings::stringForLAError(-1), "Authentication failed.");
  EXPECT_FALSE(ResourceStrings::stringForLAError(-9));
  EXPECT_FALSE(ResourceStrings::stringForLAError(0));
}

TEST_F(ResourceStringsTest, KeyLookupsUseTheCataloguesTableAndDefaults) {
  EXPECT_EQ(tessaruLocalizedString("kKRLocalizedBiometricsErrorUserCancel", "Canceled by the user."), "Abgebrochen.");
  EXPECT_EQ(tessaruLocalizedString("kKRLocalizedNoValue", ""), "");
  EXPECT_EQ(tessaruLocalizedString("kNotInTheCatalogue", "Own text"), "Own text");
  // A listed key with a default of its own is a copy that drifted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(tessaruLocalizedString("kKRLocalizedVersion", "Release"), "another default");
}

}  // namespace
}  // namespace krv
