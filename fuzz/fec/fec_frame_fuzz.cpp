// Arbitrary real-time payloads into rpcFecReceive for a protected flow
// (6 + 4 with dynamic rate, connection 1) and a plain flow (connection 2),
// both on token 0x1234. Every delivered message is read whole, and once the
// flows are gone the heaps must hold only what the unit itself holds.
//
// Input: records of a selector byte (bit 0: the plain flow's connection,
// bit 1: the payload one byte off its alignment, bits 2-7: where the payload
// continues in a second block, in 64ths of its length; 0 keeps it whole), a
// length (u16, low byte first) and that many payload bytes (fewer when the
// input ends).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "transport/engine/hvx_frame_path.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/hvx/hvx_services.h"

namespace {

// The tunnel protocol takes every frame and wake and completes it.
class FuzzTunnel final : public StoppedHvxServices {
 public:
  Status hvxPairPurge() override { return kStatusSuccess; }
  Status hvxDispatchRequest(RequestBlock* request) override {
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
};

volatile uint32_t g_fuzzSink;

void fuzzDeliver(void*, const FecDeliveryDescriptor* d) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < d->length; ++i) sum += d->message[i];
  const uint32_t length = d->message[6] | d->message[7] << 8;
  if (length + 8 != d->length) abort();
  g_fuzzSink = sum;
}

RequestBlock* fuzzIndication(uint32_t connection, const uint8_t* payload, size_t length, bool misalign, uint8_t cut64) {
  const size_t first = cut64 ? length * cut64 / 64 : length;
  const size_t shift = misalign ? 1 : 0;
  const size_t size = sizeof(krv::hvx::HvxRealTimeData) + first;
  auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + size + shift, 0));
  if (!b) abort();
  std::memset(b, 0, sizeof(RequestBlock) + size + shift);
  b->data = reinterpret_cast<uint8_t*>(b + 1) + shift;
  b->length = static_cast<uint32_t>(size);
  if (first) std::memcpy(b->data + sizeof(krv::hvx::HvxRealTimeData), payload, first);
  if (first < length) {
    auto* rest = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + length - first, 0));
    if (!rest) abort();
    std::memset(rest, 0, sizeof(RequestBlock));
    rest->data = reinterpret_cast<uint8_t*>(rest + 1);
    rest->length = static_cast<uint32_t>(length - first);
    std::memcpy(rest->data, payload + first, length - first);
    b->nextSegment = rest;
  }
  static uint64_t tag = 0;
  krv::hvx::HvxRealTimeData d{};
  d.head.connectionHandle = connection;
  d.head.device = reinterpret_cast<ClientDevice*>(const_cast<uint32_t*>(&g_fuzzSink));
  d.flowTag = ++tag;
  std::memcpy(b->data, &d, sizeof d);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The unit (and its field) lives across inputs; each input's flows come
  // and go, and must leave the heaps as the unit alone left them.
  static FuzzTunnel tunnel;
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0 &&
                            (setHvxServices(&tunnel), rpcFecInit() >= 0);
  if (!ready) abort();
  static const uint32_t utilityBaseline = heapBytesInUse(utilityHeap());
  static RtaStatistics client{}, device{}, third{};
  ServiceParameters p{};
  p.fecEnableRTQOR = 1;
  p.fecMaxN = 6;
  p.fecMaxK = 4;
  p.fecToken = 0x1234;
  p.fecDynamicEncodingRate = 1;
  if (failed(rpcFecCreateFlow(0, 1, 1, &p, fuzzDeliver, &client, &device, &third))) abort();
  p.fecMaxN = p.fecMaxK = 0;
  if (failed(rpcFecCreateFlow(0, 2, 2, &p, fuzzDeliver, &client, &device, &third))) abort();
  rpcFecReleasePending(1, 0x1234);
  rpcFecReleasePending(2, 0x1234);

  while (size >= 3) {
    const uint8_t selector = data[0];
    size_t length = data[1] | data[2] << 8;
    data += 3;
    size -= 3;
    length = length < size ? length : size;
    rpcFecReceive(fuzzIndication(selector & 1 ? 2 : 1, data, length, selector & 2, selector >> 2));
    data += length;
    size -= length;
  }

  if (failed(rpcFecDestroyFlow(1, 0x1234)) || failed(rpcFecDestroyFlow(2, 0x1234))) abort();
  if (heapBytesInUse(utilityHeap()) != utilityBaseline || heapBytesInUse(fastHeap()) != 0) abort();
  return 0;
}
