// The device's persistent identifier unit: obtains the 32-byte value the
// server offers for the device and the tunnel protocol uses as its permanent
// identity, keeps it as the encrypted setting "PID", and answers the engine's
// requests for it. Without a stored value it runs a short exchange over a
// connection of its own (a device record of kind 2): device information out
// (message 1), the offer in (2), the acceptance out (4), and an orderly end
// of the connection by the server makes the value permanent.
//
// It also keeps the machine identifier the engine host hands over at the
// first start and gives the device information its MD5 digest.
//
// All state changes run on the engine thread "rpc"; the lock guards the
// identifier-set flag and the waiter list, and callbacks run outside it.
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"
#include "base/ip/address.h"

struct ClientDevice;

constexpr uint32_t kPidStateWaitingForRequest = 0;
constexpr uint32_t kPidStateWaitingForDevcaps = 1;
constexpr uint32_t kPidStateWaitingForOffer = 2;
constexpr uint32_t kPidStateWaitingForClose = 3;
constexpr uint32_t kPidStateValid = 4;
constexpr uint32_t kPidStateDead = 5;
constexpr uint32_t kPidStateRestarting = 6;

constexpr uint32_t kPidValueLength = 32;
constexpr uint32_t kPidIdentifierMax = 256;
constexpr uint32_t kPidCloseTimeoutMs = 60'000;
constexpr uint32_t kPidReasonResources = 138;
constexpr uint32_t kPidReasonOpenFailed = 3;
constexpr uint32_t kPidReasonDenied = 13;
constexpr uint32_t kPidReasonTimeout = 14;
constexpr uint32_t kPidReasonAcceptedNotStored = 161;

using PidCallback = void (*)(void* context, Status status, uint32_t value);

// Snapshot record 9: the unit in the session snapshot (little-endian).
struct PidSnapshotRecord {
  uint32_t type;       // 9
  uint32_t length;     // 48
  uint32_t rpcDevice;  // low 32 bits of the device record's address
  uint32_t state;
  uint32_t hvxHandle;
  SilSockAddress gwsAddress;
};
static_assert(sizeof(PidSnapshotRecord) == 48);

// What the unit reads of units it does not own. Unset: the device
// information has no attributes.
struct PidHooks {
  // The device-information attribute list into the buffer (null: measure);
  // the bytes it takes.
  std::function<uint32_t(uint8_t* buffer, uint32_t size)> deviceInformation;
};
void setPidHooks(PidHooks hooks);

// --- lifecycle (engine thread) ---------------------------------------------------
Status pidRegisterHandlers();
Status pidDestroy();
ClientDevice* pidDevice();

// --- the machine identifier and its digest ------------------------------------------
// Any thread; waits for the engine thread to store it.
void pidSetIdentifier(const uint8_t* bytes, uint64_t length);
// pidGetIdentifierDigest (length in: the room; out: the bytes written, 16 or
// 0) and pidDeviceInfoChanged are the session core's services
// (services/session/session_services.h), answered by this unit while it is
// registered (pidRegisterHandlers until pidDestroy).

// --- requests and the exchange ----------------------------------------------------------
// 0 answered at once (value in out), 2 pending (the callback will run once),
// 0x80000001 no memory.
Status pidRequest(uint8_t* out, PidCallback callback, void* context);
// The connection of the unit ended with the reason (indication 0x1001).
Status pidConnectionEnded(uint32_t reason, bool reopen);
void pidClose(uint32_t reason);
// Messages 2 and 3 (the payload without its header).
Status pidHandleOffer(const uint8_t* payload, uint32_t length);
Status pidHandleDeny();
// The open's answer for the unit's device.
void pidOpenComplete(ClientDevice* device, Status status);
// The close timer's work on the engine thread.
void pidTimeout();

// --- status --------------------------------------------------------------------------------
uint32_t pidState();
uint32_t pidConnectionState();
// Record 9 (and 7 with a connection); the bytes written or needed.
int64_t pidSnapshot(uint8_t* buffer, int64_t room);
Status pidGetPeerAddresses(SilSockAddress* server, SilSockAddress* local);
// The value in hand (tests and the dump).
void pidValue(uint8_t out[kPidValueLength]);
