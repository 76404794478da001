// Datagram policies: installation with the key free or held, messages 70 to
// 73 and the states they move, cancels in each state with the promotion of
// a waiting policy, the port binding of real-time policies, the session
// restart, the id counters, the golden layouts of 70 and 72, and the
// description of a flow's policy on "rpc" and from another thread.
#include <gtest/gtest.h>

#include <thread>

#include "session/rpc/rpc_messages.h"
#include "proxy/flow/flow_snapshot.h"
#include "tests/policy/datagram/datagram_test_support.h"

namespace datagram_policy_test {

using namespace datagram_test;

const SilSockAddress kLocal = v4(10, 8, 0, 2, 5000);
const SilSockAddress kRemote = v4(192, 0, 2, 7, 9000);
const SilSockAddress kOtherRemote = v4(192, 0, 2, 8, 53);

class DatagramPolicyTest : public DatagramEngineTest {};

TEST_F(DatagramPolicyTest, InstallWithTheKeyFreeSendsSeventyAndIsRequested) {
  const uint32_t id = install(kLocal, kRemote);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
  const auto m = sent(kRpcMsgAddDatagramPolicy);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(le32(m[0].payload, 8), id);
  answer71(id, 0, 0);
  EXPECT_EQ(stateOf(id), kDatagramPolicyAccepted);
}

TEST_F(DatagramPolicyTest, DeferredInstallStaysUnsent) {
  const uint32_t id = install(kLocal, kRemote, 17, params(), 1, 1);
  EXPECT_EQ(stateOf(id), kDatagramPolicyUnsent);
  EXPECT_TRUE(sent(kRpcMsgAddDatagramPolicy).empty());
  // An unsent policy is announced by the relay's first datagram.
  DatagramPolicyHandle* h = nullptr;
  {
    DatagramPolicyLockGuard guard;
    ASSERT_TRUE(datagramPolicyLookup(datagramFlowKey(kLocal, kRemote, 17), &h));
    EXPECT_EQ(datagramPolicyAnnounce(nullptr, datagramPolicyOf(h)), kStatusSuccess);
    datagramPolicyRelease(h);
  }
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
}

TEST_F(DatagramPolicyTest, AFailingSendLeavesThePolicyUnsent) {
  core_->failSends = true;
  const uint32_t id = install(kLocal, kRemote);
  EXPECT_EQ(stateOf(id), kDatagramPolicyUnsent);
  EXPECT_EQ(datagramPolicyCounts().keys, 1u);
}

TEST_F(DatagramPolicyTest, RefusedAnswerKeepsItRequestedUntilTheFlowEnds) {
  const uint32_t id = install(kLocal, kRemote);
  answer71(id, -1, 0);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
  rpcqzCancelDatagramPolicyNow(id);
  EXPECT_EQ(stateOf(id), kDatagramPolicyCancelling);
  ASSERT_EQ(sent(kRpcMsgCancelDatagramPolicy).size(), 1u);
  answer73(id);
  EXPECT_EQ(datagramPolicyCounts().policies, 0u);
  EXPECT_EQ(datagramPolicyCounts().keys, 0u);
}

// The waiting policy behind a sent one takes the key when 73 arrives and is
// sent with the flow's next datagram; before that a 71 of the waiting id is
// ignored.
TEST_F(DatagramPolicyTest, SecondFlowOnALocalPortWaitsAndIsPromotedAfterSeventyThree) {
  const uint32_t first = install(kLocal, kRemote);
  const uint32_t second = install(kLocal, kOtherRemote);
  EXPECT_EQ(stateOf(second), kDatagramPolicyWaiting);
  EXPECT_EQ(copyOf(first).waitingId, second);
  EXPECT_EQ(sent(kRpcMsgAddDatagramPolicy).size(), 1u);
  answer71(second, 0, 0);
  EXPECT_EQ(stateOf(second), kDatagramPolicyWaiting);

  rpcqzCancelDatagramPolicyNow(first);
  EXPECT_EQ(stateOf(second), kDatagramPolicyWaiting);
  answer73(first);
  EXPECT_EQ(stateOf(first), 0xFFu);
  EXPECT_EQ(stateOf(second), kDatagramPolicyUnsent);
  DatagramPolicyHandle* h = nullptr;
  ASSERT_TRUE(datagramPolicyLookup(datagramFlowKey(kLocal, kOtherRemote, 17), &h));
  EXPECT_EQ(datagramPolicyOf(h)->id, second);
  datagramPolicyRelease(h);
}

TEST_F(DatagramPolicyTest, TcpAndUdpOnOneLocalPortUseDifferentKeys) {
  const uint32_t udp = install(kLocal, kRemote, 17);
  const uint32_t tcp = install(kLocal, kRemote, 6);
  EXPECT_EQ(stateOf(udp), kDatagramPolicyRequested);
  EXPECT_EQ(stateOf(tcp), kDatagramPolicyRequested);
  // TCP keys include the remote endpoint: a second remote is a key of its own.
  EXPECT_EQ(stateOf(install(kLocal, kOtherRemote, 6)), kDatagramPolicyRequested);
  EXPECT_EQ(datagramPolicyCounts().keys, 3u);
}

// Cancels in each state: what goes out and what stays.
TEST_F(DatagramPolicyTest, CancelInEachState) {
  struct Case {
    const char* name;
    uint32_t state;
    bool sends72;
    uint32_t policiesLeft;
  };
  const Case cases[] = {
      {"unsent", kDatagramPolicyUnsent, false, 0},
      {"requested", kDatagramPolicyRequested, true, 1},
      {"accepted", kDatagramPolicyAccepted, true, 1},
      {"cancelling", kDatagramPolicyCancelling, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t id = install(kLocal, kRemote, 17, params(), 1, c.state == kDatagramPolicyUnsent ? 1 : 0);
    if (c.state >= kDatagramPolicyAccepted) answer71(id, 0, 0);
    if (c.state == kDatagramPolicyCancelling) rpcqzCancelDatagramPolicyNow(id);
    ASSERT_EQ(stateOf(id), c.state);
    core_->clearSentMessages();
    rpcqzCancelDatagramPolicyNow(id);
    EXPECT_EQ(sent(kRpcMsgCancelDatagramPolicy).size(), c.sends72 ? 1u : 0u);
    EXPECT_EQ(datagramPolicyCounts().policies, c.policiesLeft);
    if (c.policiesLeft) answer73(id);
    EXPECT_EQ(datagramPolicyCounts().policies, 0u);
    EXPECT_EQ(datagramPolicyCounts().keys, 0u);
  }
}

TEST_F(DatagramPolicyTest, CancellingAnUnsentHolderPromotesItsWaiterAtOnce) {
  const uint32_t first = install(kLocal, kRemote, 17, params(), 1, 1);
  const uint32_t second = install(kLocal, kOtherRemote, 17, params(), 1, 1);
  rpcqzCancelDatagramPolicyNow(first);
  EXPECT_TRUE(sent(kRpcMsgCancelDatagramPolicy).empty());
  EXPECT_EQ(stateOf(second), kDatagramPolicyUnsent);
  EXPECT_EQ(datagramPolicyCounts().policies, 1u);
}

TEST_F(DatagramPolicyTest, CancellingAWaiterClearsItFromItsHolder) {
  const uint32_t first = install(kLocal, kRemote);
  const uint32_t second = install(kLocal, kOtherRemote);
  rpcqzCancelDatagramPolicyNow(second);
  EXPECT_EQ(copyOf(first).waitingId, 0u);
  EXPECT_EQ(datagramPolicyCounts().policies, 1u);
  rpcqzCancelDatagramPolicyNow(first);
  answer73(first);
  EXPECT_EQ(datagramPolicyCounts().policies, 0u);
  EXPECT_EQ(datagramPolicyCounts().keys, 0u);
}

TEST_F(DatagramPolicyTest, AnswersForUnknownIdsAndShortAnswers) {
  answer71(999, 0, 0);
  answer73(999);
  const uint8_t seven[7] = {};
  const uint8_t five[5] = {};
  EXPECT_EQ(rpcqzHandlePolicyReplyPayload(seven, sizeof seven), kStatusFail);
  EXPECT_EQ(rpcqzHandleCancelReplyPayload(five, sizeof five), kStatusFail);
  // A 73 for a policy that is not cancelling changes nothing.
  const uint32_t id = install(kLocal, kRemote);
  answer73(id);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
}

TEST_F(DatagramPolicyTest, ReplyHandlersReadTheMessageBehindItsHeader) {
  const uint32_t id = install(kLocal, kRemote);
  uint8_t message[16] = {71, 0, 0, 0, 1, 0, 8, 0};
  std::memcpy(message + 8, &id, 4);
  RpcHandlerContext context{nullptr, message, message, message + 16, 16, 16};
  EXPECT_EQ(rpcqzHandlePolicyReply(nullptr, &context), kStatusSuccess);
  EXPECT_EQ(stateOf(id), kDatagramPolicyAccepted);
  uint8_t shortMessage[12] = {73, 0, 0, 0, 1, 0, 4, 0};
  RpcHandlerContext shortContext{nullptr, shortMessage, shortMessage, shortMessage + 12, 12, 12};
  EXPECT_EQ(rpcqzHandleCancelReply(nullptr, &shortContext), kStatusFail);
}

// --- real-time policies ---------------------------------------------------------------------

TEST_F(DatagramPolicyTest, RealtimePolicyGetsAPortAndItsFlowStartsOnAcceptance) {
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 6, 4));
  const DatagramPolicy p = copyOf(id);
  EXPECT_EQ(p.params.fecToken, 1u);
  EXPECT_EQ(p.deviceId, kConnection);
  EXPECT_EQ(datagramPolicyCounts().ports, 1u);
  // Message 70 carries the port id as TLV 9.
  const Bytes m = sent(kRpcMsgAddDatagramPolicy).at(0).payload;
  const size_t tlv9 = 40 + 9 * 8;
  EXPECT_EQ(le16(m, tlv9), 9);
  EXPECT_EQ(le32(m, tlv9 + 4), 1u);
  answer71(id, 0, 0);
  EXPECT_EQ(copyOf(id).params.fecToken, 1u);
  // Released: a second release of the pending frames finds them gone.
  EXPECT_EQ(rpcFecReleasePending(kConnection, 1), kStatusSuccess);
}

