// Redirect messages, pool answers and redirect-check replies as a server
// might send them, well formed and not; the parse and the check reply on a
// connection of the running engine.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_settings.h"
#include "base/packet/byte_reads.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/hvx_engine_fixture.h"

using krv::packetbytes::storeBe16;

namespace hvx_redirect_test {

using namespace krv::hvx;
using Bytes = std::vector<uint8_t>;

const std::string kPool = "0123456789abcdef0123456789abcde";
const std::string kTarget = "fedcba9876543210fedcba987654321";

Bytes header(uint8_t count, const std::string& pool = kPool) {
  Bytes m(68, 0);
  m[3] = count;
  std::memcpy(m.data() + 4, pool.data(), std::min<size_t>(pool.size(), 32));
  std::memcpy(m.data() + 36, kTarget.data(), kTarget.size());
  return m;
}
void entry4(Bytes& m, const char* address, uint16_t port, uint16_t length = 10) {
  const size_t at = m.size();
  m.resize(at + length, 0);
  storeBe16(m.data() + at, length);
  storeBe16(m.data() + at + 2, kSilFamilyIpv4);
  inet_pton(AF_INET, address, m.data() + at + 4);
  storeBe16(m.data() + at + 8, port);
}
void entry6(Bytes& m, const char* address, uint16_t port, uint16_t length = 22) {
  const size_t at = m.size();
  m.resize(at + length, 0);
  storeBe16(m.data() + at, length);
  storeBe16(m.data() + at + 2, kSilFamilyIpv6);
  inet_pton(AF_INET6, address, m.data() + at + 4);
  storeBe16(m.data() + at + 20, port);
}

TEST(HvxRedirectDecodeTest, WellFormedMessagesGiveTheirAddresses) {
  Bytes m = header(2);
  entry4(m, "10.201.0.2", 5008, 12);  // a longer entry: the next starts behind it
  entry6(m, "fd71::2", 5009);
  HvxRedirectMessage out;
  ASSERT_EQ(hvxDecodeRedirect(m.data(), static_cast<uint32_t>(m.size()), &out), kStatusSuccess);
  ASSERT_EQ(out.addresses.size(), 2u);
  EXPECT_EQ(out.addresses[0].m_address.ipv4.port, htons(5008));
  EXPECT_EQ(out.addresses[1].m_address.ipv6.addr[15], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.poolPid)), kPool);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.targetPid)), kTarget);

  const Bytes empty = header(0);
  ASSERT_EQ(hvxDecodeRedirect(empty.data(), 68, &out), kStatusSuccess);
  EXPECT_TRUE(out.addresses.empty()) << "68 bytes with count 0: an empty list";
}

