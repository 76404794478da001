#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <memory>

#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/keychain_item_file.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/platform/keychain/keychain_contract.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

const GenericPasswordKey kKey{"TEAM.group", "", "account"};
const WipedBytes kData{1, 2, 3};
const WipedBytes kOther{9};

TEST_P(KeychainContract, ItemLifecycle) {
  GenericPasswordItem item;
  EXPECT_EQ(keychain_->copyGenericPassword(kKey, &item), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->updateGenericPassword(kKey, kData), kKeychainItemNotFound);
  ASSERT_EQ(keychain_->addGenericPassword(kKey, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, kData),
            kKeychainSuccess);
  EXPECT_EQ(keychain_->addGenericPassword(kKey, KeychainAccessibility::WhenUnlocked, kOther),
            kKeychainDuplicateItem);
  ASSERT_EQ(keychain_->copyGenericPassword(kKey, &item), kKeychainSuccess);
  EXPECT_EQ(item.data, kData);
  EXPECT_EQ(item.accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(item.key.account, "account");
  ASSERT_EQ(keychain_->updateGenericPassword(kKey, kOther), kKeychainSuccess);
  ASSERT_EQ(keychain_->copyGenericPassword(kKey, &item), kKeychainSuccess);
  EXPECT_EQ(item.data, kOther);
  EXPECT_EQ(item.accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);  // kept on update
  GenericPasswordKey otherAccount = kKey;
  otherAccount.account = "other";
  EXPECT_EQ(keychain_->copyGenericPassword(otherAccount, &item), kKeychainItemNotFound);
  ASSERT_EQ(keychain_->deleteGenericPassword(kKey), kKeychainSuccess);
  EXPECT_EQ(keychain_->deleteGenericPassword(kKey), kKeychainItemNotFound);
}

TEST_P(KeychainContract, ModifyAddsUpdatesOrAborts) {
  auto put = [](uint8_t v) {
    return [v](const GenericPasswordItem*, WipedBytes* next) {
      *next = {v};
      return kKeychainSuccess;
    };
  };
  ASSERT_EQ(keychain_->modifyGenericPassword(kKey, KeychainAccessibility::WhenUnlocked, put(1)), kKeychainSuccess);
  ASSERT_EQ(keychain_->modifyGenericPassword(kKey, KeychainAccessibility::AfterFirstUnlock,
                                             [](const GenericPasswordItem* current, WipedBytes* next) {
                                               EXPECT_TRUE(current);
                                               *next = current->data;
                                               next->push_back(2);
                                               return kKeychainSuccess;
                                             }),
            kKeychainSuccess);
  EXPECT_EQ(keychain_->modifyGenericPassword(kKey, KeychainAccessibility::WhenUnlocked,
                                             [](const GenericPasswordItem*, WipedBytes* next) {
                                               *next = {7};
                                               return kKeychainDecodeError;
                                             }),
            kKeychainDecodeError);
  GenericPasswordItem item;
  ASSERT_EQ(keychain_->copyGenericPassword(kKey, &item), kKeychainSuccess);
  EXPECT_EQ(item.data, (WipedBytes{1, 2}));
  EXPECT_EQ(item.accessibility, KeychainAccessibility::WhenUnlocked);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, KeychainContract, ::testing::Bool());

TEST(KeychainImplTest, ItemFilesArePrivateAndNamesStayInTheirFolder) {
  krv::testing::TempDir dir;
  KeychainImpl keychain(dir.path());
  GenericPasswordKey key{"group", "../svc", "a/../../b"};
  ASSERT_EQ(keychain.addGenericPassword(key, KeychainAccessibility::WhenUnlocked, kData), kKeychainSuccess);
  EXPECT_EQ(krv::testing::fileMode(dir.file("group")), 0700);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("group"))) {
    if (e.path().extension() == ".item") {
      ++files;
      EXPECT_EQ(krv::testing::fileMode(e.path()), 0600);
    }
  }
  EXPECT_EQ(files, 1u);
  for (const char* bad : {"", "..", "a/b"}) {
    GenericPasswordKey k{bad, "", "x"};
    EXPECT_EQ(keychain.addGenericPassword(k, KeychainAccessibility::WhenUnlocked, kData), kKeychainBadParameter);
    EXPECT_EQ(keychain.copyGenericPassword(k, nullptr), kKeychainBadParameter);
  }
}

