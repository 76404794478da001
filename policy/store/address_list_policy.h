// The one-rule images the policy store builds from a plain address list: the
// data-gateway policy (reporting and log uploads through the tunnel) and the
// server-pushed passthrough and block lists. One rule (active, priority 50,
// one any condition) with one traffic action whose include list holds one
// address pair per entry of the list. Owned by the policy engine.
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"

// A utility-heap image (freed with heapFree) for the ';'-separated entries
// "remote[,local]" of `list`: an address or prefix part becomes an address
// item, a host name (only with parse flag 128) a name item, a port a port
// range. Reference count 0, changed flag 1. Null when the list is not valid
// UTF-16, does not parse, holds no entry, or memory is short.
PolicyBlob* policyBuildAddressListImage(const char16_t* list, uint32_t policyType, uint32_t action,
                                        const char16_t* name, uint32_t parseFlags);
