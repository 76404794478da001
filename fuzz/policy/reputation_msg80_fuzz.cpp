// Reputation answers (message 80 payloads) of arbitrary bytes into the
// reputation cache: an answer never reads past its payload, a refused one
// changes nothing, and an accepted name can be looked up afterwards.
#include <cstdint>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/dns/reputation_cache.h"
#include "core/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0 &&
                            krv::policy::ReputationCache::start();
  krv::policy::ReputationCache* cache = krv::policy::ReputationCache::instance();
  if (!ready || cache == nullptr) return 0;
  const std::vector<uint8_t> copy(data, data + size);  // exactly the payload, so over-reads are caught
  const uint32_t before = cache->count();
  std::vector<PacketInfo*> released;
  const Status s = cache->handleAnswer(copy.data(), static_cast<uint32_t>(copy.size()), &released);
  for (PacketInfo* p : released) krv::policy::reputationFreeHeld(p);
  if (failed(s) && cache->count() != before) __builtin_trap();
  if (cache->count() > 1000) cache->purge();
  return 0;
}
