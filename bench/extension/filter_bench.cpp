// The content filter's cost per new flow, next to what it stands on, in the
// same run:
// - handleNewFlow of a connected tunnel with the owner's identity cached (the
//   policy asked, the flow recorded in the application-flow table), next to
//   a bare policyGetFlowVerdict of the same flow; targets p99 under 50 us and
//   at most 5 us added;
// - the resolver's owner of a socket (one exact lookup and the cached inode
//   map), next to one bare sock_diag exact-lookup round trip.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "extension/filter/verdict_chain.h"
#include "system_vpn/code_identity_resolver_impl.h"
#include "policy/apps/app_flows.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "core/heap.h"

namespace {

using krv::netext::CodeInfo;
using krv::netext::IdentityToken;

// A policy engine that only answers: the chain's overhead is what is measured.
class AnsweringPolicy final : public StoppedPolicyFlowServices {
 public:
  uint32_t policyGetFlowVerdict(uint32_t, const char16_t*, uint64_t, uint64_t, uint64_t, const SilSockAddress*,
                                const SilSockAddress*, uint8_t, uint32_t, uint32_t, uint8_t, uint8_t,
                                FlowVerdict* verdict, ReputationSnapshot*, uint8_t) override {
    if (verdict) verdict->result = POLICY_RESULT_ALLOW;
    return POLICY_RESULT_ALLOW;
  }
  void policyInitVerdict(PolicyVerdict*) override {}
  void policyFillFlowVerdict(uint32_t, const char16_t*, uint64_t, const SilSockAddress*, const SilSockAddress*,
                             uint8_t, uint8_t, uint8_t, PolicyVerdict*) override {}
  const char16_t* policyGetPolicyName(uint16_t) override { return u""; }
  const char16_t* policyGetRuleName(uint16_t) override { return u""; }
  void portPolicyBindUdpFlow(uint32_t, const char16_t*, uint64_t, const SilSockAddress*, const SilSockAddress*,
                             const SilSockAddress*, uint32_t, uint32_t) override {}
  Status rpcqzCancelDatagramPolicy(uint32_t) override { return 0; }
  bool portPolicyReleasePort(const SilSockAddress*) override { return false; }
  void portPolicyDropBlock(const SilSockAddress*) override {}
  Status datagramPolicyDescribe(const SilSockAddress&, const SilSockAddress&, uint8_t,
                                vpn::proxy::FlowSnapshotDatagram*) override {
    return 0;
  }
  Status getConnectorGroupIndex(const uint8_t*, uint16_t* index, bool) override {
    if (index) *index = 0;
    return 0;
  }
};

// Identities already known, as the resolver's cache gives them.
class CachedResolver final : public krv::netext::CodeIdentityResolver {
 public:
  int32_t copyCode(const IdentityToken&, CodeInfo* out) override {
    if (out) *out = code;
    return krv::netext::kCodeStatusSuccess;
  }
  std::optional<std::vector<krv::netext::ProcessImage>> processSnapshot() override { return std::nullopt; }
  std::optional<IdentityToken> socketOwner(const krv::netext::SocketTuple&) override { return std::nullopt; }
  CodeInfo code{"/usr/bin/curl", "com.example.curl", "curl", "8.1"};
};

AnsweringPolicy g_policy;

bool filterBenchReady() {
  static const bool ready = [] {
    if (heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) < 0) return false;
    if (!krv::policy::AppFlowModel::start()) return false;
    setPolicyFlowServices(&g_policy);
    VpnExtensionInfo::setConnected(true);
    return true;
  }();
  return ready;
}

krv::netext::FilterFlow benchFlow() {
  krv::netext::FilterFlow flow;
  flow.local = {true, "10.8.0.2", 40000};
  flow.remote = {true, "192.0.2.10", 443};
  flow.protocol = 6;
  flow.hostText = "www.example.com";
  flow.identity = IdentityToken{4242, 1, 501};
  return flow;
}

void BM_HandleNewFlowConnected(benchmark::State& state) {
  if (!filterBenchReady()) return state.SkipWithError("setup failed");
  krv::filter::KRVContentFilterManagerOSX chain(krv::netext::FilterConfiguration{},
                                                std::make_shared<CachedResolver>());
  const krv::netext::FilterFlow flow = benchFlow();
  for (auto _ : state) benchmark::DoNotOptimize(chain.handleNewFlow(flow));
}
BENCHMARK(BM_HandleNewFlowConnected);

void BM_BarePolicyVerdict(benchmark::State& state) {
  if (!filterBenchReady()) return state.SkipWithError("setup failed");
  SilSockAddress local{}, remote{};
  local.m_address.ipv4.addr_family = remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "10.8.0.2", local.m_address.ipv4.addr_b);
  inet_pton(AF_INET, "192.0.2.10", remote.m_address.ipv4.addr_b);
  local.m_address.ipv4.port = htons(40000);
  remote.m_address.ipv4.port = htons(443);
  for (auto _ : state) {
    FlowVerdict verdict{};
    benchmark::DoNotOptimize(policyGetFlowVerdict(kPolicyQueryOutboundFlow, u"com.example.curl", 4242, 0, 0, &local,
                                                  &remote, 6, 0, 0, 0, 1, &verdict, nullptr, 1));
  }
}
BENCHMARK(BM_BarePolicyVerdict);

// A connected loopback TCP socket of this process and its endpoints.
struct LoopbackSocket {
  LoopbackSocket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    sockaddr_in mine{};
    length = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
    tuple.protocol = IPPROTO_TCP;
    for (auto [to, from] : {std::pair{&tuple.local, &mine}, std::pair{&tuple.remote, &address}}) {
      to->m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(to->m_address.ipv4.addr_b, &from->sin_addr, 4);
      to->m_address.ipv4.port = from->sin_port;
    }
    ok = true;
  }
  ~LoopbackSocket() {
    if (client >= 0) ::close(client);
    if (listener >= 0) ::close(listener);
  }
  int listener = -1;
  int client = -1;
  bool ok = false;
  krv::netext::SocketTuple tuple;
};

void BM_ResolverSocketOwner(benchmark::State& state) {
  LoopbackSocket socket;
  krv::netext::CodeIdentityResolverImpl resolver("/nonexistent");
  if (!socket.ok || !resolver.socketOwnerNow(socket.tuple)) return state.SkipWithError("no socket owner");
  for (auto _ : state) benchmark::DoNotOptimize(resolver.socketOwner(socket.tuple));
}
BENCHMARK(BM_ResolverSocketOwner);

void BM_BareSockDiagLookup(benchmark::State& state) {
  LoopbackSocket socket;
  if (!socket.ok || !krv::netext::socketDiagLookup(socket.tuple)) return state.SkipWithError("no socket");
  for (auto _ : state) benchmark::DoNotOptimize(krv::netext::socketDiagLookup(socket.tuple));
}
BENCHMARK(BM_BareSockDiagLookup);

}  // namespace
