// A fixed-capacity output buffer for building packets: every append checks
// that it fits, and the first one that does not makes the writer's status
// 0x80000001 and stops all further writing, so a builder may append freely
// and look at the status once at the end. Used by the DNS proxy's answer
// builders. Not thread-safe; one builder owns a writer.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"

namespace vpn::proxy {

class PacketWriter {
 public:
  // The array is allocated without throwing; a failed allocation makes the
  // status 0x80000001.
  explicit PacketWriter(uint64_t capacity);
  // Writes into the caller's buffer of `capacity` bytes (not owned; reserve
  // cannot grow it).
  PacketWriter(uint8_t* buffer, uint64_t capacity) : external_(buffer), capacity_(buffer ? capacity : 0) {}
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Grows the capacity while nothing has been written; false otherwise or
  // when the allocation fails (the status is then 0x80000001).
  bool reserve(uint64_t capacity);

  void append(const void* bytes, uint64_t length);
  void appendU8(uint8_t value) { append(&value, 1); }
  void appendU16(uint16_t value);  // big-endian
  void appendU32(uint32_t value);  // big-endian
  // The name text as DNS labels with a final zero (a final dot is added);
  // a text over 255 characters gives 0x80000013, a bad label 0x80000017.
  void appendName(const char* text);

  uint8_t* data() { return external_ ? external_ : data_.get(); }
  const uint8_t* data() const { return external_ ? external_ : data_.get(); }
  uint64_t used() const { return used_; }
  uint64_t capacity() const { return capacity_; }
  Status status() const { return status_; }
  void fail(Status status) {
    if (status_ == kStatusSuccess) status_ = status;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint8_t* external_ = nullptr;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  Status status_ = kStatusSuccess;
};

// The wire length of the name text as labels with a final zero, or the
// encoding failure (0x80000013 for more than 255 characters).
Status dnsEncodedNameLength(const char* text, uint32_t* length);

}  // namespace vpn::proxy