TEST(HvxRedirectDecodeTest, MessagesThatDoNotHoldTogetherAreMalformed) {
  struct Case {
    const char* name;
    Bytes message;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than 68", Bytes(67, 0)});
  {
    Bytes m = header(3);  // room for two entries only
    entry4(m, "10.0.0.1", 1);
    entry4(m, "10.0.0.2", 1);
    cases.push_back({"count above what the bytes hold", m});
  }
  {
    Bytes m = header(1);
    entry4(m, "10.0.0.1", 1, 9);
    m.push_back(0);
    cases.push_back({"IPv4 entry shorter than 10", m});
  }
  {
    Bytes m = header(1);
    entry6(m, "fd71::2", 1, 21);
    cases.push_back({"IPv6 entry shorter than 22", m});
  }
  {
    Bytes m = header(1);
    entry4(m, "10.0.0.1", 1, 10);
    storeBe16(m.data() + 68, 200);
    cases.push_back({"entry running past the message", m});
  }
  {
    Bytes m = header(1);
    entry4(m, "10.0.0.1", 1);
    storeBe16(m.data() + 70, 7);
    cases.push_back({"unknown family", m});
  }
  {
    Bytes m = header(1, std::string("..\\x") + kPool.substr(0, 27));
    entry4(m, "10.0.0.1", 1);
    cases.push_back({"pool identity with ..\\x", m});
  }
  {
    Bytes m = header(1, "abc\\def");
    entry4(m, "10.0.0.1", 1);
    cases.push_back({"pool identity with a backslash", m});
  }
  for (const Case& k : cases) {
    HvxRedirectMessage out;
    EXPECT_EQ(hvxDecodeRedirect(k.message.data(), static_cast<uint32_t>(k.message.size()), &out), kStatusHvxBadRequest)
        << k.name;
  }
}

TEST(HvxRedirectDecodeTest, PoolAnswersTakeOnlySafeIdentities) {
  Bytes v(36, 0);
  v[2] = 1;
  std::memcpy(v.data() + 4, kPool.data(), kPool.size());
  EXPECT_EQ(hvxDecodePoolAnswer(v.data(), 36).kind, HvxPoolAnswer::kPool);
  EXPECT_EQ(hvxDecodePoolAnswer(v.data(), 35).kind, HvxPoolAnswer::kNoPool) << "too short for a pool";
  for (const char* unsafe : {"..\\x0123", "ab\\cd"}) {
    Bytes bad = v;
    std::memset(bad.data() + 4, 0, 32);
    std::memcpy(bad.data() + 4, unsafe, std::strlen(unsafe));
    EXPECT_EQ(hvxDecodePoolAnswer(bad.data(), 36).kind, HvxPoolAnswer::kNoPool) << unsafe;
  }
  v[0] = 1;
  EXPECT_EQ(hvxDecodePoolAnswer(v.data(), 36).kind, HvxPoolAnswer::kMember);
  v[0] = 2;
  EXPECT_EQ(hvxDecodePoolAnswer(v.data(), 36).kind, HvxPoolAnswer::kSkip);
}

TEST(HvxRedirectDecodeTest, TheReplyWalkStopsAtAValueRunningPastTheList) {
  auto put = [](Bytes& b, uint32_t v) { b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  Bytes r;
  put(r, 0);
  put(r, 3);
  put(r, 6167), put(r, 0), put(r, 4), put(r, 0x11111111);
  put(r, 4129), put(r, 0x80100006u), put(r, 0);
  put(r, 6173), put(r, 0), put(r, 100);  // runs past
  const uint32_t total = static_cast<uint32_t>(r.size());
  std::memcpy(r.data(), &total, 4);
  bool complete = true;
  const auto entries = hvxWalkRedirectCheckReply(r.data(), total, &complete);
  EXPECT_FALSE(complete);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].identifier, 4129u);
  EXPECT_TRUE(hvxWalkRedirectCheckReply(r.data(), 7, &complete).empty());
}

// --- on a connection ----------------------------------------------------------------------------

class HvxRedirectTest : public krv::testing::HvxEngineTest {};

TEST_F(HvxRedirectTest, AParsedRedirectFillsTheRecordAndAMalformedOneEndsWithReasonTwo) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_NE(handle, 0u);
  Bytes m = header(1);
  entry4(m, "10.201.0.2", 5008);
  Status s = 0;
  onEngine([&] { s = hvxParseRedirect(c, m.data(), static_cast<uint32_t>(m.size())); });
  EXPECT_EQ(s, kStatusHvxRedirected);
  ASSERT_NE(c->pRedirectAddressList, nullptr);
  EXPECT_EQ(c->pRedirectAddressList->count, 1u);
  EXPECT_EQ(std::string(c->sPoolPID), kPool);
  EXPECT_EQ(std::string(c->sRedirectPID), kTarget);

  Bytes bad = header(1, "..\\x");
  entry4(bad, "10.201.0.2", 5008);
  onEngine([&] {
    s = hvxParseRedirect(c, bad.data(), static_cast<uint32_t>(bad.size()));
    EXPECT_EQ(c->ulTerminateReason, 2u);
    EXPECT_EQ(std::string(c->sPoolPID), kPool) << "nothing taken from the malformed message";
  });
  EXPECT_EQ(s, kStatusHvxBadRequest);
  releaseConnection(handle);
  settleRelease(handle);
}

