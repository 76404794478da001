#include "transport/fec/fec_symbol.h"

#include "core/heap.h"
#include "core/packet_queue.h"

void fecReleaseRequest(RequestBlock* request) {
  while (request) {
    RequestBlock* following = request->nextSegment;
    pktRelease(request);
    request = following;
  }
}

bool fecAddRefRequest(RequestBlock* request) {
  for (RequestBlock* b = request; b; b = b->nextSegment) {
    if (failed(pktAddRef(b))) {
      for (RequestBlock* undo = request; undo != b; undo = undo->nextSegment) pktRelease(undo);
      return false;
    }
  }
  return true;
}

void fecClearSymbol(FecSymbol* s) {
  if (!s) return;
  fecReleaseRequest(s->request);
  if (s->buffer) heapFree(s->buffer);
  *s = FecSymbol{};
  s->type = kFecSymbolEmpty;
}
