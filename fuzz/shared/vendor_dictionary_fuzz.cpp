// A VPN profile's provider dictionary as any tool may have written it: the
// bytes are read as a property list and, when it is a dictionary, decoded into
// the model. Writing the model and reading it back must reach a fixed point,
// and the filtered copy must hold no password.
#include <cstdlib>

#include "platform/plist/property_list.h"
#include "shared/vendor_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::PlistValue value;
  if (failed(krv::platform::plistFromBytes(std::span(data, size), &value))) return 0;
  const auto* dictionary = value.as<krv::platform::PlistValue::Dictionary>();
  if (!dictionary) return 0;
  const auto model = krv::KRVVendorDictionary::instanceFromDictionary(dictionary);
  const auto written = model.asDictionary();
  const auto again = krv::KRVVendorDictionary::instanceFromDictionary(&written);
  if (again.asDictionary() != written) std::abort();
  for (const auto& key : {"port", "domain", "username"}) {
    (void)krv::KRVVendorDictionary::getValueFromDictionary(dictionary, key);
  }
  const auto filtered = krv::KRVVendorDictionary::filterSensitiveInformation(dictionary);
  if (!filtered || filtered->size() != dictionary->size()) std::abort();
  const auto remodel = krv::KRVVendorDictionary::instanceFromDictionary(&*filtered);
  if (remodel.password && !remodel.password->empty()) std::abort();
  return 0;
}
