// Policy documents of arbitrary text. Parsing never throws and never reads
// past the input; every image it produces passes the validator and is then
// read whole by the engine's readers and matchers. The same text read as the
// server's sequence of documents gives all of them or nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/policy/policy_image_walk.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  const uint32_t type = size && (data[0] & 1) ? 2u : 6u;
  const auto parser = PolicyParser::create(text, size, type, 0);
  if (!parser) return 0;
  if (parser->errorText().empty()) {
    std::vector<uint8_t> image = parser->image();
    if (!policyValidateBlob(image.data(), image.size())) abort();
    (void)krv::fuzzing::walkImage(reinterpret_cast<PolicyBlob*>(image.data()));
  } else if (!parser->image().empty()) {
    abort();
  }
  std::vector<uint8_t> images = PolicyParser::parseDocuments(text, size);
  for (uint64_t offset = 0; offset < images.size();) {
    const uint64_t length = policyLoadU64(images.data() + offset);
    if (!policyValidateBlob(images.data() + offset, images.size() - offset)) abort();
    offset += length;
  }
  return 0;
}
