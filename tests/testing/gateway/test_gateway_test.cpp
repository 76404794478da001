// The gateway on its own sockets and threads, on loopback (a test of the
// gateway alone): the golden exchange over UDP, resends that follow the
// virtual clock, the control commands and the impairment they set.
#include "testing/gateway/test_gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/gateway/gateway_control.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace krv::gateway {
namespace {

using gwtest::Bytes;
using gwtest::toHex;
using gwtest::fromHex;

GatewayConfig loopbackConfig() {
  GatewayConfig c;
  c.listen = {"127.0.0.1:0"};
  std::memcpy(c.identity, gwtest::kGatewayIdentity.data(), 32);
  c.inactivityTimeoutMinutes = 0x0102;
  c.delayAckMs = 100;
  c.fixedConnectionId = gwtest::kGatewayIdValue;
  c.fixedInitialSequence = gwtest::kGatewayIsn;
  c.seed = 7;
  return c;
}

class TestGatewayTest : public ::testing::Test {
 protected:
  void start(GatewayConfig config = loopbackConfig()) {
    gateway_ = std::make_unique<TestGateway>(std::move(config));
    ASSERT_EQ(gateway_->start(), kStatusSuccess) << gateway_->error();
    port_ = gateway_->port();
  }
  // Datagrams the gateway has done with: handled by the transport or
  // dropped on the way in.
  uint64_t taken() {
    const GatewayStats s = gateway_->stats();
    return s.transport.datagramsIn + s.up.lost + s.up.tooLarge + s.up.silenced;
  }
  // Sends a frame and waits until the gateway has done with it: whatever it
  // answers is then already in the peer's socket.
  void deliver(const Bytes& frame) {
    const uint64_t before = taken();
    ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, frame), 0);
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (taken() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the gateway never read the frame";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::string command(const std::string& line) {
    bool quit = false;
    std::string answer;
    gateway_->runOnLoop([&] { answer = runGatewayControlCommand(*gateway_, line, &quit); });
    return answer;
  }

  // Installed before the gateway starts; outlives it.
  testing::VirtualClock& virtualClock() {
    clock_ = std::make_unique<testing::VirtualClock>();
    clockScope_ = std::make_unique<testing::VirtualClock::Scope>(*clock_);
    return *clock_;
  }

  std::unique_ptr<testing::VirtualClock> clock_;
  std::unique_ptr<testing::VirtualClock::Scope> clockScope_;
  gwtest::UdpTestPeer peer_;
  std::unique_ptr<TestGateway> gateway_;
  uint16_t port_ = 0;
};

TEST_F(TestGatewayTest, AHandWrittenSyncOverUdpGetsTheGoldenEstablished) {
  start();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(gateway_->listenAddresses(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)}));
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  auto answer = peer_.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(toHex(*answer), toHex(gwtest::kGoldenEstablished));
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  answer = peer_.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(toHex(*answer), toHex(gwtest::kGoldenEstablished));
  EXPECT_EQ(gateway_->clients().size(), 1u);
}

TEST_F(TestGatewayTest, AnUnacknowledgedFrameIsResentAsTheVirtualClockMoves) {
  testing::VirtualClock& clock = virtualClock();
  start();
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive());
  ASSERT_EQ(gateway_->sendData(gateway_->clients().at(0), gwtest::text("pong")), kStatusSuccess);
  auto frame = peer_.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(toHex(*frame), toHex(gwtest::kGoldenPong));

  // No real time passes for the gateway: only the test's advances move it.
  clock.advanceMs(200);
  frame = peer_.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[3], 1);
  clock.advanceMs(400);
  frame = peer_.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[3], 2);
  EXPECT_TRUE(gwtest::checkHolds(*frame, gwtest::kGatewayIdentity.data()));
  EXPECT_EQ(gateway_->stats().transport.retransmits, 2u);
}

