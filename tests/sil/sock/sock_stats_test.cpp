// Statistics of the socket layer: counter updates and the text of the dump
// that the diagnostic dump stores as "silSockStats.txt".
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/sock_stats.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using krv::testing::FakeConnectionSocket;
using krv::testing::FakeDatagramSocket;
using namespace SILSock;

struct Sink {
  std::string text;
  std::vector<std::string> calls;

  static void write(void* context, const char* line) {
    auto* self = static_cast<Sink*>(context);
    self->text += line;
    self->calls.emplace_back(line);
  }
};

// Lines written with "\n" in the test, "\r\n" in the dump.
std::string crlf(const std::string& lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The counters of a provider that made its factory and internal context and
// served one ioctl with an unsupported code.
const char kProviderGolden[] = R"(providerStats->numCompletionContextFactoriesCreated = 1
providerStats->numCompletionContextFactoriesDestroyed = 0
providerStats->numCompletionContextFactoriesFailedCreation = 0
providerStats->numCompletionContextsCreated = 0
providerStats->numCompletionContextsDestroyed = 0
providerStats->numCompletionContextsFailedCreation = 0
providerStats->numEventCompletionContextsCreated = 1
providerStats->numEventCompletionContextsDestroyed = 0
providerStats->numEventCompletionContextsFailedCreation = 0
providerStats->numCallbackCompletionContextsCreated = 0
providerStats->numCallbackCompletionContextsDestroyed = 0
providerStats->numCallbackCompletionContextsFailedCreation = 0
providerStats->numDatagramSocketsCreated = 0
providerStats->numDatagramSocketsDestroyed = 0
providerStats->numDatagramSocketsFailedCreation = 0
providerStats->numConnectionSocketsCreated = 0
providerStats->numConnectionSocketsDestroyed = 0
providerStats->numConnectionSocketsFailedCreation = 0
providerStats->numSGBuffersCreated = 0
providerStats->numSGBuffersDestroyed = 0
providerStats->numSGBuffersFailedCreation = 0
providerStats->numIoctlOpsStarted = 1
providerStats->numIoctlOpsCompleted = 1
providerStats->numIoctlOpsFailed = 1
providerStats->numShutdownOpsStarted = 0
providerStats->numShutdownOpsCompleted = 0
providerStats->numShutdownOpsFailed = 0
providerStats->datagramSocketStats->numCloseSocketOpsStarted = 0
providerStats->datagramSocketStats->numCloseSocketOpsCompleted = 0
providerStats->datagramSocketStats->numCloseSocketOpsFailed = 0
providerStats->datagramSocketStats->numGetSockOptOpsStarted = 0
providerStats->datagramSocketStats->numGetSockOptOpsCompleted = 0
providerStats->datagramSocketStats->numGetSockOptOpsFailed = 0
providerStats->datagramSocketStats->numSetSockOptOpsStarted = 0
providerStats->datagramSocketStats->numSetSockOptOpsCompleted = 0
providerStats->datagramSocketStats->numSetSockOptOpsFailed = 0
providerStats->datagramSocketStats->numSocketIoctlOpsStarted = 0
providerStats->datagramSocketStats->numSocketIoctlOpsCompleted = 0
providerStats->datagramSocketStats->numSocketIoctlOpsFailed = 0
providerStats->datagramSocketStats->numBindOpsStarted = 0
providerStats->datagramSocketStats->numBindOpsCompleted = 0
providerStats->datagramSocketStats->numBindOpsFailed = 0
providerStats->datagramSocketStats->numGetLocalAddressOpsStarted = 0
providerStats->datagramSocketStats->numGetLocalAddressOpsCompleted = 0
providerStats->datagramSocketStats->numGetLocalAddressOpsFailed = 0
providerStats->datagramSocketStats->numConnectOpsStarted = 0
providerStats->datagramSocketStats->numConnectOpsCompleted = 0
providerStats->datagramSocketStats->numConnectOpsFailed = 0
providerStats->datagramSocketStats->numGetRemoteAddressOpsStarted = 0
providerStats->datagramSocketStats->numGetRemoteAddressOpsCompleted = 0
providerStats->datagramSocketStats->numGetRemoteAddressOpsFailed = 0
providerStats->datagramSocketStats->numSendToOpsStarted = 0
providerStats->datagramSocketStats->numSendToOpsCompleted = 0
providerStats->datagramSocketStats->numSendToOpsFailed = 0
providerStats->datagramSocketStats->numSendToBytesTransferred = 0
providerStats->datagramSocketStats->numSendOpsStarted = 0
providerStats->datagramSocketStats->numSendOpsCompleted = 0
providerStats->datagramSocketStats->numSendOpsFailed = 0
providerStats->datagramSocketStats->numSendBytesTransferred = 0
providerStats->datagramSocketStats->numRegisterEventCallbacksOpsStarted = 0
providerStats->datagramSocketStats->numRegisterEventCallbacksOpsCompleted = 0
providerStats->datagramSocketStats->numRegisterEventCallbacksOpsFailed = 0
providerStats->datagramSocketStats->numDeregisterEventCallbackOpsStarted = 0
providerStats->datagramSocketStats->numDeregisterEventCallbackOpsCompleted = 0
providerStats->datagramSocketStats->numDeregisterEventCallbackOpsFailed = 0
providerStats->datagramSocketStats->numReceiveFromEventCallbacks = 0
providerStats->datagramSocketStats->numReceiveFromEventCallbackBytes = 0
providerStats->connectionSocketStats->numCloseSocketOpsStarted = 0
providerStats->connectionSocketStats->numCloseSocketOpsCompleted = 0
providerStats->connectionSocketStats->numCloseSocketOpsFailed = 0
providerStats->connectionSocketStats->numGetSockOptOpsStarted = 0
providerStats->connectionSocketStats->numGetSockOptOpsCompleted = 0
providerStats->connectionSocketStats->numGetSockOptOpsFailed = 0
providerStats->connectionSocketStats->numSetSockOptOpsStarted = 0
providerStats->connectionSocketStats->numSetSockOptOpsCompleted = 0
providerStats->connectionSocketStats->numSetSockOptOpsFailed = 0
providerStats->connectionSocketStats->numSocketIoctlOpsStarted = 0
providerStats->connectionSocketStats->numSocketIoctlOpsCompleted = 0
providerStats->connectionSocketStats->numSocketIoctlOpsFailed = 0
providerStats->connectionSocketStats->numBindOpsStarted = 0
providerStats->connectionSocketStats->numBindOpsCompleted = 0
providerStats->connectionSocketStats->numBindOpsFailed = 0
providerStats->connectionSocketStats->numGetLocalAddressOpsStarted = 0
providerStats->connectionSocketStats->numGetLocalAddressOpsCompleted = 0
providerStats->connectionSocketStats->numGetLocalAddressOpsFailed = 0
providerStats->connectionSocketStats->numConnectOpsStarted = 0
providerStats->connectionSocketStats->numConnectOpsCompleted = 0
providerStats->connectionSocketStats->numConnectOpsFailed = 0
providerStats->connectionSocketStats->numDisconnectOpsStarted = 0
providerStats->connectionSocketStats->numDisconnectOpsCompleted = 0
providerStats->connectionSocketStats->numDisconnectOpsFailed = 0
providerStats->connectionSocketStats->numSendOpsStarted = 0
providerStats->connectionSocketStats->numSendOpsCompleted = 0
providerStats->connectionSocketStats->numSendOpsFailed = 0
providerStats->connectionSocketStats->numSendBytesTransferred = 0
providerStats->connectionSocketStats->numReceiveOpsStarted = 0
providerStats->connectionSocketStats->numReceiveOpsCompleted = 0
providerStats->connectionSocketStats->numReceiveOpsFailed = 0
providerStats->connectionSocketStats->numReceiveBytesTransferred = 0
providerStats->connectionSocketStats->numGetRemoteAddressOpsStarted = 0
providerStats->connectionSocketStats->numGetRemoteAddressOpsCompleted = 0
providerStats->connectionSocketStats->numGetRemoteAddressOpsFailed = 0
providerStats->connectionSocketStats->numRegisterEventCallbacksOpsStarted = 0
providerStats->connectionSocketStats->numRegisterEventCallbacksOpsCompleted = 0
providerStats->connectionSocketStats->numRegisterEventCallbacksOpsFailed = 0
providerStats->connectionSocketStats->numDeregisterEventCallbackOpsStarted = 0
providerStats->connectionSocketStats->numDeregisterEventCallbackOpsCompleted = 0
providerStats->connectionSocketStats->numDeregisterEventCallbackOpsFailed = 0
providerStats->connectionSocketStats->numReceiveEventCallbacks = 0
providerStats->connectionSocketStats->numReceiveEventCallbackBytes = 0
providerStats->connectionSocketStats->numDisconnectEventCallbacks = 0
)";

