// The stream socket as an object: the gate table and the operations each
// state admits, construction, bind and addresses, options, protection,
// event-callback registration, statistics and the close paths.
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstring>
#include <string>

#include "sil/sock/connection_socket_events.h"
#include "sil/sock/layer_state.h"
#include "tests/sil/sock/connection_socket_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace {

using namespace SILSock;
using krv::testing::LoopbackListener;

constexpr Status N = kStatusSilNotConnected;
constexpr Status R = kStatusSilConnectionReset;
constexpr Status C = kStatusSilCancelled;

class StreamSocket : public krv::testing::ConnectionSocketTest {};

// --- gates ----------------------------------------------------------------------------------

TEST(StreamSocketGates, EachStateAdmitsWhatItsTableSays) {
  struct Row {
    ConnectionGate gate;
    Status expected[kConnStateCount];
  };
  const Row rows[] = {
      {ConnectionGate::kSendQueue, {N, N, N, N, N, N, 0, N, N, R, N, C, R, C, R, C, R, C}},
      {ConnectionGate::kAbortiveDisconnect, {N, N, N, N, 0, 0, 0, 0, 0, R, 0, C, R, C, R, C, R, C}},
      {ConnectionGate::kReceiveQueue, {N, N, N, N, N, N, 0, 0, 0, R, 0, C, R, C, R, C, R, C}},
      {ConnectionGate::kSendExecution, {0, 0, 0, 0, 0, 0, 0, 0, 0, R, 0, C, R, C, R, C, C, C}},
      {ConnectionGate::kReceiveExecution, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, C, R, C, R, C, C, C}},
  };
  for (const Row& row : rows) {
    for (uint32_t state = 0; state < kConnStateCount; ++state) {
      EXPECT_EQ(connectionSocketGate(row.gate, state), row.expected[state])
          << "gate " << static_cast<int>(row.gate) << " state " << state;
    }
    EXPECT_EQ(connectionSocketGate(row.gate, kConnStateCount), C);
  }
}

// What a real socket answers in each state it can be brought to.
TEST_F(StreamSocket, OperationsFollowTheStateOfARealSocket) {
  struct Case {
    const char* name;
    uint32_t state;
    Status send, receive, graceful, abortive;
  };
  const Case cases[] = {
      {"created", kConnCreated, N, N, N, N},
      {"bound", kConnBound, N, N, N, N},
      {"connect refused", kConnFinished, N, 0, N, 0},
      {"reset by the peer", kConnDisconnected, R, R, R, R},
      {"reset by the peer, seen by the manager alone", kConnDisconnected, R, R, R, R},
      {"aborted", kConnAbortedDescriptorClosed, R, R, R, R},
  };
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUnixConnectionSocket* s = nullptr;
    int peer = -1;
    if (c.state == kConnCreated || c.state == kConnBound) {
      s = newSocket();
      if (c.state == kConnBound) {
        const SilSockAddress any = anyAddress();
        ASSERT_EQ(s->bind(&any, nullptr), kStatusSuccess);
      }
    } else if (c.state == kConnFinished) {
      LoopbackListener closed;
      const SilSockAddress target = closed.address();
      closed.close();
      s = newSocket();
      EXPECT_EQ(s->connect(&target, nullptr, nullptr), kStatusSilConnectionRefused);
    } else {
      auto conn = connectTo(listener);
      s = conn.socket;
      peer = conn.peer;
      if (c.state == kConnDisconnected) {
        abortPeer(peer);
        if (std::strstr(c.name, "manager alone") == nullptr) {
          uint8_t one = 0;
          ASSERT_EQ(s->receive(buffer(&one, 1), nullptr, nullptr, nullptr), R);
        }
      } else {
        EXPECT_EQ(s->disconnect(nullptr, kDisconnectAbortive, nullptr), kStatusSuccess);
      }
    }
    ASSERT_TRUE(waitState(s, c.state)) << s->currentState();
    uint8_t byte = 0;
    // Asynchronous calls, so that an admitted operation is queued, not waited for.
    EXPECT_EQ(s->send(buffer(&byte, 1), nullptr, completion()), c.send ? c.send : kStatusSilPending);
    EXPECT_EQ(s->receive(buffer(&byte, 1), nullptr, completion(), nullptr),
              c.receive ? c.receive : kStatusSilPending);
    if (c.graceful) {
      EXPECT_EQ(s->disconnect(nullptr, kDisconnectGraceful, completion()), c.graceful);
    }
    EXPECT_EQ(s->disconnect(nullptr, kDisconnectAbortive, completion()), c.abortive ? c.abortive : kStatusSilPending);
    closeAndRelease(s);
    if (peer >= 0) closePeer(peer);
  }
  EXPECT_TRUE(recorder().waitAllCompleted());
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