// Frames the gateway sends in one pass of its loop leave together (one send
// the system cuts into datagrams): each arrives whole, with its own check,
// in sequence order, and a shorter frame amid full ones ends one run
// without taking bytes of the next.
TEST_F(TestGatewayTest, FramesOfOnePassArriveAsWholeDatagramsInSequenceOrder) {
  start();
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive());
  const uint32_t client = gateway_->clients().at(0);
  const std::vector<size_t> sizes = {900, 900, 900, 100, 900, 900, 30};
  gateway_->runOnLoop([&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(gateway_->sendData(client, Bytes(sizes[i], static_cast<uint8_t>('a' + i))), kStatusSuccess);
    }
  });
  std::vector<Bytes> frames;
  while (frames.size() < sizes.size()) {
    auto frame = peer_.receive();
    ASSERT_TRUE(frame) << frames.size() << " frames arrived";
    frames.push_back(*frame);
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const Bytes& f = frames[i];
    EXPECT_EQ(gwtest::get16(f, 0), f.size()) << i;
    EXPECT_TRUE(gwtest::checkHolds(f, gwtest::kGatewayIdentity.data())) << i;
    if (i > 0) {
      EXPECT_EQ(gwtest::get32(f, 4), gwtest::get32(frames[i - 1], 4) + 1) << i;
    }
    // The payload closes the frame: the message of its place, whole.
    ASSERT_GE(f.size(), sizes[i]);
    EXPECT_EQ(Bytes(f.end() - static_cast<std::ptrdiff_t>(sizes[i]), f.end()),
              Bytes(sizes[i], static_cast<uint8_t>('a' + i)))
        << i;
  }
}

TEST_F(TestGatewayTest, OutboundLossOrSilenceKeepsTheAnswerBackAndLiftingItLetsItThrough) {
  start();
  EXPECT_EQ(command("impair dir=out,loss=100%"), "ok");
  deliver(gwtest::kGoldenSync);
  EXPECT_FALSE(peer_.receive(0));
  EXPECT_EQ(gateway_->stats().down.lost, 1u);

  EXPECT_EQ(command("impair dir=in,loss=100%"), "ok");  // inbound now: nothing reaches the transport
  deliver(gwtest::kGoldenSync);
  EXPECT_FALSE(peer_.receive(0));
  EXPECT_EQ(gateway_->stats().up.lost, 1u);
  EXPECT_EQ(gateway_->stats().transport.syncs, 1u);

  EXPECT_EQ(command("impair "), "ok");  // none
  EXPECT_EQ(command("silence on"), "ok");
  deliver(gwtest::kGoldenSync);
  EXPECT_FALSE(peer_.receive(0));
  EXPECT_EQ(gateway_->stats().down.silenced, 1u);

  EXPECT_EQ(command("silence off"), "ok");
  deliver(gwtest::kGoldenSync);
  const auto answer = peer_.receive(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(toHex(*answer), toHex(gwtest::kGoldenEstablished));
}

TEST_F(TestGatewayTest, SilenceAfterAStartDelayFollowsTheClock) {
  testing::VirtualClock& clock = virtualClock();
  GatewayConfig config = loopbackConfig();
  config.silenceAfterMs = 1000;
  start(config);
  deliver(gwtest::kGoldenSync);
  EXPECT_TRUE(peer_.receive(0));
  clock.advanceMs(1000);
  deliver(gwtest::kGoldenSync);
  EXPECT_FALSE(peer_.receive(0));
}

TEST_F(TestGatewayTest, AFlippedCheckAndASilenceOfThePlanReachTheWire) {
  testing::VirtualClock& clock = virtualClock();
  start();
  EXPECT_EQ(command("impair dir=out,flipcheck=100%,silence=500ms,seed=4"), "ok");
  deliver(gwtest::kGoldenSync);
  auto answer = peer_.receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(gwtest::checkHolds(*answer, answer->data() + 52));  // a receiver drops it
  (*answer)[18] = gwtest::kGoldenEstablished[18];
  (*answer)[19] = gwtest::kGoldenEstablished[19];
  EXPECT_EQ(*answer, gwtest::kGoldenEstablished);  // nothing else touched
  EXPECT_EQ(gateway_->stats().checkFlipsDown, 1u);

  clock.advanceMs(500);
  deliver(gwtest::kGoldenSync);
  EXPECT_FALSE(peer_.receive(0));
  EXPECT_EQ(gateway_->stats().down.silenced, 1u);
}

TEST_F(TestGatewayTest, AfterAMoveAnswersLeaveFromAnotherPortAndTheClientIsStillHeardThere) {
  start();
  uint16_t from = 0;
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive(5000, &from));
  EXPECT_EQ(from, port_);
  EXPECT_EQ(command("move-port"), "ok");
  // The client first hears the new address, still from the old one: a Data
  // frame with the point of presence (item 0x8008) as a 28-byte address.
  const auto announcement = peer_.receive(5000, &from);
  ASSERT_TRUE(announcement);
  EXPECT_EQ(from, port_);
  EXPECT_EQ((*announcement)[2], 'L');
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive(5000, &from));
  EXPECT_NE(from, port_);
  const uint16_t moved = from;
  const uint8_t record[8] = {2, 0, static_cast<uint8_t>(moved >> 8), static_cast<uint8_t>(moved), 127, 0, 0, 1};
  EXPECT_NE(std::search(announcement->begin(), announcement->end(), record, record + 8), announcement->end())
      << "the new port, in network order, at 127.0.0.1";
  // The client follows to the new port.
  ASSERT_EQ(peer_.sendTo("127.0.0.1", moved, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive(5000, &from));
  EXPECT_EQ(from, moved);
  // One listen address: no other address to move to.
  EXPECT_NE(command("move-address").find("error"), std::string::npos);
}