TEST_F(HvxRedirectTest, ARefusedRedirectCheckEndsWithReasonSeventyTwo) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  Status s = 0;
  onEngine([&] {
    c->usNCState = kHvxStateEstablished;
    s = hvxRedirectCheckReply(c, kStatusRedirectRefused, nullptr, 0);
    EXPECT_EQ(c->ulTerminateReason, kHvxReasonRedirectRefused);
  });
  EXPECT_EQ(s, kStatusRedirectRefused);
  releaseConnection(handle);
  settleRelease(handle);
}

TEST_F(HvxRedirectTest, AnAcceptedCheckIsAnsweredAndCountedOnce) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  const uint32_t before = hvxAcceptedLocallyCount();
  Status s = 0;
  onEngine([&] {
    c->usNCState = kHvxStateEstablished;
    s = hvxRedirectCheckReply(c, kStatusSuccess, nullptr, 0);
    hvxAcceptLocally(c);
  });
  EXPECT_EQ(s, makeStatus(0xFFFFFFFFu));
  EXPECT_EQ(hvxAcceptedLocallyCount(), before + 1);
  EXPECT_TRUE(c->ulFlags2 & kHvxFlag2RedirectCheckDone);
  releaseConnection(handle);
  settleRelease(handle);
}


TEST_F(HvxRedirectTest, APeerAddressUpdateTakesTheFirstListedAddressTheRegistryKnows) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_NE(handle, 0u);
  SilSockAddress known{};
  known.m_address.ipv4.addr_family = kSilFamilyIpv4;
  known.m_address.ipv4.port = htons(5008);
  inet_pton(AF_INET, "10.77.0.2", &known.m_address.ipv4.addr);
  uint8_t pid[32] = {};
  std::memcpy(pid, kPool.data(), 31);
  char key[300];
  ASSERT_EQ(hvxPeerStatePoolPid(&known, pid, 0, key, sizeof key), kStatusSuccess);
  SilSockAddress server = known, other = known;
  inet_pton(AF_INET, "10.77.0.1", &server.m_address.ipv4.addr);
  inet_pton(AF_INET, "10.77.0.3", &other.m_address.ipv4.addr);
  onEngine([&] { c->ulConfigureFlags |= 0x1; });  // waiting for its first address
  RequestBlock* r = request(HVX_REQ_UPDATE_PEER_ADDRESS, sizeof(HvxPeerAddressUpdate) + 2 * sizeof(SilSockAddress));
  const HvxPeerAddressUpdate u{handle, server, 2};
  std::memcpy(r->data, &u, sizeof u);
  std::memcpy(r->data + sizeof u, &other, sizeof other);
  std::memcpy(r->data + sizeof u + sizeof other, &known, sizeof known);
  ASSERT_GE(::hvxDispatchRequest(r), 0);
  settleEngine();
  onEngine([&] { EXPECT_EQ(c->sPeerAddress.m_address.ipv4.addr, known.m_address.ipv4.addr); });
  releaseConnection(handle);
  settleRelease(handle);
}

// Item 0x8007 as the receive path hands it over: what each answer does to
// the record, and whether the rest of the frame is still for the connection.
struct PoolAnswerCase {
  const char* name;
  bool pending;        // a redirect check waits
  bool bindingAllows;  // the binding allows redirects
  Bytes value;
  bool goesOn;         // the rest of the frame is still for the connection
  uint32_t reason;     // the connection's end reason (0: not ended)
  uint32_t flags2;     // ulFlags2 bits set by the answer
  std::string pool;    // sPoolPID afterwards
};

Bytes poolAnswer(uint8_t kind, uint8_t flags, const std::string& pid) {
  Bytes v(36, 0);
  v[0] = kind;
  v[2] = flags;
  std::memcpy(v.data() + 4, pid.data(), std::min<size_t>(pid.size(), 31));
  return v;
}

