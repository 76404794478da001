// Permanent identifiers of tunnel peers: 32 bytes holding a text of at most
// 31 characters and a terminating zero. Sync, Established and Echo frames
// carry the sender's; every frame check covers one.
#pragma once

#include <cstdint>

#include "core/status.h"

// Byte 31 zero; every other byte zero or a hexadecimal digit, except that
// bytes 16 to 22 may spell "Catcher" or "Pitcher". All zeros is valid.
bool hvxIdentityValid(const uint8_t* identity);

// Copies the 32 bytes; kStatusHvxIdentityNotSet when they are all zero
// (copied all the same), kStatusInvalidArg for a missing argument.
Status hvxCopyIdentity(uint8_t* destination, const uint8_t* source);