TEST_F(StreamSocket, AClosedSocketRefusesEveryOperationAsCancelled) {
  CUnixConnectionSocket* s = newSocket();
  forget(s);
  ASSERT_EQ(s->close(nullptr), kStatusSuccess);  // the caller's reference stays
  EXPECT_EQ(s->currentState(), kConnClosed);
  const SilSockAddress any = anyAddress();
  uint8_t byte = 0;
  uint32_t used = 0;
  int value = 0;
  EXPECT_EQ(s->bind(&any, nullptr), C);
  EXPECT_EQ(s->connect(&any, nullptr, completion()), C);
  EXPECT_EQ(s->send(buffer(&byte, 1), nullptr, completion()), C);
  EXPECT_EQ(s->receive(buffer(&byte, 1), nullptr, completion(), nullptr), C);
  EXPECT_EQ(s->disconnect(nullptr, kDisconnectAbortive, completion()), C);
  EXPECT_EQ(s->getSockOpt(kLevelSocket, 7, &value, sizeof value, &used, nullptr), C);
  EXPECT_EQ(s->close(nullptr), kStatusSilAlreadyRegistered);
  s->release();
  EXPECT_TRUE(recorder().eachCompletedOnce());
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsDestroyed), 1u);
}

// --- construction -------------------------------------------------------------------------------

TEST_F(StreamSocket, CreationChecksFamilyProtocolAndTheCreatedHook) {
  CSocket* s = nullptr;
  EXPECT_EQ(provider()->socket(kSilFamilyIpv4, kSocketTypeStream, 6, 0, &s, 0), kStatusSilInvalidArg);
  EXPECT_EQ(provider()->socket(5, kSocketTypeStream, 0, 0, &s, 0), kStatusSilInvalidArg);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsFailedCreation), 2u);

  static std::atomic<int> seen{-1};
  const SocketCreatedHook hook = [](int32_t fd, uintptr_t) -> Status {
    seen = fd;
    return kStatusSilAccessDenied;
  };
  ASSERT_EQ(provider()->ioctl(kProviderIoctlSetSocketCreatedHook, &hook, sizeof hook, nullptr, 0, nullptr),
            kStatusSuccess);
  EXPECT_EQ(provider()->socket(kSilFamilyIpv6, kSocketTypeStream, 0, 0, &s, 0), kStatusSilAccessDenied);
  EXPECT_GE(seen.load(), 0) << "the hook sees the new descriptor";
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsFailedCreation), 3u);
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsCreated), 0u);
}

TEST_F(StreamSocket, ANewSocketIsListedCreatedAndCarriesTheCallersContext) {
  CSocket* raw = nullptr;
  ASSERT_EQ(SILSock::socket(provider(), kSilFamilyIpv6, kSocketTypeStream, 0, 0x1234, &raw), kStatusSuccess);
  auto* s = static_cast<CUnixConnectionSocket*>(raw);
  EXPECT_TRUE(s->isConnectionSocket());
  EXPECT_FALSE(s->isDatagramSocket());
  EXPECT_EQ(s->currentState(), kConnCreated);
  EXPECT_EQ(s->getContext(), 0x1234u);
  EXPECT_EQ(s->setContext(77), kStatusSuccess);
  uint64_t value = 0;
  EXPECT_EQ(getSocketContext(s, &value), kStatusSuccess);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsCreated), 1u);
  EXPECT_EQ(s->close(nullptr), kStatusSuccess);
  s->release();
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsDestroyed), 1u);
}

// --- bind and addresses ----------------------------------------------------------------------------

