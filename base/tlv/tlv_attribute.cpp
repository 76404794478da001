#include "base/tlv/tlv_attribute.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

// --- TlvBuffer ---------------------------------------------------------------

TlvBuffer::TlvBuffer(uint64_t size) {
  if (size == 0) return;
  if (size <= kInlineSize) {
    data_ = inline_;
    size_ = size;
    return;
  }
  block_ = new (std::nothrow) uint8_t[size];
  if (!block_) return;
  data_ = block_;
  size_ = size;
}

TlvBuffer::TlvBuffer(const void* data, uint64_t size, bool copy) {
  if (!data) size = 0;
  if (copy && size != 0) {
    copyFrom(static_cast<const uint8_t*>(data), size);
    return;
  }
  data_ = static_cast<const uint8_t*>(data);
  size_ = size;
}

TlvBuffer::TlvBuffer(TlvBuffer&& other) noexcept { moveFrom(other); }

TlvBuffer& TlvBuffer::operator=(const TlvBuffer& other) {
  if (this == &other) return *this;
  release();
  if (other.size_ == 0 || !other.owns()) {
    // Empty or referencing: share the pointer, copy nothing.
    data_ = other.data_;
    size_ = other.size_;
    return *this;
  }
  copyFrom(other.data_, other.size_);
  return *this;
}

TlvBuffer& TlvBuffer::operator=(TlvBuffer&& other) noexcept {
  if (this == &other) return *this;
  release();
  moveFrom(other);
  return *this;
}

TlvBuffer::~TlvBuffer() { delete[] block_; }

void TlvBuffer::release() {
  delete[] block_;
  block_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

void TlvBuffer::copyFrom(const uint8_t* data, uint64_t size) {
  if (size <= kInlineSize) {
    std::memcpy(inline_, data, size);
    data_ = inline_;
    size_ = size;
    return;
  }
  block_ = new (std::nothrow) uint8_t[size];
  if (!block_) {
    data_ = nullptr;
    size_ = 0;
    return;
  }
  std::memcpy(block_, data, size);
  data_ = block_;
  size_ = size;
}

void TlvBuffer::moveFrom(TlvBuffer& other) {
  size_ = other.size_;
  block_ = other.block_;
  std::memcpy(inline_, other.inline_, kInlineSize);
  data_ = other.data_ == other.inline_ ? inline_ : other.data_;
  other.size_ = 0;
  other.data_ = nullptr;
  other.block_ = nullptr;
}

// --- TlvAttribute --------------------------------------------------------------

namespace {

template <typename T>
TlvBuffer copyOf(const T& value) {
  return TlvBuffer(&value, sizeof value, true);
}

template <typename T>
T readExact(const TlvBuffer& value) {
  T out{};
  if (value.size() == sizeof(T) && value.data()) std::memcpy(&out, value.data(), sizeof(T));
  return out;
}

// Bytes of `count` characters plus a zero character, copied into an owning buffer.
template <typename Char>
TlvBuffer terminatedCopy(const Char* text, uint64_t count) {
  TlvBuffer out((count + 1) * sizeof(Char));
  uint8_t* p = out.mutableData();
  if (!p) return out;
  if (count != 0) std::memcpy(p, text, count * sizeof(Char));
  std::memset(p + count * sizeof(Char), 0, sizeof(Char));
  return out;
}

}  // namespace

TlvAttribute::TlvAttribute(uint16_t identifier, uint64_t size, const void* data, bool copy)
    : identifier_(identifier), value_(data, size, copy) {}
TlvAttribute::TlvAttribute(uint16_t identifier, uint8_t value) : identifier_(identifier), value_(copyOf(value)) {}
TlvAttribute::TlvAttribute(uint16_t identifier, uint16_t value) : identifier_(identifier), value_(copyOf(value)) {}
TlvAttribute::TlvAttribute(uint16_t identifier, uint32_t value) : identifier_(identifier), value_(copyOf(value)) {}
TlvAttribute::TlvAttribute(uint16_t identifier, uint64_t value) : identifier_(identifier), value_(copyOf(value)) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const char* text)
    : identifier_(identifier),
      value_(text ? terminatedCopy(text, std::char_traits<char>::length(text)) : terminatedCopy("", 0)) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const char16_t* text)
    : identifier_(identifier),
      value_(text ? terminatedCopy(text, std::char_traits<char16_t>::length(text)) : terminatedCopy(u"", 0)) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const TlvBuffer& value, bool copy)
    : identifier_(identifier), value_(value.data(), value.size(), copy) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const TlvBuffer& value)
    : identifier_(identifier), value_(value.data(), value.size(), true) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const void* data, uint64_t size)
    : identifier_(identifier), value_(data, size, true) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const std::string& text)
    : identifier_(identifier), value_(terminatedCopy(text.data(), text.size())) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const std::u32string& text)
    : identifier_(identifier), value_(terminatedCopy(text.data(), text.size())) {}

