#include "session/device_identifier/device_identifier_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/legacy_digest.h"
#include "session/connect/session_connect.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/client_device.h"
#include "core/heap.h"
#include "session/device_identifier/device_identifier_events.h"
#include "services/session/session_services.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/timer_service_test.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"

namespace pid_unit_test {

namespace ev = krv::pidev;
using Bytes = std::vector<uint8_t>;

struct Completion {
  int calls = 0;
  Status status = 0;
  uint32_t value = 0;
  uint8_t out[32] = {};
  int order = 0;
};
int g_order = 0;
void record(void* context, Status status, uint32_t value) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  c->status = status;
  c->value = value;
  c->order = ++g_order;
}

Bytes md5(const uint8_t* data, size_t length) {
  Md5Context c;
  md5Init(&c);
  md5Update(&c, data, length);
  Bytes out(16);
  md5Final(out.data(), &c);
  return out;
}

Status freeCallBlock(void* context, Status) {
  heapFree(context);
  return kStatusSuccess;
}

// Runs posted engine-thread calls at once, on the caller's thread.
void runPostedCall(RequestBlock* block) {
  if (block->requestCode != kRpcRequestCall) return;
  RpcCallFunction f;
  uint64_t a, b;
  uint32_t c;
  std::memcpy(&f, block->data, sizeof f);
  std::memcpy(&a, block->data + 8, 8);
  std::memcpy(&b, block->data + 16, 8);
  std::memcpy(&c, block->data + 24, 4);
  f(a, b, c);
  block->completion = freeCallBlock;
  block->completionContext = block;
}

class PidUnitTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    core.answer = runPostedCall;
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    PidHooks h;
    h.deviceInformation = [this](uint8_t* buffer, uint32_t size) -> uint32_t {
      if (buffer && size >= devinfo.size()) std::memcpy(buffer, devinfo.data(), devinfo.size());
      return static_cast<uint32_t>(devinfo.size());
    };
    setPidHooks(std::move(h));
    ASSERT_EQ(pidRegisterHandlers(), kStatusSuccess);
    g_order = 0;
  }
  void TearDown() override {
    pidClose(50);  // no waiter outlives the test
    pidDestroy();
    setPidHooks({});
    TimerServiceTest::TearDown();
  }
  void storePid(size_t length) {
    Bytes v(length, 0x5A);
    if (length % 2) v.push_back(0);  // the store takes even lengths: store and cut below
    krv::configSetEncryptedBinary(v.data(), static_cast<uint32_t>(length % 2 ? length + 1 : length), "PID", nullptr,
                                  krv::ConfigScope::Global, krv::kProtectSetting);
  }
  void setIdentifier(const std::string& id) {
    pidSetIdentifier(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  }
  size_t opens() {
    size_t n = 0;
    for (const auto& d : tunnel.dispatched()) n += d.code == 0x2000;
    return n;
  }
  Bytes offer() { return Bytes(32, 0xC3); }
  // Runs the exchange up to the acceptance (state 3).
  void runToAcceptance() {
    ASSERT_EQ(pidState(), kPidStateWaitingForOffer);
    const Bytes o = offer();
    ASSERT_EQ(pidHandleOffer(o.data(), static_cast<uint32_t>(o.size())), kStatusSuccess);
    ASSERT_EQ(pidState(), kPidStateWaitingForClose);
  }

  krv::testing::ConfigTestEnv env;
  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol tunnel;
  Bytes devinfo = Bytes(10, 0xD1);
};