TEST_F(DatagramPolicyTest, RefusedRealtimeReleasesThePortButKeepsThePolicyAccepted) {
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 6, 4));
  answer71(id, 0, -1);
  const DatagramPolicy p = copyOf(id);
  EXPECT_EQ(p.state, kDatagramPolicyAccepted);
  EXPECT_EQ(p.params.fecToken, 0u);
  EXPECT_EQ(p.deviceId, 0u);
  EXPECT_EQ(datagramPolicyCounts().ports, 0u);
  EXPECT_NE(rpcFecDestroyFlow(kConnection, 1), kStatusSuccess);  // the flow is gone
}

TEST_F(DatagramPolicyTest, AFlowThatCannotBeCreatedGivesUpRealtime) {
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 4, 4));  // N = K is refused
  const DatagramPolicy p = copyOf(id);
  EXPECT_EQ(p.params.fecEnableRtqor, 0u);
  EXPECT_EQ(p.params.fecToken, 0u);
  EXPECT_EQ(datagramPolicyCounts().ports, 0u);
  EXPECT_EQ(p.state, kDatagramPolicyRequested);
}

TEST_F(DatagramPolicyTest, BlockedFlowsNeverWantRealtime) {
  const uint32_t id = install(kLocal, kRemote, 17, params(1, 6, 4), 0);
  const DatagramPolicy p = copyOf(id);
  EXPECT_EQ(p.type, RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL);
  EXPECT_EQ(p.params.fecEnableRtqor, 0u);
  EXPECT_EQ(datagramPolicyCounts().ports, 0u);
}

