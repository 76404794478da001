// KRVXPCClient against the extension's real service in this process: the
// presence gate, lazy reconnection after a listener restart, the refusal of
// a server of another uid, a silent service's bounded wait, and a reply that
// arrives while the application exits.
#include "app/xpc/xpc_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/config/xpc_config_backend.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "tests/fixtures/bounded_wait.h"

namespace xpc_client_test {

using krv::app::KRVXPCClient;
using krv::app::XpcConfigBackend;
using namespace krv::app_service_fixture;

class XpcClientTest : public ::testing::Test {
 protected:
  AppClientEnv env_;
  RealExtensionService service_{env_.dir.path()};
  KRVXPCClient& client_ = KRVXPCClient::sharedInstance();
};

TEST_F(XpcClientTest, NothingBeforeTheExtensionIsPresentThenTheFirstCallConnects) {
  ASSERT_TRUE(service_.start());
  EXPECT_EQ(client_.getRemoteClient(), nullptr);
  EXPECT_EQ(client_.getAsyncRemoteClient(nullptr), nullptr);
  EXPECT_FALSE(client_.isStarted());
  EXPECT_TRUE(env_.log.lines().empty()) << "no line while the extension is absent";

  env_.presence->present = true;
  const auto proxy = client_.getRemoteClient();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(client_.isStarted());
  int32_t status = 0;
  proxy->CheckPersistentConfigOption("krv\\Settings\\Nothing", [&status](int32_t s) { status = s; });
  EXPECT_EQ(status, static_cast<int32_t>(0x80000009));

  const auto first = client_.connection();
  client_.start();
  EXPECT_EQ(client_.connection(), first) << "a started client opens no second connection";
  client_.stop();
  client_.stop();
  EXPECT_FALSE(client_.isStarted());
  EXPECT_EQ(client_.connection(), nullptr);
}

TEST_F(XpcClientTest, AfterAListenerRestartTheNextRequestReconnects) {
  ASSERT_TRUE(service_.start());
  env_.presence->present = true;
  XpcConfigBackend store;
  EXPECT_EQ(store.hasKey("krv\\Settings\\A"), kStatusNotFound);
  const auto first = client_.connection();
  ASSERT_NE(first, nullptr);

  service_.stop();
  ASSERT_TRUE(waitUntil([&] { return !client_.isStarted(); })) << "the connection's end stops the client";
  ASSERT_TRUE(service_.start());
  EXPECT_EQ(store.hasKey("krv\\Settings\\A"), kStatusNotFound);
  EXPECT_TRUE(client_.isStarted());
  EXPECT_NE(client_.connection(), first);
}

// A listening socket made by a process of another user: a child that drops
// to `nobody` before it listens (so the kernel reports that uid to a peer).
// The socket's file appears at bind, before the listen: a connection made in
// between is refused as if nothing listened, so the child says when it
// listens.
class ForeignUidServer {
 public:
  explicit ForeignUidServer(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::filesystem::create_directories(folder);
    ::chmod(std::filesystem::path(folder).parent_path().c_str(), 0711);
    ::chmod(folder.c_str(), 0777);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        ::_exit(4);
      if (::write(ready[1], "l", 1) != 1) ::_exit(5);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // One byte once it listens; end of file when the child failed first.
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    listening_ = pid_ > 0 && ::poll(&wait, 1, krv::testing::kTestWaitBoundMs) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignUidServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

TEST_F(XpcClientTest, AServerOfAnotherUidIsRefusedStoppedAndTriedAgainAtTheNextCall) {
  std::unique_ptr<ForeignUidServer> foreign;
  std::unique_ptr<ScriptedExtensionService> own;
  if (::getuid() == 0) {
    foreign = std::make_unique<ForeignUidServer>(env_.socketPath());
    ASSERT_TRUE(foreign->listening());
  } else {
    // Not root: this test's own uid is the foreign one once the manifest names another.
    krv::testing::writeTextFile(env_.manifest, "ExtensionUid=" + std::to_string(::getuid() + 1) + "\n");
    own = std::make_unique<ScriptedExtensionService>(env_.socketPath());
    ASSERT_TRUE(own->listening());
  }
  env_.presence->present = true;
  EXPECT_EQ(client_.getRemoteClient(), nullptr);
  EXPECT_FALSE(client_.isStarted());
  EXPECT_EQ(env_.log.count("Refused the extension's service"), 1u);
  EXPECT_EQ(client_.getRemoteClient(), nullptr);
  EXPECT_EQ(env_.log.count("Refused the extension's service"), 2u) << "every request tries again";
}

TEST(XpcClientManifestTest, TheExtensionUidLine) {
  krv::testing::TempDir dir;
  const std::pair<const char*, std::optional<uid_t>> cases[] = {
      {"ApplicationPath=/x\nExtensionUid=991\n", 991u},
      {"ExtensionUid=\n", std::nullopt},
      {"ExtensionUid=12a\n", std::nullopt},
      {"ExtensionUid=99999999999\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    krv::testing::writeTextFile(dir.file("m"), text);
    EXPECT_EQ(krv::app::manifestExtensionUid(dir.file("m")), expected) << text;
  }
  EXPECT_EQ(krv::app::manifestExtensionUid(dir.file("absent")), std::nullopt);
}

class SilentServiceTest : public ::testing::Test {
 protected:
  AppClientEnv env_;
  ScriptedExtensionService service_{env_.socketPath()};
  KRVXPCClient& client_ = KRVXPCClient::sharedInstance();
};

TEST_F(SilentServiceTest, ACallerGetsItsDefaultsAfterTheBoundAndTheErrorLineOnce) {
  ASSERT_TRUE(service_.listening());
  env_.presence->present = true;
  krv::app::xpcClientConstants().syncCallBound = 200ms;
  XpcConfigBackend store;
  krv::ConfigObject value = std::string("preset");
  EXPECT_EQ(store.getObject("krv\\Settings\\Name", krv::ConfigObjectType::String, &value),
            static_cast<Status>(0x80000000));
  EXPECT_EQ(std::get<std::string>(value), "preset");
  EXPECT_EQ(env_.log.count("Error with synchronous XPC Client"), 1u);
  EXPECT_FALSE(client_.isStarted()) << "a time-out stops the client";

  // The reconnecting call is answered: it gets the suite's wait bound, so a
  // busy machine's slow answer is not taken for silence.
  krv::app::xpcClientConstants().syncCallBound = krv::testing::kTestWaitBound;
  service_.script("CheckPersistentConfigOption:withReply:", Value::array({0}));
  EXPECT_EQ(store.hasKey("krv\\Settings\\Name"), kStatusSuccess) << "the next call reconnects";
  EXPECT_EQ(env_.log.count("Error with synchronous XPC Client"), 1u);
}

TEST_F(SilentServiceTest, AReplyTheSchemaRefusesIsAProxyError) {
  ASSERT_TRUE(service_.listening());
  env_.presence->present = true;
  service_.script("CheckPersistentConfigOption:withReply:", Value::array({"zero"}));
  XpcConfigBackend store;
  EXPECT_EQ(store.hasKey("krv\\Settings\\Name"), static_cast<Status>(0x80000000));
  EXPECT_EQ(env_.log.count("Error with synchronous XPC Client"), 1u);
  EXPECT_FALSE(client_.isStarted());
}

// A reply that reaches the application while it exits: the exit has already
// destroyed what the run made on first use, and the connection's handler
// still checks the reply against the extension's schema. The hook is
// registered before the first reply is checked, so it runs after that
// clean-up, with a second reply in flight.
std::shared_ptr<krv::platform::xpc::Connection> g_exitClient;
std::shared_ptr<krv::platform::xpc::Connection> g_exitServer;

bool sendIpcAndWait() {
  std::atomic<int> outcome{0};  // 1 answered, 2 failed
  krv::app::KRVXPCExtensionProxy proxy(g_exitClient, false, 30s,
                                       [&outcome](const krv::app::XpcProxyError&) { outcome = 2; });
  proxy.SendIPC(Value{{"MessageType", 1}}, [&outcome](const Value&) { outcome = 1; });
  waitUntil([&outcome] { return outcome.load() != 0; });
  return outcome.load() == 1;
}

void checkAReplyAtExit() {
  if (!sendIpcAndWait()) std::_Exit(4);
}

[[noreturn]] void exitWhileAReplyArrives() {
  alarm(30);  // a child stuck in a crashed exit ends by the signal, failing the test
  std::atexit(&checkAReplyAtExit);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::_Exit(3);
  g_exitServer = krv::platform::xpc::Connection::adopt(fds[0], {});
  g_exitServer->setExportedSchema(krv::xpcExtensionSchema());
  g_exitServer->setHandler([](krv::platform::xpc::Incoming& call) { call.reply(Value::array({Value::object()})); });
  g_exitServer->resume();
  g_exitClient = krv::platform::xpc::Connection::adopt(fds[1], {});
  g_exitClient->resume();
  if (!sendIpcAndWait()) std::_Exit(5);
  std::exit(0);
}

TEST(XpcProxyExitTest, AReplyArrivingWhileTheApplicationExitsIsStillChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileAReplyArrives(), ::testing::ExitedWithCode(0), "");
}

}  // namespace xpc_client_test
