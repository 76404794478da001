// Policy images of arbitrary bytes, as read back from a persisted copy: the
// validator never reads past the bytes given, and whatever it accepts is
// read whole by the engine's readers and matchers without leaving the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/policy/policy_image_walk.h"
#include "policy/store/policy_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store keeps its images in aligned heap blocks; so does this copy.
  std::vector<uint32_t> words((size + 3) / 4);
  if (size) std::memcpy(words.data(), data, size);
  if (!policyValidateBlob(words.data(), size)) return 0;
  (void)krv::fuzzing::walkImage(reinterpret_cast<PolicyBlob*>(words.data()));
  return 0;
}