TEST_F(StreamSocket, BindRefusesAnotherFamilyAndRecordsTheAddress) {
  CUnixConnectionSocket* s = newSocket(kSilFamilyIpv4);
  const SilSockAddress v6 = anyAddress(kSilFamilyIpv6);
  CCompletionContext* refused = completion();
  EXPECT_EQ(s->bind(&v6, refused), kStatusSilBadAddress);
  EXPECT_EQ(recorder().status(refused), kStatusSilBadAddress);
  EXPECT_EQ(s->currentState(), kConnCreated);
  EXPECT_EQ(s->bind(nullptr, nullptr), kStatusSilInvalidArg);

  const SilSockAddress any = anyAddress();
  EXPECT_EQ(SILSock::bind(s, &any, nullptr), kStatusSuccess);
  EXPECT_EQ(s->currentState(), kConnBound);
  SilSockAddress local{};
  CCompletionContext* got = completion();
  ASSERT_EQ(SILSock::getLocalAddress(s, &local, sizeof local, got), kStatusSuccess);
  EXPECT_EQ(silFamily(local), kSilFamilyIpv4);
  EXPECT_NE(silNetPort(&local), 0) << "the system chose a port";
  EXPECT_EQ(recorder().bytes(got), 8u) << "the used size of an IPv4 socket address";
  EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numBindOpsFailed), 2u);
  EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numBindOpsCompleted), 3u);
}

TEST_F(StreamSocket, AddressesReportTheNeededSizeToASmallBuffer) {
  LoopbackListener listener(AF_INET6);
  ASSERT_TRUE(listener.ok());
  auto c = connectTo(listener, kSilFamilyIpv6);
  SilSockAddress remote{};
  uint8_t small[4];
  CCompletionContext* tooSmall = completion();
  EXPECT_EQ(c.socket->getRemoteAddress(small, sizeof small, tooSmall), kStatusSilBufferTooSmall);
  EXPECT_EQ(recorder().bytes(tooSmall), sizeof(SilSockAddress));
  EXPECT_EQ(c.socket->getRemoteAddress(nullptr, 8, nullptr), kStatusSilInvalidArg);
  ASSERT_EQ(c.socket->getRemoteAddress(&remote, sizeof remote, nullptr), kStatusSuccess);
  const SilSockAddress expected = listener.address();
  EXPECT_EQ(silFamily(remote), kSilFamilyIpv6);
  EXPECT_EQ(silNetPort(&remote), silNetPort(&expected));
  EXPECT_EQ(std::memcmp(remote.m_address.ipv6.addr, expected.m_address.ipv6.addr, 16), 0);
}

// --- options -----------------------------------------------------------------------------------------

TEST_F(StreamSocket, OptionSizesAndUnknownPairs) {
  struct Case {
    const char* name;
    bool set;
    int32_t level, option;
    uint32_t length;
    Status expected;
    uint32_t used;
  };
  const Case cases[] = {
      {"no delay, no room", false, kLevelTcp, 1, 0, kStatusSilBufferTooSmall, 1},
      {"no delay, room", false, kLevelTcp, 1, 4, kStatusSuccess, 1},
      {"receive chunk, short", false, kLevelTcp, 3, 2, kStatusSilBufferTooSmall, 4},
      {"send buffer", false, kLevelSocket, 7, 4, kStatusSuccess, 4},
      {"maximum segment", false, kLevelTcp, 2, 4, kStatusSuccess, 4},
      {"logger cannot be read", false, kLevelSocket, kOptionDebugLogger, 16, kStatusSilInvalidArg, 0},
      {"bound interface cannot be read", false, kLevelIpv4, kOptionBoundInterface, 4, kStatusSilInvalidArg, 0},
      {"address reuse is not a stream option", false, kLevelSocket, SILSOCK_SO_REUSEADDR, 4, kStatusSilInvalidArg,
       0},
      {"unknown level", false, kLevelUdp, 1, 4, kStatusSilInvalidArg, 0},
      {"set receive buffer, short", true, kLevelSocket, 8, 2, kStatusSilMessageTooLong, 4},
      {"set logger, short", true, kLevelSocket, kOptionDebugLogger, 8, kStatusSilMessageTooLong, 16},
      {"set unknown", true, kLevelIpv6, 99, 4, kStatusSilInvalidArg, 0},
  };
  CUnixConnectionSocket* s = newSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t value[16] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t used = 99;
    CCompletionContext* context = completion();
    if (c.set) {
      const int one = 1;
      std::memcpy(value, &one, sizeof one);
      EXPECT_EQ(s->setSockOpt(c.level, c.option, value, c.length, context), c.expected);
    } else {
      EXPECT_EQ(s->getSockOpt(c.level, c.option, c.length ? value : nullptr, c.length, &used, context), c.expected);
      EXPECT_EQ(used, c.used);
    }
    EXPECT_EQ(recorder().status(context), c.expected);
    EXPECT_EQ(recorder().bytes(context), c.used);
  }
  EXPECT_TRUE(recorder().eachCompletedOnce());
  uint32_t used = 0;
  EXPECT_EQ(s->getSockOpt(kLevelSocket, 7, nullptr, 4, &used, nullptr), kStatusSilInvalidArg);
}

