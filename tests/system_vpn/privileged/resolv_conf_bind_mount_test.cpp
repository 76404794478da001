// A resolv.conf that is a bind mount (as `ip netns exec` makes the
// namespace's own): the rename over it answers EBUSY, so the tunnel's file
// is written in place, and the machine's comes back byte for byte. Runs in a
// child with a private mount namespace: the host's mounts stay untouched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "system_vpn/resolv_conf_keeper.h"

namespace krv::netext {
namespace resolv_conf_bind_mount_test {

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

TEST(ResolvConfBindMount, WrittenInPlaceAndRestoredByteExact) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root for a mount namespace";
  char pattern[] = "/tmp/krv-resolv-mount-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string source = folder + "/namespace-resolv.conf";
  const std::string target = folder + "/resolv.conf";
  const std::string original = "nameserver 192.0.2.53\nsearch example.test\n";
  { std::ofstream(source, std::ios::binary) << original; }
  { std::ofstream(target, std::ios::binary) << "the file under the mount\n"; }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(11);
    ResolvConfKeeper keeper(target, folder + "/saved");
    if (keeper.write("nameserver 10.0.0.53\n") != kStatusSuccess) ::_exit(12);
    if (readFile(target) != "nameserver 10.0.0.53\n") ::_exit(13);
    if (keeper.restore() != kStatusSuccess) ::_exit(14);
    ::_exit(readFile(target) == original ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(source), original);  // the mounted file itself is the machine's again
  EXPECT_EQ(readFile(target), "the file under the mount\n");
  std::filesystem::remove_all(folder);
}

}  // namespace resolv_conf_bind_mount_test
}  // namespace krv::netext
