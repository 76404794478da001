#include "sil/icmp/icmp_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/socket.h"
#include "tests/sil/icmp/icmp_fixture.h"

namespace {

using namespace krv::testing;
using sil::icmp::Socket;
using sil::icmp::TunnelMode;

// A send whose outcomes the test reads; deleted by the test.
class RecordingSend final : public Socket::SendContext {
 public:
  RecordingSend(const std::shared_ptr<Socket>& owner, Bytes bytes) : bytes_(std::move(bytes)) {
    socket = owner;
    buffer_ = owner->createSendBuffer(bytes_.data(), static_cast<uint16_t>(bytes_.size()));
  }
  ~RecordingSend() override {
    if (buffer_) SILSock::release(buffer_);
  }
  SILSock::CSGBuffer* getBuffer() override { return buffer_; }
  void onComplete(int result) override {
    results.push_back(result);
    socket.reset();  // as a context that deletes itself would
  }

  std::vector<int> results;

 private:
  Bytes bytes_;
  SILSock::CSGBuffer* buffer_ = nullptr;
};

Bytes echoRequestV4() {
  return ipv4Packet(1, ip4("0.0.0.0"), ip4("192.0.2.9"), icmpMessage(8, 0, 0x12340001, Bytes(16, 0xAB)));
}

SilSockAddress sockAddressV4(const char* text) {
  SilSockAddress a{};
  const SilAddress address = silV4(text);
  std::memcpy(&a, &address, sizeof address);
  return a;
}

using IcmpSocketTest = IcmpTest;

TEST_F(IcmpSocketTest, OpensAnIcmpDatagramSocketOfTheFamily) {
  const struct {
    uint16_t family;
    int32_t protocol;
  } cases[] = {{kSilFamilyIpv4, 1}, {kSilFamilyIpv6, 58}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    Status status = kStatusFail;
    std::shared_ptr<Socket> socket = Socket::create(c.family, TunnelMode::OutsideTunnel, false, &status);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(status, kStatusSuccess);
    const auto request = provider_->requests().back();
    EXPECT_EQ(request.family, c.family);
    EXPECT_EQ(request.type, SILSock::kSocketTypeDatagram);
    EXPECT_EQ(request.protocol, c.protocol);
    EXPECT_EQ(request.callerContext, reinterpret_cast<uintptr_t>(socket.get()));
    EXPECT_TRUE(this->socket()->options().empty()) << "outside the tunnel nothing is bound";
    EXPECT_FALSE(this->socket()->hasReceiveCallback());
    EXPECT_EQ(socket->getIdentifier(), static_cast<uint16_t>(getpid()));
    socket->close();
  }
}

TEST_F(IcmpSocketTest, CreationFailuresLeaveNothingOpen) {
  Status status = kStatusSuccess;
  EXPECT_EQ(Socket::create(30, TunnelMode::OutsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilBadAddress);
  EXPECT_EQ(Socket::create(0, TunnelMode::InsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilBadAddress);
  EXPECT_TRUE(provider_->requests().empty()) << "no socket was asked for";

  provider_->socketResult = kStatusSilNotSupported;
  EXPECT_EQ(Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilNotSupported);
  provider_->socketResult = kStatusSuccess;

  // Without the socket layer.
  SILSock::CProvider* installed = nullptr;
  SILSock::CCompletionContextFactory* factory = nullptr;
  SILSock::takeDefaults(&installed, &factory);
  EXPECT_EQ(Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilNotStarted);
  ASSERT_TRUE(SILSock::installDefaults(installed, factory));
}

TEST_F(IcmpSocketTest, InsideTheTunnelTheSocketIsBoundToTheTunnelInterface) {
  announceTunnel();
  const struct {
    uint16_t family;
    int32_t level;
  } cases[] = {{kSilFamilyIpv4, 0}, {kSilFamilyIpv6, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    std::shared_ptr<Socket> socket = Socket::create(c.family, TunnelMode::InsideTunnel, true);
    ASSERT_NE(socket, nullptr);
    const auto options = this->socket()->options();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].level, c.level);
    EXPECT_EQ(options[0].option, SILSock::kOptionBoundInterface);
    uint32_t index = 0;
    ASSERT_EQ(options[0].value.size(), sizeof index);
    std::memcpy(&index, options[0].value.data(), sizeof index);
    EXPECT_EQ(index, kTunnelIndex);
    EXPECT_EQ(options[1].level, c.level);
    EXPECT_EQ(options[1].option, SILSock::kOptionDontFragment);
    EXPECT_EQ(options[1].value, Bytes{1});
    socket->close();
  }
}

TEST_F(IcmpSocketTest, InsideTheTunnelWithoutATunnelInterfaceNothingIsCreated) {
  Status status = kStatusSuccess;
  EXPECT_EQ(Socket::create(kSilFamilyIpv4, TunnelMode::InsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusNotConfigured);
  FakeDatagramSocket* platform = socket();
  ASSERT_NE(platform, nullptr);
  EXPECT_TRUE(platform->options().empty()) << "never bound to index 0";
  EXPECT_TRUE(platform->closeCalled());
  EXPECT_FALSE(platform->closePending()) << "closed without a completion context";
  EXPECT_EQ(platform->refs.load(), 1) << "released";
}

TEST_F(IcmpSocketTest, AFailedBindingEndsTheCreation) {
  announceTunnel();
  provider_->onSocket = [](FakeDatagramSocket& s) { s.optionResult = kStatusSilNoDevice; };
  Status status = kStatusSuccess;
  EXPECT_EQ(Socket::create(kSilFamilyIpv6, TunnelMode::InsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilNoDevice);
  EXPECT_TRUE(socket()->closeCalled());
  EXPECT_EQ(socket()->refs.load(), 1);
}

TEST_F(IcmpSocketTest, DontFragmentOutsideTheTunnelNeverFailsTheCreation) {
  provider_->onSocket = [](FakeDatagramSocket& s) { s.optionResult = kStatusSilInvalidArg; };
  std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, static_cast<TunnelMode>(7), true);
  ASSERT_NE(socket, nullptr) << "every mode but 0 is outside the tunnel";
  const auto options = this->socket()->options();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].option, SILSock::kOptionDontFragment);
  socket->close();
}

// Each with the system's receive time its datagram came with (0: none).
TEST_F(IcmpSocketTest, TheHandlerSeesEveryDatagramThatParses) {
  std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(socket, nullptr);
  std::vector<uint8_t> types;
  std::vector<uint64_t> times;
  ASSERT_EQ(socket->startReceive([&](PacketInfo& packet, uint64_t receivedNs) {
    types.push_back(packet.m_transport.m_icmp->s_type);
    times.push_back(receivedNs);
  }),
            kStatusSuccess);
  EXPECT_EQ(socket->startReceive([](PacketInfo&, uint64_t) { FAIL() << "the first handler stays"; }),
            kStatusSilAlreadyRegistered);
  FakeDatagramSocket* platform = this->socket();
  EXPECT_TRUE(platform->deliver(echoReplyTo(echoRequestV4()), nullptr, 123'456'789));
  EXPECT_TRUE(platform->deliver(Bytes{0x45, 0x00, 0x00}));  // not an IP packet
  EXPECT_TRUE(platform->deliver({}));                       // empty
  EXPECT_TRUE(platform->deliver(errorQuoting(echoRequestV4(), 11, 0, ip4("10.0.0.1").data())));
  EXPECT_EQ(types, (std::vector<uint8_t>{0, 11}));
  EXPECT_EQ(times, (std::vector<uint64_t>{123'456'789, 0}));
  socket->close();
  EXPECT_EQ(socket->startReceive([](PacketInfo&, uint64_t) {}), kStatusInvalidState);
}

TEST_F(IcmpSocketTest, SendsTheCallersBytesToTheDestination) {
  std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(socket, nullptr);
  const Bytes packet = echoRequestV4();
  RecordingSend send(socket, packet);
  const SilSockAddress destination = sockAddressV4("192.0.2.9");
  socket->send(&send, &destination);
  EXPECT_EQ(send.results, std::vector<int>{static_cast<int>(packet.size())});
  const auto sends = this->socket()->sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].bytes, packet);
  EXPECT_EQ(std::memcmp(&sends[0].destination, &destination, sizeof destination), 0);

  this->socket()->sendResult = kStatusSilProtocolNotSupported;
  RecordingSend refused(socket, packet);
  socket->send(&refused, &destination);
  EXPECT_EQ(refused.results, std::vector<int>{kStatusSilProtocolNotSupported});
  socket->close();
}

