#include "config/certname/platform_strings.h"

#include <locale.h>
#include <netinet/in.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "base/ip/sockaddr.h"
#include "base/text/secure_string.h"
#include "base/text/utf.h"

using krv::platform::PlistValue;

namespace {

// The process-wide UTF-8 locale used for case mapping (the C locale when the
// system has none).
locale_t utf8Locale() {
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

}  // namespace

std::string lowercaseText(const std::string& text) {
  Status status = kStatusSuccess;
  std::u16string units = utf8ToU16String(text.data(), text.size(), &status);
  if (failed(status)) {
    std::string out = text;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const locale_t locale = utf8Locale();
  for (char16_t& u : units) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;  // characters outside the BMP keep their case
    const wint_t lower = locale ? ::towlower_l(u, locale) : ::towlower(u);
    if (lower <= 0xFFFF && (lower < 0xD800 || lower > 0xDFFF)) u = static_cast<char16_t>(lower);
  }
  std::string out = utf16ToStdString(units.data(), units.size(), &status);
  return failed(status) ? text : out;
}

Status cfStringToWide(const std::string* string, char16_t* buffer, uint32_t* count) {
  if (!count) return kStatusInvalidArg;
  Status status = kStatusSuccess;
  const std::u16string units = string ? utf8ToU16String(string->data(), string->size(), &status) : std::u16string();
  if (!string || failed(status) || units.size() >= UINT32_MAX) {
    *count = 0;
    return kStatusNoMemory;
  }
  const uint32_t n = static_cast<uint32_t>(units.size());
  if (buffer && *count > n) {
    std::memcpy(buffer, units.data(), n * sizeof(char16_t));
    buffer[n] = 0;
  }
  *count = n + 1;
  return kStatusSuccess;
}

Status cfStringToWideN(const std::string* string, char16_t* buffer, uint32_t capacity) {
  return cfStringToWide(string, buffer, &capacity);
}

Status wideToCFString(const char16_t* text, std::string* out) {
  if (!text || !out) return kStatusInvalidArg;
  size_t n = 0;
  while (text[n] != 0) ++n;
  Status status = kStatusSuccess;
  std::string converted = utf16ToStdString(text, n, &status);
  if (failed(status)) return kStatusNoMemory;
  *out = std::move(converted);
  return kStatusSuccess;
}

Status dictAddWideString(PlatformDictionary* dictionary, const std::string& key, const char16_t* text) {
  std::string value;
  if (dictionary && text && succeeded(wideToCFString(text, &value))) dictionary->emplace(key, std::move(value));
  return kStatusSuccess;
}

std::optional<std::string> cfDataToString(const std::vector<uint8_t>* data, StringEncoding encoding) {
  if (!data) return std::nullopt;
  Status status = kStatusSuccess;
  switch (encoding) {
    case StringEncoding::Utf8: {
      const char* bytes = reinterpret_cast<const char*>(data->data());
      if (!isValidUtf8(bytes, data->size())) return std::nullopt;
      return std::string(bytes, data->size());
    }
    case StringEncoding::Utf16Le: {
      if (data->size() % 2 != 0) return std::nullopt;
      std::u16string units(data->size() / 2, u'\0');
      for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>((*data)[2 * i] | ((*data)[2 * i + 1] << 8));
      }
      std::string text = utf16ToStdString(units.data(), units.size(), &status);
      if (failed(status)) return std::nullopt;
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> cfDataToUtf16String(const std::vector<uint8_t>* data) {
  return cfDataToString(data, utf16LeEncoding());
}

std::optional<std::vector<std::string>> copySortedKeys(const PlatformDictionary* dictionary) {
  if (!dictionary) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(dictionary->size());
  for (const auto& [key, value] : *dictionary) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Status dictGetInt(const PlatformDictionary* dictionary, const std::string& key, int* out) {
  if (!dictionary) return kStatusNotFound;
  auto it = dictionary->find(key);
  if (it == dictionary->end()) return kStatusNotFound;
  int64_t value = 0;
  if (const auto* i = it->second.as<int64_t>()) {
    value = *i;
  } else if (const auto* d = it->second.as<double>()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < INT_MIN || *d > INT_MAX) return kStatusNotFound;
    value = static_cast<int64_t>(*d);
  } else {
    return kStatusNotFound;
  }
  if (value < INT_MIN || value > INT_MAX) return kStatusNotFound;
  if (out) *out = static_cast<int>(value);
  return kStatusSuccess;
}

Status dictAddInt(PlatformDictionary* dictionary, const std::string& key, int value) {
  if (!dictionary) return kStatusFail;
  dictionary->emplace(key, PlistValue(static_cast<int64_t>(value)));
  return kStatusSuccess;
}

Status dictGetCString(const PlatformDictionary* dictionary, const std::string& key, char* buffer, size_t capacity) {
  if (!dictionary) return kStatusNotFound;
  auto it = dictionary->find(key);
  if (it == dictionary->end() || !it->second.is<std::string>()) return kStatusNotFound;
  const std::string& text = *it->second.as<std::string>();
  if (!buffer || text.size() >= capacity) return kStatusFail;
  for (unsigned char c : text) {
    if (c >= 0x80) return kStatusFail;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return kStatusSuccess;
}

std::optional<PlatformDictionary> dictCopyLowercaseKeys(const PlatformDictionary* dictionary) {
  if (!dictionary) return std::nullopt;
  PlatformDictionary out;
  for (const auto& [key, value] : *dictionary) out[lowercaseText(key)] = value;
  return out;
}

bool cfStringEndsWith(const std::string* string, const std::string* suffix, bool ignoreCase) {
  if (!string || !suffix) return false;
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  if (endsWith(*string, *suffix)) return true;
  return ignoreCase && endsWith(lowercaseText(*string), lowercaseText(*suffix));
}

std::string sockAddrToString(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return std::string();
  const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  SilAddress ip{};
  ipAddressFromSockaddr(&ip, address, length);
  const tagSIL_NETADDRESS_GENERIC net = silNetFromAddress(&ip);
  const SilNetText text = silNetToText(&net, kSilFormatNoPrefix | kSilFormatNoPort);
  return std::string(text.text);
}

const PlistValue& cfNumberOne() {
  static const PlistValue one(static_cast<int64_t>(1));
  return one;
}

const PlistValue& cfNumberZero() {
  static const PlistValue zero(static_cast<int64_t>(0));
  return zero;
}
