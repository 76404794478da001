// Received symbols of arbitrary headers and bytes into a block machine,
// with deliveries and flushes between them, then an arbitrary block straight
// into the decoder. Every delivered datagram is read whole (a read past its
// buffer is caught), and once the machine is gone both heaps must be empty.
//
// Input: one byte of shape (bits 0-2 maxK 1..8, 3-4 parity 1..4, 5-6 a
// bandwidth limit, 7 the decoder instead of the machine). For the machine,
// records: sequence step, block id step, n, k, index, type, length (u16, low
// byte first), action (bits 0-1 flush mode, 2-4 deliveries, 5 keep the
// stated length even when fewer bytes follow), then the symbol's bytes. For
// the decoder, per slot: a present bit, a length, then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_encoder.h"
#include "transport/fec/fec_machine.h"
#include "transport/fec/galois_field.h"
#include "core/heap.h"
#include "core/packet_queue.h"

namespace {

constexpr uint32_t kFuzzHeadroom = 8;
constexpr size_t kFuzzRoom = 12;

struct FuzzInput {
  const uint8_t* p;
  size_t left;
  bool take(void* out, size_t n) {
    if (left < n) return false;
    if (n) std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
};

RequestBlock* fuzzRequest(FuzzInput& in, uint16_t length) {
  const size_t n = std::min<size_t>(length, in.left);
  auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + kFuzzRoom + n, 0));
  if (!b) abort();
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  b->length = static_cast<uint32_t>(kFuzzRoom + n);
  in.take(b->data + kFuzzRoom, n);
  return b;
}

uint32_t readAll(const uint8_t* p, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

void deliver(FecMachine& m, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    FecDelivery d;
    if (failed(m.takeOutput(&d)) || !d.request) return;
    if (d.length < kFuzzHeadroom) abort();
    volatile uint32_t sink = readAll(d.data, d.length);
    (void)sink;
    fecReleaseRequest(d.request);
  }
}

void decodeBlock(const GaloisField& field, uint32_t n, uint32_t k, FuzzInput& in) {
  FecEncoder encoder(n, k, &field, kFuzzHeadroom);
  if (failed(encoder.status())) abort();
  std::vector<std::vector<uint8_t>> bytes(n);
  std::vector<RequestBlock> blocks(n);
  std::vector<FecSymbol> slots(n);
  for (uint32_t i = 0; i < n && in.left > 0; ++i) {
    uint8_t present = 0;
    uint8_t length = 0;
    if (!in.take(&present, 1) || !in.take(&length, 1)) break;
    if (!(present & 1)) continue;
    bytes[i].resize(std::min<size_t>(length, in.left));
    in.take(bytes[i].data(), bytes[i].size());
    blocks[i].data = bytes[i].data();
    blocks[i].length = static_cast<uint32_t>(bytes[i].size());
    FecSymbol& s = slots[i];
    s.present = 1;
    s.type = i < k ? kFecSymbolData : kFecSymbolParity;
    s.index = static_cast<uint8_t>(i);
    s.segment = &blocks[i];
    s.segmentLength = static_cast<uint16_t>(bytes[i].size());
    s.length = static_cast<uint16_t>(bytes[i].size());
    s.data = bytes[i].data();
  }
  encoder.decode(slots.data(), n, k);
  for (uint32_t i = 0; i < k; ++i) {
    if (!slots[i].buffer) continue;
    volatile uint32_t sink = readAll(slots[i].data, slots[i].length);
    (void)sink;
    heapFree(slots[i].buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0 &&
                            fecStatisticsLockInit() >= 0;
  static const auto field = std::make_unique<GaloisField>();
  if (!ready || size < 1) return 0;
  const std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  FuzzInput in{copy.data(), copy.size()};
  uint8_t shape = 0;
  in.take(&shape, 1);
  const uint8_t maxK = 1 + (shape & 7);
  const uint8_t maxN = static_cast<uint8_t>(maxK + 1 + ((shape >> 3) & 3));

  if (shape & 0x80) {
    decodeBlock(*field, maxN, maxK, in);
    if (heapBytesInUse(utilityHeap()) != 0 || heapBytesInUse(fastHeap()) != 0) abort();
    return 0;
  }
  RtaStatistics client{}, device{}, third{};
  FecCounters counters(&client, &device, &third);
  {
    FecMachine machine(maxN, maxK, field.get(), kFuzzHeadroom, &counters, (shape >> 5) & 3, 1, 1);
    if (failed(machine.status())) abort();
    uint64_t sequence = 0;
    uint32_t blockId = 1;
    uint8_t record[9];
    while (in.take(record, sizeof record)) {
      sequence += static_cast<int8_t>(record[0]);
      if (record[0] == 0x7F) sequence += uint64_t{1} << 32;
      blockId += static_cast<int8_t>(record[1]);
      const FecHeader h{sequence, blockId, record[2], record[3], record[4]};
      uint16_t length = static_cast<uint16_t>(record[6] | record[7] << 8);
      const uint8_t action = record[8];
      RequestBlock* request = fuzzRequest(in, length);
      if (!(action & 32)) length = static_cast<uint16_t>(request->length - kFuzzRoom);
      machine.receiveSymbol(request, length, request->data + kFuzzRoom, h, record[5] % 7);
      if (action & 3) machine.flush(action & 3);
      deliver(machine, (action >> 2) & 7);
    }
    deliver(machine, 64);
  }
  if (heapBytesInUse(utilityHeap()) != 0 || heapBytesInUse(fastHeap()) != 0) abort();
  return 0;
}
