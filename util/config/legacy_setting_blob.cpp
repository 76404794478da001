#include "util/config/legacy_setting_blob.h"

namespace krv {

namespace {

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Status legacySettingBlobFind(std::span<const uint8_t> blob, uint32_t id, std::span<const uint8_t>* data) {
  if (blob.size() < 8) return kStatusFail;
  const uint64_t count = readU32(blob.data() + 4);
  if (count > (blob.size() - 8) / 12) return kStatusFail;
  uint64_t offset = 8 + 12 * count;  // start of the data area
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = blob.data() + 8 + 12 * i;
    const uint32_t entryId = readU32(entry);
    const auto state = static_cast<int32_t>(readU32(entry + 4));
    const uint32_t length = readU32(entry + 8);
    if (state < 0) continue;
    if (length > blob.size() - offset) return kStatusFail;
    if (entryId == id) {
      *data = blob.subspan(offset, length);
      return kStatusSuccess;
    }
    offset += length;
  }
  return kStatusNotFound;
}

}  // namespace krv
