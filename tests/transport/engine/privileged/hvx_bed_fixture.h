// The tunnel engine in the namespace bed for the privileged tests: the engine
// started in dev with the null binding wired to it and the session core's
// double recording the indications, a connection opened to the service
// address. Header only.
#pragma once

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

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/frame/hvx_control_block.h"
#include "services/hvx/hvx_services.h"
#include "base/packet/byte_reads.h"
#include "core/heap.h"
#include "core/runtime_components.h"
#include "core/timer.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/impairment/impairment_plan.h"
#include "testing/gateway/responders.h"
#include "testing/null_binding/null_binding.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_stand_ins.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/recording_completion.h"
#include "tests/fixtures/sil_service_fixture.h"
#include "tests/fixtures/tunnel_test_bed.h"

namespace krv::testing::hvxbed {

using namespace krv::hvx;

// Polls until cond holds, at most the test wait bound.
inline bool eventuallyWithin(std::chrono::seconds bound, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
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

// RPC messages in a byte stream: each an 8-byte header whose last 16 bits
// (low byte first) give the payload length.
inline std::vector<std::vector<uint8_t>> splitMessages(const std::vector<uint8_t>& stream) {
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

inline std::vector<uint8_t> rpcMessage(uint16_t type, uint32_t counter, uint16_t padding) {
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

// The counters of the rpcMessage messages in a byte stream, in order.
inline std::vector<uint32_t> messageCounters(const std::vector<uint8_t>& stream) {
  std::vector<uint32_t> out;
  for (const auto& m : splitMessages(stream)) {
    uint32_t counter = 0;
    std::memcpy(&counter, m.data() + 8, 4);
    out.push_back(counter);
  }
  return out;
}

// A settings record (the value of control item 0x8006) of one 4-byte
// setting: data length and count (host order), the entry {id, length} and
// the value (big-endian).
inline std::vector<uint8_t> oneSetting(uint32_t id, uint32_t value) {
  std::vector<uint8_t> r(20);
  const uint32_t head[2] = {4, 1};
  std::memcpy(r.data(), head, 8);
  packetbytes::storeBe32(r.data() + 8, id);
  packetbytes::storeBe32(r.data() + 12, 4);
  packetbytes::storeBe32(r.data() + 16, value);
  return r;
}

class HvxBedTest : public krv::testing::SilServiceTest {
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
    datagramsAtStart_ = hvxDatagramsArrived();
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
      // The session core's data record, then the bytes it points at.
      RpcDataRecord record{};
      ASSERT_GE(block->length, sizeof record);
      std::memcpy(&record, block->data, sizeof record);
      ASSERT_EQ(record.connectionHandle, ind->handle);
      ASSERT_EQ(record.messages, block->data + sizeof record);
      ASSERT_EQ(record.totalLength, block->length - sizeof record);
      received_.insert(received_.end(), record.messages, record.messages + record.totalLength);
    } else if (block->requestCode == HVX_IND_MESSAGE_SIZES) {
      HvxMessageSizeIndication d{};
      ASSERT_EQ(block->length, sizeof d);
      std::memcpy(&d, block->data, sizeof d);
      messageSizes_.push_back(d);
    } else if (block->requestCode == HVX_IND_RECEIVED_REALTIME) {
      ASSERT_GE(block->length, sizeof(HvxIndicationHead));
      realtime_.emplace_back(block->data + sizeof(HvxIndicationHead), block->data + block->length);
    } else if (block->requestCode == 0x1015 || block->requestCode == 0x1016) {
      reachability_.push_back(block->requestCode);  // reachable, unreachable
    } else if (block->requestCode == HVX_IND_DISCONNECTED) {
      HvxDisconnectData d{};
      ASSERT_EQ(block->length, sizeof d);
      std::memcpy(&d, block->data, sizeof d);
      ASSERT_EQ(d.head.reason, ind->reason) << "the session core reads the reason from the data";
      ASSERT_EQ(d.head.connectionHandle, ind->handle);
      disconnects_.push_back(ind->reason);
      receivedAtDisconnect_.push_back(received_.size());
    }
  }

  // Opens a connection to the service address (or another server address);
  // its handle.
  uint32_t open(const char* address = krv::testing::kBedServiceAddress, uint16_t port = 5008) {
    RequestBlock* r = recorder_.newBlock(HVX_REQ_OPEN, sizeof(HvxOpenParameters));
    auto* p = reinterpret_cast<HvxOpenParameters*>(r->data);
    p->context = openContext_;
    p->serverAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, address, &p->serverAddress.m_address.ipv4.addr);
    p->serverAddress.m_address.ipv4.port = htons(port);
    p->ulCreateParam2 = 1;
    p->flags = openFlags_;
    p->clientVersion = clientVersion_;
    p->deviceInformation = deviceInformation_;
    EXPECT_GE(::hvxDispatchRequest(r), 0);
    EXPECT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
    const uint32_t handle = p->handle;
    heapFree(r);  // kept by the recorder
    return handle;
  }

  // Waits until the engine and the threads that feed it are quiet: the
  // timer passes due by now have run, every datagram sent to the engine
  // (datagramsToEngine_) has reached it, the engine is quiet (hvxQuiet) and
  // the session core's double has run every indication, with no wake-up of
  // the engine, indication or run between the first reading and the last.
  // On a virtual clock nothing then happens until the clock moves. A
  // watchdog far above what a loaded machine needs bounds it.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    for (;;) {
      const uint64_t wakeups = hvxWakeups();
      const int posted = session_->posted.load();
      const int ran = session_->ran.load();
      if (tmrSettle() == kStatusSuccess && hvxDatagramsArrived() - datagramsAtStart_ >= datagramsToEngine_ &&
          hvxQuiet() && session_->idle() && hvxWakeups() == wakeups && session_->posted.load() == posted &&
          session_->ran.load() == ran) {
        return;
      }
      if (std::chrono::steady_clock::now() > until) krv::testing::failStuckWait("the engine's settling");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Moves the virtual clock on by `ms` while the engine is quiet, and waits
  // until it is quiet again: what was due at the old time happened at it,
  // and what falls due at the new time has happened at that time.
  void advanceClock(uint64_t ms) {
    settle();
    useVirtualClock().advanceMs(ms);
    settle();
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
  std::vector<std::vector<uint8_t>> realtimeCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return realtime_;
  }
  std::vector<HvxMessageSizeIndication> messageSizesCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return messageSizes_;
  }
  std::vector<uint32_t> reachabilityCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return reachability_;
  }
  std::vector<uint32_t> disconnectsCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return disconnects_;
  }
  // The bytes received when each disconnect came.
  std::vector<size_t> receivedAtDisconnectCopy() {
    std::lock_guard<std::mutex> g(mu_);
    return receivedAtDisconnect_;
  }

  uint64_t openContext_ = 0x5151;
  uint32_t openFlags_ = 0;  // the open record's flags (0x1: no redirect check, unauthenticated Aborts steer)  // the session core's context given with the open
  const uint8_t clientVersion_[6] = {4, 0, 'v', '1', '.', '0'};
  const uint8_t deviceInformation_[5] = {3, 0, 'd', 'e', 'v'};
  // Datagrams the test sent to the engine's sockets (settle waits for them),
  // and the engine's count of arrived datagrams when the test began.
  uint64_t datagramsToEngine_ = 0;
  uint64_t datagramsAtStart_ = 0;
  std::unique_ptr<TunnelTestBed> bed_;
  std::unique_ptr<krv::testing::ConfigTestEnv> config_;
  std::unique_ptr<FakeSessionCore> session_;
  EngineSink sink_;
  std::unique_ptr<krv::testing::NullBinding> binding_;
  std::unique_ptr<krv::testing::PrivateConductor> conductor_;
  krv::testing::RecordingCompletion recorder_{krv::testing::RecordingCompletion::Then::kKeep};
  krv::testing::RecordingCompletion sendRecorder_;
  std::mutex mu_;
  std::vector<uint8_t> received_;
  std::vector<uint32_t> disconnects_;
  std::vector<size_t> receivedAtDisconnect_;
  std::vector<uint32_t> reachability_;  // 0x1015 and 0x1016 as posted
  std::vector<std::vector<uint8_t>> realtime_;
  std::vector<HvxMessageSizeIndication> messageSizes_;  // 0x1009 as posted  // 0x1003 payloads: flow tag, then the bytes
};

}  // namespace krv::testing::hvxbed

