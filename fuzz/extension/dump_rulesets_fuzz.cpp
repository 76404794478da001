// Loaded-policy buffers: the ruleset dump over any bytes, read only through
// the image's bounded readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extension/dump/rulesets/ruleset_dump.h"

namespace {
bool rulesetsSink(const char* text, void* context) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> buffer(data, data + size);
  size_t written = 0;
  (void)dumpRulesets(rulesetsSink, &written, buffer.data(), buffer.size());
  return 0;
}
