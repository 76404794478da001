#include "extension/dump/dump_printf.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "runtime/ip/address.h"
#include "runtime/ip/address_text.h"

void dumpPrintf(DumpWriter writer, void* context, const char* format, ...) {
  if (writer == nullptr || format == nullptr) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  writer(context, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void dumpPrintAddress(DumpWriter writer, void* context, const SilSockAddress& address) {
  if (writer == nullptr || !silIsIpFamily(silFamily(address))) return;
  SilNetText text;
  const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(&address);
  if (silNetFormat(&net, &text, kSilFormatNoPrefix) != 0 || text.length <= 1) return;
  writer(context, text.text, text.length - 1);
}

void dumpPrintTime(DumpWriter writer, void* context, uint64_t secondsSinceEpoch) {
  const time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm local {};
  if (static_cast<uint64_t>(t) != secondsSinceEpoch || localtime_r(&t, &local) == nullptr) {
    dumpPrintf(writer, context, "%s", "never");
    return;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  dumpPrintf(writer, context, "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", static_cast<unsigned>(local.tm_year + 1900),
             static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
             static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
             static_cast<unsigned>(local.tm_sec), offset < 0 ? '-' : '+', static_cast<unsigned>(magnitude / 3600),
             static_cast<unsigned>((magnitude % 3600) / 60));
}
