// Hexadecimal text: the lenient / strict decoder with its small byte buffer,
// and the configurable encoder, from a plain run of digits up to a dump with
// address, offset and text columns.
//
// Neither side ever writes past the size it is given: a short output is
// reported by a result of 0. Owned by the shared foundation; the configuration
// store names numbered settings with hexEncode, traces and state dumps print
// byte strings with it, the device information and the policy engine decode.
#pragma once

#include <cstddef>
#include <cstdint>

struct HexDecodeOptions {
  const char* text = nullptr;  // NUL-terminated
  uint64_t inputLimit = 0;     // 0: up to the NUL; else at most this many characters
  uint64_t outputLimit = 0;    // 0: none; else at most this many bytes
  bool strict = false;         // strict: an even number of hex digits and nothing else
};

// Growable byte buffer holding up to 8 bytes inline.
class SmallByteBuffer {
 public:
  static constexpr uint64_t kInlineBytes = 8;

  SmallByteBuffer() = default;
  ~SmallByteBuffer();
  SmallByteBuffer(const SmallByteBuffer&) = delete;
  SmallByteBuffer& operator=(const SmallByteBuffer&) = delete;
  SmallByteBuffer(SmallByteBuffer&& other) noexcept;
  SmallByteBuffer& operator=(SmallByteBuffer&& other) noexcept;

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  const uint8_t* data() const { return capacity_ > kInlineBytes ? storage_.heap : storage_.inlineBytes; }
  uint8_t* data() { return capacity_ > kInlineBytes ? storage_.heap : storage_.inlineBytes; }

  // Grows (added bytes zeroed) or lowers the size; false (unchanged) when the
  // storage cannot grow.
  bool resize(uint64_t size);

 private:
  void release();

  uint64_t size_ = 0;
  uint64_t capacity_ = kInlineBytes;
  union Storage {
    uint8_t inlineBytes[kInlineBytes];
    uint8_t* heap;
  } storage_{};
};

// Decodes into out while fewer than outSize bytes are stored; returns the
// number of bytes the text decodes to (out null and outSize 0 only counts).
// 0 when out is null but outSize is not, for null or empty text, for malformed
// strict text, and when outSize is not 0 but smaller than the count.
uint64_t hexDecode(const HexDecodeOptions& options, uint8_t* out, uint64_t outSize);
// Exactly the decoded bytes; empty when the buffer cannot grow.
SmallByteBuffer hexDecodeToBuffer(const HexDecodeOptions& options);

// Encoder settings; the defaults are the usual settings every caller starts from.
struct HexEncodeOptions {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint8_t inlineValue[8] = {};  // a single integer, big-endian, with data pointing here
  bool showAddress = false;
  bool showOffset = false;
  bool showHex = true;
  bool showText = false;
  uint32_t upperCase = 0;       // 1: upper-case digits
  int32_t prefix = 0;           // 0 none, -1 "0x", -2 "\x", -3 "&#x", else that character
  int32_t lineEnd = '\n';       // 0 none, -1 CR LF, else that character
  char groupSuffix = 0;
  char groupSeparator = 0;
  char superGroupSeparator = 0;
  char textGroupSeparator = 0;
  char nonPrintable = '.';
  uint64_t groupSize = 1;       // bytes per group
  uint64_t groupsPerSuperGroup = 0;
  uint64_t groupsPerLine = 0;   // 0: everything on one line, no line end
};

// Characters hexEncode needs for the options, the NUL included. It may exceed
// what hexEncode writes (a complete last line counts a fill it does not get).
uint64_t hexEncodedLength(const HexEncodeOptions& options);
// Writes the text and its NUL; returns hexEncodedLength. outSize 0 only
// returns the size; 0 (nothing written) for a null out with a non-zero size or
// an outSize below the size needed.
uint64_t hexEncode(const HexEncodeOptions& options, char* out, uint64_t outSize);
// Lower-case digits of `length` bytes; the characters written without the
// NUL, or 0 (out untouched) when they do not fit.
uint32_t hexEncodeBytes(char* out, uint32_t outSize, const uint8_t* data, uint32_t length);
