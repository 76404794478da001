// The error trace of the forward-error-correction units: every failed check
// reports EV_EC_RTQOR_GENERAL_ERROR with its unit and source line; callers
// see only the status.
#pragma once

#include <cstdint>

// unitPath: the unit's name ("transport/fec/encoder"); only the text after its
// last backslash is logged. Nothing is logged while category 173 at Debug is
// disabled.
void fecTrace(const char* unitPath, uint32_t line);
