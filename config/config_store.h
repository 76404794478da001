// The configuration store: registry-style settings of both programs. A value
// is addressed by a key path (backslash-separated components under the root
// that a ConfigScope selects), an optional subkey and a value name, and holds
// a 32-bit number, a boolean (a number 0 or 1), a string or binary data. Each
// value is one entry of the backend (config_backend.h) whose key is the
// value's full key path. The store keeps no state: the profile name and the
// current subkey are read afresh by every operation.
//
// Key lookups are exact; listing, existence of a key path, deletion of a key
// path and enumeration compare keys ASCII case-insensitively.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "config/config_backend.h"
#include "base/text/secure_string.h"

namespace krv {

enum class ConfigScope : uint32_t {
  Global = 0,                // krv\Settings
  ProfileSettings = 1,       // krv\Profiles\<profile>\Settings
  ProfileState = 2,          // krv\Profiles\<profile>\State
  ProfileCurrentSubkey = 3,  // krv\Profiles\<profile>\<current subkey>
  ProfileConfig = 4,         // krv\Profiles\<profile>\Config
};

inline constexpr char kConfigNoCurrentSubkey[] = "NO_CURRENT_SUBKEY";

// --- backend primitives (full keys) ----------------------------------------
std::optional<ConfigDictionary> configCopyAll();
Status configStoreGetObject(const std::string& key, ConfigObjectType type, ConfigObject* out);
Status configStoreSetObject(const std::string& key, const ConfigObject& object);
Status configStoreHasKey(const std::string& key);
Status configStoreRemoveKey(const std::string& key);
// Removes every key that `match` accepts in one write of the backend.
Status configStoreRemoveKeysIf(const std::function<bool(std::string_view key)>& match);

// --- key paths ---------------------------------------------------------------
// krv\Profiles\<profile>, or empty without a usable profile name. A name that
// holds a backslash is refused (empty), so that it cannot reach the keys of
// another profile.
std::string configGetProfileRoot();
// The key path of the scope with the subkey appended; empty when a profile
// scope has no profile.
std::string configBuildKeyPath(const char* subkey, ConfigScope scope);
Status configKeyPathExists(const char* path);
Status configKeyExists(const char* subkey, ConfigScope scope);
std::vector<std::string> configListKeysUnder(const std::string& prefix);
// Stores the UTF-8 name as string value "CurrentSubkey" of the profile state;
// always 0.
Status configSetCurrentSubkey(const char* name);

// --- typed values --------------------------------------------------------------
Status configGetTypedValue(const char* valueName, const char* subkey, ConfigScope scope, ConfigObjectType type,
                           ConfigObject* out);
Status configSetTypedValue(const char* valueName, const char* subkey, ConfigScope scope, const ConfigObject& object);

Status configGetDword(uint32_t* out, const char* valueName, const char* subkey, ConfigScope scope);
Status configSetDword(uint32_t value, const char* valueName, const char* subkey, ConfigScope scope);
Status configGetBool(bool* out, const char* valueName, ConfigScope scope);
// With a null buffer: 0 and the stored length. Otherwise `size` is the
// capacity; too small gives kStatusMoreData with the needed length.
Status configGetBinary(void* buffer, uint32_t* size, const char* valueName, const char* subkey, ConfigScope scope);
Status configSetBinary(const void* bytes, uint32_t length, const char* valueName, const char* subkey,
                       ConfigScope scope);
std::optional<std::vector<uint8_t>> configCopyBinary(const char* valueName, const char* subkey, ConfigScope scope);

// UTF-16 text of `length` units (no terminator), stored as a string.
Status configSetWideString(const char16_t* text, uint32_t length, const char* valueName, const char* subkey,
                           ConfigScope scope);
// `count` in: capacity in units; out: the text length plus one. A null buffer
// is a size query (0); a capacity below length plus one fails (kStatusFail).
Status configGetWideString(char16_t* buffer, uint32_t* count, const char* valueName, const char* subkey,
                           ConfigScope scope);
// The string, sized to its text; left empty on any failure.
Status configGetWideStringAlloc(SecureWideString& out, const char* valueName, const char* subkey, ConfigScope scope);
Status configSetUtf8String(const char* utf8, uint32_t byteLength, const char* valueName, const char* subkey,
                           ConfigScope scope);
Status configGetUtf8String(SecureString& out, const char* valueName, const char* subkey, ConfigScope scope);
// Converts the text to UTF-8 and moves it into `out` (untouched on failure).
Status configMoveToUtf8(const SecureWideString& wide, SecureString& out);

// Registry-style query: "ComputerName" gives the normalized computer name as
// UTF-16LE bytes with a terminating U+0000; any other name reads the binary
// value of ConfigScope::ProfileSettings under the subkey. Only 0 or
// kStatusFail; a size query (null buffer, size 0) gives the byte count.
Status configQueryRegistryValue(void* buffer, uint32_t* size, const char* subkey, const char* valueName);

// --- deletion and enumeration ----------------------------------------------------
// Removes one value, or with an empty value name everything under the path.
Status configDeleteValue(const char* valueName, const char* subkey, ConfigScope scope);
Status configDeleteKeyPath(const char* valueName, const std::string& path);
Status configDeleteKey(const char* subkey, ConfigScope scope);
Status configDeleteProfile(const char* profileName);

struct ConfigEnumContext;
// Returns the next child name (subkey or value) under (subkey, scope), in
// ascending order, each once; kStatusFail at the end, with the context freed.
Status configEnumSubkey(char* name, uint32_t capacity, ConfigEnumContext** context, const char* subkey,
                        ConfigScope scope);
void configEnumSubkeyClose(ConfigEnumContext** context);

}  // namespace krv
