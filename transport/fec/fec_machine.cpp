#include "transport/fec/fec_machine.h"

#include <algorithm>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_events.h"
#include "transport/fec/fec_trace.h"
#include "transport/fec/galois_field.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"

namespace {

constexpr char kMachineUnit[] = "transport/fec/fecMachine";
// A parity symbol is 2 + M bytes and its length travels in 16 bits.
constexpr uint32_t kMachineMaxSourceLength = 0xFFFF - 2;
constexpr uint64_t kMachineSequenceJump = uint64_t{1} << 32;

Status machineFail(uint32_t line) {
  fecTrace(kMachineUnit, line);
  return kStatusFail;
}

uint64_t machineNow() {
  uint64_t t = 0;
  getSystemTimeFileTime(&t);
  return t;
}

FecSymbol* machineAllocSlots(uint32_t count) {
  auto* slots = static_cast<FecSymbol*>(heapAlloc(utilityHeap(), uint64_t{count} * sizeof(FecSymbol), 0));
  if (slots) {
    for (uint32_t i = 0; i < count; ++i) slots[i].type = kFecSymbolEmpty;
  }
  return slots;
}

void machineFreeSlots(FecSymbol* slots, uint32_t count) {
  if (!slots) return;
  for (uint32_t i = 0; i < count; ++i) fecClearSymbol(&slots[i]);
  heapFree(slots);
}

template <class Event>
void machineReportSymbol(const Event& event, uint32_t connectionId, uint16_t token, const FecHeader& h) {
  krv::evt::report(event, kEvtLevelDebug, connectionId, uint32_t{token}, h.blockId, uint32_t{h.n}, uint32_t{h.k},
                   uint32_t{h.index}, h.sequence);
}

void machineReportGiveUp(uint32_t connectionId, uint16_t token, const FecReceiveBlock& b) {
  krv::evt::report(krv::fec::EV_EC_DECODE_FAILURE_RECOVERY, kEvtLevelDebug, connectionId, uint32_t{token},
                   b.header.blockId, b.sourceCount, uint32_t{b.header.k} - b.sourceCount);
}

// Whether the request's chain holds `length` bytes from `offset` in its first block on.
bool machineChainHolds(const RequestBlock* request, size_t offset, size_t length) {
  size_t held = request->length - offset;
  for (const RequestBlock* b = request->nextSegment; b && held < length; b = b->nextSegment) held += b->length;
  return held >= length;
}

// A request block that carries a rebuilt datagram and owns its buffer.
RequestBlock* machineWrapBuffer(uint8_t* data, uint32_t length, void* buffer) {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock), 0));
  if (!block) return nullptr;
  block->data = data;
  block->length = length;
  block->attachedBuffer = buffer;
  return block;
}

}  // namespace

FecMachine::FecMachine(uint8_t maxN, uint8_t maxK, const GaloisField* field, uint32_t headroom, FecCounters* counters,
                       uint32_t bandwidthLimit, uint32_t connectionId, uint16_t token, FecKernel kernel)
    : maxN_(maxN),
      maxK_(maxK),
      headroom_(headroom),
      counters_(counters),
      bandwidthLimit_(bandwidthLimit),
      connectionId_(connectionId),
      token_(token),
      encoder_(maxN, maxK, field, headroom, kernel),
      nextN_(maxN) {
  palLockInit(&lock_);
  if (maxN <= maxK || maxK == 0 || !field || failed(field->status()) || !counters || failed(counters->status()) ||
      failed(encoder_.status())) {
    machineFail(__LINE__);
    return;
  }
  current_.symbols = machineAllocSlots(maxN);
  next_.symbols = machineAllocSlots(maxN);
  sources_ = machineAllocSlots(maxK);
  if (!current_.symbols || !next_.symbols || !sources_) {
    machineFail(__LINE__);
    return;  // the destructor frees what was made
  }
  status_ = kStatusSuccess;
}

FecMachine::~FecMachine() {
  RtLockGuard guard(lock_);
  status_ = kStatusFail;
  machineFreeSlots(current_.symbols, maxN_);
  machineFreeSlots(next_.symbols, maxN_);
  current_.symbols = next_.symbols = nullptr;
  while (FecOutputItem* item = outputHead_) {
    outputHead_ = item->next;
    fecReleaseRequest(item->request);
    if (item->buffer) heapFree(item->buffer);
    heapFree(item);
  }
  machineFreeSlots(sources_, maxK_);
  sources_ = nullptr;
  freeRepairSet(&newerRepair_);
  freeRepairSet(&olderRepair_);
}

