// Little-endian writer and bounds-checked reader for the small record files
// of the platform layers (defaults suites, keychain items).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files/wiped_bytes.h"

namespace krv::platform {

// Bytes is the buffer the record grows in: WipedBytes for records that carry
// secrets, so no copy left behind by its growth survives unwiped.
template <typename Bytes>
class BasicRecordWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  // A u32 length followed by the bytes.
  void block(const void* data, size_t size) {
    u32(static_cast<uint32_t>(size));
    raw(data, size);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
};

using RecordWriter = BasicRecordWriter<std::vector<uint8_t>>;
using WipedRecordWriter = BasicRecordWriter<WipedBytes>;

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool u8(uint8_t* v) {
    if (remaining() < 1) return false;
    *v = bytes_[pos_++];
    return true;
  }
  bool u32(uint32_t* v) {
    if (remaining() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool raw(size_t size, std::span<const uint8_t>* v) {
    if (remaining() < size) return false;
    *v = bytes_.subspan(pos_, size);
    pos_ += size;
    return true;
  }
  // A u32 length followed by that many bytes.
  bool block(std::span<const uint8_t>* v) {
    uint32_t n = 0;
    return u32(&n) && raw(n, v);
  }
  bool text(std::string* v) {
    std::span<const uint8_t> b;
    if (!block(&b)) return false;
    v->assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace krv::platform
