// The tunnel engine against the test gateway in the namespace bed: the open
// reaches state 16 with the open record's control records at the gateway,
// RPC messages travel both ways in order and exactly once, a peer Abort ends
// the connection with one 0x1001, and an orderly close completes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/hvx/engine/hvx_connection.h"
#include "common/hvx/engine/hvx_engine.h"
#include "common/hvx/engine/hvx_frame_path.h"
#include "common/hvx/hvx_control_block.h"
#include "common/hvx/hvx_services.h"
#include "runtime/core/heap.h"
#include "runtime/core/runtime_components.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/responders.h"
#include "testing/null_binding/null_binding.h"
#include "tests/support/config_test_env.h"
#include "tests/support/engine_stand_ins.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/recording_completion.h"
#include "tests/support/sil_service_fixture.h"
#include "tests/support/tunnel_test_bed.h"

namespace hvx_tunnel_bed_test {

using namespace krv::hvx;
using krv::testing::FakeSessionCore;
using krv::testing::TunnelTestBed;

// Polls until cond holds, at most the test wait bound.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The engine's binding entry points for the null binding.
class EngineSink final : public krv::testing::NullBindingSink {
 public:
  void hvxTxFrameComplete(uint32_t h, uint32_t b, void* frame, Status s) override {
    ::hvxTxFrameComplete(h, b, frame, s);
  }
  void hvxRxFrameComplete(uint32_t h, uint32_t b, RequestBlock* frame, uint32_t length, uint8_t* check,
                          uint8_t type, Status s) override {
    ::hvxRxFrameComplete(h, b, frame, length, check, type, s);
  }
  void hvxTxRtFrameComplete(uint32_t h, void* frame, Status s) override { ::hvxTxRtFrameComplete(h, frame, s); }
  void hvxRxRtFrameComplete(uint32_t h, void* frame, uint32_t t, Status s) override {
    ::hvxRxRtFrameComplete(h, frame, t, s);
  }
  Status hvxPostBindingParameters(uint32_t handle, uint32_t context, uint32_t securityFlags, uint32_t dpLevel,
                                  uint32_t dpClass, const krv::testing::NullBindingBlockParams& params,
                                  uint32_t protectionWord) override {
    return ::hvxPostBindingParameters(handle, context, securityFlags, dpLevel, dpClass, params.data(),
                                      protectionWord);
  }
  Status hvxPostBindingState(uint32_t handle, uint32_t context, uint32_t flags) override {
    return ::hvxPostBindingState(handle, context, flags);
  }
};

// Control items the gateway received, kept for the test.
class RecordingControl final : public krv::gateway::ControlResponder {
 public:
  void onControlItem(krv::gateway::GatewaySession&, const HvxControlItem& item) override {
    std::lock_guard<std::mutex> g(mu);
    items.push_back({item.type, std::vector<uint8_t>(item.value, item.value ? item.value + item.valueLength : nullptr)});
  }
  struct Item {
    uint16_t type;
    std::vector<uint8_t> value;
  };
  std::mutex mu;
  std::vector<Item> items;
};

// RPC messages in a byte stream: each an 8-byte header whose last 16 bits
// (low byte first) give the payload length.
std::vector<std::vector<uint8_t>> splitMessages(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 8 <= stream.size()) {
    const size_t length = stream[at + 6] | (stream[at + 7] << 8);
    if (at + 8 + length > stream.size()) break;
    out.emplace_back(stream.begin() + at, stream.begin() + at + 8 + length);
    at += 8 + length;
  }
  return out;
}

std::vector<uint8_t> rpcMessage(uint16_t type, uint32_t counter, uint16_t padding) {
  std::vector<uint8_t> m(8 + 4 + padding, 0x5A);
  const uint16_t length = static_cast<uint16_t>(4 + padding);
  m[0] = static_cast<uint8_t>(type);
  m[1] = static_cast<uint8_t>(type >> 8);
  m[2] = m[3] = m[4] = m[5] = 0;
  m[6] = static_cast<uint8_t>(length);
  m[7] = static_cast<uint8_t>(length >> 8);
  std::memcpy(m.data() + 8, &counter, 4);
  return m;
}

