#include "util/dump/dump_printf.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "base/text/utf.h"

namespace {

constexpr size_t kDumpLineLimit = 1024;  // the terminator included

void writeNetText(DumpTextWriter writer, void* context, const tagSIL_NETADDRESS_GENERIC& net, uint32_t flags) {
  SilNetText text;
  if (silIsIpFamily(silFamily(net))) (void)silNetFormat(&net, &text, flags);
  if (text.length == 0 || text.text[text.length - 1] != 0) text.text[0] = 0;
  writer(text.text, context);
}

}  // namespace

int dumpVPrintf(DumpTextWriter writer, void* context, const char* format, va_list arguments) {
  if (writer == nullptr || format == nullptr) return 0;
  char probe[kDumpLineLimit];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(probe, sizeof probe, format, arguments);
  if (length < 0 || static_cast<size_t>(length) >= kDumpLineLimit) {
    va_end(again);
    return 0;
  }
  std::vector<char> text(static_cast<size_t>(length) + 1);
  const int second = std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  if (second > length || second < 0) return 0;
  (void)writer(text.data(), context);
  return 1;
}

int dumpPrintf(DumpTextWriter writer, void* context, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = dumpVPrintf(writer, context, format, arguments);
  va_end(arguments);
  return written;
}

void dumpWriteText(DumpTextWriter writer, void* context, const char* text) {
  if (writer != nullptr && text != nullptr) (void)writer(text, context);
}

void dumpHexBytes(DumpTextWriter writer, void* context, const uint8_t* bytes, size_t length) {
  if (writer == nullptr) return;
  if (bytes == nullptr || length == 0) {
    (void)writer(" ", context);
    return;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 4);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
    text += ". ";
  }
  (void)writer(text.c_str(), context);
}

void dumpHexId16(DumpTextWriter writer, void* context, const uint8_t* bytes) {
  if (writer == nullptr || bytes == nullptr) return;
  char text[16 * 3 + 1];
  for (int i = 0; i < 16; ++i) std::snprintf(text + i * 3, 4, "%02x.", bytes[i]);
  (void)writer(text, context);
}

size_t dumpUtf16Length(const char16_t* text, size_t capacity) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return n;
}

void dumpUtf16Text(DumpTextWriter writer, void* context, const char16_t* text, size_t length) {
  if (writer == nullptr) return;
  if (text == nullptr || length == 0) {
    (void)writer("", context);
    return;
  }
  size_t needed = 0;
  (void)utf16ToUtf8(text, length, nullptr, 0, &needed, true);
  if (needed == 0) return;
  std::vector<char> out(needed);
  size_t count = 0;
  if (utf16ToUtf8(text, length, out.data(), out.size(), &count, true) != 0) return;
  (void)writer(out.data(), context);
}

void dumpTimestamp(DumpTextWriter writer, void* context, uint64_t secondsSinceEpoch) {
  const time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm local {};
  if (static_cast<uint64_t>(t) != secondsSinceEpoch || t < 0 || localtime_r(&t, &local) == nullptr) {
    dumpWriteText(writer, context, "never");
    return;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  dumpPrintf(writer, context, "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", static_cast<unsigned>(local.tm_year + 1900),
             static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
             static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
             static_cast<unsigned>(local.tm_sec), offset < 0 ? '-' : '+', static_cast<unsigned>(magnitude / 3600),
             static_cast<unsigned>((magnitude / 60) % 60));
}

void dumpSockAddress(DumpTextWriter writer, void* context, const SilSockAddress* address) {
  if (writer == nullptr) return;
  tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(address);
  if (silIsIpFamily(silFamily(net))) net.ipv4.address.port = 0;
  writeNetText(writer, context, net, kSilFormatNoPrefix);
}

void dumpSocketAddress(DumpTextWriter writer, void* context, const SilSockAddress* address) {
  if (writer == nullptr) return;
  writeNetText(writer, context, silNetFromSockAddress(address), kSilFormatNoPrefix);
}

void dumpIpPrefix(DumpTextWriter writer, void* context, const tagSIL_NETADDRESS_GENERIC& address) {
  if (writer == nullptr) return;
  writeNetText(writer, context, address, kSilFormatAlwaysPrefix | kSilFormatNoPort);
}

// --- name tables ----------------------------------------------------------------------

const char* lookupValueName(const DumpValueName* table, uint32_t value) {
  for (const DumpValueName* row = table; row != nullptr && row->name != nullptr; ++row) {
    if (row->value == value) return row->name;
  }
  return "UNKNOWN";
}

const char* vpnModeName(uint32_t mode) {
  static const DumpValueName kModes[] = {
      {"STANDARD", 0}, {"PER_APP", 1}, {"KNOX_SYSTEM", 3}, {"KNOX_PER_APP", 2}, {nullptr, 0}};
  return lookupValueName(kModes, mode);
}

const char* pidProviderStateName(uint32_t state) {
  static const DumpValueName kStates[] = {{"PIDP_STATE_WAITING_FOR_REQUEST", 0},
                                          {"PIDP_STATE_WAITING_FOR_DEVCAPS", 1},
                                          {"PIDP_STATE_WAITING_FOR_OFFER", 2},
                                          {"PIDP_STATE_WAITING_FOR_CLOSE", 3},
                                          {"PIDP_STATE_VALID", 4},
                                          {"PIDP_STATE_DEAD", 5},
                                          {nullptr, 0}};
  return lookupValueName(kStates, state);
}

std::string deviceStateName(uint32_t state) {
  static const char* const kStates[] = {"DS_DISCONNECTED", "DS_IDLE",        "DS_CONNECTING", "DS_CONNECTED",
                                        "DS_UNREACHABLE",  "DS_PASSTHRU",    "DS_ROAMING",    "DS_UNLOADED"};
  if (state < std::size(kStates)) return kStates[state];
  return "Unknown (" + std::to_string(state) + ")";
}