TEST_F(StreamSocket, OptionsReachTheDescriptor) {
  CUnixConnectionSocket* s = newSocket();
  const uint8_t on = 1;
  ASSERT_EQ(s->setSockOpt(kLevelTcp, 1, &on, 1, nullptr), kStatusSuccess);
  uint8_t answer[4] = {0x55, 0x55, 0x55, 0x55};
  uint32_t used = 0;
  ASSERT_EQ(s->getSockOpt(kLevelTcp, 1, answer, sizeof answer, &used, nullptr), kStatusSuccess);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(answer[0], 1) << "the no-delay flag as one byte";
  EXPECT_EQ(answer[1], 0) << "the rest of the buffer is cleared";

  const int size = 65536;
  ASSERT_EQ(s->setSockOpt(kLevelSocket, 8, &size, sizeof size, nullptr), kStatusSuccess);
  int read = 0;
  ASSERT_EQ(s->getSockOpt(kLevelSocket, 8, &read, sizeof read, &used, nullptr), kStatusSuccess);
  EXPECT_GE(read, size) << "the system keeps at least what was asked";

  // A value the system refuses comes back as its mapped error.
  const int tiny = 1;
  EXPECT_EQ(s->setSockOpt(kLevelTcp, 2, &tiny, sizeof tiny, nullptr), kStatusSilInvalidArg);

  const uint32_t chunk = 1460;
  const uint32_t zero = 0;
  EXPECT_EQ(s->setSockOpt(kLevelTcp, 3, &zero, sizeof zero, nullptr), kStatusSilInvalidArg);
  ASSERT_EQ(s->setSockOpt(kLevelTcp, 3, &chunk, sizeof chunk, nullptr), kStatusSuccess);
  uint32_t chunkRead = 0;
  ASSERT_EQ(s->getSockOpt(kLevelTcp, 3, &chunkRead, sizeof chunkRead, &used, nullptr), kStatusSuccess);
  EXPECT_EQ(chunkRead, chunk);

  const uint32_t loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  EXPECT_EQ(s->setSockOpt(kLevelIpv4, kOptionBoundInterface, &loopback, sizeof loopback, nullptr), kStatusSuccess);
  const uint32_t missing = 999999;
  EXPECT_EQ(s->setSockOpt(kLevelIpv6, kOptionBoundInterface, &missing, sizeof missing, nullptr), kStatusSilNoDevice);
}

TEST_F(StreamSocket, SocketIoctlIsNotSupportedAndCounted) {
  CUnixConnectionSocket* s = newSocket();
  CCompletionContext* context = completion();
  uint32_t returned = 5;
  EXPECT_EQ(SILSock::socketIoctl(s, 1, nullptr, 0, nullptr, 0, &returned, context), kStatusSilNotSupported);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(recorder().status(context), kStatusSilNotSupported);
  for (auto counter : {&ConnectionSocketStats::numSocketIoctlOpsStarted, &ConnectionSocketStats::numSocketIoctlOpsCompleted,
                       &ConnectionSocketStats::numSocketIoctlOpsFailed}) {
    EXPECT_EQ(socketCounter(s, counter), 1u);
    const uint64_t aggregate = counterValue(provider()->lockStats()->connectionSocketStats.*counter);
    provider()->unlockStats();
    EXPECT_EQ(aggregate, 1u);
  }
}

// --- protection ---------------------------------------------------------------------------------

std::atomic<int> g_protectCalls{0};
std::atomic<int> g_protectedDescriptor{-1};
Status countingProtect(int32_t fd) {
  g_protectCalls.fetch_add(1);
  g_protectedDescriptor = fd;
  return kStatusSuccess;
}

