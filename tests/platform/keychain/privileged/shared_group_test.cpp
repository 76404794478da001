// A keychain group shared with a group of users (shareKeychainGroup): root's
// keychain opens one group's folder to the members, a member (another uid)
// adds, lists and removes identities there, root reads what the member
// added, and the other groups stay closed to the member.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/keychain/keychain_impl.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"

namespace krv::platform {
namespace {

constexpr uid_t kMember = 65534;
constexpr gid_t kMembers = 65534;
const std::string kShared = "TEAM.com.korvalis.SharedKeychain";
const std::string kPrivate = "TEAM.private";

mode_t modeOf(const std::string& path, gid_t* group = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (group) *group = st.st_gid;
  return st.st_mode & 07777;
}

// Runs `body` as the member (uid and group 65534) in a child process.
bool asMember(const std::function<bool()>& body) {
  return testing::runInChildProcesses(1, [&body](int) {
           if (::setgroups(0, nullptr) != 0 || ::setgid(kMembers) != 0 || ::setuid(kMember) != 0) return false;
           return body();
         }) == 0;
}

TEST(SharedKeychainGroup, TheMembersShareOneGroupAndNoOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string root = dir.path() + "/keychain";
  KeychainImpl keychain(root);
  const auto& pki = testing::testPki();
  ASSERT_EQ(keychain.addIdentity(kPrivate, pki.server.identity(), KeychainAccessibility::AfterFirstUnlock, nullptr),
            kKeychainSuccess);
  ASSERT_EQ(keychain.addIdentity(kShared, pki.client.identity(), KeychainAccessibility::AfterFirstUnlock, nullptr),
            kKeychainSuccess);
  ASSERT_TRUE(shareKeychainGroup(root, kShared, kMembers));
  ASSERT_TRUE(shareKeychainGroup(root, kShared, kMembers));  // again: nothing changes
  gid_t group = 0;
  EXPECT_EQ(modeOf(root, &group), 0750u);
  EXPECT_EQ(group, kMembers);
  EXPECT_EQ(modeOf(root + "/" + kShared, &group), 02770u);
  EXPECT_EQ(group, kMembers);
  EXPECT_EQ(modeOf(root + "/" + kPrivate), 0700u);
  bool sawItem = false;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/" + kShared)) {
    EXPECT_EQ(modeOf(entry.path().string(), &group), 0660u) << entry.path();
    EXPECT_EQ(group, kMembers);
    sawItem = sawItem || entry.path().filename().string().rfind("key-", 0) == 0;
  }
  EXPECT_TRUE(sawItem);

  // The member lists the shared identity only, and adds one of its own.
  const testing::TestCert own = testing::makeCertificate(testing::CertSpec().cn("member"), nullptr);
  EXPECT_TRUE(asMember([&] {
    KeychainImpl mine(root);
    std::vector<PersistentRef> refs;
    if (mine.copyIdentityRefsOfAllGroups(&refs) != kKeychainSuccess || refs.size() != 1) return false;
    if (mine.copyIdentityRefs(kPrivate, &refs) == kKeychainSuccess) return false;
    PersistentRef added;
    return mine.addIdentity(kShared, own.identity(), KeychainAccessibility::AfterFirstUnlock, &added) ==
           kKeychainSuccess;
  }));
  std::vector<PersistentRef> refs;
  ASSERT_EQ(keychain.copyIdentityRefs(kShared, &refs), kKeychainSuccess);
  ASSERT_EQ(refs.size(), 2u);
  for (const auto& entry : std::filesystem::directory_iterator(root + "/" + kShared)) {
    EXPECT_EQ(modeOf(entry.path().string(), &group), 0660u) << entry.path();
    EXPECT_EQ(group, kMembers) << entry.path();
  }
  // Root's later writes there stay open to the members; the member removes an item.
  ASSERT_EQ(keychain.addCertificate(kShared, pki.root.der, KeychainAccessibility::WhenUnlocked, nullptr),
            kKeychainSuccess);
  EXPECT_TRUE(asMember([&] {
    KeychainImpl mine(root);
    std::vector<CertificateDer> certificates;
    return mine.copyCertificates(kShared, &certificates) == kKeychainSuccess && certificates.size() == 3 &&
           mine.deleteCertificate(kShared, pki.root.der) == kKeychainSuccess;
  }));
}

TEST(SharedKeychainGroup, ALinkInTheGroupIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const std::string root = dir.path() + "/keychain";
  ASSERT_TRUE(shareKeychainGroup(root, kShared, kMembers));
  const std::string target = dir.path() + "/outside";
  testing::writeTextFile(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (root + "/" + kShared + "/cert-link.item").c_str()), 0);
  EXPECT_TRUE(shareKeychainGroup(root, kShared, kMembers));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(shareKeychainGroup(root, "../escape", kMembers));
}

}  // namespace
}  // namespace krv::platform
