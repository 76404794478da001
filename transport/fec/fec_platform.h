// What forward error correction over real-time flows needs around it: the
// records of the request blocks it exchanges with the tunnel protocol and the
// session core, and the few services it calls (the tunnel's dispatcher, the
// engine thread's queue, the timer service, the clock and the datagram size
// limit the session core keeps).
//
// Request layouts. The tunnel protocol owns the records of the real-time send
// request and the real-time indication; this layer keeps records of its own
// and translates at the boundary, in fecPlatformDispatch and
// fecPlatformReadIndication:
// - a frame this layer submits (code 0x2004) carries FecSendRecord; the
//   frame's first `firstLength` bytes are at record.data, the rest in the
//   blocks chained behind the request (nextSegment). fecPlatformDispatch
//   hands the tunnel a request of its own layout (handle, timeout, length,
//   flow tag, then the frame in one piece), and completing that request
//   completes the frame's with the same status;
// - a datagram that the datagram policy hands to rpcFecSend is a request
//   whose data is RequestBlock head | FecSendRecord | 16 bytes of room |
//   8-byte RPC message header | datagram, with record.data at the message
//   header and record.token the flow's token;
// - a real-time indication (0x1003) is the tunnel's: its data is the
//   indication head (handle, reason, the session core's connection context)
//   and the flow tag, then the payload, which may continue in chained
//   blocks; fecPlatformReadIndication reads it as a FecReceiveRecord. The
//   4 bytes in front of the payload are free once the record is read;
// - a wake request (0x2005) carries FecWakeRecord; the work items 0x7034 and
//   0x7035 carry FecWorkRecord.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;
struct ClientDevice;

constexpr uint32_t kFecRequestSendRealtime = 0x2004;
constexpr uint32_t kFecRequestWake = 0x2005;
constexpr uint32_t kFecIndicationRealtime = 0x1003;
constexpr uint32_t kFecWorkCoalesce = 0x7034;
constexpr uint32_t kFecWorkReceive = 0x7035;

// The datagram size limit before the session core has seen a path-MTU report.
constexpr uint32_t kFecDefaultDatagramLimit = 1400;

struct FecSendRecord {
  uint32_t connectionId;
  uint32_t token;           // datagram requests: the flow's token; 0 in frames made here
  uint64_t ownerReference;
  uint32_t expiryMs;        // 0: the tunnel protocol's 500
  uint32_t flags;           // 0
  uint32_t dscpEcn;
  uint32_t reserved;
  uint64_t sequence;        // the frame's flow tag
  uint32_t totalLength;
  uint32_t firstLength;     // bytes of the frame at data
  uint8_t* data;
};
static_assert(sizeof(FecSendRecord) == 56);
static_assert(offsetof(FecSendRecord, sequence) == 32 && offsetof(FecSendRecord, data) == 48);

// A real-time indication as this layer reads it.
struct FecReceiveRecord {
  uint32_t connectionId;
  uint32_t reason;
  ClientDevice* device;
  void* connection;         // the session core's context of the connection; handed to the flow's callback
  uint64_t flowTag;         // the sender's frame sequence number
  uint32_t firstLength;     // payload bytes in the first block
  uint32_t totalLength;
  uint8_t* payload;
};

// Reads a real-time indication of the tunnel protocol; false when its data
// is too short for the record and a frame's first 4 bytes.
bool fecPlatformReadIndication(const RequestBlock* indication, FecReceiveRecord* out);

struct FecWakeRecord {
  uint32_t connectionId;
  uint32_t reserved;
  uint64_t ownerReference;
  uint32_t reason;          // 1 created, 2 released
  uint32_t reserved2;
};
static_assert(sizeof(FecWakeRecord) == 24);

struct FecWorkRecord {
  uint32_t connectionId;
  uint32_t token;
};
static_assert(sizeof(FecWorkRecord) == 8);

// A request block from the utility heap whose data is `dataLength` zeroed
// bytes right behind the head; null without memory.
RequestBlock* fecPlatformAllocRequest(uint32_t code, uint32_t dataLength);
// A request block over a heap buffer it owns (freed with the block).
RequestBlock* fecPlatformWrapBuffer(uint8_t* data, uint32_t length, void* buffer);

// Hands a request to the tunnel protocol, which owns it on success; on a
// negative answer the request is still the caller's. A frame (0x2004) goes
// as the tunnel's own request, a copy whose completion completes the frame.
Status fecPlatformDispatch(RequestBlock* request);
// Posts a work item to the engine thread "rpc"; a block it refuses is freed.
Status fecPlatformPostWork(uint32_t code, uint32_t connectionId, uint32_t token);

// The second value of the last path-MTU report (1400 before any, or for 0).
uint32_t fecPlatformDatagramLimit();
// Wall-clock time in 100-ns units.
uint64_t fecPlatformNow();

// The flow timers. Each posts its work item with the connection id and token
// when it fires (the timer keeps no pointer to the flow).
Status fecPlatformStartTimer(uint64_t* handle, uint32_t code, uint32_t connectionId, uint32_t token,
                             uint32_t delayMs);
void fecPlatformCancelTimer(uint64_t* handle, uint32_t code, uint32_t connectionId, uint32_t token);