TEST_F(IcmpSocketTest, ASendAfterCloseFailsAtOnce) {
  std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(socket, nullptr);
  socket->close();
  RecordingSend send(socket, echoRequestV4());
  const SilSockAddress destination = sockAddressV4("192.0.2.9");
  socket->send(&send, &destination);
  EXPECT_EQ(send.results, std::vector<int>{kStatusInvalidState});
  EXPECT_EQ(this->socket()->sendCount(), 0u);
}

TEST_F(IcmpSocketTest, CloseWaitsForThePendingSend) {
  std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(socket, nullptr);
  FakeDatagramSocket* platform = this->socket();
  platform->holdSends = true;
  auto send = std::make_unique<RecordingSend>(socket, echoRequestV4());
  const SilSockAddress destination = sockAddressV4("192.0.2.9");
  socket->send(send.get(), &destination);
  socket->close();
  socket->close();  // changes nothing
  EXPECT_FALSE(platform->closeCalled()) << "a send is still out";
  EXPECT_TRUE(send->results.empty());

  ASSERT_TRUE(platform->completeSend(0, kStatusSuccess, 44));
  EXPECT_EQ(send->results, std::vector<int>{44});
  EXPECT_TRUE(platform->closeCalled()) << "the send's end starts the close";
  EXPECT_TRUE(platform->closePending());
  EXPECT_EQ(platform->refs.load(), 1) << "the platform socket was released after its close";
  EXPECT_EQ(std::count_if(platform->calls.begin(), platform->calls.end(),
                          [](const FakeSocketCall& c) { return c.name == "close"; }),
            1);
  EXPECT_TRUE(platform->completeClose());
}