TlvAttribute::TlvAttribute(uint16_t identifier, const std::u16string& text)
    : identifier_(identifier), value_(terminatedCopy(text.data(), text.size())) {}

TlvAttribute TlvAttribute::fromField(const void* field, uint64_t available, bool copy) {
  TlvAttribute out;
  uint16_t identifier = 0;
  uint16_t length = 0;
  const uint8_t* value = nullptr;
  if (failed(tlvParseField(field, available, &identifier, &length, &value))) return out;
  out.identifier_ = identifier;
  out.value_ = TlvBuffer(value, length, copy && length != 0);
  return out;
}

TlvAttribute TlvAttribute::fromField(const TlvBuffer& field, bool copy) {
  return fromField(field.data(), field.size(), copy);
}

TlvAttribute::TlvAttribute(const TlvAttribute& other)
    : identifier_(other.identifier_), value_(other.value_.data(), other.value_.size(), true) {}

TlvAttribute& TlvAttribute::operator=(const TlvAttribute& other) {
  if (this == &other) return *this;
  identifier_ = other.identifier_;
  value_ = other.value_;
  return *this;
}

bool TlvAttribute::getBool() const {
  const uint64_t n = value_.size() < 4 ? value_.size() : 4;
  for (uint64_t i = 0; i < n; ++i) {
    if (value_.data()[i] != 0) return true;
  }
  return false;
}

uint8_t TlvAttribute::getUInt8() const { return readExact<uint8_t>(value_); }
uint16_t TlvAttribute::getUInt16() const { return readExact<uint16_t>(value_); }
uint32_t TlvAttribute::getUInt32() const { return readExact<uint32_t>(value_); }
uint64_t TlvAttribute::getUInt64() const { return readExact<uint64_t>(value_); }

bool TlvAttribute::isString() const {
  return value_.size() > 0 && value_.data() && value_.data()[value_.size() - 1] == 0;
}

const char* TlvAttribute::getString() const {
  return isString() ? reinterpret_cast<const char*>(value_.data()) : "";
}

bool TlvAttribute::isWideString() const {
  const uint64_t n = value_.size();
  return n > 0 && n % 2 == 0 && value_.data() && value_.data()[n - 1] == 0 && value_.data()[n - 2] == 0;
}

const char16_t* TlvAttribute::getWideString() const {
  return isWideString() ? reinterpret_cast<const char16_t*>(value_.data()) : u"";
}

TlvBuffer TlvAttribute::copyValue() const { return TlvBuffer(value_.data(), value_.size(), true); }

TlvBuffer TlvAttribute::serialize() const {
  const uint64_t size = tlvFieldSize(value_.size());
  if (size == 0) return TlvBuffer();
  TlvBuffer out(size);
  uint8_t* p = out.mutableData();
  if (!p) return TlvBuffer();
  uint64_t offset = 0;
  if (failed(tlvAppendField(p, size, &offset, identifier_, value_.size(), value_.data()))) return TlvBuffer();
  return out;
}

// --- reading serialised lists --------------------------------------------------

