#include "shared/hex_text.h"

#include <cstdint>
#include <cstring>
#include <new>

// --- SmallByteBuffer ------------------------------------------------------------

SmallByteBuffer::~SmallByteBuffer() { release(); }

SmallByteBuffer::SmallByteBuffer(SmallByteBuffer&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_), storage_(other.storage_) {
  other.size_ = 0;
  other.capacity_ = kInlineBytes;
  other.storage_ = Storage{};
}

SmallByteBuffer& SmallByteBuffer::operator=(SmallByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    capacity_ = other.capacity_;
    storage_ = other.storage_;
    other.size_ = 0;
    other.capacity_ = kInlineBytes;
    other.storage_ = Storage{};
  }
  return *this;
}

void SmallByteBuffer::release() {
  if (capacity_ > kInlineBytes) delete[] storage_.heap;
  storage_ = Storage{};
  capacity_ = kInlineBytes;
  size_ = 0;
}

bool SmallByteBuffer::resize(uint64_t size) {
  if (size > capacity_) {
    uint64_t capacity;
    if (size_ == 0 && capacity_ == kInlineBytes) {
      capacity = size;
    } else {
      capacity = capacity_;
      do {
        capacity = capacity > UINT64_MAX / 2 ? UINT64_MAX : capacity * 2;
      } while (capacity < size);
    }
    if (capacity > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
    auto* block = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
    if (!block) return false;
    std::memcpy(block, data(), static_cast<size_t>(size_));
    if (capacity_ > kInlineBytes) delete[] storage_.heap;
    storage_.heap = block;
    capacity_ = capacity;
  }
  if (size > size_) std::memset(data() + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  return true;
}

// --- decoding ---------------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint64_t hexDecode(const HexDecodeOptions& options, uint8_t* out, uint64_t outSize) {
  if (!out && outSize != 0) return 0;
  const char* text = options.text;
  if (!text || text[0] == 0) return 0;
  const uint64_t limit = options.inputLimit;
  // The character at i, with the input limit reading as the end of the text.
  auto at = [&](uint64_t i) -> char { return (limit && i >= limit) ? 0 : text[i]; };

  uint64_t produced = 0;
  auto emit = [&](uint8_t b) {
    if (out && produced < outSize) out[produced] = b;
    ++produced;
  };
  uint64_t i = 0;
  for (;;) {
    if (options.outputLimit && produced >= options.outputLimit) break;
    const char c = at(i);
    if (c == 0) break;
    const int high = hexValue(c);
    if (high < 0) {
      if (options.strict) return 0;
      ++i;
      continue;
    }
    const char next = at(i + 1);
    const int low = hexValue(next);
    if (low >= 0) {
      emit(static_cast<uint8_t>(high << 4 | low));
      i += 2;
      continue;
    }
    if (options.strict) return 0;
    if (c == '0' && (next == 'x' || next == 'X')) {
      ++i;  // the x is skipped as a non-digit next
      continue;
    }
    emit(static_cast<uint8_t>(high));
    ++i;
  }
  if (outSize != 0 && outSize < produced) return 0;
  return produced;
}

SmallByteBuffer hexDecodeToBuffer(const HexDecodeOptions& options) {
  SmallByteBuffer buffer;
  const uint64_t count = hexDecode(options, nullptr, 0);
  if (count == 0 || !buffer.resize(count)) return buffer;
  hexDecode(options, buffer.data(), count);
  return buffer;
}

// --- encoding -----------------------------------------------------------------------

namespace {

struct Layout {
  uint64_t length;
  uint64_t groupSize;
  uint64_t groups;
  uint64_t perLine;
  uint64_t lines;
  uint64_t prefixLength;
  uint64_t lineBytes;  // bytes per line (0: one line)
};

Layout layoutOf(const HexEncodeOptions& o) {
  Layout l{};
  l.length = o.data ? o.length : 0;
  l.groupSize = o.groupSize ? o.groupSize : 1;
  l.groups = l.length / l.groupSize + (l.length % l.groupSize ? 1 : 0);
  l.perLine = o.groupsPerLine;
  l.lines = (l.perLine == 0 || l.length == 0) ? 1 : (l.groups - 1) / l.perLine + 1;
  l.prefixLength = o.prefix == -3 ? 3 : (o.prefix == -2 || o.prefix == -1) ? 2 : o.prefix == 0 ? 0 : 1;
  l.lineBytes = l.perLine ? l.groupSize * l.perLine : 0;
  return l;
}

// Hex-column width of `missing` bytes on a last line.
uint64_t fillWidth(const HexEncodeOptions& o, const Layout& l, uint64_t missing) {
  return 2 * missing + (missing / l.groupSize) * (l.prefixLength + (o.groupSuffix ? 1 : 0) + (o.groupSeparator ? 1 : 0));
}

class Writer {
 public:
  explicit Writer(char* out) : p_(out) {}
  void put(char c) { *p_++ = c; }
  void hex(uint64_t v, int digits, bool upper) {
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) put(d[(v >> (4 * i)) & 0xF]);
  }
  void prefix(int32_t prefix) {
    switch (prefix) {
      case 0: break;
      case -1: put('0'); put('x'); break;
      case -2: put('\\'); put('x'); break;
      case -3: put('&'); put('#'); put('x'); break;
      default: put(static_cast<char>(prefix)); break;
    }
  }
  void lineEnd(int32_t end) {
    if (end == -1) {
      put('\r');
      put('\n');
    } else if (end != 0) {
      put(static_cast<char>(end));
    }
  }

 private:
  char* p_;
};

void writeTextColumn(const HexEncodeOptions& o, const Layout& l, Writer& w, uint64_t from, uint64_t to) {
  if (o.showHex) w.put(' ');
  for (uint64_t i = from; i < to; ++i) {
    if (l.groupSize >= 2 && o.textGroupSeparator && i != from && (i - from) % l.groupSize == 0) {
      w.put(o.textGroupSeparator);
    }
    const uint8_t b = o.data[i];
    w.put(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : o.nonPrintable);
  }
}

}  // namespace