TEST_F(StreamSocket, ProtectionIsRegisteredAppliedAndUndoneAtClose) {
  g_protectCalls = 0;
  const ProtectFunction protect = &countingProtect;
  ASSERT_EQ(provider()->ioctl(kProviderIoctlSetProtectFunction, &protect, sizeof protect, nullptr, 0, nullptr),
            kStatusSuccess);
  CUnixConnectionSocket* s = newSocket();
  const uint8_t zero = 0;
  const uint8_t one = 1;
  EXPECT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &zero, 1, nullptr), kStatusSilInvalidArg);
  uint8_t flag = 9;
  uint32_t used = 0;
  ASSERT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &flag, 1, &used, nullptr), kStatusSuccess);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &one, 1, nullptr), kStatusSuccess);
  EXPECT_EQ(g_protectCalls.load(), 1);
  EXPECT_GE(g_protectedDescriptor.load(), 0);
  ASSERT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &flag, 1, &used, nullptr), kStatusSuccess);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &one, 1, nullptr), kStatusSuccess);
  provider()->onNetworkChanged();
  EXPECT_EQ(g_protectCalls.load(), 2) << "one registration, applied again on a network change";

  closeAndRelease(s);
  EXPECT_EQ(provider()->removeProtectionRegistration(s), kStatusSilFailure) << "the close removed it";
  provider()->onNetworkChanged();
  EXPECT_EQ(g_protectCalls.load(), 2);
  EXPECT_EQ(providerCounter(&ProviderStats::numConnectionSocketsDestroyed), 1u);
}

// --- debug logger and traces -------------------------------------------------------------------------

TEST_F(StreamSocket, AnAttachedLoggerTracesSystemCallsInItsCategory) {
  krv::testing::EventCapture events;
  CUnixConnectionSocket* s = newSocket();
  DebugLoggerRef none;
  EXPECT_EQ(s->setSockOpt(kLevelSocket, kOptionDebugLogger, &none, sizeof none, nullptr), kStatusSilInvalidArg);
  const SilSockAddress any = anyAddress();
  ASSERT_EQ(s->bind(&any, nullptr), kStatusSuccess);
  EXPECT_EQ(events.count(EV_SIL_BSD_ADDRESS_OPERATION_PASS), 0u) << "no logger, no trace";

  auto logger = std::make_shared<DebugLogger>(DebugLogger{"flow-7", 42});
  CCompletionContext* context = completion();
  ASSERT_EQ(s->setSockOpt(kLevelSocket, kOptionDebugLogger, &logger, sizeof logger, context), kStatusSuccess);
  EXPECT_EQ(recorder().bytes(context), 8u);
  int value = 0;
  uint32_t used = 0;
  ASSERT_EQ(s->getSockOpt(kLevelSocket, 7, &value, sizeof value, &used, nullptr), kStatusSuccess);
  SilSockAddress local{};
  ASSERT_EQ(s->getLocalAddress(&local, sizeof local, nullptr), kStatusSuccess);
  const auto options = events.withId(EV_SIL_BSD_SOCKET_OPERATION_PASS_INT.id);
  ASSERT_EQ(options.size(), 1u) << events.dump();
  EXPECT_EQ(options[0].category, 42u);
  EXPECT_EQ(options[0].arguments.front().text(), "flow-7");
  EXPECT_EQ(options[0].arguments[1].text(), "get");
  EXPECT_EQ(static_cast<int>(options[0].arguments[6].u32()), 0);
  EXPECT_EQ(options[0].arguments.back().text(), "getSockOpt");
  const auto names = events.withId(EV_SIL_BSD_ADDRESS_OPERATION_PASS.id);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].arguments[1].text(), "getsockname");
  EXPECT_EQ(names[0].arguments.back().text(), "getLocalAddress");

  closeAndRelease(s);
  const auto closes = events.withId(EV_SIL_BSD_OPERATION_PASS.id);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].arguments[1].text(), "close");
  EXPECT_EQ(closes[0].arguments.back().text(), "readyForReleaseCallback");
}

TEST(StreamSocketEvents, TheTableIsWellFormedAndCatalogued) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kConnectionSocketEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kConnectionSocketEvents));
}

// --- event callbacks ---------------------------------------------------------------------------------

Status ignoreData(CConnectionSocket*, int32_t, CSGBuffer*, uint32_t, uint64_t* consumed) {
  *consumed = 0;
  return kStatusSuccess;
}
void ignoreDisconnect(CConnectionSocket*, uint32_t) {}

