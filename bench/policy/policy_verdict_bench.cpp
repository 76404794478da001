// The per-flow verdict on one core: a snapshot hit (the common case of the
// flow proxy's refresh) next to its floor, an atomic load and two endpoint
// compares; a full evaluation over 100 and 1,000 rules in eight priorities
// next to a naive loop of policyMatchAddressList over the same rules; and one
// DNS verdict. Allocations per operation are reported next to the timings.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocation_count.h"
#include "net/packet/dns_name.h"
#include "net/packet/dns_parser.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/dns_verdict.h"
#include "policy/eval/flow_evaluation.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "policy/store/address_list_match.h"
#include "policy/store/policy_store.h"
#include "core/heap.h"

namespace {

Status verdictBenchNoInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

// A policy of `count` rules in eight priorities, each for its own /24 of 10/8.
std::vector<uint8_t> verdictBenchPolicy(int count) {
  std::string xml = "<policy name=\"bench\">";
  for (int i = 0; i < count; ++i) {
    const char* action = i % 2 ? "block" : "allow";
    xml += "<rule name=\"r" + std::to_string(i) + "\" priority=\"" + std::to_string((i % 8) * 10) +
           "\"><states><any/></states><actions><" + action + "><addrs><addr><remaddr><ip>10." +
           std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0</ip><prefix>24</prefix></remaddr></addr>" +
           "</addrs></" + action + "></actions></rule>";
  }
  xml += "</policy>";
  return PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0)->image();
}

// Loads the policy of `count` rules (replacing the last one) and activates its rules.
bool verdictBenchLoad(int count) {
  static const bool started = [] {
    if (heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) < 0) return false;
    policySetTriggerInterfaceSource(verdictBenchNoInterfaces);
    return policyEngineInit();
  }();
  static int loaded = -1;
  if (!started) return false;
  if (loaded == count) return true;
  policyRemoveById(kPolicyTypeServerDocument);
  const std::vector<uint8_t> image = verdictBenchPolicy(count);
  if (policyLoadBuffer(image.data(), image.size(), kPolicyLoadNoEvaluation) != 1) return false;
  policyRunTriggerPass(true);
  loaded = count;
  return true;
}

SilSockAddress verdictBenchEndpoint(uint32_t address, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr = htonl(address);
  s.m_address.ipv4.port = htons(port);
  return s;
}

void verdictBenchAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(krv::bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_SnapshotHit(benchmark::State& state) {
  if (!verdictBenchLoad(100)) {
    state.SkipWithError("policy engine");
    return;
  }
  const SilSockAddress local = verdictBenchEndpoint(0, 0);
  const SilSockAddress remote = verdictBenchEndpoint(0xC0000201, 443);
  PolicyVerdict snapshot{};
  policyComputeFlowVerdict(kPolicyQueryOutboundFlow, u"App", 1, &local, &remote, 6, 0, 0, 0, &snapshot, nullptr, 0);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(policyComputeFlowVerdict(kPolicyQueryOutboundFlow, u"App", 1, &local, &remote, 6, 0, 0,
                                                      0, &snapshot, nullptr, 0));
  }
  verdictBenchAllocations(state, before);
}
BENCHMARK(BM_SnapshotHit);

// The floor of a snapshot hit: the generation and the two endpoints compared.
void BM_SnapshotFloor(benchmark::State& state) {
  std::atomic<uint32_t> generation{5};
  const SilSockAddress local = verdictBenchEndpoint(0, 0);
  const SilSockAddress remote = verdictBenchEndpoint(0xC0000201, 443);
  PolicyVerdict snapshot{};
  snapshot.localEndpoint = local;
  snapshot.remoteEndpoint = remote;
  snapshot.policyGeneration = 5;
  for (auto _ : state) {
    const bool hit = generation.load(std::memory_order_acquire) == snapshot.policyGeneration &&
                     std::memcmp(&local, &snapshot.localEndpoint, sizeof local) == 0 &&
                     std::memcmp(&remote, &snapshot.remoteEndpoint, sizeof remote) == 0;
    benchmark::DoNotOptimize(hit);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnapshotFloor);

// A destination no rule names: every priority and every rule is visited.
void BM_FullEvaluation(benchmark::State& state) {
  if (!verdictBenchLoad(static_cast<int>(state.range(0)))) {
    state.SkipWithError("policy engine");
    return;
  }
  const SilSockAddress remote = verdictBenchEndpoint(0xC0000201, 443);
  PolicyDecision decision;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    uint8_t adjusted = 0;
    benchmark::DoNotOptimize(policyEvaluateFlow(kPolicyQueryOutboundFlow, u"App", 1, nullptr, &remote, 0, 0,
                                                &adjusted, 6, 1, &decision));
  }
  verdictBenchAllocations(state, before);
}
BENCHMARK(BM_FullEvaluation)->Arg(100)->Arg(1000);

// The naive loop over the same rules: every traffic action's include list matched once.
void BM_NaiveMatchLoop(benchmark::State& state) {
  if (!verdictBenchLoad(static_cast<int>(state.range(0)))) {
    state.SkipWithError("policy engine");
    return;
  }
  const SilSockAddress remote = verdictBenchEndpoint(0xC0000201, 443);
  for (auto _ : state) {
    int matched = 0;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
          const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
          if (params) matched += policyMatchAddressList(nullptr, &remote, 6, nullptr, false, image, params->include,
                                                        nullptr);
        }
      }
    }
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_NaiveMatchLoop)->Arg(100)->Arg(1000);

void BM_DnsVerdict(benchmark::State& state) {
  if (!verdictBenchLoad(100)) {
    state.SkipWithError("policy engine");
    return;
  }
  DnsQueryMessage query;
  if (failed(dnsBuildQuery(query, "www.example.com", 1))) {
    state.SkipWithError("query");
    return;
  }
  DnsPacketInfo packet;
  packetInfoInitFromBuffer(packet, query.message, query.length, kIfTypeOther);
  const SilSockAddress client = verdictBenchEndpoint(0x0AC80002, 40000);
  const SilSockAddress server = verdictBenchEndpoint(0xC0000235, 53);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    uint32_t flags = 0, result = 0;
    uint8_t adjusted = 0;
    benchmark::DoNotOptimize(
        policyCheckDnsQuery(&client, &server, 17, 0, packet, &flags, &result, &adjusted, nullptr));
  }
  verdictBenchAllocations(state, before);
}
BENCHMARK(BM_DnsVerdict);

}  // namespace