// --- send side ------------------------------------------------------------------------

Status FecMachine::addSource(RequestBlock* request, uint16_t segmentLength, uint16_t length, uint8_t* data,
                             FecHeader* header) {
  RtLockGuard guard(lock_);
  if (failed(status_) || !request || !header || (!data && length > 0) || length > kMachineMaxSourceLength) {
    return machineFail(__LINE__);
  }
  if (sourceCount_ == 0) {
    blockK_ = maxK_;
    blockN_ = nextN_;
  }
  const uint32_t index = sourceCount_;
  FecSymbol& s = sources_[index];
  s = FecSymbol{};
  s.present = 1;
  s.index = static_cast<uint8_t>(index);
  s.type = kFecSymbolData;
  s.request = request;
  s.segment = request;
  s.segmentLength = std::min(segmentLength, length);
  s.length = length;
  s.data = data;
  maxLength_ = std::max<uint32_t>(maxLength_, length);
  minLength_ = std::min<uint32_t>(minLength_, length);
  *header = FecHeader{0, newerRepair_.header.blockId + 1, blockN_, blockK_, static_cast<uint8_t>(index)};
  if (++sourceCount_ == blockK_) completeSendBlock();
  return kStatusSuccess;
}

// The block is complete: its parity (or its lack of parity) becomes the newer
// repair set, the newer one the older, and parity of two blocks ago that was
// never sent is dropped. A block whose encoding fails goes without parity, so
// the flow carries on; its sources already left as data frames.
void FecMachine::completeSendBlock() {
  const uint32_t blockId = newerRepair_.header.blockId + 1;
  freeRepairSet(&olderRepair_);
  olderRepair_ = newerRepair_;
  newerRepair_ = FecRepairSet{};
  newerRepair_.header = FecHeader{0, blockId, blockN_, blockK_, 0};

  const uint32_t parity = uint32_t{blockN_} - blockK_;
  bool without = parityOff_ || (bandwidthLimit_ != 0 && maxLength_ - minLength_ > bandwidthLimit_);
  if (!without) {
    FecSymbol* symbols = machineAllocSlots(parity);
    const uint64_t start = machineNow();
    const Status s = symbols ? encoder_.encode(blockN_, blockK_, sources_, maxLength_, symbols) : kStatusNoMemory;
    const uint64_t took = machineNow() - start;
    if (succeeded(s)) {
      newerRepair_.symbols = symbols;
      counters_->add(&RtaStatistics::FECEncodedBlocks);
      counters_->maximum(&RtaStatistics::FECMaxEncodeTime, took);
      counters_->mean(&RtaStatistics::FECAverageEncodeTime, &RtaStatistics::FECEncodedBlocks, took);
    } else {
      fecTrace(kMachineUnit, __LINE__);
      machineFreeSlots(symbols, parity);
      counters_->add(&RtaStatistics::FECEncodeFailures);
      without = true;
    }
  }
  if (without) {
    newerRepair_.skipped = parity;
    counters_->add(&RtaStatistics::FECBlocksWithoutParity);
  }
  for (uint32_t j = 0; j < sourceCount_; ++j) fecClearSymbol(&sources_[j]);
  sourceCount_ = 0;
  maxLength_ = 0;
  minLength_ = UINT32_MAX;
}

void FecMachine::freeRepairSet(FecRepairSet* set) {
  machineFreeSlots(set->symbols, uint32_t{set->header.n} - set->header.k);
  set->symbols = nullptr;
}

bool FecMachine::takeFrom(FecRepairSet* set, FecRepair* out) {
  const uint32_t count = uint32_t{set->header.n} - set->header.k;
  if (!set->symbols || set->cursor >= count) return false;
  FecSymbol& s = set->symbols[set->cursor];
  out->data = s.data;
  out->buffer = s.buffer;
  out->length = s.length;
  out->header = set->header;
  out->header.index = s.index;
  s.taken = 1;
  s.buffer = nullptr;  // the caller's now
  s.data = nullptr;
  if (++set->cursor == count) freeRepairSet(set);
  return true;
}

