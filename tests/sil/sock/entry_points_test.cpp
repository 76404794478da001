// The socket layer's C-style entry points: what they do with null and
// wrong-kind objects, that they forward everything else unchanged, and the
// default provider and factory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sil/sock/layer_state.h"
#include "sil/sock/socket.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"

namespace entry_points_test {

using krv::testing::FakeConnectionSocket;
using krv::testing::FakeDatagramSocket;
using krv::testing::FakeSocketCall;
using namespace SILSock;

uint64_t a(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Records each completion of a callback context.
struct Completions {
  int count = 0;
  Status status = kStatusSuccess;
  uint64_t bytes = 0;

  static void callback(CCompletionContext* context, void* user) {
    auto* self = static_cast<Completions*>(user);
    ++self->count;
    context->getStatus(&self->status);
    context->getBytes(&self->bytes);
  }
};

class SilSockEntryPoints : public krv::testing::SilSockTest {
 protected:
  void SetUp() override {
    SilSockTest::SetUp();
    context_ = createCallbackContext(factory(), &Completions::callback, &completions_);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    release(context_);
    SilSockTest::TearDown();
  }

  Completions completions_;
  CCompletionContext* context_ = nullptr;
};

struct RefusalCase {
  const char* name;
  std::function<Status(CSocket* socket, CCompletionContext* context)> call;
};

// Every entry point that takes a socket and a completion context.
std::vector<RefusalCase> contextEntries() {
  static SilSockAddress address{};
  static uint8_t buffer[64];
  static uint32_t length = 7;
  static uint64_t bytes = 7;
  return {
      {"close", [](CSocket* s, CCompletionContext* c) { return close(s, c); }},
      {"getSockOpt", [](CSocket* s, CCompletionContext* c) { return getSockOpt(s, 0xFFFF, 7, buffer, 4, &length, c); }},
      {"setSockOpt", [](CSocket* s, CCompletionContext* c) { return setSockOpt(s, 0xFFFF, 7, buffer, 4, c); }},
      {"socketIoctl",
       [](CSocket* s, CCompletionContext* c) { return socketIoctl(s, 1, buffer, 4, buffer, 4, &length, c); }},
      {"bind", [](CSocket* s, CCompletionContext* c) { return bind(s, &address, c); }},
      {"getLocalAddress", [](CSocket* s, CCompletionContext* c) { return getLocalAddress(s, buffer, 28, c); }},
      {"connect", [](CSocket* s, CCompletionContext* c) { return connect(s, &address, nullptr, c); }},
      {"getRemoteAddress", [](CSocket* s, CCompletionContext* c) { return getRemoteAddress(s, buffer, 28, c); }},
      {"send", [](CSocket* s, CCompletionContext* c) { return send(s, nullptr, nullptr, c); }},
      {"sendTo", [](CSocket* s, CCompletionContext* c) { return sendTo(s, nullptr, nullptr, &address, 0, nullptr, c); }},
      {"deregisterEventCallback", [](CSocket* s, CCompletionContext* c) { return deregisterEventCallback(s, 256, c); }},
      {"disconnect", [](CSocket* s, CCompletionContext* c) { return disconnect(s, nullptr, 0, c); }},
      {"receive", [](CSocket* s, CCompletionContext* c) { return receive(s, nullptr, nullptr, c, &bytes); }},
  };
}

TEST_F(SilSockEntryPoints, NullSocketCompletesTheContextWithInvalidArgument) {
  for (const RefusalCase& c : contextEntries()) {
    SCOPED_TRACE(c.name);
    completions_ = {};
    EXPECT_EQ(c.call(nullptr, context_), kStatusSilInvalidArg);
    EXPECT_EQ(completions_.count, 1);
    EXPECT_EQ(completions_.status, kStatusSilInvalidArg);
    EXPECT_EQ(completions_.bytes, 0u);
    // Without a context the refusal is only returned.
    EXPECT_EQ(c.call(nullptr, nullptr), kStatusSilInvalidArg);
  }
}

TEST_F(SilSockEntryPoints, WrongSocketKindBehavesAsNull) {
  auto* datagram = new FakeDatagramSocket();
  auto* connection = new FakeConnectionSocket();
  const struct {
    const char* name;
    CSocket* socket;
  } wrong[] = {{"sendTo", connection}, {"disconnect", datagram}, {"receive", datagram}};
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    for (const RefusalCase& c : contextEntries()) {
      if (std::string(c.name) != w.name) continue;
      completions_ = {};
      EXPECT_EQ(c.call(w.socket, context_), kStatusSilInvalidArg);
      EXPECT_EQ(completions_.count, 1);
      EXPECT_EQ(completions_.status, kStatusSilInvalidArg);
    }
  }
  EXPECT_EQ(registerDatagramEventCallbacks(connection, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(registerConnectionEventCallbacks(datagram, nullptr, nullptr, nullptr), kStatusSilInvalidArg);
  EXPECT_TRUE(datagram->calls.empty());
  EXPECT_TRUE(connection->calls.empty());
  EXPECT_EQ(asDatagramSocket(connection), nullptr);
  EXPECT_EQ(asConnectionSocket(datagram), nullptr);
  EXPECT_EQ(asDatagramSocket(datagram), datagram);
  EXPECT_EQ(asConnectionSocket(connection), connection);
  datagram->release();
  connection->release();
}

TEST_F(SilSockEntryPoints, NullObjectsWithoutContexts) {
  uint32_t u32 = 9;
  uint64_t u64 = 9;
  Status status = kStatusSuccess;
  CSocket* socketOut = reinterpret_cast<CSocket*>(&u64);
  CSGBuffer* bufferOut = reinterpret_cast<CSGBuffer*>(&u64);

  EXPECT_EQ(shutdownProvider(nullptr, context_), kStatusSilInvalidArg);
  EXPECT_EQ(completions_.count, 0) << "a provider entry point does not complete the context";
  EXPECT_EQ(isProviderShutDown(nullptr, &u32), kStatusSilInvalidArg);
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(socket(nullptr, 2, 1, 0, 0, &socketOut), kStatusSilInvalidArg);
  EXPECT_EQ(socketOut, nullptr);
  EXPECT_EQ(createSGBuffer(nullptr, nullptr, 0, &bufferOut), kStatusSilInvalidArg);
  EXPECT_EQ(bufferOut, nullptr);
  EXPECT_EQ(providerIoctl(nullptr, 1, nullptr, 0, nullptr, 0, nullptr), kStatusSilInvalidArg);

  u64 = 9;
  EXPECT_EQ(getSocketContext(nullptr, &u64), kStatusSilInvalidArg);
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(setSocketContext(nullptr, 1), kStatusSilInvalidArg);
  EXPECT_EQ(registerDatagramEventCallbacks(nullptr, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(registerConnectionEventCallbacks(nullptr, nullptr, nullptr, nullptr), kStatusSilInvalidArg);

  EXPECT_EQ(addRef(static_cast<CProvider*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(addRef(static_cast<CSocket*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(addRef(static_cast<CCompletionContextFactory*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(release(static_cast<CProvider*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(release(static_cast<CSocket*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(release(static_cast<CCompletionContext*>(nullptr)), kStatusSilInvalidArg);
  EXPECT_EQ(release(static_cast<CSGBuffer*>(nullptr)), kStatusSilInvalidArg);

  EXPECT_EQ(createCallbackContext(nullptr, &Completions::callback, nullptr), nullptr);
  EXPECT_EQ(createEventContext(nullptr), nullptr);
  EXPECT_EQ(getCompletionStatus(nullptr, &status), kStatusSilInvalidArg);
  EXPECT_EQ(status, kStatusSilInvalidArg);
  u64 = 9;
  EXPECT_EQ(getCompletionBytes(nullptr, &u64), kStatusSilInvalidArg);
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(resetCompletionContext(nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(signalCompletion(nullptr, 0, 0), kStatusSilInvalidArg);
  EXPECT_EQ(validateCompletionContext(nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(setCompletionCallback(nullptr, &Completions::callback, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(waitForCompletion(nullptr, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(asCallbackContext(nullptr), nullptr);
  EXPECT_EQ(asEventContext(nullptr), nullptr);

  u64 = 9;
  EXPECT_EQ(sgBufferAdd(nullptr, nullptr, 0), kStatusSilInvalidArg);
  EXPECT_EQ(sgBufferCopy(nullptr, &u32, &u64), kStatusSilInvalidArg);
  EXPECT_EQ(u64, 0u);
  u64 = 9;
  EXPECT_EQ(sgBufferGetLength(nullptr, &u64), kStatusSilInvalidArg);
  EXPECT_EQ(u64, 0u);
}

TEST_F(SilSockEntryPoints, SocketEntriesForwardTheirArgumentsUnchanged) {
  auto* datagram = new FakeDatagramSocket();
  auto* connection = new FakeConnectionSocket();
  datagram->result = kStatusSilTimeout;
  connection->result = kStatusSilHostDown;
  SilSockAddress address{};
  uint8_t buffer[32];
  uint32_t length = 0;
  uint64_t bytes = 0;
  int reserved = 0;
  auto* sg = reinterpret_cast<CSGBuffer*>(&bytes);  // only passed on, never used
  ConnectionReceiveCallback receiveCallback = [](CConnectionSocket*, int32_t, CSGBuffer*, uint32_t, uint64_t*) {
    return kStatusSuccess;
  };
  DisconnectCallback disconnectCallback = [](CConnectionSocket*, uint32_t) {};
  DatagramReceiveCallback datagramCallback = [](CDatagramSocket*, int32_t, CSGBuffer*, uint32_t,
                                                const SilSockAddress*) {};

  const struct {
    CSocket* socket;
    std::function<Status()> call;
    FakeSocketCall expected;
  } cases[] = {
      {datagram, [&] { return close(datagram, context_); }, {"close", {a(context_)}}},
      {datagram,
       [&] { return getSockOpt(datagram, 41, 25, buffer, 4, &length, context_); },
       {"getSockOpt", {41, 25, a(buffer), 4, a(&length), a(context_)}}},
      {connection,
       [&] { return setSockOpt(connection, 0xFFFF, SILSOCK_SO_PROTECT_FROM_VPN, buffer, 1, context_); },
       {"setSockOpt", {0xFFFF, 0x8000, a(buffer), 1, a(context_)}}},
      {connection,
       [&] { return socketIoctl(connection, 3, buffer, 2, buffer + 8, 4, &length, nullptr); },
       {"socketIoctl", {3, a(buffer), 2, a(buffer + 8), 4, a(&length), 0}}},
      {connection, [&] { return setSocketContext(connection, 77); }, {"setContext", {77}}},
      {datagram, [&] { return bind(datagram, &address, context_); }, {"bind", {a(&address), a(context_)}}},
      {connection,
       [&] { return getLocalAddress(connection, buffer, 28, context_); },
       {"getLocalAddress", {a(buffer), 28, a(context_)}}},
      {datagram,
       [&] { return connect(datagram, &address, &reserved, context_); },
       {"connect", {a(&address), a(&reserved), a(context_)}}},
      {connection,
       [&] { return connect(connection, &address, nullptr, context_); },
       {"connect", {a(&address), 0, a(context_)}}},
      {datagram,
       [&] { return getRemoteAddress(datagram, buffer, 8, context_); },
       {"getRemoteAddress", {a(buffer), 8, a(context_)}}},
      {connection,
       [&] { return getRemoteAddress(connection, buffer, 28, nullptr); },
       {"getRemoteAddress", {a(buffer), 28, 0}}},
      {datagram, [&] { return send(datagram, sg, nullptr, context_); }, {"send", {a(sg), 0, a(context_)}}},
      {connection, [&] { return send(connection, sg, &reserved, context_); }, {"send", {a(sg), a(&reserved), a(context_)}}},
      {datagram,
       [&] { return sendTo(datagram, sg, nullptr, &address, 12, buffer, context_); },
       {"sendTo", {a(sg), 0, a(&address), 12, a(buffer), a(context_)}}},
      {datagram,
       [&] { return registerDatagramEventCallbacks(datagram, datagramCallback); },
       {"registerEventCallbacks", {a(reinterpret_cast<const void*>(datagramCallback))}}},
      {datagram,
       [&] { return deregisterEventCallback(datagram, 256, context_); },
       {"deregisterEventCallback", {256, a(context_)}}},
      {connection,
       [&] { return deregisterEventCallback(connection, 64, context_); },
       {"deregisterEventCallback", {64, a(context_)}}},
      {connection,
       [&] { return disconnect(connection, nullptr, 1, context_); },
       {"disconnect", {0, 1, a(context_)}}},
      {connection,
       [&] { return receive(connection, sg, nullptr, context_, &bytes); },
       {"receive", {a(sg), 0, a(context_), a(&bytes)}}},
      {connection,
       [&] { return registerConnectionEventCallbacks(connection, receiveCallback, disconnectCallback, nullptr); },
       {"registerEventCallbacks",
        {a(reinterpret_cast<const void*>(receiveCallback)), a(reinterpret_cast<const void*>(disconnectCallback)), 0}}},
  };
  for (const auto& c : cases) {
    std::vector<FakeSocketCall>& calls = c.socket == datagram ? datagram->calls : connection->calls;
    const Status expectedResult = c.socket == datagram ? datagram->result : connection->result;
    calls.clear();
    SCOPED_TRACE(c.expected.name);
    EXPECT_EQ(c.call(), expectedResult);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.expected.name);
    EXPECT_EQ(calls[0].args, c.expected.args);
  }
  EXPECT_EQ(completions_.count, 0) << "a forwarded call leaves completion to the socket";

  datagram->userContext = 0x1234;
  uint64_t value = 0;
  EXPECT_EQ(getSocketContext(datagram, &value), kStatusSuccess);
  EXPECT_EQ(value, 0x1234u);
  datagram->release();
  connection->release();
}

TEST_F(SilSockEntryPoints, DefaultProviderAndFactoryHandOutOneReferencePerCall) {
  CProvider* first = nullptr;
  CProvider* second = nullptr;
  const uint32_t before = provider()->referenceCount();
  ASSERT_EQ(getDefaultProvider(&first), kStatusSuccess);
  ASSERT_EQ(getDefaultProvider(&second), kStatusSuccess);
  EXPECT_EQ(first, provider());
  EXPECT_EQ(second, provider());
  EXPECT_EQ(provider()->referenceCount(), before + 2);
  release(first);
  release(second);
  EXPECT_EQ(provider()->referenceCount(), before);

  CCompletionContextFactory* factoryRef = nullptr;
  ASSERT_EQ(getDefaultCompletionContextFactory(&factoryRef), kStatusSuccess);
  EXPECT_EQ(factoryRef, factory());
  release(factoryRef);
  EXPECT_EQ(getDefaultProvider(nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(getDefaultCompletionContextFactory(nullptr), kStatusSilInvalidArg);
}

TEST_F(SilSockEntryPoints, CreateProviderOnlyInVersionOne) {
  CProvider* made = reinterpret_cast<CProvider*>(this);
  EXPECT_EQ(createProvider(2, &made), kStatusSilInvalidArg);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(createProvider(1, nullptr), kStatusSilInvalidArg);
  ASSERT_EQ(createProvider(1, &made), kStatusSuccess);
  EXPECT_NE(made, static_cast<CProvider*>(provider()));
  EXPECT_EQ(providerListCount(), 2u);
  release(made);
  EXPECT_EQ(providerListCount(), 1u);
}

TEST_F(SilSockEntryPoints, ReleasingAContextDestroysItAtOnce) {
  CCompletionContext* context = createEventContext(factory());
  ASSERT_NE(context, nullptr);
  const uint64_t destroyedBefore = counterValue(provider()->lockStats()->numEventCompletionContextsDestroyed);
  provider()->unlockStats();
  EXPECT_EQ(release(context), kStatusSuccess);
  EXPECT_EQ(counterValue(provider()->lockStats()->numEventCompletionContextsDestroyed), destroyedBefore + 1);
  provider()->unlockStats();
}

TEST_F(SilSockEntryPoints, ContextEntriesCheckTheContextKind) {
  CCompletionContext* event = createEventContext(factory());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(setCompletionCallback(event, &Completions::callback, nullptr), kStatusSilInvalidArg);
  const uint64_t zero = 0;
  EXPECT_EQ(waitForCompletion(context_, &zero), kStatusSilInvalidArg);
  EXPECT_EQ(waitForCompletion(event, &zero), kStatusSilTimeout);
  EXPECT_EQ(asEventContext(event), event);
  EXPECT_EQ(asCallbackContext(event), nullptr);
  EXPECT_EQ(asCallbackContext(context_), context_);

  EXPECT_EQ(signalCompletion(event, kStatusSilCancelled, 12), kStatusSuccess);
  Status status = kStatusSuccess;
  uint64_t bytes = 0;
  EXPECT_EQ(getCompletionStatus(event, &status), kStatusSuccess);
  EXPECT_EQ(getCompletionBytes(event, &bytes), kStatusSuccess);
  EXPECT_EQ(status, kStatusSilCancelled);
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(waitForCompletion(event, nullptr), kStatusSuccess);
  EXPECT_EQ(resetCompletionContext(event), kStatusSuccess);
  EXPECT_EQ(waitForCompletion(event, &zero), kStatusSilTimeout);
  EXPECT_EQ(validateCompletionContext(event), kStatusSuccess);
  // A null callback is refused by the context but the entry point answers 0.
  EXPECT_EQ(setCompletionCallback(context_, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(signalCompletion(context_, 0, 0), kStatusSuccess);
  EXPECT_EQ(completions_.count, 1) << "the old callback was kept";
  release(event);
}

TEST(SilSockDefaults, BeforeTheLayerStartsNothingIsHandedOut) {
  CProvider* provider = reinterpret_cast<CProvider*>(&provider);
  EXPECT_EQ(getDefaultProvider(&provider), kStatusSilNotStarted);
  EXPECT_EQ(provider, nullptr);
  CCompletionContextFactory* factory = reinterpret_cast<CCompletionContextFactory*>(&factory);
  EXPECT_EQ(getDefaultCompletionContextFactory(&factory), kStatusSilNotStarted);
  EXPECT_EQ(factory, nullptr);
}

}  // namespace entry_points_test
