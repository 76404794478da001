#include "sil/sock/sock_stats.h"

#include <cstdio>
#include <new>

#include "base/ip/address_text.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"

namespace SILSock {

void silSockVPrintf(LineSink sink, void* sinkContext, const char* format, va_list arguments) {
  if (!sink || !format) return;
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  char* text = new (std::nothrow) char[static_cast<size_t>(length) + 1];
  if (!text) return;
  std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
  sink(sinkContext, text);
  delete[] text;
}

void silSockPrintf(LineSink sink, void* sinkContext, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  silSockVPrintf(sink, sinkContext, format, arguments);
  va_end(arguments);
}

namespace {

SilNetText addressText(const SilSockAddress* address) {
  SilNetText text;
  if (!address || !silIsIpFamily(silFamily(*address))) return text;
  const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(address);
  return silNetToText(&net, kSilFormatAlwaysPort);
}

}  // namespace

void silSockDumpAddressPair(LineSink sink, void* sinkContext, const SilSockAddress* local,
                            const SilSockAddress* remote) {
  const SilNetText localText = addressText(local);
  const SilNetText remoteText = addressText(remote);
  silSockPrintf(sink, sinkContext, "%s <-> %s\r\n", localText.length > 1 ? localText.text : "<unspecified>",
                remoteText.length > 1 ? remoteText.text : "<unspecified>");
}

#define SILSOCK_DUMP_LINE_(name) \
  silSockPrintf(sink, sinkContext, "%s" #name " = %llu\r\n", prefix, \
                static_cast<unsigned long long>(counterValue(stats.name)));

void silSockDumpCounters(LineSink sink, void* sinkContext, const char* prefix, const DatagramSocketStats& stats) {
  SILSOCK_DATAGRAM_SOCKET_COUNTERS(SILSOCK_DUMP_LINE_)
}

void silSockDumpCounters(LineSink sink, void* sinkContext, const char* prefix,
                         const ConnectionSocketStats& stats) {
  SILSOCK_CONNECTION_SOCKET_COUNTERS(SILSOCK_DUMP_LINE_)
}

void silSockDumpCounters(LineSink sink, void* sinkContext, const ProviderStats& stats) {
  const char* prefix = "providerStats->";
  SILSOCK_PROVIDER_COUNTERS(SILSOCK_DUMP_LINE_)
  silSockDumpCounters(sink, sinkContext, "providerStats->datagramSocketStats->", stats.datagramSocketStats);
  silSockDumpCounters(sink, sinkContext, "providerStats->connectionSocketStats->", stats.connectionSocketStats);
}

#undef SILSOCK_DUMP_LINE_

void dumpStats(LineSink sink, void* sinkContext) {
  providerListForEach([&](CUnixProvider* provider, uint32_t index) {
    if (index != 0) silSockPrintf(sink, sinkContext, "\r\n");
    silSockPrintf(sink, sinkContext, "SILSock Provider #%u\r\n", index);
    provider->dumpStats(sink, sinkContext);
  });
}

}  // namespace SILSock
