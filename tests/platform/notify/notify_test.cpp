#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/notify/notify.h"

namespace krv::platform::notify {
namespace notify_test {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  Observer::Callback callback() {
    return [this](const std::string& name) {
      std::lock_guard lock(mutex);
      names.push_back(name);
      changed.notify_all();
    };
  }
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return names.size() >= count; });
  }
};

struct Folder {
  std::string root;
  std::string path;
  Folder() {
    char pattern[] = "/tmp/krv-notify-XXXXXX";
    root = ::mkdtemp(pattern);
    path = root + "/notify";
  }
  ~Folder() { std::filesystem::remove_all(root); }
};

TEST(Notify, PostReachesEveryWatchingObserver) {
  Folder folder;
  auto first = Observer::start(folder.path, ::getuid());
  auto second = Observer::start(folder.path, ::getuid());
  ASSERT_TRUE(first && second);
  struct stat info{};
  ASSERT_EQ(::stat(folder.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  Seen seenFirst, seenSecond;
  first->watch("authrequest", seenFirst.callback());
  second->watch("authrequest", seenSecond.callback());
  second->watch("balloon", seenSecond.callback());
  EXPECT_EQ(post(folder.path, "other", ::getuid()), 2);  // delivered, but nobody watches it
  EXPECT_EQ(post(folder.path, "authrequest", ::getuid()), 2);
  EXPECT_EQ(post(folder.path, "balloon", ::getuid()), 2);
  seenFirst.waitFor(1);
  seenSecond.waitFor(2);
  EXPECT_EQ(seenFirst.names, std::vector<std::string>{"authrequest"});
  EXPECT_EQ(seenSecond.names, (std::vector<std::string>{"authrequest", "balloon"}));
}

TEST(Notify, ObserverOfAnotherPosterUidIgnoresThePost) {
  Folder folder;
  auto observer = Observer::start(folder.path, ::getuid() + 1);
  ASSERT_TRUE(observer);
  Seen seen;
  observer->watch("authrequest", seen.callback());
  EXPECT_EQ(post(folder.path, "authrequest", ::getuid()), 1);
  // The refusal is counted on the observer's thread; a trusted post to a second observer shows ordering.
  auto witness = Observer::start(folder.path, ::getuid());
  Seen witnessed;
  witness->watch("done", witnessed.callback());
  EXPECT_EQ(post(folder.path, "done", ::getuid()), 2);
  witnessed.waitFor(1);
  while (observer->refusedCount() < 2) std::this_thread::yield();
  EXPECT_TRUE(seen.names.empty());
}

TEST(Notify, PostUnlinksSocketsNobodyReads) {
  Folder folder;
  auto live = Observer::start(folder.path, ::getuid());
  ASSERT_TRUE(live);
  // A socket whose reader went away (bound, then closed) stays behind as a file.
  const std::string stale = folder.path + "/observer-stale";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(stale));
  EXPECT_EQ(post(folder.path, "x", ::getuid()), 1);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(post(folder.path, "", ::getuid()), 0);
  EXPECT_EQ(post(folder.path, std::string(kNotifyNameMax + 1, 'n'), ::getuid()), 0);
  EXPECT_EQ(post(folder.path + "/absent", "x", ::getuid()), 0);
}

// The folder is writable by the application's user: after the post has
// checked an observer's entry, that user puts a link to another socket in its
// place (one the user may not reach, which root would). The post's name goes
// to the socket it checked, never through the link.
TEST(Notify, AnEntrySwappedAfterItsCheckGetsNothingThroughTheLink) {
  Folder folder;
  Seen observed;
  auto observer = Observer::start(folder.path, ::getuid());
  ASSERT_TRUE(observer);
  observer->watch("x", observed.callback());
  // The socket the link points at: a reader the post must never reach.
  const std::string victimPath = folder.root + "/victim.sock";
  const int victim = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, victimPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(victim, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string entry = observer->socketPath();
  const std::string moved = folder.root + "/moved-away";
  setBeforeSendHookForTesting([&](const std::string&) {
    ASSERT_EQ(::rename(entry.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(victimPath.c_str(), entry.c_str()), 0);
  });
  EXPECT_EQ(post(folder.path, "x", ::getuid()), 1);
  setBeforeSendHookForTesting(nullptr);
  {
    // The checked socket got it (a watchdog, far beyond its need).
    std::unique_lock lock(observed.mutex);
    EXPECT_TRUE(observed.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !observed.names.empty(); }));
  }
  char buffer[64];
  EXPECT_LT(::recv(victim, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the link's target received the post";
  ::close(victim);
  // The link is neither sent to nor removed by later posts.
  EXPECT_EQ(post(folder.path, "x", ::getuid()), 0);
  struct stat link{};
  EXPECT_EQ(::lstat(entry.c_str(), &link), 0);
}

// A hard link in the folder to a socket elsewhere (one the folder's user may
// not reach itself, which root would) passes for an observer by its owner and
// type; it has a second name, and the post neither sends to it nor removes it.
TEST(Notify, AHardLinkToASocketElsewhereGetsNothing) {
  Folder folder;
  auto observer = Observer::start(folder.path, ::getuid());  // makes the folder
  ASSERT_TRUE(observer);
  const std::string victimPath = folder.root + "/victim.sock";
  const int victim = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, victimPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(victim, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string linked = folder.path + "/observer-linked";
  ASSERT_EQ(::link(victimPath.c_str(), linked.c_str()), 0);
  EXPECT_EQ(post(folder.path, "x", ::getuid()), 1) << "only the observer is reached";
  char buffer[64];
  EXPECT_LT(::recv(victim, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the linked socket received the post";
  EXPECT_TRUE(std::filesystem::exists(linked));
  ::close(victim);
}

}  // namespace notify_test
}  // namespace krv::platform::notify