TEST_F(HvxRedirectTest, PoolAnswersAreTakenOnlyWhileACheckWaitsAndOnlyWithSafeIdentities) {
  Bytes malformedRedirect = header(3);  // three entries announced, none present
  malformedRedirect[0] = 1;
  const std::vector<PoolAnswerCase> cases = {
      {"no check waiting", false, true, poolAnswer(0, 1, kPool), true, 0, 0, ""},
      {"binding allows no redirect", true, false, poolAnswer(0, 1, kPool), false, 58, 0, ""},
      {"pool identity", true, true, poolAnswer(0, 1, kPool), true, 0, kHvxFlag2RedirectReceived, kPool},
      {"no pool", true, true, poolAnswer(0, 0, kPool), true, 0, kHvxFlag2NoPool, ""},
      {"unsafe identity", true, true, poolAnswer(0, 1, "..\\x"), true, 0, kHvxFlag2NoPool, ""},
      {"backslash in identity", true, true, poolAnswer(0, 1, "AB\\CD"), true, 0, kHvxFlag2NoPool, ""},
      {"unknown kind", true, true, poolAnswer(7, 1, kPool), true, 0, 0, ""},
      {"malformed redirect", true, true, malformedRedirect, false, 2, kHvxFlag2RedirectReceived, ""},
  };
  for (const PoolAnswerCase& t : cases) {
    SCOPED_TRACE(t.name);
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    ASSERT_NE(handle, 0u);
    bool goesOn = false;
    onEngine([&] {
      // The receive path holds a reference while it hands items over.
      ASSERT_EQ(hvxLookupConnection(handle, kHvxLookupHeapRef), c);
      c->usNCState = kHvxStateEstablished;
      if (t.pending) c->ulFlags |= kHvxFlagRedirectPending;
      if (!t.pending) c->ulFlags &= ~kHvxFlagRedirectPending;
      if (t.bindingAllows) c->ulFlags2 |= kHvxFlag2FromBinding;
      goesOn = hvxReceivePoolAnswer(c, t.value.data(), static_cast<uint32_t>(t.value.size()));
      EXPECT_FALSE(c->ulFlags & kHvxFlagRedirectPending) << "the check no longer waits";
      EXPECT_EQ(c->ulTerminateReason, t.reason);
      EXPECT_EQ(c->ulFlags2 & (kHvxFlag2RedirectReceived | kHvxFlag2NoPool), t.flags2);
      EXPECT_EQ(std::string(c->sPoolPID), t.pool);
      hvxReleaseConnection(c, kHvxReleaseHeapRef);
    });
    EXPECT_EQ(goesOn, t.goesOn);
    releaseConnection(handle);
    settleRelease(handle);
  }
}

TEST_F(HvxRedirectTest, TheFirstPointOfPresenceIsAnUpdateAndLaterOnesAreLocalRoaming) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_NE(handle, 0u);
  SilSockAddress first{}, second{};
  first.m_address.ipv4.addr_family = second.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "10.201.0.1", &first.m_address.ipv4.addr);
  inet_pton(AF_INET, "10.201.0.2", &second.m_address.ipv4.addr);
  krv::testing::EventCapture events;
  onEngine([&] {
    const uint8_t shortValue[4] = {10, 201, 0, 1};
    hvxReceivePopAddress(c, shortValue, sizeof shortValue);
    EXPECT_FALSE(c->ulFlags & kHvxFlagPopReceived) << "no socket address: ignored";
    hvxReceivePopAddress(c, reinterpret_cast<const uint8_t*>(&first), sizeof first);
    EXPECT_TRUE(c->ulFlags & kHvxFlagPopReceived);
    EXPECT_EQ(c->sPOPAddress.m_address.ipv4.addr, first.m_address.ipv4.addr);
    hvxReceivePopAddress(c, reinterpret_cast<const uint8_t*>(&second), sizeof second);
    EXPECT_EQ(c->sPOPAddress.m_address.ipv4.addr, second.m_address.ipv4.addr);
  });
  EXPECT_EQ(events.count(EV_HVX_PEER_POP_UPDATE), 1u);
  EXPECT_EQ(events.count(EV_HVX_LOCAL_ROAMING_EVENT), 1u);
  releaseConnection(handle);
  settleRelease(handle);
}

