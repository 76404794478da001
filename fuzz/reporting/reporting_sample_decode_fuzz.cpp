// Stored samples read back from disk are outside input: no bytes make the
// reader crash or over-read, and what it accepts writes back to JSON that
// reads again to the same document.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "reporting/model/reporting_sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizers see any read past the end.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const auto sample = krv::reporting::ReportingSample::decode(std::span<const uint8_t>(bytes.get(), size));
  if (!sample) return 0;
  const auto written = krv::reporting::ReportingSample::encode(*sample);
  if (!written) abort();  // everything the reader accepts has a JSON form
  const auto again = krv::reporting::ReportingSample::decode(*written);
  if (!again) abort();
  const auto rewritten = krv::reporting::ReportingSample::encode(*again);
  if (!rewritten || *rewritten != *written) abort();
  return 0;
}
