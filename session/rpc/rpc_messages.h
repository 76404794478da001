// RPC messages: the session-level messages that the client and the server
// exchange over a tunnel connection. Every message is an 8-byte
// little-endian header (type, flags, sequence, payload length) followed by
// its payload; a received data block may carry several back to back.
//
// This unit allocates and numbers outgoing messages, sends them (with a
// pending queue "QCPT" while the connection opens and a 50 ms coalescing
// timer for normal sends), dispatches received blocks through the handler
// table of the device's kind, and reassembles multipart transfers (message
// 81). Messages are allocated and sent on any thread; device fields change
// and received messages are dispatched only on the engine thread "rpc".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/status.h"
#include "services/session/session_services.h"

struct ClientDevice;
struct RequestBlock;
struct RpcReceiveCounters;

// The wire header, little-endian on the wire (rpcReadHeader / rpcWriteHeader).
struct RpcMessageHeader {
  uint16_t type;
  uint16_t flags;     // 0 in every message the client sends
  uint16_t sequence;  // 0, 1 or rpcNextSequence()
  uint16_t length;    // payload bytes, header not included
};
static_assert(sizeof(RpcMessageHeader) == 8);
constexpr uint32_t kRpcHeaderSize = 8;

RpcMessageHeader rpcReadHeader(const uint8_t* bytes);
void rpcWriteHeader(uint8_t* bytes, const RpcMessageHeader& header);

// Request codes of the tunnel protocol that carry messages.
constexpr uint32_t kRpcSendNormal = 0x2002;
constexpr uint32_t kRpcSendPriority = 0x2003;
constexpr uint32_t kRpcIndicationReceive = 0x1002;

// Message types of this unit.
constexpr uint16_t kRpcMsgDeviceInformation = 40;
constexpr uint16_t kRpcMsgAccepted = 60;
constexpr uint16_t kRpcMsgReputationRequest = 79;
constexpr uint16_t kRpcMsgReputationVerdicts = 80;
constexpr uint16_t kRpcMsgMultipart = 81;
constexpr uint16_t kRpcMsgReputationFlush = 83;
constexpr uint16_t kRpcMsgLogUploadRequest = 92;
constexpr uint16_t kRpcMsgLogUploadStatus = 93;

// Handler results.
constexpr Status kRpcHandlerKeptBlock = makeStatus(0x80010000);  // the handler owns the block now
constexpr Status kRpcHandlerAbort = makeStatus(0x8001000A);
// A multipart inner type that no handler takes.
constexpr Status kRpcUnknownInnerType = makeStatus(0x80000005);

constexpr uint32_t kRpcDeviceKinds = 4;
constexpr uint32_t kRpcClientHandlerCount = 94;
// Multipart transfers: the announced total lies in [8, 16 MiB].
constexpr uint32_t kRpcMultipartMaxTotal = 16u << 20;
constexpr uint32_t kRpcMultipartPartHeader = 16;

// What a handler sees of the block it is called for.
struct RpcHandlerContext {
  RequestBlock* request;
  const uint8_t* header;   // the current message's header
  const uint8_t* message;  // the same pointer again
  const uint8_t* next;     // the next message, or the end of the data
  uint32_t remaining;      // bytes from the current message to the end of the data
  uint32_t length;         // the current message's length, header included
};

using RpcMessageHandler = Status (*)(ClientDevice* device, RpcHandlerContext* context);
using RpcPreHandler = void (*)(ClientDevice* device);

struct RpcMessageHandlerEntry {
  RpcMessageHandler handler = nullptr;
  RpcPreHandler preHandler = nullptr;
};

// Process-wide receive counters.
struct RpcGlobalCounters {
  uint32_t blocks;
  uint32_t messages;
  uint32_t dispatched;
  uint32_t errors;
};

// Settings of this unit (server setting A_RPC_CoalesceTimeout).
struct RpcMessageSettings {
  uint32_t coalesceTimeoutMs = 50;
  uint32_t expiryFailDelayMs = 50;  // from an expired pending message to its failure
};
RpcMessageSettings& rpcMessageSettings();

// --- numbering, allocation and sending ----------------------------------------------------
// rpcNextSequence, rpcAllocMessage, rpcSendMessage and rpcSendTextMessage are
// the session core's services (services/session/session_services.h); the
// engine thread's SessionCoreServicesImpl implements them.
void rpcSetSequenceCounter(uint32_t value);  // tests

