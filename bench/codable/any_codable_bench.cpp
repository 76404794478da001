// A 1 MB reporting sample read and written through AnyCodable, next to a
// plain nlohmann-json parse and dump of the same text in the same run: the
// cost of recording kinds and types on top of the JSON library. The target
// is at most twice the plain round trip.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/codable/any_codable.h"

namespace {

using krv::support::AnyCodable;
using krv::support::CodableType;
using krv::support::Date;
using krv::support::Decimal;

// A flow record as the analytics pipeline merges them.
AnyCodable::Dictionary flowRecord(int i) {
  return {
      {"appId", AnyCodable(std::string("com.example.app") + std::to_string(i % 40), CodableType::String)},
      {"destination", AnyCodable(std::string("10.1.") + std::to_string(i % 250) + ".7", CodableType::String)},
      {"port", AnyCodable(int64_t{443 + i % 3}, CodableType::Int)},
      {"protocol", AnyCodable(int32_t{6}, CodableType::Int32)},
      {"bytesIn", AnyCodable(uint64_t{123456789ULL + i}, CodableType::UInt64)},
      {"bytesOut", AnyCodable(uint64_t{4567ULL * i}, CodableType::UInt64)},
      {"rtt", AnyCodable(Decimal{12.5 + i % 7}, CodableType::Decimal)},
      {"tunnelled", AnyCodable(i % 2 == 0, CodableType::Bool)},
      {"start", AnyCodable(Date{731315289.0 + i}, CodableType::Date)},
      {"verdicts", AnyCodable(std::vector<int32_t>{3, 1, i % 9}, CodableType::Int32Array)},
  };
}

// {"samples":[{"baseline":{...},"deltas":{...},"flows":[...], ...}, ...]} of about `bytes`.
std::string reportingSample(size_t bytes) {
  AnyCodable::DictionaryList samples;
  std::string text;
  for (int s = 0; text.size() < bytes; ++s) {
    AnyCodable::DictionaryList flows;
    for (int f = 0; f < 20; ++f) flows.push_back(flowRecord(s * 20 + f));
    samples.push_back({
        {"sampleId", AnyCodable(std::string("sample-") + std::to_string(s), CodableType::String)},
        {"baseline",
         AnyCodable(AnyCodable::Dictionary{{"adapter", AnyCodable(std::string("en0"), CodableType::String)},
                                           {"mtu", AnyCodable(int64_t{1400}, CodableType::Int)},
                                           {"latitude", AnyCodable(Decimal{47.3769}, CodableType::Decimal)},
                                           {"connected", AnyCodable(true, CodableType::Bool)}})},
        {"deltas", AnyCodable(AnyCodable::Dictionary{{"rx", AnyCodable(int64_t{s * 1000}, CodableType::Int)},
                                                     {"tx", AnyCodable(int64_t{s * 700}, CodableType::Int)}})},
        {"flows", AnyCodable(std::move(flows))},
    });
    if (s % 16 == 15) {
      text = AnyCodable(AnyCodable::Dictionary{{"samples", AnyCodable(samples)}}).encode();
    }
  }
  return text;
}

const std::string& sampleText() {
  static const std::string text = reportingSample(1 << 20);
  return text;
}

void BM_PlainJson_ParseDump(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    const auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed.dump());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AnyCodable_DecodeEncode(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    const auto value = AnyCodable::decode(text);
    benchmark::DoNotOptimize(value->encode());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainJson_Parse(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AnyCodable_Decode(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) benchmark::DoNotOptimize(AnyCodable::decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainJson_Dump(benchmark::State& state) {
  const auto parsed = nlohmann::json::parse(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sampleText().size()));
}

void BM_AnyCodable_Encode(benchmark::State& state) {
  const auto value = AnyCodable::decode(sampleText());
  for (auto _ : state) benchmark::DoNotOptimize(value->encode());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sampleText().size()));
}

BENCHMARK(BM_PlainJson_ParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnyCodable_DecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJson_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnyCodable_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJson_Dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnyCodable_Encode)->Unit(benchmark::kMillisecond);

}  // namespace
