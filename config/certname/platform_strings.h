// Conversions between the platform's objects and the engine's UTF-16 and byte
// buffers. On this platform a string object is a UTF-8 std::string, a data
// object a byte vector, and numbers and dictionaries are property-list values
// (platform/plist); a pointer stands for an object reference that may be null.
// Owned by the core utilities; the settings, keychain and device-information
// code use them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"
#include "core/status.h"

using PlatformDictionary = krv::platform::PlistValue::Dictionary;

// String encodings of cfDataToString.
enum class StringEncoding : uint32_t { Utf8 = 0x08000100, Utf16Le = 0x14000100 };
// The encoding used for every conversion between strings and UTF-16 buffers.
inline StringEncoding utf16LeEncoding() { return StringEncoding::Utf16Le; }

// The string as UTF-16 (no byte-order mark). With n units of text: when a
// buffer is given and `count` is larger than n, copies and terminates them;
// either way `count` becomes n + 1 and the result is 0 (callers compare the
// count). A null or unconvertible string: count 0 and kStatusNoMemory.
Status cfStringToWide(const std::string* string, char16_t* buffer, uint32_t* count);
// cfStringToWide with the capacity passed by value.
Status cfStringToWideN(const std::string* string, char16_t* buffer, uint32_t capacity);
// A new string from the UTF-16 text up to its terminator: 0; kStatusInvalidArg
// for a null text; kStatusNoMemory when the text cannot be converted.
Status wideToCFString(const char16_t* text, std::string* out);

// Adds the string made from the text under the key unless the key exists or
// the conversion fails; always 0.
Status dictAddWideString(PlatformDictionary* dictionary, const std::string& key, const char16_t* text);
// A new string from the data's bytes in the encoding; nothing for null data or
// bytes that do not convert.
std::optional<std::string> cfDataToString(const std::vector<uint8_t>* data, StringEncoding encoding);
std::optional<std::string> cfDataToUtf16String(const std::vector<uint8_t>* data);
// The dictionary's keys, sorted; nothing for a null dictionary.
std::optional<std::vector<std::string>> copySortedKeys(const PlatformDictionary* dictionary);
// 0 and the value when the key holds a number (an integer, or a real without
// fraction) that fits an int; kStatusNotFound otherwise.
Status dictGetInt(const PlatformDictionary* dictionary, const std::string& key, int* out);
// Adds the number under the key unless the key exists; 0, kStatusFail for a
// null dictionary.
Status dictAddInt(PlatformDictionary* dictionary, const std::string& key, int value);
// kStatusNotFound when the key is absent or not a string; else the string as
// ASCII into the buffer: 0, or kStatusFail when it does not fit or is not ASCII.
Status dictGetCString(const PlatformDictionary* dictionary, const std::string& key, char* buffer, size_t capacity);
// The same values under lower-cased keys; when two keys lower-case alike, the
// later one in the dictionary's order wins. Nothing for a null dictionary.
std::optional<PlatformDictionary> dictCopyLowercaseKeys(const PlatformDictionary* dictionary);
// False when either is null; whether the string ends with the suffix, with
// `ignoreCase` also after both are lower-cased.
bool cfStringEndsWith(const std::string* string, const std::string* suffix, bool ignoreCase);
// The text of the socket address's IP address without its port; empty for a
// null address or another family than IPv4 and IPv6.
std::string sockAddrToString(const sockaddr* address);
// Shared number objects holding 1 and 0.
const krv::platform::PlistValue& cfNumberOne();
const krv::platform::PlistValue& cfNumberZero();

// Lower case of a UTF-8 text by the Unicode case mapping (character by
// character); text that is not valid UTF-8 is lower-cased in its ASCII letters.
std::string lowercaseText(const std::string& text);
