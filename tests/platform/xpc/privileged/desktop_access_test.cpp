// The desktop application's access, as root's daemon gives it: the
// application runs as another user (here 65534, whose primary group is
// 65534), reaches the local service and the notification folder through
// that group, and nobody else does. A post leaves alone what it must not
// touch in a folder the application can write.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/access/shared_access.h"
#include "platform/notify/notify.h"
#include "tests/platform/xpc/xpc_listener_support.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::platform::xpc {
namespace desktop_access_test {

using namespace listener_support;

constexpr uid_t kApplicationUid = 65534;
constexpr uid_t kOtherUid = 65533;

// Becomes the user in a forked child: its primary group only, no root groups.
void becomeUser(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
}

pid_t forkPeerAs(const std::string& socketPath, uid_t uid, gid_t gid) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  becomeUser(uid, gid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(errno == EACCES ? 13 : 2);
  char byte;
  ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 1);  // answered: the service hangs up
}

// Waits (bounded) until the predicate holds.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A socket bound at the path, owned by `owner`, that nobody reads (its
// descriptor closed): a dead observer.
void deadSocket(const std::string& path, uid_t owner) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class DesktopAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root to play the daemon and another user";
    const auto group = access::primaryGroupOf(kApplicationUid);
    ASSERT_TRUE(group) << "no user " << kApplicationUid;
    group_ = *group;
    // The temporary root plays /run: root's and open to everybody to enter.
    ASSERT_EQ(::chmod(root_.path.c_str(), 0755), 0);
  }
  TempRoot root_;
  gid_t group_ = 0;
};

TEST_F(DesktopAccess, TheApplicationUserIsServedAndAnotherUserCannotConnect) {
  ListenerOptions options{root_.path + "/run/xpc/extension.sock", kApplicationUid, selfExecutable()};
  options.accessGroup = group_;
  Outcomes outcomes;
  auto listener = Listener::start(options, outcomes.onAccept(), outcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  struct stat folder{}, socket{};
  ASSERT_EQ(::stat((root_.path + "/run/xpc").c_str(), &folder), 0);
  ASSERT_EQ(::stat(options.socketPath.c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  EXPECT_EQ(folder.st_gid, group_);
  EXPECT_EQ(socket.st_mode & 07777, 0660u);
  EXPECT_EQ(socket.st_gid, group_);

  const pid_t application = forkPeerAs(options.socketPath, kApplicationUid, group_);
  outcomes.waitForOutcomes(1);
  {
    std::lock_guard lock(outcomes.mutex);
    ASSERT_EQ(outcomes.accepted.size(), 1u);
    EXPECT_EQ(outcomes.accepted[0]->peer().uid, kApplicationUid);
    outcomes.accepted.clear();  // the service hangs up: the answer the peer waits for
  }
  EXPECT_EQ(reap(application), 0);
  // Another user is not in the group: the folder keeps it out before any peer check.
  const pid_t other = forkPeerAs(options.socketPath, kOtherUid, static_cast<gid_t>(kOtherUid));
  EXPECT_EQ(reap(other), 13);
  std::lock_guard lock(outcomes.mutex);
  EXPECT_TRUE(outcomes.refused.empty());
}

TEST_F(DesktopAccess, TheApplicationObservesAndAPostTouchesOnlyTrustedSockets) {
  const std::string folder = root_.path + "/run/notify";
  ASSERT_TRUE(notify::prepareNotifyFolder(folder, kApplicationUid));
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01770u);
  EXPECT_EQ(info.st_gid, group_);

  // What a post must leave alone: a file, a link to a socket root reads,
  // another user's socket nobody reads; and the application's dead observer.
  const std::string bystander = root_.path + "/bystander.sock";
  const int bystanderFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, bystander.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(bystanderFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  { std::ofstream(folder + "/observer-file") << "data"; }
  ASSERT_EQ(::symlink(bystander.c_str(), (folder + "/observer-link").c_str()), 0);
  deadSocket(folder + "/observer-other", kOtherUid);
  deadSocket(folder + "/observer-dead", kApplicationUid);

  // The application's observer, made in the folder by the application user;
  // it says on a pipe when it watches (a post before that finds no watcher).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t application = ::fork();
  if (application == 0) {
    ::close(ready[0]);
    becomeUser(kApplicationUid, group_);
    std::atomic<bool> seen{false};
    auto observer = notify::Observer::start(folder, 0);
    if (!observer) ::_exit(4);
    observer->watch("com.korvalis.Tessaru.notification.balloon", [&](const std::string&) { seen = true; });
    if (::write(ready[1], "w", 1) != 1) ::_exit(5);
    ::_exit(eventually([&] { return seen.load(); }) ? 0 : 1);
  }
  ::close(ready[1]);
  pollfd watching{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&watching, 1, krv::testing::kTestWaitBoundMs), 1) << "the observer never watched";
  ::close(ready[0]);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      struct stat s{};
      if (name.rfind("observer-", 0) == 0 && ::lstat(entry.path().c_str(), &s) == 0 && S_ISSOCK(s.st_mode) &&
          s.st_uid == kApplicationUid && name != "observer-dead")
        return true;
    }
    return false;
  }));
  EXPECT_EQ(notify::post(folder, "com.korvalis.Tessaru.notification.balloon", kApplicationUid), 1);
  EXPECT_EQ(reap(application), 0);

  EXPECT_TRUE(std::filesystem::exists(folder + "/observer-file"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/observer-link"));
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(folder + "/observer-other")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/observer-dead")));
  char byte;
  EXPECT_LT(::recv(bystanderFd, &byte, 1, 0), 0);  // nothing came through the link
  ::close(bystanderFd);
}

}  // namespace desktop_access_test
}  // namespace krv::platform::xpc
