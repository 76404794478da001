#include "config/legacy_setting_blob.h"

#include <algorithm>

namespace krv {

namespace {

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Walks the entries with data (state not negative) in order, handing each
// identifier and the offset and length of its data to `visit`, which stops
// the walk by returning false. kStatusFail for a malformed blob (found as far
// as the walk goes), else success.
Status walkEntries(std::span<const uint8_t> blob,
                   const std::function<bool(uint32_t id, uint64_t offset, uint32_t length)>& visit) {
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
    if (!visit(entryId, offset, length)) return kStatusSuccess;
    offset += length;
  }
  return kStatusSuccess;
}

}  // namespace

Status legacySettingBlobFind(std::span<const uint8_t> blob, uint32_t id, std::span<const uint8_t>* data) {
  bool found = false;
  const Status walked = walkEntries(blob, [&](uint32_t entryId, uint64_t offset, uint32_t length) {
    if (entryId != id) return true;
    *data = blob.subspan(offset, length);
    found = true;
    return false;
  });
  if (found) return kStatusSuccess;
  return failed(walked) ? walked : kStatusNotFound;
}

std::vector<uint8_t> legacySettingBlobRedacted(std::span<const uint8_t> blob,
                                               const std::function<bool(uint32_t id)>& secret) {
  std::vector<uint8_t> copy(blob.begin(), blob.end());
  const Status walked = walkEntries(blob, [&](uint32_t id, uint64_t offset, uint32_t length) {
    if (secret && secret(id)) std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(offset), length, uint8_t{0});
    return true;
  });
  if (failed(walked)) copy.clear();
  return copy;
}

}  // namespace krv