// Sends without the pending queue; 0 or 1 as rpcSendMessage.
Status rpcSendMessageNow(RequestBlock* request, uint32_t force);
// Sends (with force) or fails every pending message of the device and clears
// its connecting flag. Engine thread.
void rpcFlushPendingMessages(ClientDevice* device);
// Completes with 0x80000000 every expired pending message. Engine thread.
void rpcFailExpiredRequests();

// --- the device's queue and timers --------------------------------------------------------
// Creates the device's pending queue "QCPT" (depth 100, expiry into QPXE).
Status rpcDeviceInit(ClientDevice* device);
// Cancels the device's timers, fails its pending messages and drops an
// unfinished multipart transfer.
void rpcDeviceRelease(ClientDevice* device);
// The expired-request queue "QPXE" and its timer (engine-thread phases).
Status rpcExpiredQueueCreate();
void rpcExpiredQueueDestroy();
// Cancels the device's coalescing timer (engine thread).
void rpcCancelCoalescing(ClientDevice* device);

// --- dispatch ---------------------------------------------------------------------------------
Status rpcDispatchMessage(const RpcMessageHandlerEntry* table, uint32_t count, ClientDevice* device,
                          RequestBlock* request, RpcReceiveCounters* counters);
// Clears the 94-entry client table, fills the entries of the client's message
// types and records it as the table of kind 3.
void rpcRegisterClientHandlers();
// Replaces one entry of the client table (the session units that own a
// message type install their handler when they start).
void rpcSetClientHandler(uint16_t type, const RpcMessageHandlerEntry& entry);
// Handler of an inner message type of multipart transfers (57, 82, 84, 86).
void rpcSetMultipartHandler(uint16_t innerType, RpcMessageHandler handler);
void rpcSetHandlerTable(uint32_t kind, const RpcMessageHandlerEntry* table, uint32_t count);
const RpcMessageHandlerEntry* rpcHandlerTable(uint32_t kind, uint32_t* count);
void rpcClearHandlerTables();
RpcGlobalCounters rpcGlobalCounters();
// Messages of listed types whose owning unit has not installed a handler.
uint32_t rpcUnownedMessages();

// --- log upload status (message 93) -------------------------------------------------------
// The status reply of a stored log-upload request (an attribute list whose
// attribute 1 holds the request's 32-bit identifier): that identifier as the
// first attribute's type with no data, then the status (2), the stage code
// (3, only when non-zero) and the text (4, only when given).
Status rpcBuildLogUploadStatus(const uint8_t* request, uint32_t requestLength, uint32_t status, uint32_t stage,
                               const char* text, std::vector<uint8_t>* out);
// Builds the reply and posts it to the engine thread, which sends it as
// message 93 (normal priority, new sequence) on the current device.
Status rpcSendLogUploadStatus(const uint8_t* request, uint32_t requestLength, uint32_t status, uint32_t stage,
                              const char* text);
// Engine thread: sends serialised reply bytes as message 93.
Status rpcSendLogUploadReplyNow(const uint8_t* bytes, uint32_t length);

// --- the server's log request (message 92) ---------------------------------------------------
// The log collector and the application's client sit above the session
// core; the extension installs what the handler calls of them. Unset hooks:
// the request is ignored.
struct LogUploadRequestHooks {
  std::function<bool()> isLogUploadInProgress;
  std::function<bool(const uint8_t* request, uint32_t length)> storeLogUploadRequest;
  std::function<void(bool inProgress)> setLogUploadInProgress;
  // Asks the connected application to save its logs (serverRequestSaveApplogs):
  // false when no application is connected.
  std::function<bool()> requestApplicationLogs;
  std::function<void()> createDiagnosticArchive;
};
void setLogUploadRequestHooks(LogUploadRequestHooks hooks);
// Engine thread: the handler of message 92 (payload without header). A
// request while one is in progress is ignored; otherwise it is kept, the
// upload marked in progress, and the application asked to save its logs
// or, without one, the extension's archive built.
Status sessionOnLogUploadRequest(ClientDevice* device, const uint8_t* payload, uint32_t length);
// Installs the handler of message 92 in the client table.
void sessionRegisterLogUploadHandler();

// Multipart reassembly (handler of message 81).
Status rpcMultipartHandler(ClientDevice* device, RpcHandlerContext* context);
void rpcDropMultipart(ClientDevice* device);
