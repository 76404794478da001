// A blob as a server sends it: the container's checks, the raw lookups on
// what passed, and the attribute reader, all bounded by the input's size.
#include <cstdint>
#include <vector>

#include "auth/supplicant/common_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An aligned copy: segment checks refuse odd addresses.
  std::vector<uint8_t> blob(data, data + size);
  CCommonBlob container;
  if (container.parse(blob.data(), blob.size())) {
    for (uint32_t i = 0; i < container.count(); ++i) (void)container.getSegment(i)->type();
    for (uint16_t type = 0; type <= 9; ++type) (void)blobFindSegment(blob.data(), blob.size(), type);
  }
  (void)blobFirstSegment(blob.data(), blob.size());
  uint16_t length = 0;
  if (const uint8_t* packet = eapPacketFromAttribute(blob.data(), blob.size(), length)) {
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; i < length; ++i) sink = sink + packet[i];
  }
  return 0;
}