Status FecMachine::takeRepair(const uint32_t* blockId, FecRepair* out) {
  RtLockGuard guard(lock_);
  if (!out) return machineFail(__LINE__);
  *out = FecRepair{};
  if (failed(status_)) return machineFail(__LINE__);
  out->skipped = parityOff_ != 0;
  if (blockId) {
    const uint32_t b = *blockId;
    if (olderRepair_.symbols && b == olderRepair_.header.blockId) {
      takeFrom(&olderRepair_, out);
    } else if (olderRepair_.skipped > 0 && b == olderRepair_.header.blockId) {
      --olderRepair_.skipped;
    } else if (newerRepair_.symbols && b == newerRepair_.header.blockId) {
      takeFrom(&newerRepair_, out);
    } else if (newerRepair_.skipped > 0 && b == newerRepair_.header.blockId) {
      out->skipped = true;
      --newerRepair_.skipped;
    }
    return kStatusSuccess;
  }
  if (!takeFrom(&olderRepair_, out)) takeFrom(&newerRepair_, out);
  if (newerRepair_.skipped > 0) {
    --newerRepair_.skipped;
    out->skipped = true;
  }
  if (olderRepair_.skipped > 0) {
    --olderRepair_.skipped;
    out->skipped = true;
  }
  return kStatusSuccess;
}

bool FecMachine::hasPendingRepair() {
  RtLockGuard guard(lock_);
  return olderRepair_.symbols != nullptr;  // freed once every symbol was handed out
}

Status FecMachine::raiseRate() {
  RtLockGuard guard(lock_);
  if (failed(status_)) return machineFail(__LINE__);
  parityOff_ = 0;
  if (nextN_ >= maxN_) return machineFail(__LINE__);
  ++nextN_;
  return kStatusSuccess;
}

Status FecMachine::lowerRate() {
  RtLockGuard guard(lock_);
  if (failed(status_)) return machineFail(__LINE__);
  if (nextN_ <= maxK_ + 1) {
    parityOff_ = 1;
    return machineFail(__LINE__);
  }
  parityOff_ = 0;
  --nextN_;
  return kStatusSuccess;
}

// --- receive side -----------------------------------------------------------------------

Status FecMachine::receiveSymbol(RequestBlock* request, uint16_t length, uint8_t* data, const FecHeader& h,
                                 uint32_t type) {
  RtLockGuard guard(lock_);
  // The symbol must fit a block of this flow (no more parity than its code
  // has) and lie in its request's first block; its index is a slot number,
  // so it must name one.
  const bool isData = fecIsDataType(type);
  const bool fits = request && request->data && data && data >= request->data &&
                    static_cast<size_t>(data - request->data) <= request->length &&
                    (!isData || static_cast<size_t>(data - request->data) >= headroom_) &&
                    machineChainHolds(request, static_cast<size_t>(data - request->data), length);
  if (failed(status_) || !fits || (!isData && !fecIsParityType(type)) || h.k == 0 || h.n <= h.k || h.n > maxN_ ||
      h.k > maxK_ || h.n - h.k > maxN_ - maxK_ || h.index >= h.n) {
    fecReleaseRequest(request);
    return machineFail(__LINE__);
  }

  if (firstReceive_) {
    current_.header = h;
    next_.header = FecHeader{};
    next_.header.blockId = h.blockId + 1;
    firstReceive_ = 0;
    machineReportSymbol(krv::fec::EV_EC_DECODE_FIRST_RECEIVE, connectionId_, token_, h);
  } else if (h.sequence <= lastSequence_ && !(type == kFecSymbolParityCombined && h.sequence == lastSequence_)) {
    counters_->add(&RtaStatistics::FECOutOfWindowDiscards);
    fecReleaseRequest(request);
    machineReportSymbol(krv::fec::EV_EC_DECODE_OUT_OF_WINDOW, connectionId_, token_, h);
    return kStatusSuccess;
  } else if (h.sequence - lastSequence_ >= kMachineSequenceJump) {
    counters_->add(&RtaStatistics::FECBlockIdWraps);
    resynchronise(h);
    machineReportSymbol(krv::fec::EV_EC_DECODE_BLOCKID_WRAP, connectionId_, token_, h);
  } else {
    machineReportSymbol(krv::fec::EV_EC_DECODE_IN_WINDOW, connectionId_, token_, h);
  }
  lastSequence_ = h.sequence;

  const uint32_t c = current_.header.blockId;
  if (h.blockId == c - 1 || h.blockId == c - 2) {
    counters_->add(&RtaStatistics::FECRedundantParityDiscards);
    fecReleaseRequest(request);
    if (isData) {
      fecTrace(kMachineUnit, __LINE__);
      machineReportSymbol(krv::fec::EV_EC_DECODE_PRIOR_BLOCK, connectionId_, token_, h);
    } else {
      machineReportSymbol(krv::fec::EV_EC_DECODE_REDUNDANT_PARITY, connectionId_, token_, h);
    }
    return kStatusSuccess;
  }
  if (h.blockId == c) return joinBlock(&current_, request, length, data, h, type, true);
  if (h.blockId == c + 1) return joinBlock(&next_, request, length, data, h, type, false);

  // A block beyond the next: the two open ones cannot complete any more.
  counters_->add(&RtaStatistics::FECDecodeFailures);
  if (type == kFecSymbolDataCombined && h.blockId == c + 2) {
    flush(1);
    advance();
    next_.header = h;
    return addSymbol(&next_, request, length, data, h, type);
  }
  flush(2);
  resynchronise(h);
  return addSymbol(&current_, request, length, data, h, type);
}

