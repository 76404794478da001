// Forward error correction over real-time datagram flows: the layer between
// the datagram policy and the tunnel protocol for flows the server marks as
// real-time. Each datagram leaves as one RTQOR frame, plain or protected by
// the erasure code of the flow's block machine; received frames are checked,
// filed into the machine and delivered in block order to the flow's callback.
//
// Threads: the engine thread "rpc" calls init, shutdown, the connection
// contexts, rpcFecReceive and the two work items; the datagram policy's
// caller creates, sends through, releases and destroys flows. Locks: the
// global lock (flow table, lookups, final release), the connection table's,
// each flow's send lock (held frames and the feedback bits), each machine's
// and the statistics lock. The flow's callback never runs under any of them.
//
// Every entry point called before rpcFecInit or after rpcFecShutdown returns
// 0x80000000 (a send request or an indication is completed with it) and
// touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;
struct RtaStatistics;

constexpr Status kStatusFecFlowExists = makeStatus(0x80140001);

// A flow's service parameters from the datagram policy, in their record order
// (the runtime's FecParamRecord words are the same record).
struct ServiceParameters {
  uint32_t isDefault;
  uint32_t addressObject;
  uint32_t UdpForceFlush;
  uint32_t TcpForceFlush;
  uint32_t expiryTime;                       // ms a frame lives, held frames included
  uint32_t dscpEcn;                          // 0: the value of the last datagram sent
  uint32_t qosPriority;
  uint32_t fecEnableRTQOR;                   // must be nonzero
  uint32_t fecMaxN;                          // below 32; 0 with fecMaxK 0: plain flow
  uint32_t fecMaxK;
  uint32_t fecToken;                         // nonzero, below 65536
  uint32_t fecParityCoalesceTimeOut;         // ms; nonzero: parity rides on data frames
  uint32_t fecReceiveTimeOut;                // ms; nonzero arms the receive timer
  uint32_t fecEncoderBandwidthOptimization;  // the machine's bandwidth limit
  uint32_t fecDynamicEncodingRate;           // nonzero: feedback and rate adaptation
};
static_assert(sizeof(ServiceParameters) == 60);

// The real-time payload header (little-endian on the wire).
constexpr uint8_t kFecFramePlain = 0xEE;
constexpr uint8_t kFecFrameProtected = 0xEF;
constexpr uint8_t kFecTypeNone = 0;
constexpr uint8_t kFecTypeData = 1;
constexpr uint8_t kFecTypeParity = 2;
constexpr uint8_t kFecTypeCombined = 3;
constexpr uint8_t kFecFlagTypeMask = 0x03;
constexpr uint8_t kFecFlagFeedback = 0x04;
constexpr uint8_t kFecFlagDecodeFailures = 0x08;
constexpr uint8_t kFecFlagRecovered = 0x10;
constexpr uint8_t kFecFlagParitySkipped = 0x20;

struct FecFrameHeader {
  uint8_t kind;           // 0xEE plain, 0xEF protected
  uint8_t flags;          // protected frames
  uint16_t token;
  uint32_t blockId;       // data and parity frames; the data's in a combined frame
  uint16_t packed;        // n | k << 5 | index << 10
  uint16_t length;        // L, or L1 in a combined frame
  uint16_t parityPacked;  // combined frames: the parity of block blockId - 1
  uint16_t parityLength;  // L2
};

constexpr uint16_t fecPack(uint32_t n, uint32_t k, uint32_t index) {
  return static_cast<uint16_t>((n & 31) | (k & 31) << 5 | (index & 31) << 10);
}
constexpr uint8_t fecPackedN(uint16_t p) { return p & 31; }
constexpr uint8_t fecPackedK(uint16_t p) { return (p >> 5) & 31; }
constexpr uint8_t fecPackedIndex(uint16_t p) { return (p >> 10) & 31; }

// The header's length on the wire: 4 (plain, feedback), 12 (data, parity) or
// 16 (combined).
uint32_t fecFrameHeaderSize(const FecFrameHeader& h);
// Writes the header (fecFrameHeaderSize bytes); returns that size.
uint32_t fecFrameHeaderWrite(const FecFrameHeader& h, uint8_t* out);
// Reads a header from `available` bytes; 0x80000000 when they are too few
// for its kind and type or the kind byte is neither 0xEE nor 0xEF.
Status fecFrameHeaderRead(const uint8_t* bytes, size_t available, FecFrameHeader* out);

// The descriptor the flow's callback receives: the message is an 8-byte RPC
// message header whose length field (the fourth u16) holds the datagram's
// length, then the datagram. The request's reference is dropped when the
// callback returns.
struct FecDeliveryDescriptor {
  RequestBlock* request;
  uint8_t* message;
  uint8_t* messageAgain;
  uint32_t length;
  uint32_t lengthAgain;
};
using FecDeliverRoutine = void (*)(void* connection, const FecDeliveryDescriptor* descriptor);

Status rpcFecInit();
Status rpcFecShutdown();
Status rpcFecAcquireContext(uint32_t connectionId);
Status rpcFecReleaseContext(uint32_t connectionId);

// The flow id is not used. The three statistics records outlive the flow.
Status rpcFecCreateFlow(uint32_t flowId, uint32_t connectionId, uint64_t ownerReference,
                        const ServiceParameters* parameters, FecDeliverRoutine deliver, RtaStatistics* client,
                        RtaStatistics* device, RtaStatistics* third);
// 0, or the lookup's failure for a flow that is not live.
Status rpcFecDestroyFlow(uint32_t connectionId, uint32_t token);
// Sends one datagram (fec_platform.h gives the request's layout). The request
// is always consumed: it leaves as a frame (the tunnel protocol completes it)
// or is completed here.
Status rpcFecSend(RequestBlock* request);
// Handles a real-time indication (0x1003). Always consumed: a refused frame
// is completed with its status, an accepted protected frame is released by
// the block machine when it no longer needs its symbols, a plain frame is
// completed after its delivery.
Status rpcFecReceive(RequestBlock* indication);
// The server acknowledged the flow: held frames leave in order, later ones
// go straight to the tunnel protocol.
Status rpcFecReleasePending(uint32_t connectionId, uint32_t token);
// The room a datagram sender leaves in front of a datagram's message header
// (header-only, for senders that do not link this unit).
constexpr uint32_t kRpcFecHeaderLength = 16;
inline uint32_t rpcFecHeaderLength() { return kRpcFecHeaderLength; }
// The work items 0x7034 and 0x7035 (engine thread); they complete the item.
Status rpcFecCoalesceTimeout(RequestBlock* work);
Status rpcFecReceiveTimeout(RequestBlock* work);

// For tests and dumps: the number of live block machines.
uint32_t rpcFecLiveMachines();