uint64_t hexEncodedLength(const HexEncodeOptions& o) {
  const Layout l = layoutOf(o);
  uint64_t size = 1;
  if (o.showAddress) size += 18 * l.lines;
  if (o.showOffset) size += 5 * l.lines;
  if (o.showHex) {
    size += 2 * l.length + l.groups * (l.prefixLength + (o.groupSuffix ? 1 : 0));
    if (o.groupSeparator && l.groups) size += l.groups - l.lines;
  }
  if (o.showText) {
    size += l.length;
    if (o.textGroupSeparator && l.groupSize >= 2 && l.groups) size += l.groups - l.lines;
    if (o.showHex) {
      size += l.lines;
      if (l.perLine) size += fillWidth(o, l, l.lineBytes - l.length % l.lineBytes);
    }
  }
  if (l.perLine) size += l.lines * (o.lineEnd == -1 ? 2 : o.lineEnd ? 1 : 0);
  return size;
}

uint64_t hexEncode(const HexEncodeOptions& o, char* out, uint64_t outSize) {
  const uint64_t needed = hexEncodedLength(o);
  if (outSize == 0) return needed;
  if (!out || outSize < needed) return 0;
  const Layout l = layoutOf(o);
  const bool upper = o.upperCase == 1;
  Writer w(out);
  for (uint64_t i = 0; i < l.length; ++i) {
    const uint64_t inLine = l.lineBytes ? i % l.lineBytes : i;
    if (inLine == 0) {
      if (o.showAddress) {
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o.data + i));
        w.hex(address >> 32, 8, false);
        w.put('`');
        w.hex(address & 0xFFFFFFFFu, 8, false);
        w.put(' ');
      }
      if (o.showOffset) {
        w.hex(i & 0xFFFF, 4, false);
        w.put(' ');
      }
    }
    if (o.showHex) {
      const uint64_t group = inLine / l.groupSize;
      if (inLine % l.groupSize == 0) {
        if (o.groupSeparator && group != 0) {
          const bool super = o.superGroupSeparator && o.groupsPerSuperGroup && group % o.groupsPerSuperGroup == 0;
          w.put(super ? o.superGroupSeparator : o.groupSeparator);
        }
        w.prefix(o.prefix);
      }
      w.hex(o.data[i], 2, upper);
      if (o.groupSuffix && ((inLine + 1) % l.groupSize == 0 || i + 1 == l.length)) w.put(o.groupSuffix);
    }
    if (l.lineBytes && inLine + 1 == l.lineBytes) {
      if (o.showText) writeTextColumn(o, l, w, i + 1 - l.lineBytes, i + 1);
      w.lineEnd(o.lineEnd);
    }
  }
  const bool incomplete = l.lineBytes == 0 || l.length == 0 || l.length % l.lineBytes != 0;
  if (incomplete) {
    if (o.showText) {
      const uint64_t lineStart = l.lineBytes ? l.length - l.length % l.lineBytes : 0;
      if (l.lineBytes && o.showHex) {
        const uint64_t fill = fillWidth(o, l, l.lineBytes - l.length % l.lineBytes);
        for (uint64_t k = 0; k < fill; ++k) w.put(' ');
      }
      writeTextColumn(o, l, w, lineStart, l.length);
    }
    if (l.lineBytes) w.lineEnd(o.lineEnd);
  }
  w.put(0);
  return needed;
}

uint32_t hexEncodeBytes(char* out, uint32_t outSize, const uint8_t* data, uint32_t length) {
  if (!out) return 0;
  if (!data || length == 0) {
    if (outSize >= 1) out[0] = 0;
    return 0;
  }
  HexEncodeOptions options;
  options.data = data;
  options.length = length;
  const uint64_t needed = hexEncodedLength(options);
  if (outSize < needed) return 0;
  hexEncode(options, out, outSize);
  return static_cast<uint32_t>(needed - 1);
}
