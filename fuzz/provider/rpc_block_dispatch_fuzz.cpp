// Received RPC data blocks of arbitrary bytes through the block walk and the
// multipart reassembly (message 81), with recording handlers in the client
// table. The first input byte is the number of blocks (1 to 8) the rest is cut
// into, at offsets the next bytes give; each block is dispatched as a
// received-data indication of one device. Every message a handler is handed
// must lie inside its block (or the reassembly buffer for multipart inner
// messages), and every block and buffer must be freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/rpc/rpc_messages.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"

namespace {

const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;

Status recordInside(ClientDevice*, RpcHandlerContext* c) {
  if (c->length < kRpcHeaderSize || c->length > c->remaining) abort();
  if (c->message < g_begin || c->message + c->length > g_end) abort();
  return kStatusSuccess;
}

Status recordInner(ClientDevice* device, RpcHandlerContext* c) {
  const uint8_t* buffer = device->multipart.buffer;
  if (!buffer || c->message != buffer || c->length > device->multipart.total) abort();
  return kStatusSuccess;
}

struct Block {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t bytes[1];
};

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
  rpcRegisterClientHandlers();
  for (uint16_t type = 0; type < kRpcClientHandlerCount; ++type) {
    if (type != kRpcMsgMultipart && type % 3 != 2) rpcSetClientHandler(type, RpcMessageHandlerEntry{recordInside});
  }
  for (uint16_t inner : {57, 82, 84, 86}) rpcSetMultipartHandler(inner, recordInner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  if (size < 1) return 0;
  ClientDevice device;
  uint32_t count = 0;
  const RpcMessageHandlerEntry* table = rpcHandlerTable(kClientDeviceKindClient, &count);
  const size_t blocks = 1 + data[0] % 8;
  size_t offset = 1;
  for (size_t i = 0; i < blocks && offset <= size; ++i) {
    size_t length = size - offset;
    if (i + 1 < blocks && offset < size) {
      length = data[offset] * 4u;
      ++offset;
      if (length > size - offset) length = size - offset;
    }
    auto* b = static_cast<Block*>(heapAlloc(utilityHeap(), sizeof(Block) + length, kHeapNoZero));
    if (!b) return 0;
    std::memset(&b->block, 0, sizeof b->block);
    std::memset(&b->record, 0, sizeof b->record);
    if (length) std::memcpy(b->bytes, data + offset, length);
    b->block.requestCode = kRpcIndicationReceive;
    b->block.data = reinterpret_cast<uint8_t*>(&b->record);
    b->block.length = static_cast<uint32_t>(sizeof(RpcDataRecord) + length);
    b->record.device = &device;
    b->record.messageCount = 1;
    b->record.totalLength = static_cast<uint32_t>(length);
    b->record.remainingLength = b->record.totalLength;
    b->record.messages = b->bytes;
    g_begin = b->bytes;
    g_end = b->bytes + length;
    rpcDispatchMessage(table, count, &device, &b->block, &device.receive);
    offset += length;
  }
  rpcDropMultipart(&device);
  if (!heapIsEmpty(utilityHeap())) abort();
  return 0;
}
