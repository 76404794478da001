// Reading the numbered server settings that the session core stores in the
// per-server area of the current profile (ConfigScope::ProfileCurrentSubkey):
// in the current form one value per setting under "Settings" or
// "UserSettings" (plain UTF-16 text, or encrypted for the settings the table
// marks), in the legacy form one blob per kind. A setting that cannot be read
// leaves the caller's preset value alone.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/text/secure_string.h"

namespace krv {

// Reads a numbered number: 0 and the value; kStatusInvalidArg for a null out;
// otherwise the read's failure with `out` untouched.
Status configGetDwordSetting(uint32_t id, uint32_t* out);
// Reads a numbered text into a UTF-16 buffer; `count` in: capacity in units.
Status configGetUserString(uint32_t id, char16_t* buffer, uint32_t* count);
Status configGetUserStringAlloc(uint32_t id, SecureWideString& out);
Status configGetSecretUtf8(uint32_t id, SecureString& out);
// The current-form read, from "UserSettings" first for a user-scoped setting
// unless `skipUser`, then from "Settings".
Status configReadNumberedSetting(uint32_t id, char16_t* buffer, uint32_t* count, bool skipUser);
// True when a value for the setting is stored in the current form.
bool configHasNumberedSetting(uint32_t id, bool skipUser);
// The legacy read: `size` in: capacity in bytes; out: the data length.
// kStatusNotFound when the blob does not hold the setting or is malformed.
Status configReadLegacySettingBlob(uint32_t id, void* out, uint32_t* size);
// Deletes "Cookie" and every setting of the table under the subkey.
Status configClearCookieAndSettings(const char* subkey);

}  // namespace krv
