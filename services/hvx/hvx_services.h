// What the rest of the program uses of the tunnel protocol: the per-interface
// HVX states its link selection reports (HvxStateOverrideList), the purge of
// its address-pair table after the interfaces changed, and the engine's
// entry points (requests, queries, statistics, connection references).
//
// The tunnel engine provides these by installing its HvxServices while it
// runs (hvxStart to hvxShutdown). While none is installed the calls give the
// stopped engine's answers, written beside each. Tests install the one
// shared double (tests/fixtures/fake_tunnel_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;

// HVX state of an interface as the link selection sees it.
constexpr uint32_t kHvxStateUnknown = 0;
constexpr uint32_t kHvxStateNoLivePath = 2;
constexpr uint32_t kHvxStateLivePath = 3;

struct HvxStateOverride {
  uint32_t ifIndex;
  uint32_t state;
};

// A count followed by that many (interface index, HVX state) pairs; built by
// the link selection after it chose its best live interface.
struct HvxStateOverrideList {
  uint32_t count;
  HvxStateOverride pairs[];
};
static_assert(offsetof(HvxStateOverrideList, pairs) == 4);

constexpr uint64_t hvxStateOverrideListSize(uint64_t count) { return 4 + count * sizeof(HvxStateOverride); }

struct RequestBlock;
struct ClientDevice;

class HvxServices {
 public:
  virtual ~HvxServices() = default;
  virtual Status hvxPairPurge() = 0;

  // --- the tunnel engine's entry points ---
  virtual Status hvxDispatchRequest(RequestBlock* request) = 0;
  virtual Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength,
                                     uint32_t* consumedOut, const void* input, uint32_t capacity,
                                     uint32_t* outputLength, void* output) = 0;
  virtual uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size) = 0;
  virtual uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer) = 0;
  virtual Status hvxHoldConnection(uint32_t handle) = 0;
  virtual void hvxUnbindComplete(uint32_t handle) = 0;
  virtual Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status) = 0;
  virtual Status hvxBindingTerminate(RequestBlock* request) = 0;
  // --- suspend and resume of the connections (system sleep and wake) ---
  virtual void hvxSuspendCallback() = 0;
  virtual void hvxResumeCallback() = 0;
  // --- RPC TCP proxy: the unknown-flow notice (type 60, empty payload,
  // sequence 55555) straight to the device's tunnel connection ---
  virtual Status hvxSendUnknownFlowNotice(ClientDevice* device) = 0;
  // The policy's type-of-service marker (0xFFFFFFFF: none).
  virtual void hvxSetPolicyMarker(uint32_t marker) = 0;
  // --- received work held while the session core's queue was full ---
  // The session core drained its queue.
  virtual void hvxSessionQueueDrained() = 0;
};

// The stopped engine's answers (written beside each entry point below),
// installed while no engine runs. Tests may derive their doubles from it.
class StoppedHvxServices : public HvxServices {
 public:
  Status hvxPairPurge() override { return kStatusSuccess; }  // no engine: no pairs
  Status hvxDispatchRequest(RequestBlock* request) override;
  Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                             const void* input, uint32_t capacity, uint32_t* outputLength, void* output) override;
  uint32_t hvxGetConnectionStatistics(uint32_t, void*, uint32_t) override { return 0; }
  uint32_t hvxGetConnectionMib(uint32_t, void*) override { return 0; }
  Status hvxHoldConnection(uint32_t) override { return kStatusHvxBadRequest; }
  void hvxUnbindComplete(uint32_t) override {}
  Status hvxTerminateConnection(uint32_t, uint32_t, Status) override { return kStatusHvxBadRequest; }
  Status hvxBindingTerminate(RequestBlock*) override { return kStatusHvxBadRequest; }
  void hvxSuspendCallback() override {}
  void hvxResumeCallback() override {}
  Status hvxSendUnknownFlowNotice(ClientDevice*) override { return kStatusNotInitialized; }
  void hvxSetPolicyMarker(uint32_t) override {}
  void hvxSessionQueueDrained() override {}
};