TEST_F(PidUnitTest, DigestOfTheMachineIdentifier) {
  uint8_t out[32];
  uint32_t length = 32;
  EXPECT_EQ(pidGetIdentifierDigest(out, &length), kStatusFail) << "not handed over yet";
  EXPECT_EQ(length, 0u);

  std::string longId(300, 'x');
  for (size_t i = 0; i < longId.size(); ++i) longId[i] = static_cast<char>('a' + i % 26);
  setIdentifier(longId);
  length = 32;
  ASSERT_EQ(pidGetIdentifierDigest(out, &length), kStatusSuccess);
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(Bytes(out, out + 16), md5(reinterpret_cast<const uint8_t*>(longId.data()), 256));
  length = 15;
  EXPECT_EQ(pidGetIdentifierDigest(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 0u) << "a 15-byte room";

  const std::string disk = "VMware Virtual IDE Hard Drive           0000000100000000000000000001";
  ASSERT_EQ(disk.size(), 68u);
  setIdentifier(disk);
  length = 32;
  EXPECT_EQ(pidGetIdentifierDigest(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 0u);
  setIdentifier(disk + " ");
  length = 32;
  EXPECT_EQ(pidGetIdentifierDigest(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 16u);
}

TEST_F(PidUnitTest, AStored32ByteValueAnswersAtOnceAndAnyOtherLengthIsAbsent) {
  storePid(32);
  setIdentifier("machine");
  uint8_t out[32] = {};
  Completion c;
  EXPECT_EQ(pidRequest(out, record, &c), kStatusSuccess);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(c.calls, 0) << "the requester completes a direct answer itself";
  EXPECT_EQ(opens(), 0u);

  storePid(30);
  Completion c2;
  EXPECT_EQ(pidRequest(out, record, &c2), kStatusPending);
  EXPECT_EQ(opens(), 1u) << "a short stored value starts the exchange";
  pidClose(50);
  EXPECT_EQ(c2.calls, 1);
}

TEST_F(PidUnitTest, TheExchangeStoresTheOfferAndBothWaitersGetItLaterFirst) {
  setIdentifier("machine");
  uint8_t out1[32] = {}, out2[32] = {};
  Completion first, second;
  EXPECT_EQ(pidRequest(out1, record, &first), kStatusPending);
  EXPECT_EQ(pidRequest(out2, record, &second), kStatusPending);
  EXPECT_EQ(opens(), 1u) << "two requests share one exchange";
  const auto requests = core.sentMessages(1);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].payload.size(), devinfo.size() + 64);
  EXPECT_EQ(requests[0].payload[0], 1);
  EXPECT_EQ(requests[0].payload[36], devinfo.size());
  EXPECT_EQ(requests[0].payload[40], 0xD1);
  runToAcceptance();
  const auto accepts = core.sentMessages(4);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].sequence, 1);
  EXPECT_EQ(Bytes(accepts[0].payload.begin(), accepts[0].payload.begin() + 32), offer());
  EXPECT_EQ(accepts[0].payload.size(), devinfo.size() + 52);

  krv::testing::EventCapture capture;
  pidConnectionEnded(0, false);
  EXPECT_EQ(capture.count(ev::EV_ZAN_PIDGEN_SUCCESS), 1u);
  EXPECT_EQ(pidState(), kPidStateValid);
  for (const Completion* c : {&first, &second}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->status, kStatusSuccess);
    EXPECT_EQ(c->value, 1u);
  }
  EXPECT_LT(second.order, first.order) << "the later request's callback first";
  EXPECT_EQ(Bytes(out1, out1 + 32), offer());
  EXPECT_EQ(Bytes(out2, out2 + 32), offer());
  uint8_t stored[48];
  uint32_t size = sizeof stored;
  ASSERT_EQ(krv::configGetEncryptedBinary(stored, &size, "PID", nullptr, krv::ConfigScope::Global,
                                          krv::kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(Bytes(stored, stored + size), offer());
  EXPECT_EQ(pidSnapshot(nullptr, 0), 0) << "a valid unit contributes nothing";
}

TEST_F(PidUnitTest, ARequestBeforeTheIdentifierWaitsForIt) {
  Completion c;
  uint8_t out[32];
  EXPECT_EQ(pidRequest(out, record, &c), kStatusPending);
  EXPECT_EQ(opens(), 0u);
  storePid(32);
  setIdentifier("machine");
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.status, kStatusSuccess);
  EXPECT_EQ(out[5], 0x5A);
}

