// The "eap r3 service" thread: the slow work a machine must not wait for on
// the "auth" thread (the EAP peer sessions, the certificate work of implicit
// authentication). Messages {RequestBlock head, u32 kind, u32 total size,
// u32 context, body} wait in one packet queue (limit 128; beyond it they are
// still queued and counted as overflow) and are handled one at a time in
// arrival order; results go back as authentication events to the binding
// named by the context. Kind 44 ends the loop, after every message queued
// before it has been handled.
#pragma once

#include <cstdint>

#include "core/status.h"

struct RequestBlock;

constexpr uint32_t kEapR3QueueLimit = 128;
constexpr uint32_t kEapR3Shutdown = 44;
constexpr uint32_t kEapR3Readiness = 54;
constexpr uint32_t kEapR3ReadinessResult = 55;

// The three words after the block head.
struct EapR3MessageHead {
  uint32_t kind;
  uint32_t size;     // in bytes, the whole message
  uint32_t context;  // binding id (engine) or EAP session handle
};

Status eapR3QueueInit();
void eapR3QueueDeinit();
// A zero-filled message of `size` bytes in all (at least the heads); null
// and event 4329 without memory.
RequestBlock* eapR3AllocMessage(uint32_t size, uint32_t kind, uint32_t bindingId);
EapR3MessageHead* eapR3Head(RequestBlock* message);
void eapR3FreeMessage(RequestBlock* message);
// Appends it; the caller frees a message it could not post.
Status eapR3PostMessage(RequestBlock* message);
// The oldest message (removed / left in place); 0x80000009 when empty.
Status eapR3TakeMessage(RequestBlock** out);
Status eapR3PeekMessage(RequestBlock** out);
void eapR3WaitMessage();
// Overflow count of the queue (messages queued beyond the limit).
uint32_t eapR3Overflows();

// The component's configure (start the thread and wait until it runs) and
// shutdown (post kind 44, join).
Status eapR3ServiceThread();
void eapR3ServiceStop();
void eapR3ServiceDispatch(RequestBlock* message);
// Registers "Service R3" with the orchestrator (once).
void registerEapR3Component();

// --- EAP peer sessions (kinds 40 to 43) ---
// The EAP layer's handler of its session messages, installed by the EAP
// registration; while none is installed those messages are dropped. The
// handler runs on "eap r3 service" and must not free the message.
constexpr uint32_t kEapR3OpenSession = 40;
constexpr uint32_t kEapR3PacketIn = 41;
constexpr uint32_t kEapR3UserInput = 42;
constexpr uint32_t kEapR3CloseSession = 43;
using EapR3SessionHandler = void (*)(RequestBlock* message);
void eapR3SetSessionHandler(EapR3SessionHandler handler);

// --- EAP registration slots ---
// What the engine asks of the EAP subsystem, which links the engine (never
// the reverse): filled by the explicit EAP registration call (the program's
// entry point, test fixtures). An empty slot answers as if EAP were absent.
class BndCtx;
class BaseBindTreeCtx;
struct AuthEapSlots {
  // The EAP layer table, installed when the engine starts.
  Status (*installLayerTable)() = nullptr;
  // The accepted EAP types for the hello ("SupportedEapTypes"): UTF-16 text
  // with terminator into `buffer`, its byte count (terminator included).
  Status (*getSupportedTypes)(char16_t* buffer, uint32_t capacityUnits, uint32_t* byteCount) = nullptr;
  // The user and device EAP machines (EapUaTreeCtx, EapDaTreeCtx).
  BaseBindTreeCtx* (*makeUserContext)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*makeDeviceContext)(BndCtx* context) = nullptr;
};
void authSetEapSlots(const AuthEapSlots& slots);
const AuthEapSlots& authEapSlots();