class HvxTunnelBedTest : public krv::testing::SilServiceTest {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    SilServiceTest::SetUp();
    bed_ = std::make_unique<TunnelTestBed>();
    ASSERT_TRUE(bed_->ok()) << bed_->problem();
    uint32_t index = 0;
    bed_->runInDev([&] { index = if_nametoindex("upa"); });
    ASSERT_NE(index, 0u);
    facts_.addLink("upa", index, krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning);
    facts_.addIpv4("upa", {10, 201, 1, 2}, 24);
    config_ = std::make_unique<krv::testing::ConfigTestEnv>();
    config_->profile->set("hvx-bed");
    session_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Thread);
    session_->answer = [this](RequestBlock* block) { onIndication(block); };
    binding_ = std::make_unique<krv::testing::NullBinding>(sink_);
  }

  void TearDown() override {
    if (conductor_) {
      bed_->runInDev([&] {
        if (conductor_->conductor().state() == orchestra::kStateRunning) {
          EXPECT_EQ(conductor_->stop(), kStatusSuccess);
        }
        conductor_.reset();
      });
    }
    binding_.reset();
    session_.reset();
    config_.reset();
    bed_.reset();
    if (!IsSkipped()) SilServiceTest::TearDown();
  }

  krv::gateway::TestGateway* startGateway(krv::gateway::GatewayConfig config = {}) {
    config.echoRpc = true;
    config.recordRpc = true;
    krv::gateway::GatewayResponders responders;
    responders.control = &control_;
    return bed_->startGateway(config, responders);
  }

  void startEngine() {
    bed_->runInDev([&] {
      conductor_ = std::make_unique<krv::testing::PrivateConductor>(std::vector<orchestra::Instrument>{
          timerInstrument(), tossInstrument(), silInstrument(), silSocketsInstrument(),
          silSocketsTossInstrument(), krv::testing::authStandIn(), krv::testing::vnicStandIn(),
          hvxInstrument()});
      ASSERT_EQ(conductor_->start(), kStatusSuccess);
    });
  }

  void onIndication(RequestBlock* block) {
    std::lock_guard<std::mutex> g(mu_);
    if (block->requestCode == HVX_IND_IDENTITY_REQUEST) {
      auto* d = reinterpret_cast<HvxIdentityRequestData*>(block->data);
      std::memcpy(d->identity, "0123456789ABCDEF0123456789ABCD", 30);
      block->status = kStatusSuccess;
      return;
    }
    if ((block->requestCode & 0xF000) != 0x1000) return;
    const auto* ind = reinterpret_cast<const HvxIndication*>(block);
    if (block->requestCode == HVX_IND_RECEIVED) {
      received_.insert(received_.end(), block->data, block->data + block->length);
    } else if (block->requestCode == HVX_IND_DISCONNECTED) {
      disconnects_.push_back(ind->reason);
    }
  }

  // Opens a connection to the service address; its handle.
  uint32_t open() {
    RequestBlock* r = recorder_.newBlock(HVX_REQ_OPEN, sizeof(HvxOpenParameters));
    auto* p = reinterpret_cast<HvxOpenParameters*>(r->data);
    p->context = 0x5151;
    p->serverAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, krv::testing::kBedServiceAddress, &p->serverAddress.m_address.ipv4.addr);
    p->serverAddress.m_address.ipv4.port = htons(5008);
    p->ulCreateParam2 = 1;
    p->clientVersion = clientVersion_;
    p->deviceInformation = deviceInformation_;
    EXPECT_GE(::hvxDispatchRequest(r), 0);
    EXPECT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
    const uint32_t handle = p->handle;
    heapFree(r);  // kept by the recorder
    return handle;
  }

  uint16_t stateOf(uint32_t handle) {
    HvxConnection* c = hvxLookupConnection(handle, 0);
    return c ? c->usNCState : 0;
  }

  // Sends one RPC message as a send request of the engine.
  void send(uint32_t handle, const std::vector<uint8_t>& message) {
    RequestBlock* r = sendRecorder_.newBlock(HVX_REQ_SEND, static_cast<uint32_t>(12 + message.size()));
    const uint32_t p[3] = {handle, 0, static_cast<uint32_t>(message.size())};
    std::memcpy(r->data, p, sizeof p);
    std::memcpy(r->data + 12, message.data(), message.size());
    ASSERT_GE(::hvxDispatchRequest(r), 0);
  }

  std::vector<uint8_t> receivedCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  std::vector<uint32_t> disconnectsCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return disconnects_;
  }

  const uint8_t clientVersion_[6] = {4, 0, 'v', '1', '.', '0'};
  const uint8_t deviceInformation_[5] = {3, 0, 'd', 'e', 'v'};
  std::unique_ptr<TunnelTestBed> bed_;
  std::unique_ptr<krv::testing::ConfigTestEnv> config_;
  std::unique_ptr<FakeSessionCore> session_;
  EngineSink sink_;
  std::unique_ptr<krv::testing::NullBinding> binding_;
  std::unique_ptr<krv::testing::PrivateConductor> conductor_;
  RecordingControl control_;
  krv::testing::RecordingCompletion recorder_{krv::testing::RecordingCompletion::Then::kKeep};
  krv::testing::RecordingCompletion sendRecorder_;
  std::mutex mu_;
  std::vector<uint8_t> received_;
  std::vector<uint32_t> disconnects_;
};