class SilSockStats : public krv::testing::SilSockTest {
 protected:
  CUnixProvider* makeProvider() {
    CUnixProvider* p = nullptr;
    EXPECT_EQ(CUnixProvider::create(&p), kStatusSuccess);
    return p;
  }
};

TEST_F(SilSockStats, AProviderWithoutSocketsWritesItsCountersOnly) {
  CUnixProvider* p = makeProvider();
  uint32_t returned = 0;
  p->ioctl(4, nullptr, 0, nullptr, 0, &returned);
  Sink sink;
  p->dumpStats(&Sink::write, &sink);
  EXPECT_EQ(sink.text, crlf(kProviderGolden));
  EXPECT_EQ(sink.calls.size(), 111u) << "one sink call per line";
  p->release();
}

TEST_F(SilSockStats, EveryProviderInListOrderWithAnEmptyLineBetween) {
  CUnixProvider* second = makeProvider();
  Sink sink;
  dumpStats(&Sink::write, &sink);
  ASSERT_EQ(sink.calls.size(), 1u + 111u + 1u + 1u + 111u);
  EXPECT_EQ(sink.calls[0], "SILSock Provider #0\r\n");
  EXPECT_EQ(sink.calls[1], "providerStats->numCompletionContextFactoriesCreated = 1\r\n");
  EXPECT_EQ(sink.calls[112], "\r\n");
  EXPECT_EQ(sink.calls[113], "SILSock Provider #1\r\n");
  EXPECT_EQ(sink.calls[224], "providerStats->connectionSocketStats->numDisconnectEventCallbacks = 0\r\n");
  second->release();

  Sink after;
  dumpStats(&Sink::write, &after);
  EXPECT_EQ(after.calls.size(), 112u);
}

