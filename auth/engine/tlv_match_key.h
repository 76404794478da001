// A keyed lookup over nested attribute lists, for the policy engine: an
// outer TLV list whose fields are lists of two attributes, 1 the key text
// and 2 the value text (UTF-16). Walked with tlvForEachAttribute and this
// callback, the value of the last entry whose key equals the one searched
// for comes back (the walk never stops early).
#pragma once

#include <string>

class TlvAttribute;

struct TlvMatchKeyContext {
  const char16_t* key = u"";  // zero-terminated
  std::u16string value;       // empty until a match
};

// Always 1.
int tlvMatchKeyCallback(const TlvAttribute& attribute, void* context);