// Installs the tunnel protocol's services (null: none). The caller keeps
// ownership and removes them before destroying them.
void setHvxServices(HvxServices* services);

// Purges the address-pair table: entries without outstanding sends are
// freed, the others marked inactive; 0.
Status hvxPairPurge();

// --- tunnel engine entry points ---------------------------------------------------
// Admits a request block (any thread). A negative result with the request not
// completed leaves it the caller's, its status word holding the result.
// Stopped: 0x80030002 (engine down), not completed.
Status hvxDispatchRequest(RequestBlock* request);
// Answers a question by information class (0 to 14). Stopped: 0x80030001
// (written to *statusOut; output length 0), or 0x80030001 with nothing
// written when statusOut, outputLength or output is missing.
Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                           const void* input, uint32_t capacity, uint32_t* outputLength, void* output);
// The connection's statistics snapshot into the buffer: the bytes produced or
// needed; 0 for an unknown handle and while stopped.
uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size);
// The connection's 440-byte statistics block: 1, or 0 for an unknown handle
// and while stopped.
uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer);
// Takes an outside-thread and a heap reference on the connection (the
// binding's pair); hvxUnbindComplete gives both back. Stopped: 0x80030008.
Status hvxHoldConnection(uint32_t handle);
void hvxUnbindComplete(uint32_t handle);
// Asks for the end of a connection (any thread). Stopped: 0x80030008.
Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status);
// The binding asks for the end of its connection: u32 handle, security
// context, status, reason at the request's data. Stopped: 0x80030008.
Status hvxBindingTerminate(RequestBlock* request);

// --- suspend and resume of the connections ------------------------------------------
// Suspends the tunnel connections for system sleep / resumes them on wake.
// Stopped: nothing.
void hvxSuspendCallback();
void hvxResumeCallback();

// --- RPC TCP proxy: the unknown-flow notice -------------------------------------------
// Tells the server that a message named a flow the client does not know: an
// RPC message of type 60 with an empty payload and sequence 55555, handed to
// the tunnel connection of the device (null: the current one). Stopped:
// nothing sent, 0x80000012.
Status hvxSendUnknownFlowNotice(ClientDevice* device);

// --- received work held while the session core's queue was full ---------------------
// The "rpc" thread drained its queue: a tunnel connection whose received
// payloads found it full (they wait in the engine, the peer paused) delivers
// them again. Any thread; stopped: nothing.
void hvxSessionQueueDrained();

// --- Bindings of the authentication engine ------------------------------------
// What the authentication engine asks of the tunnel protocol for the
// bindings of its connections: the completions of the frames it protects,
// the hand-over of binding messages, and the reports and requests its
// secured connections make. The tunnel protocol provides them by installing
// its HvxBindingServices. While none is installed there is no tunnel
// connection: completions go nowhere and requests answer 0x80030008 (unknown
// connection). Tests install the shared double
// (tests/fixtures/fake_tunnel_protocol.h, FakeHvxBindingPeer).
class HvxBindingServices {
 public:
  virtual ~HvxBindingServices() = default;
  virtual void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame,
                                  uint32_t payloadLength, uint8_t* checksum, uint8_t typeByte, Status status) = 0;
  virtual void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) = 0;
  virtual void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status) = 0;
  virtual void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) = 0;
  virtual Status hvxSendBindingMessage(uint32_t tunnelHandle, uint32_t bindingId, uint8_t* message,
                                       uint32_t length) = 0;
  // Completions in bulk (see hvxHoldFrameWakeups below).
  virtual void hvxHoldFrameWakeups() = 0;
  virtual void hvxReleaseFrameWakeups() = 0;
};

