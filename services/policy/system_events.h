// System-event subscribers and the tunnel protocol's peer-change notices.
//
// Engine components (the tunnel protocol, the authentication engine, the
// reporting engine) register one record each for the operating system's
// power events 0 to 3 (0 suspend, 1 resume); systemEventNotify calls every
// subscriber's callback for an event, newest subscriber first. The records
// belong to their subscribers; the list is guarded by one recursive mutex,
// callbacks run with it held and may register or unregister subscribers
// (themselves included) while the list is being notified.
//
// The peer-change notices are what the tunnel protocol calls when a
// connection's peer changed: the diagnostics manager hears of a new address
// and the session core re-checks the connection.
//
// Owned by the policy engine; any thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

constexpr uint32_t kSystemEventSignature = 0x41706D53;  // "SmpA" as stored
constexpr uint32_t kSystemEventCount = 4;

using SystemEventCallback = void (*)(void* context);

struct SystemEventSubscriber {
  uint32_t signature;   // "SmpA" while registered, 0 after the last unregistration
  uint32_t references;  // registration count
  SystemEventSubscriber* next;
  SystemEventCallback callbacks[kSystemEventCount];  // null: not interested
  void* context;
};

// Stores the context and links the record at the head; a record already
// registered only counts one more registration. 0.
Status systemEventRegister(SystemEventSubscriber* subscriber, void* context);
// 0x80000000 for null or an unregistered record; otherwise drops one
// registration and unlinks the record at the last. 0.
Status systemEventUnregister(SystemEventSubscriber* subscriber);
// Events above 3 are ignored; 0, 1 and 3 become the last system state.
void systemEventNotify(uint32_t event);
// Notifies event 1 unless the last system state is already 1.
void systemEventNotifyResume();
// The last system state (0 before any event).
uint32_t systemEventLastState();
// For tests: forgets every subscriber and the state.
void systemEventReset();

// The tunnel protocol's peer-change notices; each posts the connection check. 0.
Status hvxNotifyPeerChange(uint32_t connectionId, uint64_t connectionIdentity, uint64_t value1, uint64_t value2);
Status hvxNotifyPeerAddressChange(uint32_t connectionId, uint64_t connectionIdentity, const SilSockAddress& address,
                                  uint64_t value1, uint64_t value2);
