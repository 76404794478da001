// Secure strings: small-buffer UTF-8 (SecureString) and UTF-16
// (SecureWideString) strings whose released storage is always wiped.
//
// User names, passwords, tokens and decrypted settings travel in them. The
// text is always terminated; `length` counts the terminator (1 for the empty
// string, 0 only for a destroyed or moved-from string). Up to 15 bytes or 7
// units live in the inline store; longer text takes a heap block, which is
// overwritten with zeros over its whole capacity before it is released on
// every path (growth, assignment, move, destruction). Nothing throws; growth
// that cannot allocate reports failure and leaves the string as it was.
// Owned by the core utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "core/status.h"

// Overwrites `bytes` bytes with zeros in a way the compiler cannot drop.
void secureWipe(void* data, size_t bytes);

template <typename Unit>
class BasicSecureString {
 public:
  static constexpr uint64_t kInlineUnits = 16 / sizeof(Unit);

  BasicSecureString() { storage_.inlineUnits[0] = 0; }
  ~BasicSecureString() { destroy(); }

  BasicSecureString(const BasicSecureString&) = delete;
  BasicSecureString& operator=(const BasicSecureString&) = delete;

  BasicSecureString(BasicSecureString&& other) noexcept { takeFrom(other); }
  BasicSecureString& operator=(BasicSecureString&& other) noexcept {
    if (this != &other) {
      releaseHeap();
      secureWipe(storage_.inlineUnits, sizeof storage_.inlineUnits);  // no remnant of the old text
      takeFrom(other);
      other.length_ = 1;
      other.storage_.inlineUnits[0] = 0;
    }
    return *this;
  }

  // Units in use, the terminator included.
  uint64_t length() const { return length_; }
  uint64_t capacity() const { return capacity_; }
  // Characters of text (without the terminator).
  size_t size() const { return length_ ? static_cast<size_t>(length_ - 1) : 0; }
  bool empty() const { return size() == 0; }
  bool onHeap() const { return capacity_ > kInlineUnits; }

  const Unit* data() const { return onHeap() ? storage_.heap : storage_.inlineUnits; }
  Unit* data() { return onHeap() ? storage_.heap : storage_.inlineUnits; }
  const Unit* c_str() const { return data(); }

  // Makes the text n characters long: added units are zero, a terminator at n.
  // False (string unchanged) when the storage cannot grow.
  bool resize(size_t n) {
    if (n >= SIZE_MAX / 2) return false;
    const uint64_t need = static_cast<uint64_t>(n) + 1;
    if (need > capacity_ && !grow(need)) return false;
    Unit* p = data();
    for (uint64_t i = length_; i < need; ++i) p[i] = 0;
    for (uint64_t i = need; i < length_; ++i) p[i] = 0;  // wipe a cut tail
    p[n] = 0;
    length_ = need;
    return true;
  }

  // Replaces the text; false (unchanged) when it cannot grow.
  bool assign(const Unit* text, size_t n) {
    if (n >= capacity_ && !grow(static_cast<uint64_t>(n) + 1)) return false;
    Unit* p = data();
    for (size_t i = 0; i < n; ++i) p[i] = text[i];
    p[n] = 0;
    for (uint64_t i = n + 1; i < length_; ++i) p[i] = 0;  // no stale tail of the old text
    length_ = static_cast<uint64_t>(n) + 1;
    return true;
  }

  // Appends units before the terminator; false (unchanged) when it cannot grow.
  bool append(const Unit* text, size_t n) {
    const size_t old = size();
    if (n > SIZE_MAX / 2 - old) return false;
    const uint64_t need = static_cast<uint64_t>(old) + n + 1;
    if (need > capacity_ && !grow(need)) return false;
    Unit* p = data();
    for (size_t i = 0; i < n; ++i) p[old + i] = text[i];
    p[old + n] = 0;
    length_ = need;
    return true;
  }
  bool append(Unit unit) { return append(&unit, 1); }

