#include "auth/supplicant/common_blob.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

uint16_t blobU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t blobU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t blobBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void blobPut16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void blobPut32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
bool blobOddAddress(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 1u) != 0; }

}  // namespace

// --- segments ----------------------------------------------------------------

bool CDataSegment::parseHead(const uint8_t* segment, uint32_t& remaining) {
  if (blobOddAddress(segment)) return false;
  const uint16_t length = blobU16(segment + 2);
  if ((length & 1u) != 0 || length < 4) return false;
  type_ = blobU16(segment);
  remaining = length - 4u;
  return true;
}

bool CDataSegment::parse(const uint8_t* segment, uint32_t& remaining) { return parseHead(segment, remaining); }

bool CPapBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 2) return false;
  const uint32_t n = blobU16(segment + 4);
  if (n + 2 > remaining) return false;
  data_ = segment + 6;
  dataLength_ = n;
  return true;
}

bool CEapBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 10) return false;
  const uint32_t segmentLength = remaining + 4;
  if (blobU16(segment + 4) != 1) return false;
  const uint32_t outer = blobU16(segment + 6);
  const uint32_t inner = blobU16(segment + 8);
  if (outer > segmentLength - 6 || inner > outer) return false;
  const uint32_t eapLength = blobBe16(segment + 12);
  if (eapLength > inner || eapLength > segmentLength - 10) return false;
  packet_ = segment + 10;
  return true;
}

bool CLeapKeyBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 32) return false;
  key_ = segment + 4;
  return true;
}

bool CEapHelloBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 12) return false;
  const uint32_t segmentLength = remaining + 4;
  const uint32_t count = blobU32(segment + 12);
  if (count > segmentLength - 16 || count < 3 || (count & 1u) != 0) return false;
  return blobU16(segment + 16 + count - 2) == 0;
}

bool CEapPassthruBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 4) return false;
  if (blobBe16(segment + 6) > remaining) return false;
  packet_ = segment + 4;
  return true;
}

bool CEapInvalidPacketBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 4) return false;
  code_ = blobU32(segment + 4);
  return true;
}

bool CEapAuthenticatedUserBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 4) return false;
  const uint32_t n = blobU32(segment + 4);
  if (n > remaining - 4) return false;
  if (n > 0 && segment[8 + n - 1] != 0) return false;
  name_ = segment + 8;
  return true;
}

bool CEapKeysBlobSegment::parse(const uint8_t* segment, uint32_t& remaining) {
  if (!parseHead(segment, remaining) || remaining < 4) return false;
  keys_ = segment + 4;
  return true;
}

CDataSegment* blobSegmentCreate(const uint8_t* segment) {
  switch (blobU16(segment)) {
    case kBlobSegPap: return new (std::nothrow) CPapBlobSegment;
    case kBlobSegEap: return new (std::nothrow) CEapBlobSegment;
    case kBlobSegLeapKey: return new (std::nothrow) CLeapKeyBlobSegment;
    case kBlobSegEapHello: return new (std::nothrow) CEapHelloBlobSegment;
    case kBlobSegEapPassthru: return new (std::nothrow) CEapPassthruBlobSegment;
    case kBlobSegEapInvalidPacket: return new (std::nothrow) CEapInvalidPacketBlobSegment;
    case kBlobSegEapAuthenticatedUser: return new (std::nothrow) CEapAuthenticatedUserBlobSegment;
    case kBlobSegEapKeys: return new (std::nothrow) CEapKeysBlobSegment;
    default: return nullptr;
  }
}

// --- container -----------------------------------------------------------------

CCommonBlob::~CCommonBlob() { clear(); }

void CCommonBlob::clear() {
  for (uint32_t i = 0; i < count_; ++i) delete segments_[i];
  std::free(segments_);
  segments_ = nullptr;
  capacity_ = count_ = 0;
  inline_ = nullptr;
  inlineLength_ = 0;
}

bool CCommonBlob::append(CDataSegment* segment) {
  if (count_ == capacity_) {
    auto* grown = static_cast<CDataSegment**>(std::realloc(segments_, sizeof(CDataSegment*) * (capacity_ + 1)));
    if (grown == nullptr) return false;
    segments_ = grown;
    ++capacity_;
  }
  segments_[count_++] = segment;
  return true;
}

bool CCommonBlob::parse(const uint8_t* blob, size_t available) {
  clear();
  if (parseSegments(blob, available)) return true;
  clear();
  return false;
}

bool CCommonBlob::parseSegments(const uint8_t* blob, size_t available) {
  if (blob == nullptr || available < kBlobMinHeader) return false;
  const uint32_t total = blobU32(blob);
  const uint32_t headerLength = blobU16(blob + 6);
  const uint32_t inlineLength = blobU16(blob + 8);
  if (total > available || total < headerLength || (headerLength & 1u) != 0 ||
      inlineLength + kBlobMinHeader > headerLength)
    return false;
  if (inlineLength != 0) {
    inline_ = blob + kBlobMinHeader;
    inlineLength_ = inlineLength;
  }
  uint32_t remaining = total - headerLength;
  const uint8_t* at = blob + headerLength;
  while (remaining != 0) {
    if (remaining < 4) return false;
    const uint32_t length = blobU16(at + 2);
    if (length > remaining || length < 4) return false;
    if (CDataSegment* segment = blobSegmentCreate(at)) {
      uint32_t body = 0;
      if (!segment->parse(at, body) || !append(segment)) {
        delete segment;
        return false;
      }
    }
    remaining -= length;
    at += length;
  }
  return true;
}

