// The old-style text form of a property list: the nested rendering that the
// profile model's text description and the support archive use to show a
// dictionary to a person.
//
//   {
//       Enabled = YES;
//       "Profile Name" = corp;
//       Rules = (
//           a,
//           b
//       );
//       Certificate = <0a1b2c3d 0e0f>;
//   }
//
// Keys in ascending byte order, 4 spaces of indent per level, one
// "key = value;" line per entry; lists in parentheses with their items on
// lines of their own, separated by commas; data in angle brackets as
// lower-case hexadecimal, a space after every 4 bytes; booleans YES and NO;
// dates as "YYYY-MM-DD HH:MM:SS +0000". A text (key or value) stands bare when
// it is not empty and made only of letters, digits and _$+/:.- ; otherwise it
// is quoted, with '"' and '\' escaped by a backslash. Lines end with a line
// feed; callers that need CR LF convert them.
#pragma once

#include <string>

#include "platform/plist/property_list.h"

namespace krv::platform {

std::string plistToOldStyleText(const PlistValue& value);

}  // namespace krv::platform
