// The EAP peer: one session per EAP conversation of a binding, named by a
// 32-bit handle. Every session runs the same machine (one object per state,
// shared by all sessions) and drives one method at a time, first the NULL
// Method, then the method it chose. All handlers of all sessions run on the
// "eap r3" thread, which takes event records from one queue in order; the
// operations that post (open, packet in, user input, close) may run on any
// thread. Answers and results leave through the EAP layer's outbound calls.
//
// A retransmitted Request (the identifier of the last accepted one) is
// dropped with 0x80130007 and not answered again: the channel to the server
// is reliable, so a repeat is a fault of the server rather than a lost
// answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/supplicant/eap_method.h"

enum EAPPeerEvent : uint32_t {
  kEapPeerInitSession = 0,
  kEapPeerRequestIn = 1,
  kEapPeerResponseOut = 2,
  kEapPeerAuthUiResp = 3,
  kEapPeerMethodDone = 4,
  kEapPeerSuccessIn = 5,
  kEapPeerFailureIn = 6,
  kEapPeerDestroySession = 7,
};

enum EAPPeerStateId : uint32_t {
  kEapStateNone = 0,
  kEapStateInit = 1,
  kEapStateWaitReq = 2,
  kEapStateReqIn = 3,
  kEapStateMethodWaitReq = 4,
  kEapStateMethodReqIn = 5,
  kEapStateMethodDone = 6,
  kEapStateSuccess = 7,
  kEapStateFailure = 8,
};

const char* eapPeerEventName(uint32_t event);
const char* eapPeerStateName(uint32_t state);
const char* eapCodeName(uint32_t code);

using EapDataRelease = void (*)(void* data);

struct EAPPeerEventRecord {
  EAPPeerEventRecord* next;
  uint32_t event;
  uint32_t handle;
  void* data;
  EapDataRelease release;  // null: the data goes back to the heap (free)
  uint32_t sequence;
};

// The EAP layer's outbound calls. The layer installs its own; tests install
// a recorder. Without any, nothing is sent and results are lost (reported as
// failures).
struct EapPeerOutbound {
  bool (*sendPacket)(uint32_t handle, const uint8_t* packet);
  Status (*sessionComplete)(uint32_t handle, Status status, const EapKeyMaterial* keys);
  Status (*requestUserInput)(uint32_t handle, uint8_t* promptRecord);
};
void eapPeerSetOutbound(const EapPeerOutbound* outbound);
// The installed outbound prompt call (0x80000000 without one).
Status eapPeerRequestUserInput(uint32_t handle, uint8_t* promptRecord);
// Releases a response posted by the null method or a method (wiped: answers
// can carry secrets).
void eapPeerReleaseResponse(void* packet);

// The null method and the pending-method slot of a session.
const EapMethodDescriptor* eapNullMethodDescriptor();
// Attaches a method opened by the null method: 0x80130000 for an unknown
// session, 0x80000006 when one is already pending.
Status eapAttachMethod(uint32_t handle, uint8_t type, const EapMethodDescriptor* method, void* context);

// Prompt answer records: a 28-byte head (data length at 24) and the data.
constexpr uint32_t kAuthPromptHeadSize = 28;

class EAPPeerStateMachine {
 public:
  static Status Setup();
  static void Teardown();
  static bool Ready();
  // Queues an event; the data is owned by the record once this succeeds.
  static Status PostEvent(uint32_t event, uint32_t handle, void* data, EapDataRelease release);
  static Status ProcessEvent(EAPPeerEventRecord* record);
  // `config` is an EapSessionConfig record of `configBytes` readable bytes.
  static Status OpenSession(uint32_t handle, uint32_t kind, const uint8_t* config, size_t configBytes);
  // `packet` has `available` readable bytes (its own length is used).
  static Status PacketIn(uint32_t handle, const uint8_t* packet, size_t available);
  static Status UserInput(uint32_t handle, const uint8_t* record, size_t available);
  static Status CloseSession(uint32_t handle);

  // For methods and tests.
  static uint32_t SessionState(uint32_t handle);  // kEapStateNone when unknown
  static size_t SessionCount();
  // The session's configuration record (its own copy), or null.
  static Status GetConfig(uint32_t handle, const uint8_t** record, uint32_t* size);
  // The event counter of a state object (for tests).
  static uint32_t StateCounter(uint32_t state, uint32_t event);
  // The identity of a session as UTF-8 (empty when unknown).
  static size_t SessionIdentity(uint32_t handle, char* buffer, size_t size);
};

// --- the "eap r3" queue ----------------------------------------------------------
// The thread state: 3 stopped (initial), 1 initialised, 2 running.
constexpr uint32_t kEapR3StateInitialised = 1;
constexpr uint32_t kEapR3StateRunning = 2;
constexpr uint32_t kEapR3StateStopped = 3;
constexpr uint32_t kEapR3QueueDepthLimit = 30;

// Appends a record (the limit only counts overflows); 0x80000000 while stopped.
Status eapR3QueuePut(EAPPeerEventRecord* record);
void eapR3QueueSetState(uint32_t state);
uint32_t eapR3QueueState();
// Runs exactly the records queued when it starts; returns how many ran.
size_t eapR3DrainQueue();
size_t eapR3QueueDepth();
uint32_t eapR3QueueOverflows();
// Called on every append (the thread's work signal).
void eapR3QueueSetWorkSignal(void (*signal)());
// Frees every record still queued (their data released).
void eapR3QueueFlush();
