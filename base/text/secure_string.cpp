#include "base/text/secure_string.h"

#include <openssl/crypto.h>

#include <new>

#include "base/text/bounded_string.h"
#include "base/text/utf.h"

void secureWipe(void* data, size_t bytes) {
  if (data && bytes) OPENSSL_cleanse(data, bytes);
}

namespace {

using Converter16 = Status (*)(const char*, size_t, char16_t*, size_t, size_t*, bool);
using Converter8 = Status (*)(const char16_t*, size_t, char*, size_t, size_t*, bool);

// Measure, size the result, convert into it. The result is built in a
// temporary and moved out, so a failure never leaves part of the text behind.
template <typename Result, typename In, typename Converter>
Result convertInto(const In* input, size_t inputCount, Converter convert, Status* status) {
  Result result;
  size_t needed = 0;
  Status s = convert(input, inputCount, nullptr, 0, &needed, false);
  if (s == kStatusMoreData) {
    Result temp;
    if (!temp.resize(needed)) {
      s = kStatusNoMemory;
    } else {
      s = convert(input, inputCount, temp.data(), needed, nullptr, false);
      if (succeeded(s)) {
        s = kStatusSuccess;
        result = std::move(temp);
      }
    }
  }
  if (status) *status = s;
  return result;
}

template <typename StdString, typename In, typename Converter>
StdString convertIntoStd(const In* input, size_t inputCount, Converter convert, Status* status) {
  StdString result;
  size_t needed = 0;
  Status s = convert(input, inputCount, nullptr, 0, &needed, false);
  if (s == kStatusMoreData) {
    try {
      result.resize(needed);
      s = convert(input, inputCount, result.data(), needed, nullptr, false);
      if (failed(s)) result.clear();
    } catch (const std::bad_alloc&) {
      result.clear();
      s = kStatusNoMemory;
    }
  }
  if (status) *status = s;
  return result;
}

size_t cStringLength(const char* text) {
  size_t n = 0;
  if (text) {
    while (text[n]) ++n;
  }
  return n;
}

}  // namespace

SecureWideString secureWideStringFromUtf8(const char* bytes, size_t byteCount, Status* status) {
  return convertInto<SecureWideString>(bytes, byteCount, static_cast<Converter16>(utf8ToUtf16), status);
}

SecureWideString secureWideStringFromCString(const char* text, Status* status) {
  return secureWideStringFromUtf8(text, cStringLength(text), status);
}

SecureWideString secureWideStringFromSecureString(const SecureString& text, Status* status) {
  return secureWideStringFromUtf8(text.data(), text.size(), status);
}

SecureString secureStringFromUtf16(const char16_t* units, size_t unitCount, Status* status) {
  return convertInto<SecureString>(units, unitCount, static_cast<Converter8>(utf16ToUtf8), status);
}

SecureString secureStringFromWideCString(const char16_t* text, Status* status) {
  return secureStringFromUtf16(text, palStrLenW(text), status);
}

SecureString secureStringFromSecureWideString(const SecureWideString& text, Status* status) {
  return secureStringFromUtf16(text.data(), text.size(), status);
}

std::string utf16ToStdString(const char16_t* units, size_t unitCount, Status* status) {
  return convertIntoStd<std::string>(units, unitCount, static_cast<Converter8>(utf16ToUtf8), status);
}

std::u16string utf8ToU16String(const char* bytes, size_t byteCount, Status* status) {
  return convertIntoStd<std::u16string>(bytes, byteCount, static_cast<Converter16>(utf8ToUtf16), status);
}