TEST_F(DatagramPolicyTest, RestartMakesEveryPolicyUnsentAndPortIdsStartAgainAtOne) {
  const SilSockAddress secondLocal = v4(10, 8, 0, 2, 5001);
  const SilSockAddress thirdLocal = v4(10, 8, 0, 2, 5002);
  const uint32_t accepted = install(kLocal, kRemote, 17, params(1, 6, 4));
  answer71(accepted, 0, 0);
  const uint32_t requested = install(secondLocal, kRemote, 17, params(1, 6, 4));
  const uint32_t cancelling = install(thirdLocal, kRemote);
  const uint32_t waiter = install(thirdLocal, kOtherRemote);
  rpcqzCancelDatagramPolicyNow(cancelling);
  EXPECT_EQ(copyOf(requested).params.fecToken, 2u);

  EXPECT_EQ(rpcqzClearDatagramPolicies(), kStatusSuccess);
  EXPECT_EQ(stateOf(accepted), kDatagramPolicyUnsent);
  EXPECT_EQ(stateOf(requested), kDatagramPolicyUnsent);
  EXPECT_EQ(copyOf(accepted).params.fecToken, 0u);
  EXPECT_EQ(datagramPolicyCounts().ports, 0u);
  EXPECT_EQ(stateOf(cancelling), 0xFFu);        // as if 73 had come
  EXPECT_EQ(stateOf(waiter), kDatagramPolicyUnsent);  // promoted

  // Announced again, the first binding takes port id 1.
  DatagramPolicyHandle* h = nullptr;
  DatagramPolicyLockGuard guard;
  ASSERT_TRUE(datagramPolicyLookup(datagramFlowKey(secondLocal, kRemote, 17), &h));
  EXPECT_EQ(datagramPolicyAnnounce(nullptr, datagramPolicyOf(h)), kStatusSuccess);
  EXPECT_EQ(datagramPolicyOf(h)->params.fecToken, 1u);
  datagramPolicyRelease(h);
}

