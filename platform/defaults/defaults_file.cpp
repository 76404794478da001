#include "platform/defaults/defaults_file.h"

#include <cstring>

#include "platform/files/record_codec.h"

namespace krv::platform {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'R', 'V', 'D'};
constexpr uint32_t kVersion = 1;

enum : uint8_t { kTypeBool = 0, kTypeInt = 1, kTypeString = 2, kTypeData = 3 };

}  // namespace

std::vector<uint8_t> encodeDefaultsFile(const DefaultsDictionary& values) {
  RecordWriter w;
  w.raw(kMagic, 4);
  w.u32(kVersion);
  w.u32(static_cast<uint32_t>(values.size()));
  for (const auto& [key, value] : values) {
    w.u8(static_cast<uint8_t>(value.index()));
    w.block(key.data(), key.size());
    if (const bool* b = std::get_if<bool>(&value)) {
      const uint8_t v = *b ? 1 : 0;
      w.block(&v, 1);
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
      w.u32(8);
      w.u64(static_cast<uint64_t>(*i));
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      w.block(s->data(), s->size());
    } else {
      const auto& d = std::get<DefaultsData>(value);
      w.block(d.data(), d.size());
    }
  }
  return std::move(w.bytes());
}

Status decodeDefaultsFile(std::span<const uint8_t> bytes, DefaultsDictionary* out) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 4) != 0) return kStatusFail;
  RecordReader r(bytes.subspan(4));
  uint32_t version = 0, count = 0;
  if (!r.u32(&version) || version != kVersion || !r.u32(&count)) return kStatusFail;
  // Every entry takes at least 9 bytes, which bounds the count before any work.
  if (count > r.remaining() / 9) return kStatusFail;
  DefaultsDictionary values;
  const std::string* previous = nullptr;
  for (uint32_t n = 0; n < count; ++n) {
    uint8_t type = 0;
    std::span<const uint8_t> key, value;
    if (!r.u8(&type) || !r.block(&key) || !r.block(&value)) return kStatusFail;
    std::string name(reinterpret_cast<const char*>(key.data()), key.size());
    if (previous && !(*previous < name)) return kStatusFail;
    DefaultsValue v;
    switch (type) {
      case kTypeBool:
        if (value.size() != 1 || value[0] > 1) return kStatusFail;
        v = value[0] == 1;
        break;
      case kTypeInt: {
        if (value.size() != 8) return kStatusFail;
        uint64_t u = 0;
        for (int k = 0; k < 8; ++k) u |= static_cast<uint64_t>(value[k]) << (8 * k);
        v = static_cast<int64_t>(u);
        break;
      }
      case kTypeString:
        v = std::string(reinterpret_cast<const char*>(value.data()), value.size());
        break;
      case kTypeData:
        v = DefaultsData(value.begin(), value.end());
        break;
      default:
        return kStatusFail;
    }
    auto it = values.emplace_hint(values.end(), std::move(name), std::move(v));
    previous = &it->first;
  }
  if (r.remaining() != 0) return kStatusFail;
  *out = std::move(values);
  return kStatusSuccess;
}

}  // namespace krv::platform
