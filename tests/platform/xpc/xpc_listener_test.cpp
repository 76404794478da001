#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/xpc/xpc_listener_support.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::platform::xpc {
namespace xpc_listener_test {

using namespace listener_support;

TEST(XpcListener, FolderAndSocketModes) {
  TempRoot root;
  ListenerOptions options{root.path + "/run/service.sock", ::getuid(), selfExecutable()};
  Outcomes outcomes;
  auto listener = Listener::start(options, outcomes.onAccept(), outcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  struct stat info{};
  ASSERT_EQ(::stat((root.path + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(options.socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(options.socketPath));
}

TEST(XpcListener, AcceptsTheInstalledApplicationOnly) {
  TempRoot root;
  Outcomes outcomes;
  ListenerOptions options{root.path + "/run/service.sock", ::getuid(), selfExecutable()};
  auto listener = Listener::start(options, outcomes.onAccept(), outcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  const pid_t good = forkPeer(options.socketPath);
  outcomes.waitForOutcomes(1);
  ASSERT_EQ(outcomes.accepted.size(), 1u);
  EXPECT_EQ(outcomes.accepted[0]->peer().pid, good);
  EXPECT_EQ(outcomes.accepted[0]->peer().executable, selfExecutable());
  outcomes.accepted[0]->invalidate();
  EXPECT_EQ(reap(good), 0);
  listener.reset();

  // Same uid, another program: refused before anything could handle it.
  ListenerOptions other = options;
  other.applicationPath = "/usr/bin/true";
  Outcomes refusedOutcomes;
  listener = Listener::start(other, refusedOutcomes.onAccept(), refusedOutcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  const pid_t wrong = forkPeer(other.socketPath);
  refusedOutcomes.waitForOutcomes(1);
  EXPECT_TRUE(refusedOutcomes.accepted.empty());
  ASSERT_EQ(refusedOutcomes.refused.size(), 1u);
  EXPECT_EQ(refusedOutcomes.refused[0], PeerCheck::WrongExecutable);
  EXPECT_EQ(reap(wrong), 0);  // the peer saw the service hang up
}

TEST(XpcListener, InstallManifestNamesTheApplication) {
  TempRoot root;
  const std::string manifest = root.path + "/install.manifest";
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"Version=3\nApplicationPath=/opt/app/bin/app\n", "/opt/app/bin/app"},
      {"ApplicationPath=relative/app\n", std::nullopt},
      {"ApplicationPath=\n", std::nullopt},
      {"Other=/x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(manifest) << c.text;
    EXPECT_EQ(readInstallManifest(manifest), c.expected) << c.text;
  }
  EXPECT_EQ(readInstallManifest(root.path + "/missing"), std::nullopt);
}

TEST(XpcListener, AppSideLibraryTalksToTheService) {
  TempRoot root;
  Outcomes outcomes;
  ListenerOptions options{root.path + "/run/service.sock", ::getuid(), selfExecutable()};
  auto listener = Listener::start(
      options,
      [&](std::shared_ptr<Connection> connection) {
        SchemaTable schema;
        schema["Ping:withReply:"] = {{kClassNumber}, true, {}};
        connection->setExportedSchema(std::move(schema));
        connection->setHandler([](Incoming& call) { call.reply(Value::array({call.arguments[0].get<int>() + 1})); });
        connection->resume();
        outcomes.onAccept()(std::move(connection));
      },
      outcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  auto app = connectToService(options.socketPath);
  ASSERT_NE(app, nullptr);
  app->resume();
  const auto result = app->callSync("Ping:withReply:", Value::array({41}), krv::testing::kTestWaitBound);
  ASSERT_EQ(result.status, CallStatus::Ok);
  EXPECT_EQ(result.arguments, Value::array({42}));
  EXPECT_EQ(connectToService(root.path + "/run/absent.sock"), nullptr);
}

// The start time is read before and after the executable: a process that
// changed between the two reads (its pid reused) is refused, whatever its
// executable says; the same start time both times is accepted.
TEST(XpcListener, ARecheckedStartTimeRefusesAReusedPid) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);  // our own credentials
  ListenerOptions options;
  options.peerUid = ::getuid();
  options.applicationPath = "/opt/app/bin/app";
  options.readExecutable = [](pid_t) { return std::optional<std::string>("/opt/app/bin/app"); };
  int reads = 0;
  options.readStartTime = [&reads](pid_t) { return std::optional<unsigned long long>(++reads == 1 ? 100 : 200); };
  PeerIdentity peer;
  EXPECT_EQ(checkPeer(fds[0], options, peer), PeerCheck::ProcessChanged);
  EXPECT_EQ(reads, 2);
  options.readStartTime = [](pid_t) { return std::optional<unsigned long long>(100); };
  EXPECT_EQ(checkPeer(fds[0], options, peer), PeerCheck::Accepted);
  options.readStartTime = [](pid_t) { return std::optional<unsigned long long>(); };  // the process is gone
  EXPECT_EQ(checkPeer(fds[0], options, peer), PeerCheck::NoCredentials);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace xpc_listener_test
}  // namespace krv::platform::xpc