// The redirect check through the engine's settings provider: the query
// comes back on the engine thread and ends in the check's reply. The
// provider here answers with a scripted status after the configuration
// store's own answer.
struct ScriptedRedirectAnswer {
  static inline Status status = kStatusSuccess;
  static inline uint32_t queries = 0;
  static void (*storeDone)(RequestBlock*);
  static void done(RequestBlock* answer) {
    answer->status = status;
    storeDone(answer);
  }
  static Status check(RequestBlock* query, void (*finish)(RequestBlock*), const char16_t* a, const char16_t* b,
                      uint32_t word, const uint8_t* id) {
    ++queries;
    storeDone = finish;
    return hvxStoreRedirectCheck(query, done, a, b, word, id);
  }
  static Status fetch(HvxSettingsRequest* request, HvxConnection* connection) {
    return hvxLoadSettings(request, connection);
  }
};
void (*ScriptedRedirectAnswer::storeDone)(RequestBlock*) = nullptr;

class HvxRedirectCheckTest : public krv::testing::HvxEngineTest {
 protected:
  void SetUp() override {
    startEngine_ = false;
    HvxEngineTest::SetUp();
    static const HvxSettingsProvider provider{ScriptedRedirectAnswer::fetch, nullptr, ScriptedRedirectAnswer::check};
    hvxSetSettingsProvider(&provider);
    ASSERT_EQ(conductor_->start(), kStatusSuccess);
    ScriptedRedirectAnswer::queries = 0;
  }
};

struct RedirectCheckCase {
  const char* name;
  bool wanted;           // usOptions 0x400
  Status answer;         // the provider's status
  uint32_t queries;      // queries the provider saw
  uint32_t reason;       // the connection's end reason (0: not ended)
  bool acceptedLocally;
};

TEST_F(HvxRedirectCheckTest, ACheckEndsAcceptedLocallyOrRefusedAndWithoutTheOptionAtOnce) {
  const RedirectCheckCase cases[] = {
      {"answered", true, kStatusSuccess, 1, 0, true},
      {"refused", true, kStatusRedirectRefused, 1, kHvxReasonRedirectRefused, false},
      {"not wanted", false, kStatusSuccess, 0, 0, false},
  };
  for (const RedirectCheckCase& t : cases) {
    SCOPED_TRACE(t.name);
    ScriptedRedirectAnswer::queries = 0;
    ScriptedRedirectAnswer::status = t.answer;
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    ASSERT_NE(handle, 0u);
    Status s = kStatusFail;
    onEngine([&] {
      ASSERT_EQ(hvxLookupConnection(handle, kHvxLookupHeapRef), c);  // kept while the reply comes back
      c->usNCState = kHvxStateEstablished;
      c->ulFlags |= kHvxFlagRedirectPending;
      c->ulFlags2 &= ~kHvxFlag2RedirectCheckDone;
      if (t.wanted) c->usOptions |= 0x400;
      if (!t.wanted) c->usOptions &= ~0x400;
      s = hvxRedirectCheck(c);
    });
    EXPECT_EQ(s, kStatusSuccess);
    settleEngine();
    settleEngine();
    EXPECT_EQ(ScriptedRedirectAnswer::queries, t.queries);
    onEngine([&] {
      EXPECT_FALSE(c->ulFlags & kHvxFlagRedirectPending) << "the check no longer waits";
      EXPECT_EQ(c->ulTerminateReason, t.reason);
      EXPECT_EQ((c->ulFlags2 & kHvxFlag2RedirectCheckDone) != 0, t.acceptedLocally);
      hvxReleaseConnection(c, kHvxReleaseHeapRef);
    });
    releaseConnection(handle);
    settleRelease(handle);
  }
}

// Request 0x210F as the receive path queues it after an Established that
// left the check pending: it runs the check only for a connection still
// established and still waiting.
struct CheckRequestCase {
  const char* name;
  uint16_t state;
  bool pending;         // ulFlags 0x8000000
  bool done;            // ulFlags2 0x8000 (accepted locally before)
  Status answer;        // the provider's status
  bool unknownHandle;
  Status completion;    // the request's status
  uint32_t queries;
  uint32_t reason;      // the connection's end reason (0: not ended)
};

