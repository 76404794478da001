// The application's location records as they reach the extension over the
// local service (CBOR frame values): the argument of "OnLocationUpdate:" (an
// array of location dictionaries), one dictionary of "getLastLocation:" and
// the error of "OnLocationError:". Every entry that is not a complete
// dictionary of finite numbers is skipped; nothing reads past the value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "reporting/collect/location_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  krv::platform::xpc::Value input;
  try {
    input = krv::platform::xpc::Value::from_cbor(data, data + size, true, false);
  } catch (const std::exception&) {
    return 0;
  }
  if (input.is_discarded()) return 0;
  for (const krv::reporting::PlatformLocation& fix : krv::reporting::locationsFromXpcValue(input)) {
    if (!std::isfinite(fix.latitude) || !std::isfinite(fix.longitude) || !std::isfinite(fix.horizontalAccuracy)) {
      std::abort();
    }
  }
  if (const auto fix = krv::reporting::locationFromXpcValue(input)) {
    if (!std::isfinite(fix->timestamp.timeIntervalSinceReferenceDate)) std::abort();
  }
  const krv::reporting::LocationError error = krv::reporting::locationErrorFromXpcValue(input);
  (void)error.description.size();
  return 0;
}
