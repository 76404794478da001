#include "shared/guid.h"

#include <cstring>

#include "shared/hex_text.h"

Guid guidFromString(const char* text) {
  if (!text) return kNullGuid;
  size_t length = std::strlen(text);
  if (length == 0) return kNullGuid;
  if (text[0] == '{') {
    if (length < 2 || text[length - 1] != '}') return kNullGuid;
    ++text;
    length -= 2;
  }
  if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return kNullGuid;
  HexDecodeOptions options;
  options.text = text;
  options.inputLimit = 36;
  const SmallByteBuffer bytes = hexDecodeToBuffer(options);
  if (bytes.size() != 16) return kNullGuid;
  Guid guid;
  std::memcpy(guid.bytes, bytes.data(), 16);
  return guid;
}

const char* guidToString(const Guid& guid, char* buffer, uint32_t size) {
  static const char kEmpty[1] = {0};
  if (!buffer || size == 0) return kEmpty;
  if (size < 37) {
    buffer[0] = 0;
    return buffer;
  }
  static const char kDigits[] = "0123456789abcdef";
  char* p = buffer;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kDigits[guid.bytes[i] >> 4];
    *p++ = kDigits[guid.bytes[i] & 0xF];
  }
  *p = 0;
  return buffer;
}
