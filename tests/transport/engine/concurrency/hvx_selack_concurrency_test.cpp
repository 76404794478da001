// Selective-acknowledgement resends racing acknowledgements, sends and a
// close: the peer's frames arrive from several socket threads at once (bitmaps
// asking for every outstanding frame, acknowledgements moving on) while the
// binding completes frames on its own thread and another caller closes the
// connection. Every request completes once and nothing is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_snapshot.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_version.h"
#include "testing/null_binding/null_binding.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_selack_concurrency_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

constexpr uint32_t kPeerId = 0x5EEDF00D;
constexpr uint32_t kPeerIsn = 7000;
const uint8_t kPeerIdentity[32] = {'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};

class SelackSink final : public krv::testing::NullBindingSink {
 public:
  void hvxTxFrameComplete(uint32_t h, uint32_t b, void* frame, Status s) override {
    ::hvxTxFrameComplete(h, b, frame, s);
  }
  void hvxRxFrameComplete(uint32_t h, uint32_t b, RequestBlock* frame, uint32_t length, uint8_t* check, uint8_t type,
                          Status s) override {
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

class HvxSelackConcurrencyTest : public HvxEngineTest {
 protected:
  void TearDown() override {
    HvxEngineTest::TearDown();
    binding_.reset();
  }

  SilSockAddress peer() const {
    SilSockAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "192.0.2.78", &a.m_address.ipv4.addr);
    a.m_address.ipv4.port = htons(5008);
    return a;
  }

  uint32_t openQuiet() {
    RequestBlock* r = keep_.newBlock(HVX_REQ_OPEN, sizeof(HvxOpenParameters));
    auto* p = reinterpret_cast<HvxOpenParameters*>(r->data);
    p->context = 0x78;
    p->serverAddress = peer();
    p->ulCreateParam2 = 1;
    std::memcpy(p->identity, "00112233445566778899AABBCCDDEEFF", 31);
    EXPECT_GE(::hvxDispatchRequest(r), 0);
    settleEngine();
    EXPECT_EQ(keep_.timesCompleted(r), 1);
    const uint32_t handle = p->handle;
    heapFree(r);
    return handle;
  }

  std::vector<uint8_t> established(uint32_t handle, uint32_t clientIsn) const {
    HvxSyncFrame e{};
    e.header = {0, kHvxFrameEstablished, 0, kPeerIsn, clientIsn + 1, handle, kHvxFlagSourceId, 0};
    e.sourceId = kPeerId;
    e.headerLength = kHvxSyncHeaderLength;
    e.heartBeatMultiple = 3;
    e.options = 0x40;
    e.mtu = e.mtuCopy = 1400;
    e.windowSizeTx = e.windowSizeRx = 64;
    e.minRetransmitCount = 10;
    e.minRetransmitTimeout = 600;
    e.delayAckTime = 100;
    std::memcpy(e.identity, kPeerIdentity, sizeof kPeerIdentity);
    e.versionLength = 6;
    std::memcpy(e.version, "3.2QOR", 6);
    std::vector<uint8_t> out(kHvxSyncHeaderLength);
    size_t length = 0;
    hvxEncodeFrame(e, nullptr, 0, out.data(), out.size(), &length);
    hvxSealFrame(out.data(), out.size(), out.data() + offsetof(HvxSyncFrame, identity));
    return out;
  }

  // An unsequenced frame of the peer acknowledging `ack`, with a bitmap
  // asking for every frame of the window when `selack`.
  std::vector<uint8_t> peerAck(uint32_t handle, uint32_t ack, bool selack) const {
    std::vector<uint8_t> bitmap(hvxSackBitmapBytes(64), 0xFF);
    HvxDataFrameParts parts{};
    parts.header = {0, kHvxFrameData, 0, kPeerIsn + 1, ack, handle,
                    static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagUnsequenced), 0};
    parts.sourceId = kPeerId;
    if (selack) {
      parts.sackBitmap = bitmap.data();
      parts.sackBytes = static_cast<uint32_t>(bitmap.size());
    }
    std::vector<uint8_t> out(128);
    size_t length = 0;
    EXPECT_EQ(hvxBuildDataFrame(parts, out.data(), out.size(), &length), kStatusSuccess);
    out.resize(length);
    hvxSealFrame(out.data(), out.size(), kPeerIdentity);
    return out;
  }

  void send(uint32_t handle, uint8_t fill) {
    RequestBlock* r = recorder_.newBlock(HVX_REQ_SEND, 12 + 200);
    const uint32_t p[3] = {handle, 0, 200};
    std::memcpy(r->data, p, sizeof p);
    std::memset(r->data + 12, fill, 200);
    const Status s = ::hvxDispatchRequest(r);
    if (s < 0) pktComplete(r, s);
  }

  SelackSink sink_;
  std::unique_ptr<krv::testing::NullBinding> binding_;
  krv::testing::RecordingCompletion keep_{krv::testing::RecordingCompletion::Then::kKeep};
};

TEST_F(HvxSelackConcurrencyTest, BitmapResendsRacingAcknowledgementsSendsAndACloseCompleteEachRequestOnce) {
  krv::testing::NullBindingOptions options;
  options.mode = krv::testing::NullBindingMode::kWorker;
  binding_ = std::make_unique<krv::testing::NullBinding>(sink_, options);
  const uint32_t handle = openQuiet();
  ASSERT_NE(handle, 0u);
  // The peer's frames come in on the connection's own socket.
  uint32_t clientIsn = 0;
  uint64_t socketId = 0;
  onEngine([&] {
    if (HvxConnection* c = hvxLookupConnection(handle, 0)) {
      clientIsn = c->ulLastSeqNum;
      if (HvxSocketManager* sockets = hvxSockets()) socketId = sockets->findSocketIdByAddress(&c->sSourceAddress);
    }
  });
  const SilSockAddress from = peer();
  const std::vector<uint8_t> e = established(handle, clientIsn);
  hvxDatagramArrived(socketId, &from, e.data(), static_cast<uint32_t>(e.size()));
  bool open = false;
  for (int i = 0; i < 200 && !open; ++i) {
    settleEngine();
    binding_->flush();
    open = hvxGetConnectionStatus(handle) == 0;
  }
  ASSERT_TRUE(open) << "established, RPC data allowed";
  for (int i = 0; i < 40; ++i) send(handle, static_cast<uint8_t>(i));
  settleEngine();
  binding_->flush();
  settleEngine();
  // One bitmap before the race: the frames it asks for go again at once.
  const std::vector<uint8_t> first = peerAck(handle, clientIsn + 1, true);
  hvxDatagramArrived(socketId, &from, first.data(), static_cast<uint32_t>(first.size()));
  settleEngine();
  HvxMib before{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &before), 1u);
  EXPECT_GT(before.ulRetransmitFramesOut, 0u) << "the bitmap had frames resent";

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t i = 0; i < 300; ++i) {
        const std::vector<uint8_t> f = peerAck(handle, clientIsn + 1 + (t == 0 ? i % 8 : i / 10), t == 0);
        hvxDatagramArrived(socketId, &from, f.data(), static_cast<uint32_t>(f.size()));
      }
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) send(handle, static_cast<uint8_t>(0x80 + i));
  });
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
    const uint32_t words[4] = {handle, kHvxCloseAbort, 9, 0};
    std::memcpy(close->data, words, sizeof words);
    const Status s = ::hvxDispatchRequest(close);
    if (s < 0) pktComplete(close, s);
  });
  go = true;
  for (auto& th : threads) th.join();
  binding_->flush();
  settleEngine();
  EXPECT_TRUE(settleRelease(handle));
  binding_->flush();
  settleEngine();
  EXPECT_TRUE(recorder_.eachCompletedOnce());
  session_->pump();
}

}  // namespace hvx_selack_concurrency_test
