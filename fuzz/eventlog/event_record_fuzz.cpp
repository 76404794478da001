// Arbitrary bytes as an event record: validation, then the argument texts,
// the rendered line and the failure line of whatever validates. The record is
// copied to a block of exactly its size, so a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/eventlog/catalogue_setup.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzCatalogueSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kEvtRecordBufferSize) return 0;
  std::vector<uint8_t> record(data, data + size);
  if (!evtValidateRecord(record.data(), static_cast<uint32_t>(size))) return 0;
  if (size < kEvtRecordOverhead || size > kEvtRecordMaxLength) abort();
  alignas(8) char area[2087];
  uint32_t count = 0;
  evtExtractArguments(record.data(), area, sizeof area, &count);
  if (count > kEvtExtractMaxArguments) abort();
  char line[4136];
  for (uint32_t flags : {0u, kEvtLineFile, kEvtLineEcho}) {
    const int32_t n = evtFormatRecord(record.data(), line, sizeof line, flags);
    if (n >= 0 && (static_cast<size_t>(n) >= sizeof line || std::strlen(line) != static_cast<size_t>(n))) abort();
    if (n < 0) evtFormatFailureLine(record.data(), n, line, sizeof line, flags);
  }
  return 0;
}
