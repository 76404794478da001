// Conversions between the engine's UTF-16 buffers and the platform's string
// objects (on this platform UTF-8 std::string). Only the conversion the
// settings code needs exists so far; the certificate-name functions and the
// other conversions of this unit join it later.
#pragma once

#include <string>

#include "runtime/core/status.h"

// A new string from the UTF-16 text up to its terminator: 0; 0x80000006 for
// a null text; 0x80000001 when the text cannot be converted.
Status wideToCFString(const char16_t* text, std::string* out);
