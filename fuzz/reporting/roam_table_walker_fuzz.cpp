// The walk over a copy of the roaming table takes the bytes it is given:
// whatever the counts and lengths of the records claim, it reads nothing
// beyond the buffer or a record's fields, and every text stays within its
// field's bound.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "reporting/model/adapter_info.h"
#include "base/ip/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 28 bytes, when there are that many, are the tunnel's local
  // address; the rest is the table.
  SilSockAddress local{};
  const SilSockAddress* localAddress = nullptr;
  if (size >= sizeof local) {
    std::memcpy(&local, data, sizeof local);
    localAddress = &local;
    data += sizeof local;
    size -= sizeof local;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const auto adapters =
      krv::reporting::KRVAdapterInfo::adaptersFromRoamTableBlock(std::span<const uint8_t>(bytes.get(), size), localAddress);
  int marked = 0;
  for (const auto& a : adapters) {
    if (a.name.size() > 257 * 3) abort();
    if (a.ssid && a.ssid->size() > 32 * 3) abort();
    if (a.bssid && a.bssid->size() > 17) abort();
    if (a.ipv4Addresses.size() + a.ipv6Addresses.size() > 32) abort();
    marked += a.isTessaruAdapter;
    (void)a.description();
  }
  if (marked > 1) abort();
  return 0;
}
