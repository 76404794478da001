// Compiling a generated 1 MB policy of 1,000 rules, next to the XML
// library's load of the same text alone (the part of the compile that is not
// ours); validating the image it gives; and matching a flow against a list of
// 1,000 address pairs, next to a memcmp over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "policy/image/policy_parser.h"
#include "policy/store/address_list_match.h"
#include "policy/store/policy_validate.h"
#include "base/ip/address_text.h"

namespace {

// 1,000 rules of about 1 KB each: conditions, applications, address pairs of
// every kind, a domain group and service parameters.
const std::string& generatedPolicy() {
  static const std::string text = [] {
    std::string s =
        "<policy name=\"generated\"><hostgroups><group id=\"corp\"><names>*.corp.example;intranet</names>"
        "<addresses>10.0.0.0/8;172.16.0.0/12</addresses></group></hostgroups>";
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      s += "<rule name=\"rule " + n + "\" priority=\"" + std::to_string(i % 97) +
           "\"><states><and>"
           "<iface><keyword>en" +
           n +
           "</keyword></iface><speed><compare>gt</compare>1000000</speed>"
           "<andnot><connected>true</connected></andnot></and></states><actions>"
           "<allow hasServiceParams=\"true\"><apps><app>Mail</app><app>Browser " +
           n +
           "</app></apps><addrs>"
           "<addr><remaddr><ip>10." +
           std::to_string(i % 250) +
           ".0.0</ip><prefix>16</prefix><port>443</port></remaddr>"
           "<protocol>tcp</protocol></addr>"
           "<addr><remaddr><ip>192.0.2." +
           std::to_string(i % 250) +
           "</ip></remaddr><lcladdr><port>5000</port>"
           "</lcladdr></addr>"
           "<addr><remaddr><dn>*.service" +
           n +
           ".example</dn><portRange><min>8000</min><max>8100</max></portRange>"
           "</remaddr></addr>"
           "<addr><remaddr><hostgroup>corp</hostgroup></remaddr></addr></addrs>"
           "<excludeaddrs><addr><remaddr><ip>10." +
           std::to_string(i % 250) +
           ".9.0</ip><prefix>24</prefix></remaddr>"
           "</addr></excludeaddrs>"
           "<domaingroups><hosts><dn>api" +
           n + ".example.com</dn><dn>cdn" + n +
           ".example.net</dn></hosts></domaingroups>"
           "<fecMaxN>8</fecMaxN><balloon once=\"true\"><message>Rule " +
           n +
           " applies</message></balloon></allow>"
           "<ifacebias>prefer</ifacebias><lclprint>on</lclprint></actions></rule>\n";
    }
    return s + "</policy>";
  }();
  return text;
}

void BM_PolicyCompile(benchmark::State& state) {
  const std::string& text = generatedPolicy();
  for (auto _ : state) {
    const auto parser = PolicyParser::create(text.data(), text.size(), 6, 0);
    if (!parser->errorText().empty()) state.SkipWithError(parser->errorText().c_str());
    benchmark::DoNotOptimize(parser->image().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_XmlLoadOnly(benchmark::State& state) {
  const std::string& text = generatedPolicy();
  for (auto _ : state) {
    pugi::xml_document doc;
    const auto loaded =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_trim_pcdata, pugi::encoding_auto);
    benchmark::DoNotOptimize(loaded.status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PolicyValidate(benchmark::State& state) {
  const std::string& text = generatedPolicy();
  const std::vector<uint8_t> image = PolicyParser::create(text.data(), text.size(), 6, 0)->image();
  for (auto _ : state) {
    benchmark::DoNotOptimize(policyValidateBlob(image.data(), image.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
  state.counters["image_bytes"] = static_cast<double>(image.size());
}

// One traffic action whose include list holds 1,000 address pairs; the flow
// matches none of them, so every pair is tried.
struct PairList {
  std::vector<uint8_t> image;
  const PolicyBlob* blob() const { return reinterpret_cast<const PolicyBlob*>(image.data()); }
  const BlobRef& include() const {
    const PolicyRule& rule = policyArray<PolicyRule>(blob(), blob()->rules)[0];
    const PolicyAction& action = policyArray<PolicyAction>(blob(), rule.actions)[0];
    return policyRecordAt<PolicyTrafficParams>(blob(), policyActionU64(action))->include;
  }
};

const PairList& pairList() {
  static const PairList list = [] {
    std::string s = "<rule name=\"pairs\"><actions><allow><addrs>";
    for (int i = 0; i < 1000; ++i) {
      s += "<addr><remaddr><ip>10." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
           ".0</ip><prefix>24</prefix><port>" + std::to_string(1000 + i) +
           "</port></remaddr><protocol>tcp</protocol></addr>";
    }
    s += "</addrs></allow></actions></rule>";
    return PairList{PolicyParser::create(s.data(), s.size(), 6, 0)->image()};
  }();
  return list;
}

void BM_MatchAddressList(benchmark::State& state) {
  const PairList& list = pairList();
  SilSockAddress remote{};
  silSockAddressParseText("10.3.249.7:80", 13, &remote, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        policyMatchAddressList(nullptr, &remote, 6, nullptr, false, list.blob(), list.include(), nullptr));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}

void BM_MemcmpPairs(benchmark::State& state) {
  const PairList& list = pairList();
  const auto pairs = policyArray<PolicyAddressPair>(list.blob(), list.include());
  uint8_t probe[sizeof(PolicyAddressPair)] = {};
  for (auto _ : state) {
    int found = 0;
    for (const PolicyAddressPair& p : pairs) found += std::memcmp(&p, probe, sizeof probe) == 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}

BENCHMARK(BM_PolicyCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlLoadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyValidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchAddressList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpPairs)->Unit(benchmark::kMicrosecond);

}  // namespace
