// Engine object snapshots: the record walk and every type printer over any
// bytes (the walk writes the type words of printed records).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extension/dump/engine/object_dump.h"

namespace {
bool objectRecordsSink(const char* text, void* context) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<uint8_t> buffer(data, data + size);
  size_t written = 0;
  dumpObjectRecords(objectRecordsSink, &written, buffer.data(), buffer.size());
  return 0;
}
