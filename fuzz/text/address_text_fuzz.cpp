// Address text parser: every entry point over arbitrary text and flags. A text
// that parses must format and parse back to the same value.
#include <cstdlib>
#include <cstring>

#include "base/ip/address_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t flags = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  SilAddressParseRecord record;
  silParseAddressRecord(text, length, &record, flags);

  tagSIL_NETADDRESS_GENERIC n;
  if (silAddressParse(text, length, &n, flags & ~kSilParseHostNames) == kStatusSuccess) {
    const SilNetText formatted = silNetToText(&n, kSilFormatAlwaysPrefix);
    tagSIL_NETADDRESS_GENERIC back;
    if (silAddressParse(formatted.text, formatted.length - 1, &back, 0) != kStatusSuccess ||
        std::memcmp(&back, &n, sizeof n) != 0) {
      abort();
    }
    SecureString s;
    silNetFormatString(&n, &s, flags);
  }

  SilAddressVector list;
  if (silAddressParseList(text, length, &list, flags) != kStatusSuccess && list.count != 0) abort();

  SilAddressEntryVector entries;
  if (silParseAddressEntries(text, length, &entries, flags) == kStatusSuccess) {
    SecureString s;
    silFormatAddressEntries(&entries, &s, 0);
  } else if (entries.count != 0) {
    abort();
  }
  return 0;
}