namespace {

struct WalkContext {
  TlvAttributeCallback callback;
  void* context;
};

uint32_t walkField(uint16_t identifier, uint16_t length, const uint8_t* value, void* context) {
  auto* walk = static_cast<WalkContext*>(context);
  const TlvAttribute attribute(identifier, length, value, false);
  return walk->callback(attribute, walk->context) != 0 ? 1 : 0;
}

}  // namespace

Status tlvForEachAttribute(const TlvBuffer& list, TlvAttributeCallback callback, void* context,
                           uint16_t identifier) {
  if (!callback) return kStatusInvalidArg;
  WalkContext walk{callback, context};
  return tlvEnumFields(list.data(), list.size(), identifier, walkField, &walk);
}

uint32_t tlvCountAttributes(const TlvBuffer& list, uint16_t identifier) {
  uint32_t count = 0;
  tlvForEachAttribute(
      list,
      [](const TlvAttribute&, void* context) {
        ++*static_cast<uint32_t*>(context);
        return 1;
      },
      &count, identifier);
  return count;
}

TlvAttribute tlvFindAttribute(const TlvBuffer& list, uint16_t identifier) {
  TlvAttribute found;
  tlvForEachAttribute(
      list,
      [](const TlvAttribute& attribute, void* context) {
        auto* out = static_cast<TlvAttribute*>(context);
        *out = attribute;  // copy assignment keeps the reference to the list's bytes
        return 0;
      },
      &found, identifier);
  return found;
}

std::vector<TlvAttribute> tlvCollectAttributes(const TlvBuffer& list, uint16_t identifier) {
  std::vector<TlvAttribute> out;
  tlvForEachAttribute(
      list,
      [](const TlvAttribute& attribute, void* context) {
        static_cast<std::vector<TlvAttribute>*>(context)->push_back(attribute);
        return 1;
      },
      &out, identifier);
  return out;
}

// --- TlvAttributeList --------------------------------------------------------------

TlvAttributeList::TlvAttributeList() = default;

TlvAttributeList::TlvAttributeList(const TlvBuffer& serialized) {
  tlvForEachAttribute(
      serialized,
      [](const TlvAttribute& attribute, void* context) {
        static_cast<TlvAttributeList*>(context)->add(attribute);
        return 1;
      },
      this, kTlvAnyIdentifier);
}

TlvAttributeList::TlvAttributeList(const TlvAttributeList& other) {
  if (!reserve(other.count_)) return;
  for (uint32_t i = 0; i < other.count_; ++i) slots_[i] = other.slots_[i];
  count_ = other.count_;
}

TlvAttributeList::TlvAttributeList(TlvAttributeList&& other) noexcept { takeOver(other); }

TlvAttributeList& TlvAttributeList::operator=(const TlvAttributeList& other) {
  if (this == &other) return *this;
  if (!reserve(other.count_)) return *this;
  for (uint32_t i = 0; i < other.count_; ++i) slots_[i] = other.slots_[i];
  count_ = other.count_;
  return *this;
}

TlvAttributeList& TlvAttributeList::operator=(TlvAttributeList&& other) noexcept {
  if (this == &other) return *this;
  destroyHeapSlots();
  takeOver(other);
  return *this;
}

TlvAttributeList::~TlvAttributeList() { destroyHeapSlots(); }

void TlvAttributeList::destroyHeapSlots() {
  if (slots_ != inline_) delete[] slots_;
  slots_ = inline_;
}

void TlvAttributeList::takeOver(TlvAttributeList& other) {
  if (other.slots_ != other.inline_) {
    slots_ = other.slots_;
    capacity_ = other.capacity_;
  } else {
    for (uint32_t i = 0; i < other.count_; ++i) inline_[i] = std::move(other.inline_[i]);
    slots_ = inline_;
    capacity_ = kInlineSlots;
  }
  count_ = other.count_;
  other.slots_ = other.inline_;
  other.count_ = 0;
  other.capacity_ = 0;
}

