#include "base/packet/tcp_options.h"

#include <cstring>

#include "base/packet/checksum.h"

namespace {

constexpr size_t kFixedHeader = 20;
constexpr size_t kMssRoomLimit = 56;  // room for a 4-byte option within 60 header bytes
constexpr uint8_t kFlagSyn = 0x02;

enum class Step { kOption, kEnd, kMalformed };

// Walks the options of a header whose length has been checked.
class OptionWalk {
 public:
  OptionWalk(const uint8_t* header, size_t headerLength) : h_(header), end_(headerLength) {}

  // The next option at position(): its kind and total length (1 for a no-operation).
  Step next(uint8_t* kind, size_t* length) {
    if (pos_ >= end_ || h_[pos_] == kTcpOptionEnd) return Step::kEnd;
    *kind = h_[pos_];
    if (*kind == kTcpOptionNop) {
      *length = 1;
    } else {
      if (end_ - pos_ < 2) return Step::kMalformed;
      *length = h_[pos_ + 1];
      if (*length < 2 || *length > end_ - pos_) return Step::kMalformed;
    }
    current_ = pos_;
    pos_ += *length;
    return Step::kOption;
  }
  size_t current() const { return current_; }
  // Where the walk stopped: the end-of-options option or the header's end.
  size_t position() const { return pos_; }
  bool atEndOption() const { return pos_ < end_ && h_[pos_] == kTcpOptionEnd; }

 private:
  const uint8_t* h_;
  size_t end_;
  size_t pos_ = kFixedHeader;
  size_t current_ = kFixedHeader;
};

// The header length from the data offset, or 0 when it is not usable.
size_t checkedHeaderLength(const void* tcpHeader, size_t available) {
  if (!tcpHeader || available < kFixedHeader) return 0;
  const size_t length = (static_cast<const uint8_t*>(tcpHeader)[12] >> 4) * 4u;
  if (length < kFixedHeader || length > available) return 0;
  return length;
}

}  // namespace

void tcpFlagsToString(const void* tcpHeader, char out[6]) {
  const uint8_t flags = static_cast<const uint8_t*>(tcpHeader)[13];
  out[0] = (flags & 0x10) ? 'A' : '.';
  out[1] = (flags & 0x08) ? 'P' : '.';
  out[2] = (flags & 0x04) ? 'R' : '.';
  out[3] = (flags & 0x02) ? 'S' : '.';
  out[4] = (flags & 0x01) ? 'F' : '.';
  out[5] = '\0';
}

Status tcpCopyOptions(const void* tcpHeader, size_t available, uint8_t kind, void* out, size_t size,
                      size_t* outLength) {
  if (!outLength || (!out && size != 0)) return kStatusInvalidArg;
  *outLength = 0;
  const size_t headerLength = checkedHeaderLength(tcpHeader, available);
  if (headerLength == 0) return kStatusInvalidArg;
  const auto* h = static_cast<const uint8_t*>(tcpHeader);

  // First pass: what to copy and how much room it takes.
  OptionWalk walk(h, headerLength);
  size_t needed = 0;
  uint8_t k = 0;
  size_t length = 0;
  Step step;
  while ((step = walk.next(&k, &length)) == Step::kOption) {
    if (k == kind) needed += length;
  }
  if (step == Step::kMalformed) return kStatusInvalidArg;
  if (kind == kTcpOptionEnd && walk.atEndOption()) needed = 1;
  if (needed == 0) return kStatusNotFound;
  if (needed > size) {
    *outLength = needed;
    return kStatusTooLong;
  }

  auto* dst = static_cast<uint8_t*>(out);
  if (kind == kTcpOptionEnd) {
    dst[0] = kTcpOptionEnd;
  } else {
    OptionWalk copy(h, headerLength);
    size_t written = 0;
    while (copy.next(&k, &length) == Step::kOption) {
      if (k != kind) continue;
      std::memcpy(dst + written, h + copy.current(), length);
      written += length;
    }
  }
  *outLength = needed;
  return kStatusSuccess;
}