bool CCommonBlob::check(const uint8_t* blob, size_t available) {
  CCommonBlob temporary;
  return temporary.parse(blob, available);
}

CDataSegment* CCommonBlob::getSegment(uint32_t index) const { return index < count_ ? segments_[index] : nullptr; }

CDataSegment* CCommonBlob::findSegment(uint16_t type) const {
  for (uint32_t i = 0; i < count_; ++i)
    if (segments_[i]->type() == type) return segments_[i];
  return nullptr;
}

// --- raw lookups -------------------------------------------------------------

const uint8_t* blobFirstSegment(const uint8_t* blob, size_t available) {
  if (blob == nullptr || available < kBlobMinHeader) return nullptr;
  const uint32_t total = blobU32(blob);
  const uint32_t headerLength = blobU16(blob + 6);
  if (total > available || headerLength + 4u > total) return nullptr;
  return blob + headerLength;
}

const uint8_t* blobFindSegment(const uint8_t* blob, size_t available, uint16_t type) {
  if (blobFirstSegment(blob, available) == nullptr) return nullptr;
  const uint32_t total = blobU32(blob);
  uint32_t offset = blobU16(blob + 6);
  for (;;) {
    const uint8_t* at = blob + offset;
    const uint32_t length = blobU16(at + 2);
    if (blobU16(at) == type) return (offset + length <= total && length >= 4) ? at : nullptr;
    if (length < 4 || offset + length + 4 > total) return nullptr;
    offset += length;
  }
}

// --- written forms -------------------------------------------------------------

std::vector<uint8_t> eapBuildPacketAttribute(const uint8_t* packet, size_t packetLength) {
  if (packet == nullptr || packetLength < 4) return {};
  const uint32_t eapLength = blobBe16(packet + 2);
  if (eapLength < 4 || eapLength > packetLength) return {};
  const uint32_t rounded = (eapLength + 3u) & ~3u;
  const uint32_t attributeLength = 18 + rounded;
  if (attributeLength > 0xFFFF) return {};
  std::vector<uint8_t> out(attributeLength, 0);
  blobPut16(out, 0, kSmrIdEapPacket);
  blobPut16(out, 2, static_cast<uint16_t>(attributeLength));
  blobPut32(out, 4, attributeLength - 4);
  blobPut16(out, 8, 4);
  blobPut16(out, 10, kBlobMinHeader);
  blobPut16(out, 12, 0);
  blobPut16(out, 14, kBlobSegEapPassthru);
  blobPut16(out, 16, static_cast<uint16_t>(rounded + 4));
  std::memcpy(out.data() + 18, packet, eapLength);
  return out;
}

std::vector<uint8_t> eapBuildHelloAttribute(uint16_t attributeType, uint32_t kind, bool anonymous,
                                            std::string_view outerIdentity, std::u16string_view typesText) {
  const size_t identityLength = outerIdentity.size();
  const size_t textBytes = (typesText.size() + 1) * 2;
  if (identityLength > 0xFFF0 || textBytes > 0xFFF0) return {};
  const size_t headerLength = ((identityLength + 17) & ~size_t{3}) - 4;
  const size_t segmentLength = (textBytes + 19) & ~size_t{3};
  const size_t total = headerLength + segmentLength;
  if (total + 4 > 0xFFFF) return {};
  std::vector<uint8_t> out(total + 4, 0);
  blobPut16(out, 0, attributeType);
  blobPut16(out, 2, static_cast<uint16_t>(total + 4));
  blobPut32(out, 4, static_cast<uint32_t>(total));
  blobPut16(out, 8, 4);
  blobPut16(out, 10, static_cast<uint16_t>(headerLength));
  blobPut16(out, 12, static_cast<uint16_t>(identityLength));
  if (identityLength != 0) std::memcpy(out.data() + 14, outerIdentity.data(), identityLength);
  const size_t seg = 4 + headerLength;
  blobPut16(out, seg, kBlobSegEapHello);
  blobPut16(out, seg + 2, static_cast<uint16_t>(segmentLength));
  blobPut32(out, seg + 4, kind);
  blobPut32(out, seg + 8, anonymous ? 1u : 0u);
  blobPut32(out, seg + 12, static_cast<uint32_t>(textBytes));
  for (size_t i = 0; i < typesText.size(); ++i) blobPut16(out, seg + 16 + 2 * i, typesText[i]);
  return out;
}

const uint8_t* eapPacketFromAttribute(const uint8_t* attribute, size_t available, uint16_t& length) {
  length = 0;
  if (attribute == nullptr || available < 4) return nullptr;
  const size_t attributeLength = blobU16(attribute + 2);
  if (attributeLength < 4 || attributeLength > available) return nullptr;
  const uint8_t* blob = attribute + 4;
  const size_t blobBytes = attributeLength - 4;
  if (!CCommonBlob::check(blob, blobBytes)) return nullptr;
  const uint8_t* segment = blobFindSegment(blob, blobBytes, kBlobSegEapPassthru);
  if (segment == nullptr) return nullptr;
  length = blobBe16(segment + 6);
  return segment + 4;
}