// --- requests and ids -----------------------------------------------------------------------

TEST_F(DatagramPolicyTest, BadArgumentsAreRefusedBeforeAnythingIsMade) {
  PolicyServiceParams p = params();
  uint32_t id = 0;
  SilSockAddress none{};
  EXPECT_EQ(rpcqzAddDatagramPolicyNow(1, nullptr, &kRemote, 17, 1, 0, &p, 0, &id), kStatusInvalidArg);
  EXPECT_EQ(rpcqzAddDatagramPolicyNow(1, &kLocal, &kRemote, 17, 1, 0, nullptr, 0, &id), kStatusInvalidArg);
  EXPECT_EQ(rpcqzAddDatagramPolicyNow(1, &none, &none, 17, 1, 0, &p, 0, &id), kStatusInvalidArg);
  const SilSockAddress remote6 = v6(1, 53);
  EXPECT_EQ(rpcqzAddDatagramPolicyNow(1, &kLocal, &remote6, 17, 1, 0, &p, 0, &id), kStatusInvalidArg);
  EXPECT_EQ(datagramPolicyCounts().policies, 0u);
}

TEST_F(DatagramPolicyTest, RequestZeroesTheCallersTokenAndPostedRequestsInstallOnRpc) {
  PolicyServiceParams p = params();
  p.fecToken = 77;
  uint32_t id = 0;
  ASSERT_EQ(rpcqzPostDatagramPolicyRequest(3, &kLocal, &kRemote, 17, 1, 0, &p, 0, &id), kStatusSuccess);
  EXPECT_EQ(p.fecToken, 0u);
  EXPECT_EQ(stateOf(id), kDatagramPolicyRequested);
}

TEST_F(DatagramPolicyTest, IdsSkipZeroAndFailAfterAllTriesAreTaken) {
  datagramPolicySetCounters(0xFFFFFFFE, 0xFFFE);
  EXPECT_EQ(datagramPolicyAllocateId(), 0xFFFFFFFFu);
  EXPECT_EQ(datagramPolicyAllocateId(), 1u);
  EXPECT_EQ(datagramPolicyAllocatePortId(), 0xFFFFu);
  EXPECT_EQ(datagramPolicyAllocatePortId(), 1u);
  // Every id of the next 16383 tries is taken: no id.
  for (uint32_t i = 2; i <= 16384; ++i) ASSERT_EQ(datagramPolicyReserveId(i), kStatusSuccess);
  datagramPolicySetCounters(1, 0);
  EXPECT_EQ(datagramPolicyAllocateId(), 0u);
  PolicyServiceParams p = params();
  uint32_t id = 0;
  datagramPolicySetCounters(1, 0);
  EXPECT_EQ(rpcqzAddDatagramPolicyNow(1, &kLocal, &kRemote, 17, 1, 0, &p, 0, &id), kStatusFail);
  EXPECT_EQ(datagramPolicyCounts().policies, 16383u);
  // Started one further on, the 16383rd try finds the free id behind them.
  datagramPolicySetCounters(2, 0);
  EXPECT_EQ(datagramPolicyAllocateId(), 16385u);
}