Status FecMachine::joinBlock(FecReceiveBlock* block, RequestBlock* request, uint16_t length, uint8_t* data,
                             const FecHeader& h, uint32_t type, bool isCurrent) {
  if (block->flushed) {
    if (fecIsDataType(type)) return queueOutput(request, data, length, nullptr) ? kStatusSuccess : kStatusFail;
    fecReleaseRequest(request);
    machineReportSymbol(krv::fec::EV_EC_DECODE_REDUNDANT_PARITY, connectionId_, token_, h);
    return kStatusSuccess;
  }
  if (block->total > 0 && (h.n != block->header.n || h.k != block->header.k)) {
    fecReleaseRequest(request);
    return machineFail(__LINE__);  // n and k unlike the block's own
  }
  block->header = h;
  if (block->symbols[h.index].present || block->total >= block->header.k) {
    counters_->add(&RtaStatistics::FECRedundantParityDiscards);
    fecReleaseRequest(request);
    machineReportSymbol(krv::fec::EV_EC_DECODE_REDUNDANT_PARITY, connectionId_, token_, h);
    return kStatusSuccess;
  }
  if (isCurrent) {
    machineReportSymbol(krv::fec::EV_EC_DECODE_CURRENT_BLOCK, connectionId_, token_, h);
  } else {
    machineReportSymbol(krv::fec::EV_EC_DECODE_NEXT_BLOCK, connectionId_, token_, h);
  }
  return addSymbol(block, request, length, data, h, type);
}

Status FecMachine::addSymbol(FecReceiveBlock* block, RequestBlock* request, uint16_t length, uint8_t* data,
                             const FecHeader& h, uint32_t type) {
  FecSymbol& s = block->symbols[h.index];
  fecClearSymbol(&s);
  s.present = 1;
  s.type = type;
  s.index = h.index;
  s.request = request;
  s.segment = request;
  const size_t inFirst = request->length - static_cast<size_t>(data - request->data);
  s.segmentLength = static_cast<uint16_t>(std::min<size_t>(length, inFirst));
  s.length = length;
  s.data = data;
  if (fecIsDataType(type)) {
    ++block->sourceCount;
  } else {
    ++block->parityCount;
  }
  ++block->total;
  if (block->total != block->header.k || block->sourceCount >= block->total) return kStatusSuccess;

  const uint64_t start = machineNow();
  const Status decoded = encoder_.decode(block->symbols, block->header.n, block->header.k);
  const uint64_t took = machineNow() - start;
  if (failed(decoded)) {
    // The block stays undecoded; its received sources leave with a later flush.
    if (decoded == kStatusCheckFailed) counters_->add(&RtaStatistics::FECDecodeFailures);
    fecClearSymbol(&s);
    return machineFail(__LINE__);
  }
  block->decoded = 1;
  const uint32_t rebuilt = uint32_t{block->header.k} - block->sourceCount;
  counters_->add(&RtaStatistics::FECDecodeSuccesses);
  counters_->maximum(&RtaStatistics::FECMaxDecodeTime, took);
  counters_->mean(&RtaStatistics::FECAverageDecodeTime, &RtaStatistics::FECDecodeSuccesses, took);
  counters_->add(&RtaStatistics::FECRecoveredPackets, rebuilt);
  if (evtEnabled(krv::fec::kFecEventCategory, kEvtLevelDebug)) {
    krv::evt::report(krv::fec::EV_EC_DATA_PACKET_RECOVERY, kEvtLevelDebug, connectionId_, uint32_t{token_},
                     block->header.blockId, rebuilt, counters_->read(&RtaStatistics::FECRecoveredPackets),
                     counters_->read(&RtaStatistics::FECAverageDecodeTime));
  }
  // Sources already delivered were needed only for the decode.
  for (uint32_t i = 0; i < block->header.k; ++i) {
    FecSymbol& delivered = block->symbols[i];
    if (delivered.taken && delivered.request) {
      fecReleaseRequest(delivered.request);
      delivered.request = nullptr;
    }
  }
  return kStatusSuccess;
}