Status tcpOptionsLength(const void* tcpHeader, size_t available, uint32_t* length) {
  if (!length) return kStatusInvalidArg;
  const size_t headerLength = checkedHeaderLength(tcpHeader, available);
  if (headerLength == 0) return kStatusInvalidArg;
  OptionWalk walk(static_cast<const uint8_t*>(tcpHeader), headerLength);
  uint8_t kind = 0;
  size_t optionLength = 0;
  Step step;
  while ((step = walk.next(&kind, &optionLength)) == Step::kOption) {
  }
  if (step == Step::kMalformed) return kStatusInvalidArg;
  *length = static_cast<uint32_t>(walk.position() - kFixedHeader);
  return kStatusSuccess;
}

Status tcpFindOption(const void* tcpHeader, size_t available, uint8_t kind, const uint8_t** data,
                     uint8_t* dataLength) {
  if (data) *data = nullptr;
  if (dataLength) *dataLength = 0;
  const size_t headerLength = checkedHeaderLength(tcpHeader, available);
  if (headerLength == 0) return kStatusInvalidArg;
  const auto* h = static_cast<const uint8_t*>(tcpHeader);
  OptionWalk walk(h, headerLength);
  uint8_t k = 0;
  size_t length = 0;
  Step step;
  while ((step = walk.next(&k, &length)) == Step::kOption) {
    if (k != kind) continue;
    if (kind == kTcpOptionNop) return kStatusSuccess;
    if (data) *data = h + walk.current() + 2;
    if (dataLength) *dataLength = static_cast<uint8_t>(length - 2);
    return kStatusSuccess;
  }
  if (step == Step::kMalformed) return kStatusInvalidArg;
  return kind == kTcpOptionEnd ? kStatusSuccess : kStatusNotFound;
}

int tcpClampMss(void* tcpHeader, size_t available, uint16_t limit, uint8_t** option, uint16_t* oldValue) {
  const uint8_t* data = nullptr;
  uint8_t dataLength = 0;
  if (tcpFindOption(tcpHeader, available, kTcpOptionMss, &data, &dataLength) != kStatusSuccess || dataLength != 2) {
    return 0;
  }
  auto* h = static_cast<uint8_t*>(tcpHeader);
  const size_t valueOffset = static_cast<size_t>(data - h);
  const uint16_t value = static_cast<uint16_t>((h[valueOffset] << 8) | h[valueOffset + 1]);
  if (value <= limit) return 0;
  if (option) *option = h + valueOffset - 2;
  if (oldValue) *oldValue = value;

  // The checksum sums 16-bit words from the header's start: a value at an odd
  // offset straddles two words, so the change covers both.
  const size_t windowStart = valueOffset & ~size_t{1};
  const uint32_t words = (valueOffset & 1) ? 2 : 1;
  uint8_t before[4];
  std::memcpy(before, h + windowStart, words * 2);
  h[valueOffset] = static_cast<uint8_t>(limit >> 8);
  h[valueOffset + 1] = static_cast<uint8_t>(limit);
  const ChecksumChange change{h + windowStart, before, words};
  uint16_t checksum;
  std::memcpy(&checksum, h + 16, 2);
  checksum = checksumAdjust(checksum, &change, 1);
  std::memcpy(h + 16, &checksum, 2);
  return 1;
}

uint64_t tcpSynMssInfo(const void* tcpHeader, size_t available) {
  auto pack = [](Status status, uint64_t mssOffset, uint64_t walkEnd) {
    return static_cast<uint32_t>(status) | (mssOffset << 32) | (walkEnd << 40);
  };
  const size_t headerLength = checkedHeaderLength(tcpHeader, available);
  if (headerLength == 0) return pack(kStatusInvalidArg, 255, 255);
  const auto* h = static_cast<const uint8_t*>(tcpHeader);
  if ((h[13] & kFlagSyn) == 0) return pack(kStatusSuccess, 255, 255);

  OptionWalk walk(h, headerLength);
  uint8_t kind = 0;
  size_t length = 0;
  Step step;
  while ((step = walk.next(&kind, &length)) == Step::kOption) {
    if (kind != kTcpOptionMss) continue;
    if (length != 4) return pack(kStatusInvalidArg, 255, walk.current());
    return pack(kStatusSuccess, walk.current(), 255);
  }
  if (step == Step::kMalformed) return pack(kStatusInvalidArg, 255, walk.position());
  const size_t end = walk.position();
  return pack(end > kMssRoomLimit ? kStatusTooLong : kStatusSuccess, 255, end);
}
