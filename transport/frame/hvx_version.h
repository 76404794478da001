// The protocol version text that Sync and Established frames carry at offset
// 84 (a u16 length, then up to six characters: "3.2QOR"), and its binary
// form major x 65536 + minor.
#pragma once

#include <cstdint>

struct HvxVersionText {
  uint16_t length;  // host order
  char text[6];
};
static_assert(sizeof(HvxVersionText) == 8);

// The version text this engine sends.
constexpr char kHvxVersionText[] = "3.2QOR";

// The first run of decimal digits is the major number, the run after the
// next character the minor number ("1.9" gives 0x10009, "2.10" 0x2000A). A
// length above six clears the text to length 0 and gives 0; so does a
// missing text.
uint32_t hvxParseVersion(HvxVersionText* countedText);