TEST(KeychainImplTest, DamagedItemIsADecodeErrorAndIsNotOverwritten) {
  krv::testing::TempDir dir;
  KeychainImpl keychain(dir.path());
  ASSERT_EQ(keychain.addGenericPassword(kKey, KeychainAccessibility::WhenUnlocked, kData), kKeychainSuccess);
  std::string itemFile;
  for (const auto& e : std::filesystem::directory_iterator(dir.file(kKey.accessGroup))) {
    if (e.path().extension() == ".item") itemFile = e.path();
  }
  krv::testing::writeTextFile(itemFile, "garbage");
  EXPECT_EQ(keychain.copyGenericPassword(kKey, nullptr), kKeychainDecodeError);
  bool ran = false;
  EXPECT_EQ(keychain.modifyGenericPassword(kKey, KeychainAccessibility::WhenUnlocked,
                                           [&](const GenericPasswordItem*, WipedBytes*) {
                                             ran = true;
                                             return kKeychainSuccess;
                                           }),
            kKeychainDecodeError);
  EXPECT_FALSE(ran);
}

TEST(KeychainItemFileTest, MalformedItemsAreRefused) {
  GenericPasswordItem item{{"g", "svc", "acct"}, KeychainAccessibility::WhenUnlocked, {5, 6}};
  const auto good = encodeKeychainItem(item);
  GenericPasswordItem out;
  ASSERT_EQ(decodeKeychainItem(good, &out), kKeychainSuccess);
  EXPECT_EQ(out.data, item.data);
  EXPECT_EQ(out.key.service, "svc");
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(decodeKeychainItem(std::span(good.data(), cut), &out), kKeychainDecodeError) << cut;
  }
  auto bad = good;
  bad[9] = 9;  // accessibility
  EXPECT_EQ(decodeKeychainItem(bad, &out), kKeychainDecodeError);
  bad = good;
  bad.push_back(0);
  EXPECT_EQ(decodeKeychainItem(bad, &out), kKeychainDecodeError);
}

// Processes incrementing one counter through read-modify-writes: every
// increment counts, so the changes are serialised across processes.
TEST(KeychainImplTest, ReadModifyWriteIsSerialisedAcrossProcesses) {
  krv::testing::TempDir dir;
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 20;
  const int failures = krv::testing::runInChildProcesses(kProcesses, [&](int) {
    KeychainImpl keychain(dir.path());
    for (int i = 0; i < kIncrements; ++i) {
      const auto s = keychain.modifyGenericPassword(
          kKey, KeychainAccessibility::WhenUnlocked,
          [](const GenericPasswordItem* current, WipedBytes* next) {
            uint32_t n = 0;
            if (current && current->data.size() == 4) std::memcpy(&n, current->data.data(), 4);
            ++n;
            next->resize(4);
            std::memcpy(next->data(), &n, 4);
            return kKeychainSuccess;
          });
      if (s != kKeychainSuccess) return false;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  KeychainImpl keychain(dir.path());
  GenericPasswordItem item;
  ASSERT_EQ(keychain.copyGenericPassword(kKey, &item), kKeychainSuccess);
  uint32_t n = 0;
  ASSERT_EQ(item.data.size(), 4u);
  std::memcpy(&n, item.data.data(), 4);
  EXPECT_EQ(n, uint32_t{kProcesses * kIncrements});
}

TEST(MemoryKeychainTest, InjectedReadFailuresComeFirst) {
  MemoryKeychain keychain;
  ASSERT_EQ(keychain.addGenericPassword(kKey, KeychainAccessibility::WhenUnlocked, kData), kKeychainSuccess);
  keychain.failReads(kKeychainIoError, 1);
  EXPECT_EQ(keychain.copyGenericPassword(kKey, nullptr), kKeychainIoError);
  EXPECT_EQ(keychain.copyGenericPassword(kKey, nullptr), kKeychainSuccess);
}

}  // namespace
}  // namespace krv::platform
