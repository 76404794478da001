// EAP packets into the module's header checks (legacy and expanded types)
// and into a message built back from what they accept.
#include <cstdint>

#include "auth/supplicant/eap_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t types[] = {1, 6, 26, 13};
  for (uint32_t type : types) {
    size_t length = 0;
    const uint8_t* typeData = eap_check_header(0, type, data + 1, size - 1, &length);
    if (typeData) {
      wpabuf* b = eap_build_message(0, type, length, 2, eap_identifier_of(data + 1, size - 1));
      if (b) {
        wpabuf_put_data(b, typeData, length);
        eap_fix_length(b);
        wpabuf_release(b);
      }
    }
  }
  size_t length = 0;
  (void)eap_check_header(data[0], 9, data + 1, size - 1, &length);
  (void)eap_check_length(data + 1, size - 1, data[0]);
  return 0;
}
