// The blob container that authentication messages use for method payloads
// (EAP packets, PAP data, LEAP key data, the EAP hello): a header {u32 total
// length, u16 format, u16 header length, u16 inline length, inline data and
// filler} followed by typed segments {u16 type, u16 length, body}, all
// little-endian. EAP packets inside segments keep their network byte order.
//
// A receiver validates the whole blob with CCommonBlob::check and then reads
// the segment it wants from the validated bytes with blobFindSegment or
// blobFirstSegment. Every read is bounded by the bytes the caller says are
// available, never by the blob's own length field alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr uint16_t kBlobSegPap = 1;
constexpr uint16_t kBlobSegEap = 2;
constexpr uint16_t kBlobSegLeapKey = 3;
constexpr uint16_t kBlobSegEapHello = 4;
constexpr uint16_t kBlobSegEapPassthru = 5;
constexpr uint16_t kBlobSegEapInvalidPacket = 6;
constexpr uint16_t kBlobSegEapAuthenticatedUser = 7;
constexpr uint16_t kBlobSegEapKeys = 8;

constexpr uint32_t kBlobMinHeader = 10;
constexpr uint16_t kSmrIdEapPacket = 0x1003;
constexpr uint16_t kSmrIdEapHelloUser = 0x1002;
constexpr uint16_t kSmrIdEapHelloDevice = 0x2002;

// One segment as checked. Segment objects point into the caller's bytes and
// own nothing.
class CDataSegment {
 public:
  CDataSegment() = default;
  CDataSegment(const CDataSegment&) = delete;
  CDataSegment& operator=(const CDataSegment&) = delete;
  virtual ~CDataSegment() = default;
  // True when the segment at `segment` passes its checks; `remaining` gets
  // the body length (L - 4). The caller has made sure the whole segment
  // (its head's length) is readable.
  virtual bool parse(const uint8_t* segment, uint32_t& remaining);
  uint16_t type() const { return type_; }

 protected:
  // The checks every segment shares: even address and length, at least 4.
  bool parseHead(const uint8_t* segment, uint32_t& remaining);
  uint16_t type_ = 0;
};

class CEapPacketSegment : public CDataSegment {
 public:
  const uint8_t* packet() const { return packet_; }

 protected:
  const uint8_t* packet_ = nullptr;
};

class CPapBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
  const uint8_t* data() const { return data_; }
  uint64_t dataLength() const { return dataLength_; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t dataLength_ = 0;
};

class CEapBlobSegment : public CEapPacketSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
};

class CLeapKeyBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
  const uint8_t* key() const { return key_; }

 private:
  const uint8_t* key_ = nullptr;
};

class CEapHelloBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
};

class CEapPassthruBlobSegment : public CEapPacketSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
};

class CEapInvalidPacketBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
  uint32_t code() const { return code_; }

 private:
  uint32_t code_ = 0;
};

class CEapAuthenticatedUserBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
  const uint8_t* name() const { return name_; }

 private:
  const uint8_t* name_ = nullptr;
};

class CEapKeysBlobSegment : public CDataSegment {
 public:
  bool parse(const uint8_t* segment, uint32_t& remaining) override;
  const uint8_t* keys() const { return keys_; }

 private:
  const uint8_t* keys_ = nullptr;
};

// The container: validates a received blob and keeps one object per known
// segment.
class CCommonBlob {
 public:
  CCommonBlob() = default;
  CCommonBlob(const CCommonBlob&) = delete;
  CCommonBlob& operator=(const CCommonBlob&) = delete;
  virtual ~CCommonBlob();

  // Validates the blob of which `available` bytes are readable: fewer than
  // 10 bytes, or a total length beyond them, fail.
  bool parse(const uint8_t* blob, size_t available);
  // Parses into a temporary container; the form the rest of the system uses.
  static bool check(const uint8_t* blob, size_t available);

  CDataSegment* getSegment(uint32_t index) const;
  CDataSegment* findSegment(uint16_t type) const;
  uint32_t count() const { return count_; }
  const uint8_t* inlineData() const { return inline_; }
  uint64_t inlineLength() const { return inlineLength_; }

 private:
  void clear();
  bool parseSegments(const uint8_t* blob, size_t available);
  bool append(CDataSegment* segment);

  CDataSegment** segments_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  const uint8_t* inline_ = nullptr;
  uint64_t inlineLength_ = 0;
};

// A new object of the class for the segment's type 1-8, null for other
// types or without memory.
CDataSegment* blobSegmentCreate(const uint8_t* segment);
// The first segment of `type` inside a checked blob, or null. `available`
// bounds the walk as in CCommonBlob::parse.
const uint8_t* blobFindSegment(const uint8_t* blob, size_t available, uint16_t type);
// blob + header length, or null when header length + 4 exceeds the total
// length (or the bytes available).
const uint8_t* blobFirstSegment(const uint8_t* blob, size_t available);

// --- the forms this system writes ---
// The SMR_ID_EAP_PACKET attribute carrying one EAP packet (its own big-endian
// length, at least 4, read from the packet; `packetLength` bytes readable):
// {0x1003, 18 + r, blob {14 + r, 4, 10, 0, type 5 segment {5, r + 4,
// packet, zero padding}}} with r the packet length rounded up to 4. Empty
// when the packet's length is below 4, beyond `packetLength` or too long.
std::vector<uint8_t> eapBuildPacketAttribute(const uint8_t* packet, size_t packetLength);
// The hello attribute (0x1002 user, 0x2002 device): the outer identity as
// inline data, then one type-4 segment {kind, anonymous flag, text byte
// count, UTF-16 text with terminator}. Empty when it would not fit.
std::vector<uint8_t> eapBuildHelloAttribute(uint16_t attributeType, uint32_t kind, bool anonymous,
                                            std::string_view outerIdentity, std::u16string_view typesText);
// The EAP packet inside the attribute's blob (type 5 segment), after a
// successful check; null otherwise. `length` gets the packet's own length.
const uint8_t* eapPacketFromAttribute(const uint8_t* attribute, size_t available, uint16_t& length);
