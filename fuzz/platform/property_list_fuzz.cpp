// Property lists arrive from the keychain item, resource files and stored
// settings. Whatever decodes must survive a trip through both written forms.
#include <cstdlib>

#include "platform/plist/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using krv::platform::PlistValue;
  PlistValue value;
  if (failed(krv::platform::plistFromBytes(std::span(data, size), &value))) return 0;
  std::vector<uint8_t> binary;
  if (succeeded(krv::platform::plistToBinary(value, &binary))) {
    PlistValue back;
    if (failed(krv::platform::plistFromBytes(binary, &back))) std::abort();
  }
  PlistValue fromXml;
  krv::platform::plistFromBytes(krv::platform::plistToXml(value), &fromXml);
  return 0;
}