void TlvAttributeList::clear(bool release) {
  count_ = 0;
  if (release) {
    destroyHeapSlots();
    capacity_ = kInlineSlots;
  }
}

bool TlvAttributeList::reserve(uint32_t n) {
  if (n == 0) n = count_ + 1;
  if (n <= capacity_) return true;
  const uint64_t slots = static_cast<uint64_t>(n / kInlineSlots) * kInlineSlots + kInlineSlots;
  if (slots > UINT32_MAX) return false;
  auto* grown = new (std::nothrow) TlvAttribute[slots];
  if (!grown) return false;
  for (uint32_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[i]);
  destroyHeapSlots();
  slots_ = grown;
  capacity_ = static_cast<uint32_t>(slots);
  return true;
}

TlvAttributeList& TlvAttributeList::add(const TlvAttribute& attribute) {
  if (attribute.identifier_ == kTlvAnyIdentifier) return *this;
  if (!reserve(0)) return *this;
  slots_[count_] = attribute;
  ++count_;
  return *this;
}

TlvAttributeList& TlvAttributeList::addUInt32(uint16_t identifier, uint32_t value) {
  return add(TlvAttribute(identifier, value));
}

TlvAttributeList& TlvAttributeList::addUInt64(uint16_t identifier, uint64_t value) {
  return add(TlvAttribute(identifier, value));
}

TlvAttributeList& TlvAttributeList::addString(uint16_t identifier, const char* text) {
  return add(TlvAttribute(identifier, text));
}

TlvAttributeList& TlvAttributeList::addBytes(uint16_t identifier, uint64_t size, const void* data, bool copy) {
  return add(TlvAttribute(identifier, size, data, copy));
}

TlvAttributeList& TlvAttributeList::addBuffer(uint16_t identifier, const TlvBuffer& value) {
  return add(TlvAttribute(identifier, value));
}

TlvAttributeList& TlvAttributeList::addU16String(uint16_t identifier, const std::u16string& text) {
  return add(TlvAttribute(identifier, text));
}

void TlvAttributeList::removeAt(uint32_t index) {
  for (uint32_t i = index; i + 1 < count_; ++i) slots_[i] = std::move(slots_[i + 1]);
  --count_;
}

void TlvAttributeList::remove(uint16_t identifier, bool all) {
  for (uint32_t i = 0; i < count_;) {
    if (identifier == kTlvAnyIdentifier || slots_[i].identifier_ == identifier) {
      removeAt(i);
      if (!all) return;
      continue;  // the slot now holds the next attribute
    }
    ++i;
  }
}

void TlvAttributeList::removeIf(Predicate predicate, void* context) {
  if (!predicate) return;
  for (uint32_t i = 0; i < count_;) {
    if (predicate(slots_[i], context) != 0) {
      removeAt(i);
      continue;
    }
    ++i;
  }
}

uint64_t TlvAttributeList::serializedSize() const {
  uint64_t size = 0;
  for (uint32_t i = 0; i < count_; ++i) size += slots_[i].value_.size() + kTlvFieldHeaderSize;
  return size;
}

Status TlvAttributeList::serializeInto(void* buffer, uint64_t size, uint64_t* offset) const {
  if (count_ == 0) return kStatusSuccess;
  uint64_t position = offset ? *offset : 0;
  Status status = kStatusSuccess;
  for (uint32_t i = 0; i < count_; ++i) {
    const TlvAttribute& a = slots_[i];
    status = tlvAppendField(buffer, size, &position, a.identifier_, a.value_.size(), a.value_.data());
    if (failed(status)) break;
  }
  if (offset) *offset = position;
  return status;
}

TlvBuffer TlvAttributeList::serialize() const {
  const uint64_t size = serializedSize();
  if (size == 0) return TlvBuffer();
  TlvBuffer temporary(size);
  uint8_t* p = temporary.mutableData();
  if (!p) return TlvBuffer();
  uint64_t offset = 0;
  if (failed(serializeInto(p, size, &offset))) return TlvBuffer();
  return temporary;
}
