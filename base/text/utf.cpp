#include "base/text/utf.h"

#include <cstring>

const Utf8LeadClass utf8LeadByteTable[6] = {
    {1, 0x80, 0x00, 0},       {2, 0xE0, 0xC0, 0x80},      {3, 0xF0, 0xE0, 0x800},
    {4, 0xF8, 0xF0, 0x10000}, {5, 0xFC, 0xF8, 0x200000}, {6, 0xFE, 0xFC, 0x4000000},
};

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Finishes a conversion whose units (or bytes) needed are `needed`.
template <typename Out>
Status finish(size_t needed, Out* output, size_t capacity, size_t* count, bool terminate) {
  if (!terminate) {
    if (count) *count = needed;
    return needed > capacity ? kStatusMoreData : kStatusSuccess;
  }
  if (count) *count = needed + 1;
  if (needed < capacity) {
    output[needed] = 0;
    return kStatusSuccess;
  }
  if (capacity > 0) output[0] = 0;
  return kStatusMoreData;
}

template <typename Out>
Status reject(Out* output, size_t capacity, size_t* count, bool terminate) {
  if (count) *count = 0;
  if (terminate && capacity > 0) output[0] = 0;
  return kStatusFail;
}

// Decodes the sequence at in[i]; returns its length and the code point, or 0
// for an invalid sequence (bad lead, missing or bad continuation, overlong,
// surrogate, U+FFFE/U+FFFF, above U+10FFFF).
inline unsigned decodeUtf8(const uint8_t* in, size_t i, size_t n, uint32_t* codePoint) {
  const uint8_t lead = in[i];
  const unsigned k = utf8SequenceLength(lead);
  if (k == 0 || k > n - i) return 0;
  const Utf8LeadClass& cls = utf8LeadByteTable[k - 1];
  uint32_t cp = lead & static_cast<uint8_t>(~cls.mask);
  for (unsigned j = 1; j < k; ++j) {
    const uint8_t c = in[i + j];
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < cls.smallest || cp > kMaxCodePoint) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  *codePoint = cp;
  return k;
}

}  // namespace

Status utf8ToUtf16(const char* bytes, size_t byteCount, char16_t* output, size_t capacity, size_t* count,
                   bool terminate) {
  if (!output) capacity = 0;
  if (count) *count = 0;
  if (!bytes) byteCount = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  size_t units = 0;
  while (i < byteCount) {
    // ASCII runs: eight bytes at a time while they and their room allow.
    if (in[i] < 0x80) {
      while (i + 8 <= byteCount) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        if (word & 0x8080808080808080ull) break;
        if (units + 8 <= capacity) {
          for (int j = 0; j < 8; ++j) output[units + j] = in[i + j];
        } else {
          for (size_t j = 0; j < 8 && units + j < capacity; ++j) output[units + j] = in[i + j];
        }
        i += 8;
        units += 8;
      }
      while (i < byteCount && in[i] < 0x80) {
        if (units < capacity) output[units] = in[i];
        ++units;
        ++i;
      }
      continue;
    }
    uint32_t cp = 0;
    const unsigned k = decodeUtf8(in, i, byteCount, &cp);
    if (k == 0) return reject(output, capacity, count, terminate);
    i += k;
    if (cp < 0x10000) {
      if (units < capacity) output[units] = static_cast<char16_t>(cp);
      units += 1;
    } else {
      if (units + 2 <= capacity) {
        output[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        output[units + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      }
      units += 2;
    }
  }
  return finish(units, output, capacity, count, terminate);
}

Status utf16ToUtf8(const char16_t* units, size_t unitCount, char* output, size_t capacity, size_t* count,
                   bool terminate) {
  if (!output) capacity = 0;
  if (count) *count = 0;
  if (!units) unitCount = 0;
  auto* out = reinterpret_cast<uint8_t*>(output);
  size_t written = 0;
  for (size_t i = 0; i < unitCount; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= unitCount || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return reject(output, capacity, count, terminate);
      }
      cp = ((cp & 0x3FF) << 10) + (units[i + 1] & 0x3FF) + 0x10000;
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate without its high surrogate would encode as invalid UTF-8.
      return reject(output, capacity, count, terminate);
    }
    if (cp < 0x80) {
      if (written < capacity) out[written] = static_cast<uint8_t>(cp);
      written += 1;
      continue;
    }
    const unsigned k = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (written + k <= capacity) {
      out[written] = static_cast<uint8_t>(utf8LeadByteTable[k - 1].value | (cp >> (6 * (k - 1))));
      for (unsigned j = 1; j < k; ++j) {
        out[written + j] = static_cast<uint8_t>(0x80 | ((cp >> (6 * (k - 1 - j))) & 0x3F));
      }
    }
    written += k;
  }
  return finish(written, output, capacity, count, terminate);
}

bool isValidUtf8(const char* bytes, size_t byteCount) {
  const Status s = utf8ToUtf16(bytes, byteCount, nullptr, 0, nullptr, false);
  return s == kStatusSuccess || s == kStatusMoreData;
}

bool isValidUtf16(const char16_t* units, size_t unitCount) {
  const Status s = utf16ToUtf8(units, unitCount, nullptr, 0, nullptr, false);
  return s == kStatusSuccess || s == kStatusMoreData;
}

size_t utf8PrefixLength(const char* bytes, size_t byteCount, size_t n) {
  if (!bytes || byteCount == 0 || n == 0) return 0;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
  size_t pos = 0;
  for (size_t chars = 0; chars < n && pos < byteCount; ++chars) {
    const unsigned k = utf8SequenceLength(in[pos]);
    if (k == 0 || k > byteCount - pos) return 0;
    pos += k;
  }
  return pos;
}

size_t utf8FitLength(const char* bytes, size_t byteCount, size_t budget) {
  if (!bytes) return 0;
  if (budget >= byteCount) return byteCount;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
  size_t pos = 0;
  while (pos < budget) {
    const unsigned k = utf8SequenceLength(in[pos]);
    if (k == 0) return 0;
    if (pos + k > budget) return pos;
    pos += k;
  }
  return pos;
}

size_t utf16PrefixLength(const char16_t* units, size_t unitCount, size_t n) {
  if (!units || unitCount == 0 || n == 0) return 0;
  size_t pos = 0;
  for (size_t chars = 0; chars < n && pos < unitCount; ++chars) {
    const char16_t u = units[pos];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (pos + 1 >= unitCount || units[pos + 1] < 0xDC00 || units[pos + 1] > 0xDFFF) return 0;
      pos += 2;
    } else {
      pos += 1;
    }
  }
  return pos;
}
