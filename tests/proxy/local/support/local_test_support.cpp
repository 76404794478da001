#include "tests/proxy/local/support/local_test_support.h"

#include <cstring>

namespace localtest {

SocketSupply& socketSupply() {
  static SocketSupply supply;
  return supply;
}

std::shared_ptr<local::TcpSocket> fakeSocketFactory(Status* status, const std::shared_ptr<local::LocalProxy>&,
                                                    uint16_t, const SILSock::DebugLoggerRef&) {
  SocketSupply& s = socketSupply();
  ++s.made;
  std::shared_ptr<FakeLocalSocket> socket;
  if (!s.next.empty()) {
    socket = s.next.front();
    s.next.pop_front();
  }
  *status = socket ? kStatusSuccess : s.refusal;
  return socket;
}

Status fakeInterfaceLookup(const SilAddress* address, uint32_t* index) {
  const SilSockAddress own = endpoint("192.0.2.10", 0);
  if (std::memcmp(&address->m_address.ipv4.addr, &own.m_address.ipv4.addr, 4) != 0) return kStatusNotFound;
  *index = 7;
  return kStatusSuccess;
}

void LocalProxyTest::SetUp() {
  krv::testing::EngineTest::SetUp();
  clock = &useVirtualClock();
  socketSupply() = SocketSupply{};
  ASSERT_EQ(flowTableCreate(), kStatusSuccess);
  ASSERT_EQ(ipFragmentTableCreate(), kStatusSuccess);
}

void LocalProxyTest::TearDown() {
  local::localProxyDestroy();
  socketSupply() = SocketSupply{};
  flowTableDestroy();
  ipFragmentTableDestroy();
  fragmentKeyToFlowKeyTableReset();
  krv::testing::EngineTest::TearDown();
}

std::shared_ptr<local::LocalProxyImpl> LocalProxyTest::makeProxy(bool start) {
  Status status = kStatusFail;
  auto proxy = std::make_shared<local::LocalProxyImpl>(&status, bridge, &fakeSocketFactory);
  EXPECT_EQ(status, kStatusSuccess);
  proxy->setInterfaceLookup(&fakeInterfaceLookup);
  if (start) {
    EXPECT_EQ(proxy->start(), kStatusSuccess);
  }
  return proxy;
}

FlowKey LocalProxyTest::key() const {
  FlowKey k{};
  k.local = app;
  k.remote = remote;
  k.protocol = 6;
  return k;
}

std::shared_ptr<FlowEntry> LocalProxyTest::addLocalFlow(const FlowKey& k) {
  auto flow = flowTable()->addFlow(k, kUnknownProcessId, 0, 0, 0);
  if (flow) {
    FlowLockGuard g(*flow);
    flow->proxyType.store(ProxyType::LocalProxy);
  }
  return flow;
}

}  // namespace localtest
