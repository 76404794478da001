// The legacy settings blob is read from the store: every identifier lookup
// must stay inside the blob, and a redacted copy keeps the blob's size (or
// is empty for a malformed one).
#include <cstdlib>

#include "config/legacy_setting_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  for (uint32_t id : {0u, 1053u, 1054u, 1179u, 0xFFFFFFFFu}) {
    std::span<const uint8_t> found;
    if (succeeded(krv::legacySettingBlobFind(blob, id, &found))) {
      if (found.data() < data || found.data() + found.size() > data + size) std::abort();
    }
  }
  const std::vector<uint8_t> redacted =
      krv::legacySettingBlobRedacted(blob, [](uint32_t id) { return id % 2 == 0; });
  if (!redacted.empty() && redacted.size() != size) std::abort();
  return 0;
}
