// A routing-table dump decoded entry by entry: no message, however damaged,
// makes the decoder read outside the bytes it was given or crash, and every
// text stays within its bound.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "reporting/routes/krv_route_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizers see any read past the end.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  // The whole input as one message, then as a dump of messages.
  krv::reporting::KRVRouteEntry::initWithRoute(bytes.get(), size);
  for (krvco::RoutingMessage m(bytes.get(), static_cast<int64_t>(size)); !m.atEnd(); m = m.next()) {
    const auto entry = krv::reporting::KRVRouteEntry::initWithRoute(m.data(), static_cast<size_t>(m.size()));
    if (!entry) continue;
    if (entry->destinationAddress().size() > 255 || entry->gateway().size() > 255) abort();
    if (entry->flagsString().size() > 32) abort();
  }
  return 0;
}