  // Cuts the text back to n characters (nothing when it is not longer); the
  // cut units are wiped.
  void truncate(size_t n) {
    if (n >= size()) return;
    Unit* p = data();
    for (uint64_t i = n; i < length_; ++i) p[i] = 0;
    length_ = static_cast<uint64_t>(n) + 1;
  }

  // Empties the string (the storage is kept, the text wiped).
  void clear() { truncate(0); }

 private:
  bool grow(uint64_t need) {
    uint64_t cap;
    if (length_ == 0 && !onHeap()) {
      cap = need;
    } else {
      cap = capacity_ ? capacity_ : 1;
      while (cap < need) {
        if (cap > UINT64_MAX / 2) return false;
        cap *= 2;
      }
    }
    if (cap > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(Unit)) return false;
    Unit* block = new (std::nothrow) Unit[static_cast<size_t>(cap)];
    if (!block) return false;
    const Unit* old = data();
    for (uint64_t i = 0; i < length_; ++i) block[i] = old[i];
    for (uint64_t i = length_; i < cap; ++i) block[i] = 0;
    if (length_ == 0) block[0] = 0;
    releaseHeap();
    secureWipe(storage_.inlineUnits, sizeof storage_.inlineUnits);
    storage_.heap = block;
    capacity_ = cap;
    return true;
  }

  void releaseHeap() {
    if (onHeap()) {
      secureWipe(storage_.heap, static_cast<size_t>(capacity_) * sizeof(Unit));
      delete[] storage_.heap;
      storage_.heap = nullptr;
      capacity_ = kInlineUnits;
    }
  }

  void destroy() {
    length_ = 0;
    releaseHeap();
    secureWipe(storage_.inlineUnits, sizeof storage_.inlineUnits);
  }

  // Takes other's text; other keeps length 0 and a wiped inline store.
  void takeFrom(BasicSecureString& other) {
    if (other.onHeap()) {
      storage_.heap = other.storage_.heap;
      capacity_ = other.capacity_;
      other.storage_.heap = nullptr;
      other.capacity_ = kInlineUnits;
    } else {
      for (uint64_t i = 0; i < kInlineUnits; ++i) storage_.inlineUnits[i] = other.storage_.inlineUnits[i];
      capacity_ = kInlineUnits;
    }
    length_ = other.length_;
    other.length_ = 0;
    secureWipe(other.storage_.inlineUnits, sizeof other.storage_.inlineUnits);
  }

  uint64_t length_ = 1;
  uint64_t capacity_ = kInlineUnits;
  union Storage {
    Unit inlineUnits[kInlineUnits];
    Unit* heap;
  } storage_{};
};

using SecureString = BasicSecureString<char>;
using SecureWideString = BasicSecureString<char16_t>;
static_assert(sizeof(SecureString) == 32);
static_assert(sizeof(SecureWideString) == 32);

// Spelling of the resize operation used by the engine's callers.
inline bool secureStringResize(SecureString& string, size_t n) { return string.resize(n); }

// Conversions. `status` (optional) receives 0, kStatusFail for invalid input
// (the result is then empty) or kStatusNoMemory when the result cannot grow.
SecureWideString secureWideStringFromUtf8(const char* bytes, size_t byteCount, Status* status = nullptr);
SecureWideString secureWideStringFromCString(const char* text, Status* status = nullptr);
SecureWideString secureWideStringFromSecureString(const SecureString& text, Status* status = nullptr);
SecureString secureStringFromUtf16(const char16_t* units, size_t unitCount, Status* status = nullptr);
SecureString secureStringFromWideCString(const char16_t* text, Status* status = nullptr);
SecureString secureStringFromSecureWideString(const SecureWideString& text, Status* status = nullptr);
std::string utf16ToStdString(const char16_t* units, size_t unitCount, Status* status = nullptr);
std::u16string utf8ToU16String(const char* bytes, size_t byteCount, Status* status = nullptr);