TEST_F(IcmpSocketTest, AnOpenSocketKeepsItselfAliveUntilItsCloseCompletes) {
  std::weak_ptr<Socket> weak;
  int received = 0;
  auto marker = std::make_shared<int>(0);
  {
    std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv6, TunnelMode::OutsideTunnel, false);
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(socket->startReceive([&received, marker](PacketInfo&, uint64_t) { ++received; }), kStatusSuccess);
    weak = socket;
  }
  EXPECT_FALSE(weak.expired()) << "no outside reference is left, the socket lives on";
  Bytes request = ipv6Packet(58, ip6("::"), ip6("2001:db8::9"), {}, 58, icmpMessage(128, 0, 0x12340001));
  EXPECT_TRUE(socket()->deliver(echoReplyTo(request)));
  EXPECT_EQ(received, 1) << "and keeps receiving";

  weak.lock()->close();
  EXPECT_FALSE(weak.expired()) << "until the close has completed";
  EXPECT_EQ(marker.use_count(), 2);
  EXPECT_TRUE(socket()->completeClose());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(marker.use_count(), 1) << "the handler was dropped";
}

TEST_F(IcmpSocketTest, ACloseThatCompletesInsideThePlatformCloseIsSafe) {
  provider_->onSocket = [](FakeDatagramSocket& s) { s.completeCloseAtOnce = true; };
  std::weak_ptr<Socket> weak;
  {
    std::shared_ptr<Socket> socket = Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
    ASSERT_NE(socket, nullptr);
    weak = socket;
  }
  weak.lock()->close();  // the last reference goes inside the close
  EXPECT_TRUE(weak.expired());
}

TEST_F(IcmpSocketTest, LocalAddressInItsPortableForm) {
  SilSockAddress v6{};
  const SilAddress address6 = silV6("2001:db8::5");
  std::memcpy(&v6, &address6, sizeof address6);
  v6.m_address.ipv6.port = htons(7);
  v6.m_address.ipv6.scope_id = 4;
  v6.m_address.ipv6.flow_info = 0x99;
  const SilSockAddress v4 = sockAddressV4("10.0.0.2");

  for (const SilSockAddress& local : {v4, v6}) {
    provider_->onSocket = [&](FakeDatagramSocket& s) { s.localAddress = local; };
    const uint16_t family = silFamily(local);
    std::shared_ptr<Socket> socket = Socket::create(family, TunnelMode::OutsideTunnel, false);
    ASSERT_NE(socket, nullptr);
    const SilSockAddress read = socket->getLocalAddress();
    EXPECT_EQ(std::memcmp(&read, &local, family == kSilFamilyIpv6 ? 28 : 8), 0);
    if (family == kSilFamilyIpv4) {
      EXPECT_EQ(std::memcmp(read.m_address.raw + 8, SilSockAddress{}.m_address.raw + 8, 20), 0);
    }
    socket->close();
    const SilSockAddress closed = socket->getLocalAddress();
    EXPECT_EQ(silFamily(closed), 0);
  }
}

}  // namespace
