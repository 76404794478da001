#include "transport/frame/hvx_version.h"

#include <cstddef>

namespace {

bool versionDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the run of digits at *i (0 for none); *i ends after it.
uint32_t versionNumber(const HvxVersionText& t, size_t* i) {
  uint32_t n = 0;
  for (; *i < t.length && versionDigit(t.text[*i]); ++*i) n = n * 10 + static_cast<uint32_t>(t.text[*i] - '0');
  return n;
}

}  // namespace

uint32_t hvxParseVersion(HvxVersionText* countedText) {
  if (!countedText) return 0;
  if (countedText->length > sizeof countedText->text) {
    countedText->length = 0;
    return 0;
  }
  const HvxVersionText& t = *countedText;
  size_t i = 0;
  while (i < t.length && !versionDigit(t.text[i])) ++i;
  const uint32_t major = versionNumber(t, &i);
  ++i;  // the character after the major number
  const uint32_t minor = versionNumber(t, &i);
  return (major << 16) + minor;
}