TEST_F(StreamSocket, CallbackRegistrationRules) {
  CUnixConnectionSocket* s = newSocket();
  EXPECT_EQ(s->registerEventCallbacks(nullptr, nullptr, nullptr), kStatusSilInvalidArg);
  int reserved = 0;
  EXPECT_EQ(s->registerEventCallbacks(&ignoreData, nullptr, &reserved), kStatusSilInvalidArg);
  ASSERT_EQ(registerConnectionEventCallbacks(s, &ignoreData, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(s->registerEventCallbacks(&ignoreData, &ignoreDisconnect, nullptr), kStatusSilAlreadyRegistered);
  ASSERT_EQ(s->registerEventCallbacks(nullptr, &ignoreDisconnect, nullptr), kStatusSuccess);
  EXPECT_EQ(s->deregisterEventCallback(1, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(s->deregisterEventCallback(kEventReceive | 1, nullptr), kStatusSilInvalidArg);
  CCompletionContext* context = completion();
  EXPECT_EQ(SILSock::deregisterEventCallback(s, kEventReceive | kEventDisconnect, context), kStatusSuccess);
  EXPECT_EQ(recorder().times(context), 1);
  EXPECT_EQ(s->deregisterEventCallback(kEventReceive, nullptr), kStatusSuccess) << "nothing registered is skipped";
  ASSERT_EQ(s->registerEventCallbacks(&ignoreData, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numRegisterEventCallbacksOpsFailed), 3u);
  EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numDeregisterEventCallbackOpsCompleted), 4u);

  const SilSockAddress any = anyAddress();
  ASSERT_EQ(s->bind(&any, nullptr), kStatusSuccess);
  CCompletionContext* closing = completion();
  ASSERT_EQ(s->close(closing), kStatusSilPending);
  EXPECT_EQ(s->registerEventCallbacks(nullptr, &ignoreDisconnect, nullptr), kStatusSilCancelled);
  EXPECT_EQ(s->deregisterEventCallback(kEventReceive, nullptr), kStatusSilCancelled);
  forget(s);
  s->release();  // the callback's reference goes with the caller's; the close completes
  EXPECT_TRUE(recorder().waitCompleted(closing));
  EXPECT_EQ(recorder().status(closing), kStatusSuccess);
}

// --- statistics -----------------------------------------------------------------------------------------

void appendLine(void* context, const char* text) { static_cast<std::string*>(context)->append(text); }

TEST_F(StreamSocket, TheDumpStartsWithTheAddressPairAndListsEveryCounter) {
  CUnixConnectionSocket* s = newSocket();
  std::string text;
  s->dumpStats(&appendLine, &text);
  const std::string first = text.substr(0, text.find("\r\n") + 2);
  EXPECT_EQ(first, "<unspecified> <-> <unspecified>\r\n");
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 45u);
  EXPECT_NE(text.find("connectionSocketStats->numDisconnectEventCallbacks = 0\r\n"), std::string::npos);
  s->dumpStats(nullptr, &text);

  LoopbackListener listener;
  auto c = connectTo(listener);
  std::string connected;
  c.socket->dumpStats(&appendLine, &connected);
  const SilSockAddress target = listener.address();
  const std::string port = ":" + std::to_string(silNetPort(&target)) + "\r\n";
  const std::string pair = connected.substr(0, connected.find("\r\n") + 2);
  EXPECT_NE(pair.find("127.0.0.1" + port), std::string::npos) << pair;
  EXPECT_NE(connected.find("connectionSocketStats->numConnectOpsCompleted = 1\r\n"), std::string::npos);

  std::string all;
  SILSock::dumpStats(&appendLine, &all);
  EXPECT_NE(all.find("\r\nConnection Socket #1\r\n"), std::string::npos);
  EXPECT_NE(all.find("providerStats->connectionSocketStats->numConnectOpsCompleted = 1\r\n"), std::string::npos);
}

// --- close ---------------------------------------------------------------------------------------------

TEST_F(StreamSocket, AnAsynchronousCloseCompletesOnceTheLastReferenceGoes) {
  CUnixConnectionSocket* s = newSocket();
  forget(s);
  CCompletionContext* foreign = nullptr;
  {
    CUnixProvider* other = nullptr;
    ASSERT_EQ(CUnixProvider::create(&other), kStatusSuccess);
    CCompletionContextFactory* f = nullptr;
    ASSERT_EQ(other->getCompletionContextFactory(&f), kStatusSuccess);
    krv::testing::SilCompletionRecorder otherRecorder(f);
    foreign = otherRecorder.make();
    EXPECT_EQ(s->close(foreign), kStatusSilInvalidArg);
    EXPECT_EQ(otherRecorder.status(foreign), kStatusSilInvalidArg);
    f->release();
    // otherRecorder releases its context, then the provider goes.
    other->release();
  }
  CCompletionContext* closing = completion();
  ASSERT_EQ(s->close(closing), kStatusSilPending);
  CCompletionContext* second = completion();
  EXPECT_EQ(s->close(second), kStatusSilAlreadyRegistered);
  EXPECT_EQ(recorder().status(second), kStatusSilAlreadyRegistered);
  ASSERT_TRUE(waitState(s, kConnClosed));
  EXPECT_EQ(recorder().times(closing), 0) << "the caller still holds the socket";
  s->release();
  ASSERT_TRUE(recorder().waitCompleted(closing));
  EXPECT_EQ(recorder().status(closing), kStatusSuccess);
  EXPECT_TRUE(waitDestroyed(1));
  EXPECT_EQ(counterValue(provider()->lockStats()->connectionSocketStats.numCloseSocketOpsCompleted), 3u);
  provider()->unlockStats();
}

void noteDisconnect(CConnectionSocket*, uint32_t kind);
std::atomic<int> g_disconnects{0};
void noteDisconnect(CConnectionSocket*, uint32_t) { g_disconnects.fetch_add(1); }

TEST_F(StreamSocket, ReleasingTheLastReferenceClosesASocketWithCallbacks) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  ASSERT_EQ(c.socket->registerEventCallbacks(&ignoreData, &noteDisconnect, nullptr), kStatusSuccess);
  forget(c.socket);
  c.socket->release();
  int error = -1;
  EXPECT_TRUE(krv::testing::peerReadToEnd(c.peer, &error).empty());
  EXPECT_EQ(error, 0) << "the socket closed its descriptor";
  EXPECT_TRUE(waitDestroyed(1));
}

