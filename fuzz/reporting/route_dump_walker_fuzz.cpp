// A routing-table dump walked by the snapshot of each family: the walk stops
// at a damaged message, never reads past the dump, and every text stays
// within its bound.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "reporting/routes/krv_route_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  for (uint8_t family : {2, 30, 18, 99}) {
    for (const auto& entry : krv::reporting::KRVRouteTable::entriesOfDump(bytes.get(), size, family)) {
      if (entry->destinationAddress().size() > 255 || entry->gateway().size() > 255) abort();
    }
  }
  return 0;
}
