// The service parameters an RPC TCP flow reads for its flow entry (force
// flush and queue priority, which its create request carries), from the
// rules of a loaded policy, and the session's defaults where no rule gives
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_store.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"
#include "proxy/rpc_tcp/rpc_tcp_flow.h"
#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "net/packet/flow_key.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace vpn::proxy {
namespace rpc_tcp_service_params_test {

Status serviceParamsNoInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

SilSockAddress serviceParamsEndpoint(const std::string& text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text.data(), text.size(), &a, 0), kStatusSuccess) << text;
  return a;
}

class RpcTcpServiceParamsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    policySetTriggerInterfaceSource(serviceParamsNoInterfaces);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
    addService("flow table", [] { return flowTableCreate() == kStatusSuccess; }, [] { flowTableDestroy(); });
    session_.connectionState = kVpnConnected;
  }
  void TearDown() override {
    policySetTriggerInterfaceSource(nullptr);
    EngineTest::TearDown();
  }
  void load(const std::string& rules) {
    const std::string xml = "<policy name=\"P\">" + rules + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
};

TEST_F(RpcTcpServiceParamsTest, TheFlowEntrysServiceParametersComeFromThePolicy) {
  load("<rule name=\"voice\" priority=\"1\"><states><any/></states><actions><serviceparams><addrs><addr><remaddr>"
       "<ip>10.1.0.0</ip><mask>16</mask></remaddr></addr></addrs><tcpforceflush>1</tcpforceflush>"
       "<qospriority>3</qospriority></serviceparams></actions></rule>");
  const SilSockAddress local = serviceParamsEndpoint("10.200.0.2:40000");
  struct Case {
    const char* remote;
    bool forceFlush;
    uint32_t qosPriority;
  };
  const Case cases[] = {
      {"10.1.2.3:443", true, 3},      // the rule's parameters
      {"10.2.0.1:443", false, 255},   // no rule: the session's defaults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const SilSockAddress remote = serviceParamsEndpoint(c.remote);
    ASSERT_TRUE(flowTable()->addFlow(FlowKey{toSockAddrRecord(local), toSockAddrRecord(remote), 6}, 4242, 0, 0, 0));
    RpcTcpFlowPolicy policy;
    ASSERT_EQ(rpcTcpReadFlowPolicy(local, remote, &policy), 0);
    EXPECT_EQ(policy.processId, 4242u);
    EXPECT_EQ(policy.service.tcpForceFlush, c.forceFlush);
    EXPECT_EQ(policy.service.qosPriority, c.qosPriority);
  }
}

}  // namespace rpc_tcp_service_params_test
}  // namespace vpn::proxy