TEST_F(HvxRedirectCheckTest, TheCheckRequestRunsTheCheckOnlyForAnEstablishedConnectionThatStillWaits) {
  const CheckRequestCase cases[] = {
      {"waiting", kHvxStateEstablished, true, false, kStatusSuccess, false, kStatusSuccess, 1, 0},
      {"refused", kHvxStateEstablished, true, false, kStatusRedirectRefused, false, kStatusSuccess, 1,
       kHvxReasonRedirectRefused},
      {"a redirect or pool answer came first", kHvxStateEstablished, false, false, kStatusSuccess, false,
       kStatusSuccess, 0, 0},
      {"accepted before", kHvxStateEstablished, true, true, kStatusSuccess, false, kStatusSuccess, 0, 0},
      {"no longer established", kHvxStateSyncSent, true, false, kStatusSuccess, false, kStatusSuccess, 0, 0},
      {"unknown handle", kHvxStateEstablished, true, false, kStatusSuccess, true, kStatusHvxBadRequest, 0, 0},
  };
  for (const CheckRequestCase& t : cases) {
    SCOPED_TRACE(t.name);
    ScriptedRedirectAnswer::queries = 0;
    ScriptedRedirectAnswer::status = t.answer;
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    ASSERT_NE(handle, 0u);
    onEngine([&] {
      ASSERT_EQ(hvxLookupConnection(handle, kHvxLookupHeapRef), c);
      c->usNCState = t.state;
      c->usOptions |= 0x400;
      if (t.pending) c->ulFlags |= kHvxFlagRedirectPending;
      if (!t.pending) c->ulFlags &= ~kHvxFlagRedirectPending;
      if (t.done) c->ulFlags2 |= kHvxFlag2RedirectCheckDone;
      if (!t.done) c->ulFlags2 &= ~kHvxFlag2RedirectCheckDone;
    });
    RequestBlock* r = request(kHvxWorkConnectionUpdate, 4);
    const uint32_t target = t.unknownHandle ? handle + 0x100 : handle;
    std::memcpy(r->data, &target, 4);
    ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), r), 0);
    hvxKick(hvxWorkQueue());
    settleEngine();
    settleEngine();
    EXPECT_EQ(recorder_.timesCompleted(r), 1);
    EXPECT_EQ(recorder_.statusOf(r), t.completion);
    EXPECT_EQ(ScriptedRedirectAnswer::queries, t.queries);
    onEngine([&] {
      EXPECT_EQ(c->ulTerminateReason, t.reason);
      if (t.queries) {
        EXPECT_FALSE(c->ulFlags & kHvxFlagRedirectPending) << "the reply ended the wait";
      }
      hvxReleaseConnection(c, kHvxReleaseHeapRef);
    });
    releaseConnection(handle);
    settleRelease(handle);
  }
}

TEST(HvxRedirectCheckAnswerTest, AnAnswerTooShortOrForNoConnectionIsDropped) {
  // Neither reaches the engine's queue: both are only completed.
  struct Answer {
    RequestBlock head;
    HvxRedirectCheckAnswer body;
  };
  HvxRedirectCheckQueryData data{};  // handle 0
  RequestBlock query{};
  query.data = reinterpret_cast<uint8_t*>(&data);
  query.length = sizeof data;
  for (const uint32_t length : {uint32_t{kHvxRedirectCheckAnswerMinimum - 1}, uint32_t{sizeof(HvxRedirectCheckAnswer)}}) {
    auto* a = static_cast<Answer*>(std::calloc(1, sizeof(Answer)));
    a->body.query = &query;
    a->head.data = reinterpret_cast<uint8_t*>(&a->body);
    a->head.length = length;
    bool completed = false;
    a->head.completionContext = &completed;
    a->head.completion = [](void* context, Status) {
      *static_cast<bool*>(context) = true;
      return kStatusSuccess;
    };
    hvxRedirectCheckDone(&a->head);
    EXPECT_TRUE(completed);
    EXPECT_EQ(query.ownerQueue, nullptr);
    std::free(a);
  }
}

}  // namespace hvx_redirect_test