TEST_F(StreamSocket, ACloseAfterAnAbortiveDisconnectDoesNotCloseTheDescriptorAgain) {
  krv::testing::EventCapture events;
  LoopbackListener listener;
  auto c = connectTo(listener);
  attachLogger(c.socket, "abort");
  ASSERT_EQ(c.socket->disconnect(nullptr, kDisconnectAbortive, nullptr), kStatusSuccess);
  EXPECT_EQ(c.socket->currentState(), kConnAbortedDescriptorClosed);
  EXPECT_EQ(events.count(EV_SIL_BSD_SET_SOCKET_OPERATION_PASS_LINGER), 1u);
  CCompletionContext* closing = completion();
  ASSERT_EQ(c.socket->close(closing), kStatusSilPending);
  EXPECT_TRUE(waitState(c.socket, kConnClosed));
  forget(c.socket);
  c.socket->release();
  ASSERT_TRUE(recorder().waitCompleted(closing));
  size_t closes = 0;
  for (const auto& e : events.withId(EV_SIL_BSD_OPERATION_PASS.id)) closes += e.arguments[1].text() == "close";
  EXPECT_EQ(closes, 1u);
}

// Without the manager that watches it (the layer stopped), a close still
// closes the descriptor, fails what waits and completes.
TEST_F(StreamSocket, ACloseWithoutAManagerClosesTheDescriptorAndCompletes) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  std::vector<uint8_t> in(16);
  CCompletionContext* receiving = completion();
  ASSERT_EQ(c.socket->receive(buffer(in), nullptr, receiving, nullptr), kStatusSilPending);
  ReadySocketManager* m = withdrawReadyManager();
  ASSERT_EQ(m, manager());
  CCompletionContext* closing = completion();
  EXPECT_EQ(c.socket->close(closing), kStatusSilPending);
  // A readiness call that the manager thread had begun before the withdrawal
  // may still run: the last operation to end then finishes the close.
  ASSERT_TRUE(recorder().waitCompleted(receiving));
  EXPECT_EQ(recorder().status(receiving), kStatusSilCancelled);
  EXPECT_TRUE(waitState(c.socket, kConnClosed));
  forget(c.socket);
  c.socket->release();
  EXPECT_TRUE(recorder().waitCompleted(closing));
  int error = -1;
  EXPECT_TRUE(krv::testing::peerReadToEnd(c.peer, &error).empty());
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(publishReadyManager(m));
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

}  // namespace
