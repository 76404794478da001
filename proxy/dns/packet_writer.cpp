#include "proxy/dns/packet_writer.h"

#include <cstring>
#include <new>

#include "net/packet/dns_name.h"

namespace vpn::proxy {

namespace {

// The longest name text the encoder takes (the wire form then has 256 bytes
// at most with its final zero).
constexpr size_t kNameTextMax = 255;

Status encodeName(DnsName& name, const char* text) {
  if (text != nullptr && std::strlen(text) > kNameTextMax) return kStatusTooLong;
  const Status st = dnsSetName(name, text);
  if (st == kStatusTooLong) return kStatusTooLong;
  return st == kStatusSuccess ? kStatusSuccess : kStatusCheckFailed;
}

}  // namespace

PacketWriter::PacketWriter(uint64_t capacity) {
  if (capacity == 0) return;
  data_.reset(new (std::nothrow) uint8_t[capacity]);
  if (!data_) {
    status_ = kStatusNoMemory;
    return;
  }
  capacity_ = capacity;
}

bool PacketWriter::reserve(uint64_t capacity) {
  if (used_ != 0 || status_ != kStatusSuccess) return false;
  if (external_ != nullptr) return capacity <= capacity_;
  if (capacity <= capacity_) return true;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[capacity]);
  if (!bigger) {
    status_ = kStatusNoMemory;
    return false;
  }
  data_ = std::move(bigger);
  capacity_ = capacity;
  return true;
}

void PacketWriter::append(const void* bytes, uint64_t length) {
  if (status_ != kStatusSuccess || length == 0) return;
  if (length > capacity_ - used_) {
    status_ = kStatusNoMemory;
    return;
  }
  std::memcpy(data() + used_, bytes, length);
  used_ += length;
}

void PacketWriter::appendU16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  append(b, 2);
}

void PacketWriter::appendU32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  append(b, 4);
}

void PacketWriter::appendName(const char* text) {
  if (status_ != kStatusSuccess) return;
  DnsName name;
  const Status st = encodeName(name, text);
  if (st != kStatusSuccess) {
    status_ = st;
    return;
  }
  append(name.wire, name.wireLength);
}

Status dnsEncodedNameLength(const char* text, uint32_t* length) {
  DnsName name;
  const Status st = encodeName(name, text);
  if (st != kStatusSuccess) return st;
  *length = name.wireLength;
  return kStatusSuccess;
}

}  // namespace vpn::proxy
