// decimalRound: a number rounded to a count of decimal places with plain
// rounding (a tie goes away from zero), on the number's shortest decimal
// form, so 12.35 (stored as 12.3499999...) rounds to 12.4 as its text
// suggests. The reporting samples (location and field values) and the
// bandwidth report use it.
#pragma once

namespace krv::support {

// `places` may be negative (-1 rounds to tens). Infinities and NaN come back
// unchanged.
double decimalRound(double value, int places);

}  // namespace krv::support
