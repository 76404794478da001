#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/notify/notify.h"

namespace krv::platform::notify {
namespace notify_forged_test {

TEST(NotifyPrivileged, PostFromAnotherUidIsIgnored) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root to post as another user";
  char pattern[] = "/tmp/krv-notify-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string folder = root + "/notify";
  auto observer = Observer::start(folder, ::getuid());
  ASSERT_TRUE(observer);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(observer->socketPath().c_str(), 0666), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  observer->watch("authrequest", [&](const std::string& name) {
    std::lock_guard lock(mutex);
    seen.push_back(name);
    changed.notify_all();
  });
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    ::_exit(post(folder, "authrequest", 65534) == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // the forged post did reach the socket
  while (observer->refusedCount() < 1) std::this_thread::yield();
  EXPECT_EQ(post(folder, "authrequest", 65534), 1);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"authrequest"});  // only the real one
  lock.unlock();
  observer.reset();
  std::filesystem::remove_all(root);
}

}  // namespace notify_forged_test
}  // namespace krv::platform::notify
