// Typed attributes and attribute lists.
//
// An attribute is a 16-bit identifier with a byte value; an attribute list is
// an ordered sequence of attributes that serialises to, and is parsed from, a
// TLV field list (tlv_fields.h). Values live in a TlvBuffer, which either owns
// a copy of its bytes (inline up to 16 bytes, else a heap block) or refers to
// bytes owned by someone else; parsing a serialised list refers to its bytes
// instead of copying them. Numbers are stored in their natural width in host
// byte order; strings keep their terminator inside the value.
//
// Nothing here throws: a failed allocation shows as an empty value, a false
// result or an attribute that is silently not added. No operation locks; a
// list must not change while another thread reads it. Owned by the core
// utilities; the session core, DNS proxy, policy engine and authentication
// engine build and read their records with these classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/tlv/tlv_fields.h"

// A byte value: empty, referencing memory owned elsewhere, or owning its bytes
// (inline for at most 16 bytes, in a heap block above).
class TlvBuffer {
 public:
  static constexpr uint64_t kInlineSize = 16;

  TlvBuffer() = default;
  // `size` owned bytes: zero-filled inline up to 16, uninitialised block above
  // (empty when the allocation fails).
  explicit TlvBuffer(uint64_t size);
  // With `copy` and a nonzero size the bytes are copied; otherwise the buffer
  // refers to `data` (kept even for size 0). A null data counts as size 0.
  TlvBuffer(const void* data, uint64_t size, bool copy);
  TlvBuffer(const TlvBuffer& other) = delete;
  TlvBuffer(TlvBuffer&& other) noexcept;
  // Empty source: empty; referencing source: a second reference to the same
  // bytes; owning source: an owning copy (empty when the allocation fails).
  TlvBuffer& operator=(const TlvBuffer& other);
  TlvBuffer& operator=(TlvBuffer&& other) noexcept;
  ~TlvBuffer();

  uint64_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  // Writable view of an owned value; null for a referencing or empty buffer.
  uint8_t* mutableData() { return owns() ? const_cast<uint8_t*>(data_) : nullptr; }
  bool empty() const { return size_ == 0; }
  bool owns() const { return block_ != nullptr || (size_ != 0 && data_ == inline_); }
  bool isInline() const { return size_ != 0 && data_ == inline_; }
  bool hasBlock() const { return block_ != nullptr; }

 private:
  void release();
  void copyFrom(const uint8_t* data, uint64_t size);
  void moveFrom(TlvBuffer& other);

  uint64_t size_ = 0;
  const uint8_t* data_ = nullptr;
  uint8_t inline_[kInlineSize] = {};
  uint8_t* block_ = nullptr;
};

class TlvAttribute {
 public:
  // The empty attribute: identifier 0xFFFF, empty value.
  TlvAttribute() = default;
  TlvAttribute(uint16_t identifier, uint64_t size, const void* data, bool copy);
  TlvAttribute(uint16_t identifier, uint8_t value);
  TlvAttribute(uint16_t identifier, uint16_t value);
  TlvAttribute(uint16_t identifier, uint32_t value);
  TlvAttribute(uint16_t identifier, uint64_t value);
  // Bytes and terminator; a null string gives a lone terminator.
  TlvAttribute(uint16_t identifier, const char* text);
  TlvAttribute(uint16_t identifier, const char16_t* text);
  TlvAttribute(uint16_t identifier, const TlvBuffer& value, bool copy);
  TlvAttribute(uint16_t identifier, const TlvBuffer& value);
  TlvAttribute(uint16_t identifier, const void* data, uint64_t size);
  TlvAttribute(uint16_t identifier, const std::string& text);
  TlvAttribute(uint16_t identifier, const std::u32string& text);
  TlvAttribute(uint16_t identifier, const std::u16string& text);

  // The serialised field at `field`: empty unless at least 5 bytes are
  // available and 4 + L. With `copy` a nonempty value is copied, otherwise it
  // refers to the field's bytes.
  static TlvAttribute fromField(const void* field, uint64_t available, bool copy);
  static TlvAttribute fromField(const TlvBuffer& field, bool copy);

  // Copy construction takes an owning copy of the value; copy assignment
  // assigns the value with the TlvBuffer copy assignment (a referencing value
  // stays referencing).
  TlvAttribute(const TlvAttribute& other);
  TlvAttribute& operator=(const TlvAttribute& other);
  TlvAttribute(TlvAttribute&& other) noexcept = default;
  TlvAttribute& operator=(TlvAttribute&& other) noexcept = default;
  ~TlvAttribute() = default;

  uint16_t identifier() const { return identifier_; }
  const TlvBuffer& value() const { return value_; }
  uint64_t size() const { return value_.size(); }
  const uint8_t* data() const { return value_.data(); }
  bool isEmpty() const { return identifier_ == kTlvAnyIdentifier; }

