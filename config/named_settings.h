// Named accessors: the decisions that combine a local value of the store, a
// numbered server setting and a default (save password, dialogs, tray menu,
// pass-through mode, credentials, hello-list mask), plus the per-user value
// names and the server address with its per-server subkey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/status.h"
#include "base/text/secure_string.h"

namespace krv {

bool configSavePasswordAllowed();
bool isSavePasswordEnabled();
Status getCustomLogonPrompt(char16_t* buffer, uint32_t* count);
// The custom logon prompt (at most 25 characters) when set; else nothing.
std::optional<std::string> configCopyCustomLogonPrompt();
Status getLogonRepromptCredential(uint32_t* out);
bool isDialogQuellEnabled();
bool isTrayMenuEnabled();
uint32_t getDefaultPassthruMode();
uint32_t getDefaultCredentialsOption();
uint32_t getUserCredentialType();
Status getHelloListMask(uint32_t* out);
Status configGetGwsAddress(SecureString& out);
Status configSetGwsAddress(const char* utf8, uint32_t byteLength);
bool isNoneUserName(const char16_t* name);

inline constexpr uint32_t kUserValueNameSize = 256;
// "[<prefix>\]<Desktop|Tessaru> Users\<user or __NOBODY__>[@<domain>]", cut to
// 255 bytes; the status of the last step (kStatusSysTruncated when cut).
Status configBuildUserValueName(char out[kUserValueNameSize], const char* prefix, const char* user,
                                const char* domain, bool desktop);
Status configGetUserBinary(void* buffer, uint32_t* size, const char* valueName, const char* prefix, const char* user,
                           const char* domain, bool desktop);
Status configSetUserBinary(const void* bytes, uint32_t length, const char* valueName, const char* prefix,
                           const char* user, const char* domain, bool desktop);

}  // namespace krv
