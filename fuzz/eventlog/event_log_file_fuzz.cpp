// Arbitrary bytes as a log file: the conversion to text ends with 0 or a
// damaged-file result, writes only whole lines within their bounds, and never
// reads outside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/eventlog/catalogue_setup.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_record.h"

namespace {

uint32_t checkLine(void*, const char* text, uint32_t length) {
  if (length > 4136 || std::strlen(text) != length) abort();
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzCatalogueSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  const uint32_t result = evtConvertLogFile(f, checkLine, nullptr);
  std::fclose(f);
  if (result != 0 && result != kEvtConvertFailed) abort();
  return 0;
}
