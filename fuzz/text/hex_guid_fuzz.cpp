// Hex decoder (both modes, with limits), GUID parser and the hex encoder with
// options taken from the input: nothing may read or write out of bounds, and
// the encoder never writes more than its length formula.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/guid.h"
#include "shared/hex_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 8), size - 8);  // NUL-terminated copy

  HexDecodeOptions d;
  d.text = text.c_str();
  d.strict = data[0] & 1;
  d.inputLimit = data[1] % 64;
  d.outputLimit = data[2] % 16;
  const uint64_t count = hexDecode(d, nullptr, 0);
  std::vector<uint8_t> out(count);
  if (count && hexDecode(d, out.data(), count) != count) abort();
  const SmallByteBuffer buffer = hexDecodeToBuffer(d);
  if (buffer.size() != count || (count && std::memcmp(buffer.data(), out.data(), count) != 0)) abort();

  const Guid g = guidFromString(text.c_str());
  char guidText[37];
  guidToString(g, guidText, sizeof guidText);
  if (!g.isNull() && !(guidFromString(guidText) == g)) abort();

  HexEncodeOptions e;
  e.data = reinterpret_cast<const uint8_t*>(text.data());
  e.length = text.size();
  e.showAddress = data[3] & 1;
  e.showOffset = data[3] & 2;
  e.showHex = !(data[3] & 4);
  e.showText = data[3] & 8;
  e.upperCase = (data[3] >> 4) & 1;
  const int32_t prefixes[] = {0, -1, -2, -3, '#'};
  e.prefix = prefixes[data[4] % 5];
  const int32_t ends[] = {0, -1, '\n'};
  e.lineEnd = ends[(data[4] >> 4) % 3];
  e.groupSuffix = (data[5] & 1) ? 'h' : 0;
  e.groupSeparator = (data[5] & 2) ? ' ' : 0;
  e.superGroupSeparator = (data[5] & 4) ? '-' : 0;
  e.textGroupSeparator = (data[5] & 8) ? '|' : 0;
  e.groupSize = 1 + data[6] % 16;
  e.groupsPerSuperGroup = data[6] >> 4;
  e.groupsPerLine = data[7] % 32;
  const uint64_t need = hexEncode(e, nullptr, 0);
  std::vector<char> encoded(need);
  if (hexEncode(e, encoded.data(), need) != need) abort();
  if (std::memchr(encoded.data(), 0, need) == nullptr) abort();
  if (need > 1 && hexEncode(e, encoded.data(), need - 1) != 0) abort();
  return 0;
}