// --- message layouts --------------------------------------------------------------------------

Bytes paramTlvs(const PolicyServiceParams& s) {
  const std::pair<uint16_t, uint32_t> f[] = {{1, s.addressObject},  {2, s.udpForceFlush}, {13, s.tcpForceFlush},
                                             {3, s.expiryTime},     {4, s.dscpEcn},       {5, s.qosPriority},
                                             {6, s.fecEnableRtqor}, {7, s.fecMaxN},       {8, s.fecMaxK},
                                             {9, s.fecToken},       {10, s.fecParityCoalesceTimeOut},
                                             {11, s.fecReceiveTimeOut}, {12, s.fecEncoderBandwidthOptimization},
                                             {16, s.fecDynamicEncodingRate}};
  Bytes out;
  for (const auto& [id, v] : f) {
    const uint8_t t[8] = {static_cast<uint8_t>(id), 0, 4, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out.insert(out.end(), t, t + 8);
  }
  return out;
}

TEST_F(DatagramPolicyTest, GoldenSeventyForIpv4WithoutAName) {
  datagramPolicySetCounters(0x0102, 0);
  install(kLocal, kRemote);
  const Bytes m = sent(kRpcMsgAddDatagramPolicy).at(0).payload;
  const Bytes fixed = {2, 0, 17, 0, 0, 0, 0, 0,  0x03, 0x01, 0, 0, 7, 0, 0, 0,
                       12, 0, 2, 0, 10, 8, 0, 2, 0x13, 0x88, 0, 0,
                       12, 0, 2, 0, 192, 0, 2, 7, 0x23, 0x28, 0, 0};
  ASSERT_EQ(m.size(), 40u + 14 * 8);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 40), fixed);
  EXPECT_EQ(Bytes(m.begin() + 40, m.end()), paramTlvs(params()));
}

TEST_F(DatagramPolicyTest, GoldenSeventyForIpv6WithTheSnoopedName) {
  const SilSockAddress local = v6(2, 5000);
  const SilSockAddress remote = v6(7, 443);
  engine_->setCachedName(remote, "media.example");
  datagramPolicySetCounters(4, 0);
  PolicyServiceParams p = params();
  uint32_t id = 0;
  ASSERT_EQ(rpcqzAddDatagramPolicyNow(9, &local, &remote, 17, 0, 0, &p, 0, &id), kStatusSuccess);
  const Bytes m = sent(kRpcMsgAddDatagramPolicy).at(0).payload;
  Bytes expected = {23, 0, 17, 0, 3, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  const Bytes local6 = {24, 0, 23, 0, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x13, 0x88, 0, 0};
  const Bytes remote6 = {24, 0, 23, 0, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x01, 0xBB, 0, 0};
  expected.insert(expected.end(), local6.begin(), local6.end());
  expected.insert(expected.end(), remote6.begin(), remote6.end());
  ASSERT_EQ(expected.size(), 64u);
  const Bytes tlvs = paramTlvs(params());
  expected.insert(expected.end(), tlvs.begin(), tlvs.end());
  const Bytes name = {17, 0, 14, 0, 'm', 'e', 'd', 'i', 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  expected.insert(expected.end(), name.begin(), name.end());
  const Bytes resolved = {18, 0, 24, 0};
  expected.insert(expected.end(), resolved.begin(), resolved.end());
  expected.insert(expected.end(), remote6.begin(), remote6.end());
  EXPECT_EQ(m, expected);
}

TEST_F(DatagramPolicyTest, GoldenSeventyTwoAndTheZtnaRemoteSubstitution) {
  const uint32_t id = install(kLocal, kRemote);
  rpcqzCancelDatagramPolicyNow(id);
  const auto c = sent(kRpcMsgCancelDatagramPolicy);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].payload, (Bytes{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0}));

  DatagramPolicy p{};
  p.id = 1;
  p.protocol = 17;
  p.local = kLocal;
  p.remote = v4(100, 64, 0, 9, 80);
  p.params = params();
  core_->ztnaMode = true;
  Bytes m(datagramPolicyMessageSize(p));
  datagramPolicyWriteMessage(p, m.data());
  EXPECT_EQ(Bytes(m.begin() + 32, m.begin() + 36), (Bytes{100, 64, 0, 9}));  // no map: unchanged
}