struct EndCase {
  const char* name;
  uint32_t reason;
  bool reopen;
  bool inStateThree;
  bool restarts;
  Status status;
  uint32_t value;
  bool stored;
};

TEST_F(PidUnitTest, ConnectionEndsByReasonAndState) {
  const EndCase cases[] = {
      {"161 after acceptance", 161, false, true, false, kStatusFail, 161, true},
      {"12 before acceptance restarts", 12, false, false, true, 0, 0, false},
      {"33 without reopen fails", 33, false, false, false, kStatusFail, 33, false},
      {"33 with reopen restarts", 33, true, false, true, 0, 0, false},
  };
  for (const EndCase& e : cases) {
    SCOPED_TRACE(e.name);
    krv::configDeleteValue("PID", nullptr, krv::ConfigScope::Global);
    pidDestroy();
    ASSERT_EQ(pidRegisterHandlers(), kStatusSuccess);
    tunnel.clearDispatched();
    setIdentifier("machine");
    Completion c;
    uint8_t out[32];
    ASSERT_EQ(pidRequest(out, record, &c), kStatusPending);
    if (e.inStateThree) runToAcceptance();
    pidConnectionEnded(e.reason, e.reopen);
    if (e.restarts) {
      EXPECT_EQ(c.calls, 0) << "the waiter stays queued";
      EXPECT_EQ(opens(), 2u);
      EXPECT_EQ(pidState(), kPidStateWaitingForOffer) << "restarted, the new open answered";
      pidClose(50);
      EXPECT_EQ(c.calls, 1);
    } else {
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.status, e.status);
      EXPECT_EQ(c.value, e.value);
    }
    uint32_t size = 0;
    const bool stored = succeeded(krv::configGetBinary(nullptr, &size, "PID", nullptr, krv::ConfigScope::Global));
    EXPECT_EQ(stored, e.stored);
  }
}

TEST_F(PidUnitTest, AShortOfferIsRefusedAndEveryWaiterFailsOnce) {
  setIdentifier("machine");
  Completion a, b;
  uint8_t out[32];
  pidRequest(out, record, &a);
  pidRequest(out, record, &b);
  const Bytes shortOffer(31, 0xEE);
  EXPECT_EQ(pidHandleOffer(shortOffer.data(), 31), kStatusFail);
  for (const Completion* c : {&a, &b}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->status, kStatusFail);
    EXPECT_EQ(c->value, kPidReasonResources);
  }
  EXPECT_TRUE(core.sentMessages(4).empty());
  EXPECT_EQ(pidState(), kPidStateDead);
}

