// The readiness messages reach a service manager's socket of the test's own,
// named in $NOTIFY_SOCKET as systemd names its own: a path or an abstract
// name. The manager reads the sender's credentials to accept only the main
// process (NotifyAccess=main), so they must be this process's.
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/service_manager/service_manager_notify.h"
#include "tests/fixtures/service_manager_socket.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace service_manager_notify_test {

using krv::testing::NotifySocketVariable;
using krv::testing::ServiceManagerSocket;

TEST(ServiceManagerNotify, EachStateArrivesAsOneDatagramFromThisProcess) {
  krv::testing::TempDir dir;
  const std::string names[] = {dir.file("notify"), "@krv-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ServiceManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    NotifySocketVariable variable(name.c_str());
    for (const std::string& state : {std::string(kServiceManagerReady) + "\nSTATUS=running, 9 components",
                                     std::string(kServiceManagerStopping)}) {
      ASSERT_EQ(notifyServiceManager(state), kStatusSuccess);
      const auto message = manager.next();
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(message->text, state);
      EXPECT_EQ(message->sender, ::getpid());
    }
    EXPECT_FALSE(manager.next().has_value()) << "one datagram per message";
  }
}

TEST(ServiceManagerNotify, WithoutAManagerNothingIsSent) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    NotifySocketVariable variable(value);
    EXPECT_EQ(notifyServiceManager(kServiceManagerReady), kStatusNotConfigured);
  }
}

TEST(ServiceManagerNotify, AnAddressItCannotUseIsAnErrorNotACrash) {
  krv::testing::TempDir dir;
  ServiceManagerSocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string abstractTooLong = "@" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  struct Case {
    std::string variable;
    std::string state;
    Status expected;
  } cases[] = {
      {"relative/notify", kServiceManagerReady, kStatusInvalidArg},
      {"/", kServiceManagerReady, kStatusInvalidArg},
      {"@", kServiceManagerReady, kStatusInvalidArg},
      {"vsock:2:1234", kServiceManagerReady, kStatusInvalidArg},
      {tooLong, kServiceManagerReady, kStatusInvalidArg},
      {abstractTooLong, kServiceManagerReady, kStatusInvalidArg},
      {dir.file("notify"), "", kStatusInvalidArg},
      // Nobody listens there: the send's own failure.
      {dir.file("gone"), kServiceManagerReady, statusFromSystemCode(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.substr(0, 40));
    NotifySocketVariable variable(c.variable.c_str());
    EXPECT_EQ(notifyServiceManager(c.state), c.expected);
  }
  EXPECT_FALSE(manager.next().has_value());
}

}  // namespace service_manager_notify_test
}  // namespace krv::platform
