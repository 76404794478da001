#include "crypto/chain_block_walker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/packet_queue.h"

namespace {

// A block without data counts as empty.
uint32_t walkerBlockLength(const RequestBlock* block) { return block->data ? block->length : 0; }

// Copies the bounce buffer back into the chain from the view's position on,
// dropping what lies past the end of the chain.
void walkerWriteBack(ChainBlockView* view) {
  uint32_t copied = 0;
  uint32_t offset = view->offset;
  for (RequestBlock* b = view->block; b && copied < view->blockSize; b = b->nextSegment, offset = 0) {
    const uint32_t length = walkerBlockLength(b);
    if (offset >= length) continue;
    const uint32_t n = std::min(view->blockSize - copied, length - offset);
    std::memcpy(b->data + offset, view->bounce + copied, n);
    copied += n;
  }
}

// Positions the view `offset` bytes after the start of its current block.
void walkerPosition(ChainBlockView* view, uint64_t offset) {
  RequestBlock* b = view->block;
  while (b && offset >= walkerBlockLength(b)) {
    offset -= walkerBlockLength(b);
    b = b->nextSegment;
  }
  view->block = b;
  view->offset = static_cast<uint32_t>(offset);
  if (!b) {
    view->data = nullptr;
    view->available = 0;
    return;
  }
  const uint32_t length = walkerBlockLength(b);
  uint8_t* at = b->data + view->offset;
  if (view->offset + view->blockSize <= length && reinterpret_cast<uintptr_t>(at) % 4 == 0) {
    view->data = at;
    view->available = (length - view->offset) / view->blockSize * view->blockSize;
    return;
  }
  uint32_t copied = 0;
  uint32_t from = view->offset;
  for (RequestBlock* c = b; c && copied < view->blockSize; c = c->nextSegment, from = 0) {
    const uint32_t cLength = walkerBlockLength(c);
    if (from >= cLength) continue;
    const uint32_t n = std::min(view->blockSize - copied, cLength - from);
    std::memcpy(view->bounce + copied, c->data + from, n);
    copied += n;
  }
  std::memset(view->bounce + copied, 0, kChainBounceSize - copied);
  view->available = copied;
  view->data = copied > 0 ? view->bounce : nullptr;
}

}  // namespace

void chainWalkerInit(ChainBlockWalker* walker, RequestBlock* chain) {
  std::memset(walker, 0, sizeof *walker);
  walker->chain = chain;
  uint64_t total = 0;
  for (const RequestBlock* b = chain; b; b = b->nextSegment) total += walkerBlockLength(b);
  walker->total = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

ChainBlockView* chainWalkerBegin(ChainBlockWalker* walker, uint32_t blockSize) {
  if (walker->active || blockSize == 0 || blockSize > kChainBounceSize) return nullptr;
  ChainBlockView* view = &walker->view;
  view->block = walker->chain;
  view->offset = 0;
  view->blockSize = blockSize;
  walkerPosition(view, 0);
  walker->active = true;
  return view;
}

void chainWalkerAdvance(ChainBlockView* view, uint32_t n) {
  if (view->data && view->data == view->bounce) walkerWriteBack(view);
  walkerPosition(view, uint64_t{view->offset} + (n ? n : view->blockSize));
}

void chainWalkerEnd(ChainBlockWalker* walker) {
  if (!walker->active) return;
  ChainBlockView* view = &walker->view;
  if (view->data && view->data == view->bounce) walkerWriteBack(view);
  view->data = nullptr;
  view->available = 0;
  OPENSSL_cleanse(view->bounce, sizeof view->bounce);
  walker->active = false;
}

void chainWalkerDestroy(ChainBlockWalker* walker) {
  chainWalkerEnd(walker);
  walker->chain = nullptr;
  walker->view.block = nullptr;
  walker->view.data = nullptr;
  OPENSSL_cleanse(walker->view.bounce, sizeof walker->view.bounce);
}
