// The process-identifier service over loopback: what a client receives for
// each tunnel state and stored identifier, the failures that end or do not
// end the service, restart and stop, and many clients.
#include "extension/identifier_service/identifier_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "util/trace/log_printf.h"
#include "tests/extension/identifier_service/identifier_client.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"
#include "util/diag/diag_events.h"

namespace krv {
namespace pid_provider_test {

using pid_client::fetchPid;
using pid_client::pidWorkerThreads;
using pid_client::waitUntilServing;

void storePid(const std::vector<uint8_t>& bytes) {
  configSetBinary(bytes.data(), static_cast<uint32_t>(bytes.size()), "PID", nullptr, ConfigScope::Global);
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The texts of the extension's traces (category 173) at `level`.
std::vector<std::string> traces(const krv::testing::EventCapture& events, uint32_t level) {
  std::vector<std::string> texts;
  for (const auto& e : events.withId(krv::diag::kDebugText.info().id)) {
    if (e.category == kExtensionTraceCategory && e.level == level && e.arguments.size() == 1) {
      texts.push_back(e.arguments[0].text());
    }
  }
  return texts;
}

size_t countStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
  size_t n = 0;
  for (const auto& t : texts) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A port that was free a moment ago.
uint16_t freePort() {
  pid_client::LoopbackPortHolder probe;
  return probe.port();
}

class PidProviderTest : public ::testing::Test {
 protected:
  PidProvider& makeProvider(uint16_t port = 0) {
    provider_ = std::make_unique<PidProvider>(PidProviderEndpoint{0x7F000001, port}, [this] { return connected_.load(); });
    return *provider_;
  }
  uint16_t startServing(uint16_t port = 0) {
    PidProvider& p = provider_ ? *provider_ : makeProvider(port);
    EXPECT_EQ(p.start(), kStatusSuccess);
    // A worker that gives up writes a Warning.
    EXPECT_TRUE(waitUntilServing(p, [this] { return !traces(events_, kEvtLevelWarning).empty(); }))
        << events_.dump();
    return p.boundPort();
  }

  krv::testing::EventCapture events_;
  krv::testing::ConfigTestEnv env_;
  std::atomic<bool> connected_{false};
  std::unique_ptr<PidProvider> provider_;
};

struct PidCase {
  const char* name;
  bool connected;
  std::optional<std::vector<uint8_t>> stored;
  std::string received;
};

class PidProviderReplies : public PidProviderTest, public ::testing::WithParamInterface<PidCase> {};

TEST_P(PidProviderReplies, ClientReceivesExactlyThisThenEndOfFile) {
  const PidCase& c = GetParam();
  connected_ = c.connected;
  if (c.stored) storePid(*c.stored);
  const uint16_t port = startServing();
  ASSERT_NE(port, 0u);
  EXPECT_EQ(fetchPid(port), c.received);
  EXPECT_EQ(fetchPid(port), c.received) << "the service goes on after a client";
}

INSTANTIATE_TEST_SUITE_P(
    States, PidProviderReplies,
    ::testing::Values(PidCase{"TunnelDown", false, bytesOf("0123456789ABCDEF"), ""},
                      PidCase{"ConnectedWithoutIdentifier", true, std::nullopt, ""},
                      PidCase{"ConnectedWithIdentifier", true, bytesOf("0123456789ABCDEF"), "0123456789ABCDEF"},
                      PidCase{"EmbeddedNulsRemoved", true, std::vector<uint8_t>{'A', 0, 'B', 'C', 0, 0, 'D', 0},
                              "ABCD"}),
    [](const ::testing::TestParamInfo<PidCase>& info) { return std::string(info.param.name); });

TEST_F(PidProviderTest, TunnelDownIsTracedPerClient) {
  const uint16_t port = startServing();
  EXPECT_EQ(fetchPid(port), "");
  provider_->stop();
  EXPECT_EQ(traces(events_, kEvtLevelTrace),
            std::vector<std::string>{"PidProvider::start() VpnExtensionInfo::isConnected() failed."});
}

TEST_F(PidProviderTest, PortHeldElsewhereEndsTheServiceWhichLaterRestarts) {
  connected_ = true;
  storePid(bytesOf("ID-1"));
  pid_client::LoopbackPortHolder holder;
  PidProvider& p = makeProvider(holder.port());
  ASSERT_EQ(p.start(), kStatusSuccess);
  EXPECT_FALSE(waitUntilServing(p, [&] {
    return countStartingWith(traces(events_, kEvtLevelWarning), "PidProvider::start() Error binding socket. err:") ==
           1;
  }));
  const auto warnings = traces(events_, kEvtLevelWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string("PidProvider::start() Error binding socket. err:") + std::strerror(EADDRINUSE));

  holder.close();
  // The worker that gave up is joined and a new one serves.
  EXPECT_EQ(p.start(), kStatusSuccess);
  ASSERT_TRUE(waitUntilServing(p));
  EXPECT_EQ(fetchPid(p.boundPort()), "ID-1");
  EXPECT_EQ(pidWorkerThreads(), 1);
}

TEST_F(PidProviderTest, SecondStartOnlyTraces) {
  connected_ = true;
  storePid(bytesOf("ID-2"));
  const uint16_t port = startServing();
  EXPECT_EQ(provider_->start(), kStatusSuccess);
  EXPECT_EQ(provider_->start(), kStatusSuccess);
  EXPECT_EQ(countStartingWith(traces(events_, kEvtLevelTrace), "PidProvider::start() - Already initialized."), 2u);
  EXPECT_EQ(pidWorkerThreads(), 1);
  EXPECT_EQ(provider_->boundPort(), port);
  EXPECT_EQ(fetchPid(port), "ID-2");
}

TEST_F(PidProviderTest, RestartBindsAtOnceWhileEarlierClientsAreInTimeWait) {
  connected_ = true;
  storePid(bytesOf("ID-3"));
  const uint16_t port = freePort();
  ASSERT_EQ(startServing(port), port);
  // The service closes first, so these connections wait in TIME_WAIT on its port.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetchPid(port), "ID-3");
  provider_->stop();
  EXPECT_FALSE(provider_->isRunning());
  EXPECT_EQ(pidWorkerThreads(), 0);
  ASSERT_EQ(startServing(port), port);
  EXPECT_EQ(fetchPid(port), "ID-3");
  EXPECT_EQ(countStartingWith(traces(events_, kEvtLevelWarning), "PidProvider::start() Error binding"), 0u);
}

TEST_F(PidProviderTest, StopWakesAnIdleLoopAndJoins) {
  // The loop waits without a timeout: only the wake-up of stop can end it,
  // so a stop that did not wake it would never return.
  startServing();
  ASSERT_EQ(pidWorkerThreads(), 1);
  krv::testing::callBounded("stop of an idle identifier service", [&] { provider_->stop(); });
  EXPECT_FALSE(provider_->isRunning());
  EXPECT_EQ(provider_->boundPort(), 0u);
  EXPECT_EQ(pidWorkerThreads(), 0);
  provider_->stop();  // a second stop has nothing to do
}

TEST_F(PidProviderTest, StopClosesTheListenerAndPendingClients) {
  const uint16_t port = startServing();
  provider_->stop();
  EXPECT_EQ(pid_client::connectToPid(port), -1) << "nothing listens after stop";
}

TEST_F(PidProviderTest, ClientsThatLeaveAtOnceDoNotStopTheService) {
  connected_ = true;
  storePid(bytesOf("ID-4"));
  const uint16_t port = startServing();
  for (int i = 0; i < 20; ++i) {
    const int fd = pid_client::connectToPid(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {  // a reset instead of an orderly close
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(fd);
  }
  EXPECT_EQ(fetchPid(port), "ID-4");
  EXPECT_TRUE(provider_->isRunning());
}

TEST_F(PidProviderTest, DestructionStopsTheWorker) {
  startServing();
  ASSERT_EQ(pidWorkerThreads(), 1);
  provider_.reset();
  EXPECT_EQ(pidWorkerThreads(), 0);
}

TEST_F(PidProviderTest, ManyClientsInTurnAndAtOnce) {
  connected_ = true;
  const std::string pid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  storePid(bytesOf(pid));
  const uint16_t port = startServing();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(fetchPid(port), pid) << "client " << i;
  // Sixteen connect before any of them reads.
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(pid_client::connectToPid(port));
  for (int fd : clients) EXPECT_EQ(pid_client::readToEnd(fd), pid);
}

TEST(PidProviderShared, IsOneProcessWideInstanceOnTheFixedPort) {
  EXPECT_EQ(&PidProvider::shared(), &PidProvider::shared());
  EXPECT_FALSE(PidProvider::shared().isRunning()) << "started only by the entry point";
}

}  // namespace pid_provider_test
}  // namespace krv
