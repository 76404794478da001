// UTF-8 to UTF-16 throughput of the engine's converter next to the C
// library's iconv on the same text: ASCII, mixed Latin/CJK and emoji-heavy.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "base/text/utf.h"

namespace {

std::string sample(int kind, size_t bytes) {
  const char* piece = kind == 0 ? "The quick brown fox jumps over the lazy dog. "
                      : kind == 1 ? "Gr\xC3\xBC\xC3\x9F" "e \xE4\xBD\xA0\xE5\xA5\xBD \xD0\xBF\xD1\x80\xD0\xB8 caf\xC3\xA9 "
                                  : "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80 ok \xF0\x9F\x8E\x89 ";
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

void BM_Utf8ToUtf16_Engine(benchmark::State& state) {
  const std::string in = sample(static_cast<int>(state.range(0)), 64 * 1024);
  std::vector<char16_t> out(in.size() + 1);
  for (auto _ : state) {
    size_t count = 0;
    benchmark::DoNotOptimize(utf8ToUtf16(in.data(), in.size(), out.data(), out.size(), &count, false));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
  const std::string in = sample(static_cast<int>(state.range(0)), 64 * 1024);
  std::vector<char16_t> out(in.size() + 1);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = reinterpret_cast<char*>(out.data());
    size_t dstLeft = out.size() * 2;
    benchmark::DoNotOptimize(iconv(cd, &src, &srcLeft, &dst, &dstLeft));
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Measuring pass only (the first half of every conversion into a secure string).
void BM_Utf8ToUtf16_Measure(benchmark::State& state) {
  const std::string in = sample(static_cast<int>(state.range(0)), 64 * 1024);
  for (auto _ : state) {
    size_t count = 0;
    benchmark::DoNotOptimize(utf8ToUtf16(in.data(), in.size(), nullptr, 0, &count, false));
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Arguments: 0 ASCII, 1 mixed Latin/Cyrillic/CJK, 2 emoji (surrogate pairs).
BENCHMARK(BM_Utf8ToUtf16_Engine)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Utf8ToUtf16_Iconv)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Utf8ToUtf16_Measure)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