TEST_F(PidUnitTest, DenialAndTheCloseTimeout) {
  setIdentifier("machine");
  Completion denied;
  uint8_t out[32];
  pidRequest(out, record, &denied);
  pidHandleDeny();
  EXPECT_EQ(denied.value, kPidReasonDenied);

  pidConnectionEnded(0, false);
  Completion timedOut;
  pidRequest(out, record, &timedOut);
  runToAcceptance();
  krv::testing::EventCapture capture;
  advanceMs(59'980);
  EXPECT_EQ(timedOut.calls, 0);
  advanceMs(40);
  EXPECT_EQ(timedOut.calls, 1);
  EXPECT_EQ(timedOut.value, kPidReasonTimeout);
  EXPECT_EQ(capture.count(ev::EV_ZAN_PIDGEN_TIMEOUT), 1u);
}

// A connection's request for the identifier can reach the unit after the
// client began to stop (its open ran late): no exchange can open then, and
// the request must not stay queued, or the next start's request would only
// join it and its connection would wait for the identifier for good.
TEST_F(PidUnitTest, ARequestWhileTheClientStopsFailsAndTheNextOneStartsAnExchange) {
  bool stopping = true;
  SessionConnectHooks hooks;
  hooks.clientStopping = [&stopping] { return stopping; };
  setSessionConnectHooks(hooks);
  struct Restore {
    ~Restore() { setSessionConnectHooks({}); }
  } restore;
  setIdentifier("machine");
  uint8_t out[32];
  Completion late;
  EXPECT_EQ(pidRequest(out, record, &late), kStatusPending);
  EXPECT_EQ(opens(), 0u) << "a stopping client opens nothing";
  EXPECT_EQ(late.calls, 1) << "the request fails at once";
  EXPECT_EQ(late.status, kStatusFail);
  EXPECT_EQ(late.value, 112u) << "with the session's reason (the client stops)";

  stopping = false;
  Completion next;
  EXPECT_EQ(pidRequest(out, record, &next), kStatusPending);
  EXPECT_EQ(opens(), 1u) << "the next start's request gets an exchange";
  EXPECT_EQ(pidState(), kPidStateWaitingForOffer);
  EXPECT_EQ(next.calls, 0);
  pidClose(50);
  EXPECT_EQ(next.calls, 1);
}

// Requests queued for an exchange whose connection went without the unit
// hearing of it (the open of a stopped session was closed when it ended and
// the connect after it was refused as the client stopped): the next request
// starts an exchange, and the earlier ones get its answer too.
TEST_F(PidUnitTest, ARequestQueuedBehindAnExchangeThatNoLongerRunsStartsOne) {
  setIdentifier("machine");
  uint8_t out1[32], out2[32];
  Completion first, second;
  ASSERT_EQ(pidRequest(out1, record, &first), kStatusPending);
  ASSERT_EQ(opens(), 1u);
  pidDevice()->connectionHandle = 0;
  pidDevice()->connecting = false;

  EXPECT_EQ(pidRequest(out2, record, &second), kStatusPending);
  EXPECT_EQ(opens(), 2u) << "the later request starts an exchange of its own";
  runToAcceptance();
  pidConnectionEnded(0, false);
  for (const Completion* c : {&first, &second}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->status, kStatusSuccess);
  }
}

TEST_F(PidUnitTest, EmptyDeviceInformationWaitsForIt) {
  devinfo.clear();
  setIdentifier("machine");
  Completion c;
  uint8_t out[32];
  pidRequest(out, record, &c);
  EXPECT_EQ(pidState(), kPidStateWaitingForDevcaps);
  EXPECT_EQ(pidConnectionState(), 17u);
  EXPECT_EQ(opens(), 0u);
  devinfo = Bytes(4, 1);
  pidDeviceInfoChanged();
  EXPECT_EQ(opens(), 1u);
  pidClose(50);
}

TEST_F(PidUnitTest, SnapshotRecordNine) {
  setIdentifier("machine");
  Completion c;
  uint8_t out[32];
  pidRequest(out, record, &c);
  pidDevice()->connectionHandle = 0;
  uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(pidSnapshot(buffer, sizeof buffer), 48);
  uint32_t head[4];
  std::memcpy(head, buffer, sizeof head);
  EXPECT_EQ(head[0], 9u);
  EXPECT_EQ(head[1], 48u);
  EXPECT_EQ(head[3], kPidStateWaitingForOffer);
  EXPECT_EQ(buffer[48], 0xEE);
  EXPECT_EQ(pidSnapshot(nullptr, 0), 48) << "the size without room";
  pidClose(50);
}

}  // namespace pid_unit_test

namespace pid_unit_test {

TEST_F(PidUnitTest, PeerAddressesComeFromTheCurrentDeviceWhileTheUnitHasNoConnection) {
  ClientDevice current;
  current.serverAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
  current.serverAddress.m_address.ipv4.addr_b[0] = 10;
  current.serverAddress.m_address.ipv4.addr_b[3] = 7;
  core.currentDevice = &current;
  SilSockAddress server{}, local{};
  ASSERT_EQ(clientGetPeerAddresses(&server, &local), kStatusSuccess);
  EXPECT_EQ(server.m_address.ipv4.addr_b[3], 7);
  EXPECT_EQ(local.m_address.ipv4.addr_family, kSilFamilyNone) << "no connection: no local address";
  core.currentDevice = nullptr;
  EXPECT_EQ(clientGetPeerAddresses(&server, &local), kStatusNotFound);
}

}  // namespace pid_unit_test