TEST_F(TestGatewayTest, CommandsAnswerOkStatsOrAnError) {
  start();
  deliver(gwtest::kGoldenSync);
  const nlohmann::json stats = nlohmann::json::parse(command("stats"));
  EXPECT_EQ(stats["clients"], 1);
  EXPECT_EQ(stats["established_sent"], 1);
  EXPECT_EQ(stats["impairment"]["down"]["submitted"], 0);

  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"impair loss=2%,seed=3", true}, {"impair loss=200%", false}, {"impair color=red", false},
      {"silence maybe", false},        {"abort 69", true},          {"abort 0x45 2147745800", true},
      {"abort", false},                {"abort sixty", false},      {"move-port now", false},
      {"dance", false},                {"  silence off  ", true},
      {"heartbeat", true},             {"powerdown", true},         {"powerdown now", false},
      {"address-abort 71", true},      {"address-abort", false},    {"mtu 1200", true},
      {"mtu 70000", false},            {"mtu big", false},
      {"tamper 1", true},              {"tamper 0", false},         {"tamper", false},
      {"settings 0x100f=1", true},     {"settings 0x100f", false},  {"settings", false},
      {"settings 0x100f=1,x=2", false},
  };
  for (const Case& c : cases) {
    const std::string answer = command(c.line);
    EXPECT_EQ(answer == "ok", c.ok) << c.line << " -> " << answer;
    if (!c.ok) {
      EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.line;
    }
  }
}

TEST_F(TestGatewayTest, AbortOnRequestReachesTheClientWithBothChecks) {
  start();
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive());
  EXPECT_EQ(command("abort 69"), "ok");
  const auto abort = peer_.receive();
  ASSERT_TRUE(abort);
  EXPECT_EQ(toHex(*abort), toHex(gwtest::kGoldenAbort69));
  EXPECT_TRUE(gateway_->clients().empty());
}

// The settings command sends a settings record as the client reads it: the
// value area's length and the count in the receiver's order, the entries and
// the values big-endian.
TEST_F(TestGatewayTest, TheSettingsCommandSendsTheClientASettingsRecord) {
  start();
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive());
  EXPECT_EQ(command("settings 0x100f=1,0x1012=5000"), "ok");
  const auto frame = peer_.receive();
  ASSERT_TRUE(frame);
  const Bytes record = fromHex(
      "08 00 00 00 02 00 00 00  00 00 10 0f 00 00 00 04  00 00 10 12 00 00 00 04  00 00 00 01 00 00 13 88");
  EXPECT_NE(std::search(frame->begin(), frame->end(), record.begin(), record.end()), frame->end()) << toHex(*frame);
}