void FecMachine::flush(uint32_t mode) {
  bool giveUpNext = false;
  if (mode == 2 && !next_.flushed) {
    const bool undelivered = next_.decoded ? next_.deliveredIndex < next_.header.k
                                           : next_.sourceCount > next_.deliveredIndex;
    if (undelivered) {
      machineReportGiveUp(connectionId_, token_, next_);
      giveUpNext = true;
    }
  }
  if (current_.sourceCount > current_.deliveredIndex && !current_.flushed) {
    machineReportGiveUp(connectionId_, token_, current_);
    current_.flushed = 1;
    for (uint32_t i = current_.deliveredIndex; i < current_.header.k; ++i) {
      FecSymbol& s = current_.symbols[i];
      if (current_.decoded || s.buffer) {
        fecTrace(kMachineUnit, __LINE__);  // a decoded block delivers in order
        break;
      }
      if (!s.request) continue;
      queueOutput(s.request, s.data, s.length, nullptr);
      s.request = nullptr;
    }
  }
  if (giveUpNext) {
    next_.flushed = 1;
    for (uint32_t i = next_.deliveredIndex; i < next_.header.k; ++i) {
      FecSymbol& s = next_.symbols[i];
      if (!s.request && !s.buffer) continue;
      queueOutput(s.request, s.data, s.length, s.buffer);
      s.request = nullptr;
      s.buffer = nullptr;
    }
  }
}

void FecMachine::clearBlock(FecReceiveBlock* block) {
  for (uint32_t i = 0; i < maxN_; ++i) fecClearSymbol(&block->symbols[i]);
}

void FecMachine::advance() {
  clearBlock(&current_);
  FecSymbol* spare = current_.symbols;
  current_ = next_;
  next_ = FecReceiveBlock{};
  next_.symbols = spare;
  next_.header.blockId = current_.header.blockId + 1;
}

void FecMachine::resynchronise(const FecHeader& h) {
  advance();
  next_.header = h;
  advance();
}

bool FecMachine::queueOutput(RequestBlock* request, uint8_t* data, uint16_t length, void* buffer) {
  auto* item = static_cast<FecOutputItem*>(heapAlloc(utilityHeap(), sizeof(FecOutputItem), 0));
  if (!item) {
    fecTrace(kMachineUnit, __LINE__);
    fecReleaseRequest(request);
    if (buffer) heapFree(buffer);
    return false;
  }
  *item = FecOutputItem{nullptr, request, data, length, buffer};
  if (outputTail_) {
    outputTail_->next = item;
  } else {
    outputHead_ = item;
  }
  outputTail_ = item;
  return true;
}

Status FecMachine::takeOutput(FecDelivery* out) {
  RtLockGuard guard(lock_);
  if (!out) return machineFail(__LINE__);
  *out = FecDelivery{};
  if (failed(status_)) return machineFail(__LINE__);

  if (FecOutputItem* item = outputHead_) {
    RequestBlock* request = item->request;
    if (!request) {
      request = machineWrapBuffer(item->data - headroom_, item->length + headroom_, item->buffer);
      if (!request) return machineFail(__LINE__);  // the item stays queued
    }
    outputHead_ = item->next;
    if (!outputHead_) outputTail_ = nullptr;
    *out = FecDelivery{request, item->data - headroom_, uint32_t{item->length} + headroom_};
    heapFree(item);
    return kStatusSuccess;
  }

  const uint32_t i = current_.deliveredIndex;
  if (i >= current_.header.k) return kStatusSuccess;
  FecSymbol& s = current_.symbols[i];
  if (s.taken) return machineFail(__LINE__);
  if (!s.request && !s.buffer) return kStatusSuccess;  // waits for the source or its rebuild
  RequestBlock* request = s.request;
  if (request) {
    if (!fecAddRefRequest(request)) return machineFail(__LINE__);
  } else {
    request = machineWrapBuffer(s.data - headroom_, uint32_t{s.length} + headroom_, s.buffer);
    if (!request) return machineFail(__LINE__);
    s.buffer = nullptr;
  }
  *out = FecDelivery{request, s.data - headroom_, uint32_t{s.length} + headroom_};
  s.taken = 1;
  if (++current_.deliveredIndex == current_.header.k) advance();
  return kStatusSuccess;
}
