// The per-flow state machine of forward error correction.
//
// Send side: outgoing datagrams are grouped into blocks of k sources; each
// complete block is encoded into n - k parity symbols (or goes without
// parity when parity is off or its sources differ too much in length), which
// the sender takes out with takeRepair; n moves between k + 1 and the flow's
// maximum with raiseRate and lowerRate.
//
// Receive side: each received symbol is checked against a window of frame
// sequence numbers and filed into the current or the next block; a block
// with k symbols and a source missing is decoded; sources leave in order
// through takeOutput, and flush gives up on blocks that cannot complete.
//
// The flow layer owns the frames and calls these operations; the machine
// never sends or delivers anything itself. Every operation but flush takes
// the machine's lock; flush runs on the receive side's one thread (from
// receiveSymbol, or the receive timer's work item). Statistics updates take
// the statistics lock while the machine's lock is held, never the reverse.
#pragma once

#include <cstdint>

#include "transport/fec/fec_encoder.h"
#include "transport/fec/fec_symbol.h"
#include "core/platform_core.h"
#include "core/status.h"

class FecCounters;
class GaloisField;
struct RequestBlock;

// Parity of one send block, handed out symbol by symbol.
struct FecRepairSet {
  FecSymbol* symbols;   // n - k symbols, or null
  FecHeader header;     // blockId, n, k of the block
  uint32_t cursor;      // next symbol to hand out
  uint32_t skipped;     // parity slots of a block without parity still to report
};

// One block on the receive side.
struct FecReceiveBlock {
  FecSymbol* symbols;   // maxN slots, by index
  FecHeader header;     // the last header taken into the block: its blockId, n and k
  uint32_t parityCount;
  uint32_t sourceCount;
  uint32_t total;
  uint32_t deliveredIndex;  // next source position to deliver in order
  uint8_t decoded;
  uint8_t flushed;
};

// A datagram that left the in-order path (a flush, or data of a flushed block).
struct FecOutputItem {
  FecOutputItem* next;
  RequestBlock* request;  // or null for a rebuilt source
  uint8_t* data;
  uint16_t length;
  void* buffer;           // a rebuilt source's buffer
};

// A parity symbol handed to the sender.
struct FecRepair {
  uint8_t* data;        // null when nothing was given
  void* buffer;         // the symbol's heap block, the caller's from now on
  uint16_t length;
  FecHeader header;
  bool skipped;         // parity was skipped or is off
};

// A datagram handed to the receiver: `data` points `headroom` bytes before
// the datagram (room for the caller's header) and length counts them. The
// caller owns one reference on each block of request's chain and drops it
// with fecReleaseRequest.
struct FecDelivery {
  RequestBlock* request;  // null when nothing was given
  uint8_t* data;
  uint32_t length;
};

class FecMachine {
 public:
  // Fails (status) when maxN <= maxK, maxK is 0, the field or counters are
  // missing or unusable, the encoder cannot be built or memory is short.
  FecMachine(uint8_t maxN, uint8_t maxK, const GaloisField* field, uint32_t headroom, FecCounters* counters,
             uint32_t bandwidthLimit, uint32_t connectionId, uint16_t token, FecKernel kernel = fecDefaultKernel());
  ~FecMachine();
  FecMachine(const FecMachine&) = delete;
  FecMachine& operator=(const FecMachine&) = delete;

  Status status() const { return status_; }

  // Send side. The source's bytes are `length` bytes at data in request's
  // chain (segmentLength of them in its first block); the machine takes the
  // caller's reference on the request. *header is the source's header.
  Status addSource(RequestBlock* request, uint16_t segmentLength, uint16_t length, uint8_t* data, FecHeader* header);
  // A parity symbol of block *blockId, or of the oldest block holding any
  // when blockId is null; out->data is null when there is none to give.
  Status takeRepair(const uint32_t* blockId, FecRepair* out);
  // Parity of the older send block not handed out yet.
  bool hasPendingRepair();
  Status raiseRate();
  Status lowerRate();

  // Receive side. The symbol's `length` bytes start at data inside request's
  // first block and follow its chain; the machine takes the caller's
  // reference on the request in every case (what it does not keep it
  // releases). Data symbols need `headroom` bytes of that block in front of
  // data.
  Status receiveSymbol(RequestBlock* request, uint16_t length, uint8_t* data, const FecHeader& h, uint32_t type);
  // The next datagram to deliver; out->request is null when there is none.
  Status takeOutput(FecDelivery* out);
  // Mode 1 gives up on the current block, mode 2 on the current and the next.
  void flush(uint32_t mode);

  // For tests and dumps.
  uint8_t nextN() const { return nextN_; }
  bool parityOff() const { return parityOff_ != 0; }
  const FecReceiveBlock& currentBlock() const { return current_; }

 private:
  void completeSendBlock();
  void freeRepairSet(FecRepairSet* set);
  bool takeFrom(FecRepairSet* set, FecRepair* out);

  Status joinBlock(FecReceiveBlock* block, RequestBlock* request, uint16_t length, uint8_t* data, const FecHeader& h,
                   uint32_t type, bool isCurrent);
  Status addSymbol(FecReceiveBlock* block, RequestBlock* request, uint16_t length, uint8_t* data, const FecHeader& h,
                   uint32_t type);
  void clearBlock(FecReceiveBlock* block);
  void advance();
  void resynchronise(const FecHeader& h);
  bool queueOutput(RequestBlock* request, uint8_t* data, uint16_t length, void* buffer);

  uint8_t maxN_;
  uint8_t maxK_;
  uint32_t headroom_;
  FecCounters* counters_;
  uint32_t bandwidthLimit_;
  uint32_t connectionId_;
  uint16_t token_;
  FecEncoder encoder_;
  RtLock lock_;
  Status status_ = kStatusFail;

  // Send side.
  uint8_t blockN_ = 0;
  uint8_t blockK_ = 0;
  uint8_t nextN_;
  uint8_t parityOff_ = 0;
  FecSymbol* sources_ = nullptr;  // maxK
  uint32_t sourceCount_ = 0;
  uint32_t maxLength_ = 0;
  uint32_t minLength_ = UINT32_MAX;
  FecRepairSet newerRepair_{};
  FecRepairSet olderRepair_{};

  // Receive side.
  uint8_t firstReceive_ = 1;
  uint64_t lastSequence_ = 0;
  FecReceiveBlock current_{};
  FecReceiveBlock next_{};
  FecOutputItem* outputHead_ = nullptr;
  FecOutputItem* outputTail_ = nullptr;
};
