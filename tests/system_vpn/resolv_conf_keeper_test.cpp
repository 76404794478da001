// The machine's resolv.conf comes back byte for byte: after the tunnel's
// settings are removed, after a daemon killed while its resolv.conf was in
// place (the next keeper restores it), whether it was a file, a link or
// nothing at all.
#include "system_vpn/resolv_conf_keeper.h"
#include "system_vpn/tunnel_dns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace krv::netext {
namespace resolv_conf_keeper_test {

struct TempFolder {
  std::string path;
  TempFolder() {
    char pattern[] = "/tmp/krv-resolv-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << bytes; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Bytes no text reader would keep: no final newline, a NUL, a CR.
const std::string kOriginal = std::string("nameserver 192.0.2.53\r\noptions edns0\0tail", 42);

class ResolvConfKeeperTest : public ::testing::Test {
 protected:
  std::string path() const { return folder_.path + "/resolv.conf"; }
  std::string saved() const { return folder_.path + "/state/TunnelResolvConf.saved"; }
  void SetUp() override { std::filesystem::create_directory(folder_.path + "/state"); }
  TempFolder folder_;
};

TEST_F(ResolvConfKeeperTest, AFileComesBackAfterRestore) {
  writeFile(path(), kOriginal, 0640);
  ResolvConfKeeper keeper(path(), saved());
  ASSERT_EQ(keeper.write("nameserver 10.0.0.53\n"), kStatusSuccess);
  ASSERT_EQ(keeper.write("nameserver 10.0.0.54\n"), kStatusSuccess);  // a second push saves nothing new
  EXPECT_EQ(readFile(path()), "nameserver 10.0.0.54\n");
  EXPECT_EQ(modeOf(path()), 0644u);
  EXPECT_EQ(modeOf(saved()), 0600u);
  ASSERT_EQ(keeper.restore(), kStatusSuccess);
  EXPECT_EQ(readFile(path()), kOriginal);
  EXPECT_EQ(modeOf(path()), 0640u);
  EXPECT_FALSE(std::filesystem::exists(saved()));
  EXPECT_EQ(keeper.restore(), kStatusSuccess);  // nothing saved: nothing changes
  EXPECT_EQ(readFile(path()), kOriginal);
}

TEST_F(ResolvConfKeeperTest, NoFileBeforeMeansNoFileAfter) {
  ResolvConfKeeper keeper(path(), saved());
  ASSERT_EQ(keeper.write("nameserver 10.0.0.53\n"), kStatusSuccess);
  ASSERT_EQ(keeper.restore(), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path())));
}

TEST_F(ResolvConfKeeperTest, ALinkComesBackAsTheLink) {
  writeFile(folder_.path + "/stub-resolv.conf", kOriginal, 0644);
  ASSERT_EQ(::symlink("stub-resolv.conf", path().c_str()), 0);
  ResolvConfKeeper keeper(path(), saved());
  ASSERT_EQ(keeper.write("nameserver 10.0.0.53\n"), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(readFile(folder_.path + "/stub-resolv.conf"), kOriginal);  // the link's target is not written
  ASSERT_EQ(keeper.restore(), kStatusSuccess);
  ASSERT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(std::filesystem::read_symlink(path()), "stub-resolv.conf");
}

TEST_F(ResolvConfKeeperTest, AKilledDaemonsResolvConfComesBackWithTheNextKeeper) {
  writeFile(path(), kOriginal, 0644);
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ResolvConfKeeper keeper(path(), saved());
    if (keeper.write("nameserver 10.0.0.53\n") != kStatusSuccess) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile(path()), "nameserver 10.0.0.53\n");  // what the killed daemon left
  ResolvConfKeeper restarted(path(), saved());
  EXPECT_EQ(readFile(path()), kOriginal);
  EXPECT_FALSE(std::filesystem::exists(saved()));
}

// A daemon killed between a write's temporary file and its rename leaves
// the temporary file; the next keeper removes it and touches nothing else.
TEST_F(ResolvConfKeeperTest, AWriteCutShortByAKillLeavesNoTemporaryFileOnceTheNextKeeperIsMade) {
  writeFile(path(), kOriginal, 0644);
  const std::vector<std::string> cutShort = {path() + ".krv-tmp", saved() + ".tmp", saved() + ".last.tmp"};
  for (const std::string& temp : cutShort) writeFile(temp, "nameserver 10.0", 0600);
  ResolvConfKeeper restarted(path(), saved());
  for (const std::string& temp : cutShort) EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
  EXPECT_EQ(readFile(path()), kOriginal);
  EXPECT_FALSE(std::filesystem::exists(saved()));
}

TEST_F(ResolvConfKeeperTest, ASavedFileThatIsNotOursLeavesResolvConfAlone) {
  writeFile(path(), "nameserver 10.0.0.53\n", 0644);
  writeFile(saved(), "something else\n", 0600);
  ResolvConfKeeper keeper(path(), saved());
  EXPECT_EQ(readFile(path()), "nameserver 10.0.0.53\n");
  EXPECT_FALSE(keeper.saved());
}

// What the tunnel writes, with the header that tells it from the machine's text.
std::string tunnelText(const std::string& server) {
  return std::string(kTunnelResolvConfHeader) + "nameserver " + server + "\n";
}

// A second keeper of the same paths (a second daemon) gave the machine's
// file back and took the saved state away while the first still ran; the
// first then wrote the tunnel's text again. Its restore, and every later
// keeper's save, must still end with the machine's original, never with the
// tunnel's text taken for it.
TEST_F(ResolvConfKeeperTest, TheTunnelsTextIsNeverTakenForTheOriginal) {
  writeFile(path(), kOriginal, 0640);
  ResolvConfKeeper first(path(), saved());
  ASSERT_EQ(first.write(tunnelText("10.0.0.53")), kStatusSuccess);
  { ResolvConfKeeper second(path(), saved()); }  // gives the original back, takes the saved state
  ASSERT_FALSE(std::filesystem::exists(saved()));
  ASSERT_EQ(first.write(tunnelText("10.0.0.54")), kStatusSuccess);  // a later push of the first
  EXPECT_EQ(first.restore(), kStatusSuccess);
  EXPECT_EQ(readFile(path()), kOriginal);
  EXPECT_EQ(modeOf(path()), 0640u);

  // A crash between the write and the record leaves the tunnel's text with
  // nothing saved: the next keeper saves the last known original instead.
  writeFile(path(), tunnelText("10.0.0.55"), 0644);
  ResolvConfKeeper next(path(), saved());
  ASSERT_EQ(next.write(tunnelText("10.0.0.56")), kStatusSuccess);
  ASSERT_EQ(next.restore(), kStatusSuccess);
  EXPECT_EQ(readFile(path()), kOriginal);
}

// With the tunnel's text in place and no original known at all, nothing is
// saved, and every restore says the machine's file is lost rather than
// answering success over the tunnel's text.
TEST_F(ResolvConfKeeperTest, TheTunnelsTextWithNoOriginalKnownIsReportedAsLost) {
  writeFile(path(), tunnelText("10.0.0.53"), 0644);
  ResolvConfKeeper keeper(path(), saved());
  EXPECT_EQ(keeper.restore(), kStatusNotFound);
  EXPECT_EQ(readFile(path()), tunnelText("10.0.0.53"));
  ASSERT_EQ(keeper.write(tunnelText("10.0.0.54")), kStatusSuccess);
  EXPECT_FALSE(keeper.saved());
  EXPECT_FALSE(std::filesystem::exists(saved())) << "the tunnel's text was saved as the original";
  EXPECT_EQ(keeper.restore(), kStatusNotFound);
  EXPECT_EQ(readFile(path()), tunnelText("10.0.0.54"));

  // A machine's file put back by hand is the original from then on.
  writeFile(path(), kOriginal, 0644);
  EXPECT_EQ(keeper.restore(), kStatusSuccess);
  ASSERT_EQ(keeper.write(tunnelText("10.0.0.55")), kStatusSuccess);
  ASSERT_EQ(keeper.restore(), kStatusSuccess);
  EXPECT_EQ(readFile(path()), kOriginal);
}

}  // namespace resolv_conf_keeper_test
}  // namespace krv::netext