TEST_F(TestGatewayTest, PowerDownAndAddressAbortsReachTheClient) {
  start();
  ASSERT_EQ(peer_.sendTo("127.0.0.1", port_, gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer_.receive());
  EXPECT_EQ(command("powerdown"), "ok");
  const auto heartbeat = peer_.receive();
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(gwtest::get16(*heartbeat, 16) & 0x0038, 0x0038) << "unsequenced heartbeat with the power-down flag";
  EXPECT_EQ(command("address-abort 69"), "ok");
  const auto abort = peer_.receive();
  ASSERT_TRUE(abort);
  EXPECT_EQ(gwtest::get32(*abort, 28), 69u);
  EXPECT_EQ(gwtest::get32(*abort, 20), 0u) << "no source id";
  EXPECT_TRUE(gwtest::abortOwnCheckHolds(*abort));
  EXPECT_EQ(gateway_->clients().size(), 1u);
}

// Real-time feedback needs the echo and a token and bits it can send; with
// no echo a client is told nothing and the command says why.
TEST_F(TestGatewayTest, RealtimeFeedbackCommandChecksItsArguments) {
  start();
  for (const char* line : {"rt-feedback", "rt-feedback 1", "rt-feedback 70000 8", "rt-feedback 1 4", "rt-feedback x 8"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command(line).rfind("error: rt-feedback takes", 0), 0u);
  }
  EXPECT_EQ(command("rt-feedback 0x3131 0x18"), "ok");  // no clients: nothing to send
  EXPECT_EQ(gateway_->sendRealtimeFeedback(1, 0x3131, 0x08), kStatusNotActive);
}

TEST_F(TestGatewayTest, TheControlSocketServesLinesAndQuit) {
  start();
  testing::TempDir dir;
  const std::string path = dir.file("control");
  std::atomic<bool> quit{false};
  ASSERT_EQ(gateway_->startControl(path, [&] { quit = true; }), kStatusSuccess);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string lines = "stats\nnonsense\nquit\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string answers;
  char buffer[4096];
  while (std::count(answers.begin(), answers.end(), '\n') < 3) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    answers.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t first = answers.find('\n');
  EXPECT_EQ(nlohmann::json::parse(answers.substr(0, first))["syncs"], 0);
  EXPECT_EQ(answers.substr(first + 1), "error: unknown command 'nonsense'\nok\n");
  EXPECT_TRUE(quit.load());
}

// "times": the gateway's clock at each new connection and each abort, in
// order, so a test reads how long a client waited before it came back. A
// resent Sync of a connection already accepted is no new connection.
TEST_F(TestGatewayTest, TimesListEachNewConnectionAndEachAbortOnTheGatewaysClock) {
  testing::VirtualClock& clock = virtualClock();
  start();
  deliver(gwtest::kGoldenSync);
  ASSERT_TRUE(peer_.receive());
  clock.advanceMs(100);
  deliver(gwtest::kGoldenSync);  // resent: answered again, not a new connection
  ASSERT_TRUE(peer_.receive());
  clock.advanceMs(150);
  EXPECT_EQ(command("abort 6"), "ok");
  clock.advanceMs(1000);
  deliver(gwtest::kGoldenSync);  // the aborted connection is gone: a new one
  ASSERT_TRUE(peer_.receive());

  const nlohmann::json times = nlohmann::json::parse(command("times"));
  ASSERT_EQ(times["accepts"].size(), 2u) << times.dump();
  ASSERT_EQ(times["aborts"].size(), 1u) << times.dump();
  const uint64_t first = times["accepts"][0].get<uint64_t>();
  EXPECT_EQ(times["aborts"][0].get<uint64_t>() - first, 250u);
  EXPECT_EQ(times["accepts"][1].get<uint64_t>() - first, 1250u);
  EXPECT_EQ(command("times now").rfind("error: ", 0), 0u);
}

TEST(TestGatewayStart, AnAddressThatCannotBeBoundFailsTheStartWithItsReason) {
  TestGateway first(loopbackConfig());
  ASSERT_EQ(first.start(), kStatusSuccess);
  GatewayConfig clash = loopbackConfig();
  clash.listen = {first.listenAddresses().at(0)};
  TestGateway second(clash);
  EXPECT_EQ(second.start(), kStatusSilAddressInUse);
  EXPECT_NE(second.error().find("bind"), std::string::npos);

  GatewayConfig bad = loopbackConfig();
  bad.listen = {"localhost:5008"};
  TestGateway third(bad);
  EXPECT_EQ(third.start(), kStatusInvalidArg);
}

// A command the gateway does not know goes to the program's handler, which
// answers it or leaves it unknown; the gateway's own commands never reach it.
TEST_F(TestGatewayTest, UnknownControlCommandsGoToTheProgramsHandler) {
  start();
  EXPECT_NE(command("push-policy /x").find("error: unknown command"), std::string::npos);
  std::vector<std::string> asked;
  gateway_->setControlExtension([&asked](std::string_view name, std::string_view argument, std::string* answer) {
    asked.push_back(std::string(name) + "|" + std::string(argument));
    if (name != "push-policy") return false;
    *answer = "ok";
    return true;
  });
  EXPECT_EQ(command("push-policy  /tmp/p.xml "), "ok");
  EXPECT_NE(command("nonsense").find("error: unknown command 'nonsense'"), std::string::npos);
  EXPECT_EQ(command("silence off"), "ok");
  EXPECT_EQ(asked, (std::vector<std::string>{"push-policy|/tmp/p.xml", "nonsense|"}));
}

}  // namespace
}  // namespace krv::gateway
