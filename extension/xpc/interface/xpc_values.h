// Conversions between the values of the local service's frames and the values of the configuration store
// and property lists, and the location record the application reports to the extension. Both programs
// use them, so a value crosses the connection the same way in each direction.
#pragma once

#include <optional>
#include <vector>

#include "platform/defaults/shared_defaults.h"
#include "platform/plist/property_list.h"
#include "platform/xpc/xpc_frame.h"

namespace krv {

// A stored object as a frame value (booleans, integers, strings, data).
platform::xpc::Value configToXpcValue(const platform::DefaultsValue& object);
// A frame value as a stored object; nothing for any other kind.
std::optional<platform::DefaultsValue> xpcValueToConfig(const platform::xpc::Value& value);

// A property list as a frame value (a date as its seconds since 2001).
platform::xpc::Value plistToXpcValue(const platform::PlistValue& value);
// A frame value as a property list; nothing when any part of it has no property-list form.
std::optional<platform::PlistValue> xpcValueToPlist(const platform::xpc::Value& value);

// One location fix: degrees, metres, and the time of the fix in seconds since 2001-01-01 UTC.
struct XpcLocation {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double horizontalAccuracy = 0;
  double verticalAccuracy = 0;
  double timestamp = 0;

  bool operator==(const XpcLocation&) const = default;
};

// {"latitude", "longitude", "altitude", "horizontalAccuracy", "verticalAccuracy", "timestamp"}.
platform::xpc::Value locationToXpcValue(const XpcLocation& location);
// Nothing unless every field is present and a number.
std::optional<XpcLocation> xpcValueToLocation(const platform::xpc::Value& value);
platform::xpc::Value locationsToXpcValue(const std::vector<XpcLocation>& locations);

// The error of a location service as it crosses: {"domain", "code", "description"}.
platform::xpc::Value locationErrorToXpcValue(const std::string& domain, int64_t code, const std::string& description);

}  // namespace krv