TEST_F(HvxTunnelBedTest, TheClientReachesEstablishedAndTheGatewayGetsTheOpenRecords) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; })) << stateOf(handle);
  EXPECT_EQ(gateway->stats().transport.syncs, 1u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(control_.mu);
    return control_.items.size() >= 2;
  }));
  std::lock_guard<std::mutex> g(control_.mu);
  EXPECT_EQ(control_.items[0].type, 0x8002);
  EXPECT_EQ(control_.items[0].value, (std::vector<uint8_t>{'d', 'e', 'v'}));
  EXPECT_EQ(control_.items[1].type, 0x8001);
  EXPECT_EQ(control_.items[1].value, (std::vector<uint8_t>{'v', '1', '.', '0'}));
  EXPECT_EQ(hvxGetConnectionStatus(handle), 0u) << "RPC data allowed by the binding";
}

TEST_F(HvxTunnelBedTest, AThousandRpcMessagesTravelEachWayInOrderExactlyOnce) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
  constexpr uint32_t kMessages = 1000;
  for (uint32_t i = 0; i < kMessages; ++i) send(handle, rpcMessage(77, i, static_cast<uint16_t>(i % 300)));
  // The gateway echoes every payload: both directions are counted from the client's view.
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() >= kMessages; }))
      << splitMessages(receivedCopy()).size() << " " << krv::gateway::gatewayStatsJson(gateway->stats())
      << " sends completed " << sendRecorder_.calls();
  const auto messages = splitMessages(receivedCopy());
  ASSERT_EQ(messages.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, messages[i].data() + 8, 4);
    ASSERT_EQ(counter, i) << "message " << i;
    ASSERT_EQ(messages[i].size(), 12u + i % 300);
  }
  // The gateway saw each once, in order.
  std::vector<uint8_t> up;
  for (const auto& record : gateway->recordedRpc().records()) up.insert(up.end(), record.payload.begin(), record.payload.end());
  const auto upMessages = splitMessages(up);
  ASSERT_EQ(upMessages.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    uint32_t counter = 0;
    std::memcpy(&counter, upMessages[i].data() + 8, 4);
    ASSERT_EQ(counter, i);
  }
  EXPECT_TRUE(eventually([&] { return sendRecorder_.calls() == kMessages; })) << "every send completed once";
}

TEST_F(HvxTunnelBedTest, APeerAbortGivesOneDisconnectWithItsReason) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  gateway->abortAll(42, 0x80031234u);
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); }));
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(disconnectsCopy(), (std::vector<uint32_t>{42}));
  EXPECT_EQ(gateway->stats().transport.abortsIn, 0u) << "an Abort is not answered with an Abort";
}

TEST_F(HvxTunnelBedTest, AnOrderlyCloseCompletesOnTheGatewaysPostMortem) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
  const uint32_t words[4] = {handle, 0, 7, 0};
  std::memcpy(close->data, words, sizeof words);
  ASSERT_GE(::hvxDispatchRequest(close), 0);
  ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(close) == 1; }));
  EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
  heapFree(close);
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; }));
  EXPECT_EQ(gateway->stats().transport.mortisIn, 1u);
  EXPECT_TRUE(disconnectsCopy().empty()) << "the session core closed it: no 0x1001";
}

}  // namespace hvx_tunnel_bed_test