TEST_F(SilSockStats, SocketsFollowTheirProviderKindByKind) {
  CUnixProvider* p = makeProvider();
  auto* first = new FakeDatagramSocket(p);
  auto* second = new FakeDatagramSocket(p);
  auto* connection = new FakeConnectionSocket(p);
  first->localAddress.m_address.ipv4 = {kSilFamilyIpv4, htons(5000), {htonl(0xC0000207)}};
  connection->localAddress.m_address.ipv6.addr_family = kSilFamilyIpv6;
  connection->localAddress.m_address.ipv6.port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", connection->localAddress.m_address.ipv6.addr);
  connection->remoteAddress.m_address.ipv4 = {kSilFamilyIpv4, htons(80), {htonl(0xC6336402)}};
  connection->stats.numSendBytesTransferred.store(1460);

  Sink sink;
  p->dumpStats(&Sink::write, &sink);
  const std::string& text = sink.text;
  const std::string sockets = text.substr(crlf(kProviderGolden).size());
  std::string expected = "\r\nDatagram Socket #0\r\n192.0.2.7:5000 <-> <unspecified>\r\n";
  const size_t firstAt = sockets.find(expected);
  EXPECT_EQ(firstAt, 0u) << sockets.substr(0, 200);
  EXPECT_NE(sockets.find("datagramSocketStats->numCloseSocketOpsStarted = 0\r\n"), std::string::npos);
  EXPECT_NE(sockets.find("\r\nDatagram Socket #1\r\n<unspecified> <-> <unspecified>\r\n"), std::string::npos);
  const size_t connectionAt =
      sockets.find("\r\nConnection Socket #0\r\n[2001:db8::1]:443 <-> 198.51.100.2:80\r\n");
  ASSERT_NE(connectionAt, std::string::npos) << sockets;
  EXPECT_GT(connectionAt, sockets.find("Datagram Socket #1"));
  EXPECT_NE(sockets.find("connectionSocketStats->numSendBytesTransferred = 1460\r\n", connectionAt),
            std::string::npos);
  // Headers and address lines, then 40 + 40 + 44 counter lines.
  EXPECT_EQ(sink.calls.size(), 111u + 3 * 2 + 40 + 40 + 44);

  first->release();
  second->release();
  connection->release();
  p->release();
}

TEST_F(SilSockStats, ANullSinkWritesNothing) {
  provider()->dumpStats(nullptr, nullptr);
  dumpStats(nullptr, nullptr);
  silSockPrintf(nullptr, nullptr, "%s", "x");
}

TEST_F(SilSockStats, CountersAddUnderTheirOwnersLock) {
  CUnixProvider* p = makeProvider();
  addCounters(p, &ProviderStats::numIoctlOpsStarted, 2);
  addCounters(p, &DatagramSocketStats::numSendOpsCompleted, 1, &DatagramSocketStats::numSendOpsFailed, 1,
              &DatagramSocketStats::numSendBytesTransferred, 300);
  addCounters(p, &ConnectionSocketStats::numReceiveEventCallbacks, 5);
  ProviderStats* s = p->lockStats();
  EXPECT_EQ(counterValue(s->numIoctlOpsStarted), 2u);
  EXPECT_EQ(counterValue(s->datagramSocketStats.numSendOpsCompleted), 1u);
  EXPECT_EQ(counterValue(s->datagramSocketStats.numSendOpsFailed), 1u);
  EXPECT_EQ(counterValue(s->datagramSocketStats.numSendBytesTransferred), 300u);
  EXPECT_EQ(counterValue(s->connectionSocketStats.numReceiveEventCallbacks), 5u);
  EXPECT_EQ(counterValue(s->connectionSocketStats.numSendOpsCompleted), 0u);
  p->unlockStats();
  p->release();
}

TEST(SilSockPrintf, FormatsLinesOfAnyLength) {
  Sink sink;
  const std::string longText(5000, 'q');
  silSockPrintf(&Sink::write, &sink, "%s = %llu\r\n", longText.c_str(), 18446744073709551615ull);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0], longText + " = 18446744073709551615\r\n");
}

TEST(SilSockAddressPair, UnspecifiedForFamilyZeroAndNull) {
  Sink sink;
  SilSockAddress empty{};
  silSockDumpAddressPair(&Sink::write, &sink, &empty, nullptr);
  SilSockAddress any{};
  any.m_address.ipv4 = {kSilFamilyIpv4, 0, {0}};
  silSockDumpAddressPair(&Sink::write, &sink, &any, &empty);
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0], "<unspecified> <-> <unspecified>\r\n");
  EXPECT_EQ(sink.calls[1], "0.0.0.0:0 <-> <unspecified>\r\n");
}

}  // namespace
