#include "util/certname/platform_strings.h"

#include "util/text/secure_string.h"

Status wideToCFString(const char16_t* text, std::string* out) {
  if (!text || !out) return kStatusInvalidArg;
  size_t n = 0;
  while (text[n] != 0) ++n;
  Status status = kStatusSuccess;
  std::string converted = utf16ToStdString(text, n, &status);
  if (failed(status)) return kStatusNoMemory;
  *out = std::move(converted);
  return kStatusSuccess;
}