TEST_F(DatagramPolicyTest, AnEndpointOfTheWrongFamilyKeepsItsSizeWithZeroFields) {
  uint8_t out[24];
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(datagramWriteEndpoint(out, kSilFamilyIpv6, kRemote), 24u);
  Bytes expected(24, 0);
  expected[0] = 24;
  EXPECT_EQ(Bytes(out, out + 24), expected);
}

// --- description for the flow dump ---------------------------------------------------------------

TEST_F(DatagramPolicyTest, DescribeFillsTheDatagramPartOfTheFlowOnRpc) {
  const uint32_t id = install(kLocal, kRemote);
  answer71(id, 0, 0);
  vpn::proxy::FlowSnapshotDatagram d{};
  EXPECT_EQ(krv::policy::datagramPolicyDescribe(kLocal, kRemote, 17, &d), kStatusSuccess);
  EXPECT_EQ(d.s_isValid, 1);
  EXPECT_EQ(d.s_rpc.s_datagramPolicyId, id);
  EXPECT_EQ(d.s_rpc.s_isAcked, 1);
  EXPECT_EQ(d.s_rpc.s_serviceParameters.expiryTime, 3000u);
  EXPECT_EQ(d.s_rpc.s_serviceParameters.UdpForceFlush, 1);
  vpn::proxy::FlowSnapshotDatagram none{};
  EXPECT_EQ(krv::policy::datagramPolicyDescribe(kLocal, v4(1, 1, 1, 1, 1), 6, &none), kStatusSuccess);
  EXPECT_EQ(none.s_isValid, 0);
}

class DatagramPolicyThreadTest : public DatagramEngineTest {
 protected:
  DatagramPolicyThreadTest() : DatagramEngineTest(krv::testing::FakeSessionCore::Rpc::Thread) {}
};

TEST_F(DatagramPolicyThreadTest, DescribeFromAnotherThreadRunsOnRpcAndWaits) {
  uint32_t id = 0;
  PolicyServiceParams p = params();
  ASSERT_EQ(rpcqzPostDatagramPolicyRequest(7, &kLocal, &kRemote, 17, 1, 0, &p, 0, &id), kStatusSuccess);
  ASSERT_TRUE(core_->settle());
  vpn::proxy::FlowSnapshotDatagram d{};
  std::thread other([&] { EXPECT_EQ(krv::policy::datagramPolicyDescribe(kLocal, kRemote, 17, &d), kStatusSuccess); });
  other.join();
  EXPECT_EQ(d.s_isValid, 1);
  EXPECT_EQ(d.s_rpc.s_datagramPolicyId, id);
  EXPECT_EQ(d.s_rpc.s_isAcked, 0);
}

TEST_F(DatagramPolicyTest, DescribeOffTheEngineThreadFailsWhenTheWorkCannotBePosted) {
  core_.reset();
  core_ = std::make_unique<krv::testing::FakeSessionCore>(krv::testing::FakeSessionCore::Rpc::Refuse);
  core_->setRegistered(true);
  vpn::proxy::FlowSnapshotDatagram d{};
  EXPECT_EQ(krv::policy::datagramPolicyDescribe(kLocal, kRemote, 17, &d), kStatusNoMemory);
  EXPECT_EQ(d.s_isValid, 0);
}

}  // namespace datagram_policy_test