// No tunnel connection: completions go nowhere, messages answer 0x80030008.
class StoppedHvxBindingServices : public HvxBindingServices {
 public:
  void hvxRxFrameComplete(uint32_t, uint32_t, RequestBlock*, uint32_t, uint8_t*, uint8_t, Status) override {}
  void hvxTxFrameComplete(uint32_t, uint32_t, void*, Status) override {}
  void hvxRxRtFrameComplete(uint32_t, void*, uint32_t, Status) override {}
  void hvxTxRtFrameComplete(uint32_t, void*, Status) override {}
  Status hvxSendBindingMessage(uint32_t, uint32_t, uint8_t*, uint32_t) override { return kStatusHvxBadRequest; }
  void hvxHoldFrameWakeups() override {}
  void hvxReleaseFrameWakeups() override {}
};

void setHvxBindingServices(HvxBindingServices* services);

// Completions of frames handed to a binding (exactly once per frame).
// Status 0: the frame goes on; 0x80070007: dropped silently (cancelled);
// any other: dropped and reported on the tunnel connection (error 54).
void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                        uint8_t* checksum, uint8_t typeByte, Status status);
void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status);
void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status);
void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status);

// Completions in bulk: a binding that completes a run of frames on one
// thread brackets the run with these. Inside, each completed frame is taken
// at once but its connection is woken only when the bracket closes, so the
// run goes on (to the wire or to the session) in one pass of the engine.
// Brackets nest; each hold needs its release on the same thread.
void hvxHoldFrameWakeups();
void hvxReleaseFrameWakeups();
// Hands one binding message (the tunnel owns the bytes on success until it
// reports their delivery); 0x80030008 for an unknown handle, another binding
// or a message already outstanding.
Status hvxSendBindingMessage(uint32_t tunnelHandle, uint32_t bindingId, uint8_t* message, uint32_t length);
// The type-of-service marker the policies set for the tunnel's packets
// (0xFFFFFFFF: none). Nothing while no tunnel protocol runs.
void hvxSetPolicyMarker(uint32_t marker);

// --- Binding requests -------------------------------------------------------------
// The binding tells the engine about its connection's security state from any
// thread: each call builds a request block (utility heap) and hands it to
// hvxDispatchRequest; the engine thread applies it to the connection when the
// context is the connection's current security context. The result is the
// dispatcher's; a request that cannot be made gives 0x80030007.
// Together with hvxHoldConnection, hvxUnbindComplete and hvxBindingTerminate
// above these are the binding's whole view of its tunnel connection.

// Data of 0x2010 (binding parameters).
struct HvxBindingParametersData {
  uint32_t handle;
  uint32_t context;
  uint32_t securityFlags;
  uint32_t dpLevel;
  uint32_t dpClass;
  uint32_t blockParams[7];
  uint32_t protectionWord;
};
static_assert(sizeof(HvxBindingParametersData) == 52);

// Data of 0x2011 (binding text): the UTF-16 text and its NUL follow; text
// points at them (null without text).
struct HvxBindingTextData {
  uint32_t handle;
  uint32_t context;
  uint32_t kind;
  uint32_t pad;
  char16_t* text;
};
static_assert(sizeof(HvxBindingTextData) == 24);

// Data of 0x2012 (binding state).
struct HvxBindingStateData {
  uint32_t handle;
  uint32_t context;
  uint32_t flags;
};

// Data of 0x1012 (indication of the binding to the session core): the bytes
// follow the record. copy stays null: the forwarding copies the payload into
// a block of its own, where a pointer into this request would be stale.
struct HvxBindingIndicationData {
  uint32_t handle;
  uint32_t nullWord;
  void* copy;
  uint32_t code;
  uint32_t pad;
  uint64_t length;
};
static_assert(sizeof(HvxBindingIndicationData) == 32);

Status hvxPostBindingParameters(uint32_t handle, uint32_t context, uint32_t securityFlags, uint32_t dpLevel,
                                uint32_t dpClass, const uint32_t blockParams[7], uint32_t protectionWord);
Status hvxPostBindingState(uint32_t handle, uint32_t context, uint32_t flags);
Status hvxPostText(uint32_t handle, uint32_t context, uint32_t kind, const char16_t* text);
Status hvxPostIndication(uint32_t handle, uint32_t code, const void* data, uint32_t length);
