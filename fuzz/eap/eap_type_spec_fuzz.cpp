// Type-spec texts (the accepted types and server setting 939) as UTF-16:
// parsing, exclusion, and a Nak built from the result for a legacy and an
// expanded request.
#include <cstdint>
#include <string>

#include "auth/supplicant/eap_null_method.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t half = size / 2;
  std::u16string supported;
  std::u16string excluded;
  for (size_t i = 0; i + 1 < half; i += 2) supported.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  for (size_t i = half; i + 1 < size; i += 2) excluded.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const auto desired = eapTypeListExclude(eapParseTypeList(supported), eapParseTypeList(excluded));
  const uint8_t legacy[6] = {1, 1, 0, 6, 26, 0};
  const uint8_t expanded[12] = {1, 1, 0, 12, 254, 0, 0, 9, 0, 0, 0, 5};
  (void)eapBuildNak(legacy, desired);
  (void)eapBuildNak(expanded, desired);
  return 0;
}
