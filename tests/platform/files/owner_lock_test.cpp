// The owner lock: one holder at a time, in this process or another, named to
// the one refused, and free again when the holder ends, however it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/private_files.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

TEST(OwnerLock, OneHolderAtATimeInThisProcess) {
  testing::TempDir dir;
  const std::string path = dir.file("owner.lock");
  Status status = kStatusFail;
  std::unique_ptr<OwnerLock> first = OwnerLock::take(path, &status);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(status, kStatusSuccess);

  pid_t holder = 0;
  EXPECT_EQ(OwnerLock::take(path, &status, &holder), nullptr);
  EXPECT_EQ(status, kStatusAlreadyExists);
  EXPECT_EQ(holder, ::getpid());

  first.reset();
  EXPECT_NE(OwnerLock::take(path, &status), nullptr) << "released with its holder";
}

TEST(OwnerLock, AnotherProcessHoldsItUntilItIsKilled) {
  testing::TempDir dir;
  const std::string path = dir.file("owner.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Status s = kStatusFail;
    std::unique_ptr<OwnerLock> lock = OwnerLock::take(path, &s);
    const char answer = lock ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  Status status = kStatusFail;
  pid_t holder = 0;
  EXPECT_EQ(OwnerLock::take(path, &status, &holder), nullptr);
  EXPECT_EQ(status, kStatusAlreadyExists);
  EXPECT_EQ(holder, child);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(OwnerLock::take(path, &status), nullptr) << "a killed holder leaves a file that holds nothing";
}

TEST(OwnerLock, AFolderThatIsNotThereIsAFailureNotAHolder) {
  testing::TempDir dir;
  Status status = kStatusSuccess;
  pid_t holder = 1;
  EXPECT_EQ(OwnerLock::take(dir.file("absent/owner.lock"), &status, &holder), nullptr);
  EXPECT_NE(status, kStatusAlreadyExists);
  EXPECT_TRUE(failed(status));
  EXPECT_EQ(holder, 0);
}

}  // namespace
}  // namespace krv::platform