  bool getBool() const;
  uint8_t getUInt8() const;
  uint16_t getUInt16() const;
  uint32_t getUInt32() const;
  uint64_t getUInt64() const;
  bool isString() const;
  // Points into the value; "" when the value is not a terminated string.
  const char* getString() const;
  bool isWideString() const;
  // Points into the value (which may sit at an odd address inside a parsed
  // list); u"" when the value is not a terminated UTF-16 string.
  const char16_t* getWideString() const;
  TlvBuffer copyValue() const;
  // The attribute as one TLV field (4 + L bytes); empty when the allocation
  // fails or the value is longer than a field can carry.
  TlvBuffer serialize() const;

 private:
  friend class TlvAttributeList;

  uint16_t identifier_ = kTlvAnyIdentifier;
  TlvBuffer value_;
};

// Reading a serialised list in place. Identifier 0xFFFF selects every field.
// A malformed list is read up to its malformed field.
uint32_t tlvCountAttributes(const TlvBuffer& list, uint16_t identifier);
// The first match, referring to the list's bytes (valid as long as they are),
// or an empty attribute.
TlvAttribute tlvFindAttribute(const TlvBuffer& list, uint16_t identifier);
// Owning copies of every match, in list order.
std::vector<TlvAttribute> tlvCollectAttributes(const TlvBuffer& list, uint16_t identifier);
// Callback per match (attribute referring to the list, context); nonzero goes
// on. Returns 0, or kStatusFail for a malformed list.
using TlvAttributeCallback = int (*)(const TlvAttribute& attribute, void* context);
Status tlvForEachAttribute(const TlvBuffer& list, TlvAttributeCallback callback, void* context,
                           uint16_t identifier);

class TlvAttributeList {
 public:
  static constexpr uint32_t kInlineSlots = 16;

  TlvAttributeList();
  // Attributes refer to the buffer's bytes; 0xFFFF fields are skipped and a
  // malformed tail is ignored.
  explicit TlvAttributeList(const TlvBuffer& serialized);
  TlvAttributeList(const TlvAttributeList& other);
  TlvAttributeList(TlvAttributeList&& other) noexcept;
  TlvAttributeList& operator=(const TlvAttributeList& other);
  TlvAttributeList& operator=(TlvAttributeList&& other) noexcept;
  ~TlvAttributeList();

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  bool usesInlineSlots() const { return slots_ == inline_; }
  const TlvAttribute& operator[](uint32_t index) const { return slots_[index]; }
  const TlvAttribute* begin() const { return slots_; }
  const TlvAttribute* end() const { return slots_ + count_; }

  // Count becomes 0; with `release` a heap slot array is destroyed and the
  // inline slots (capacity 16) come back.
  void clear(bool release);
  // Room for n attributes (0: count + 1). Grows to (n / 16) * 16 + 16 slots;
  // false, with the list unchanged, when the allocation fails.
  bool reserve(uint32_t n);
  // Appends a copy (identifier 0xFFFF refused); returns the list.
  TlvAttributeList& add(const TlvAttribute& attribute);
  TlvAttributeList& addUInt32(uint16_t identifier, uint32_t value);
  TlvAttributeList& addUInt64(uint16_t identifier, uint64_t value);
  TlvAttributeList& addString(uint16_t identifier, const char* text);
  TlvAttributeList& addBytes(uint16_t identifier, uint64_t size, const void* data, bool copy);
  TlvAttributeList& addBuffer(uint16_t identifier, const TlvBuffer& value);
  TlvAttributeList& addU16String(uint16_t identifier, const std::u16string& text);

  // Removes the first match (every match with `all`); 0xFFFF matches all.
  void remove(uint16_t identifier, bool all);
  using Predicate = int (*)(const TlvAttribute& attribute, void* context);
  void removeIf(Predicate predicate, void* context);

  uint64_t serializedSize() const;
  // Appends the fields from *offset (0 without it); stops at the first
  // failure (kStatusMoreData for a field that does not fit, whose end is then
  // left in *offset). An empty list returns 0 and leaves *offset alone.
  Status serializeInto(void* buffer, uint64_t size, uint64_t* offset) const;
  // An owning buffer with the whole list; empty for an empty list or on failure.
  TlvBuffer serialize() const;

 private:
  void destroyHeapSlots();
  void takeOver(TlvAttributeList& other);
  void removeAt(uint32_t index);

  TlvAttribute inline_[kInlineSlots];
  uint32_t count_ = 0;
  uint32_t capacity_ = kInlineSlots;
  TlvAttribute* slots_ = inline_;
};
