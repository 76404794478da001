// The authentication event queue: one per process, created by
// authCreateThread and freed by authShutdown. Producers on any thread link a
// record at the tail (or, for the results and INIT_ACTIONs of machines, at
// the head) under the queue lock and wake the "auth" thread through a wake
// flag that keeps one signal per wake-up. The lock is never held while a
// record is handled, the event is signalled or another lock is taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "auth/engine/auth_events.h"
#include "core/platform_core.h"

struct AuthEventQueue {
  std::atomic<uint32_t> wakeFlag{0};
  PAL::Event wake;  // auto-reset
  RtLock lock;      // guards the list
  PAL::DList list;  // head: next record to handle
};

// The process queue, or null before authCreateThread and after authShutdown.
AuthEventQueue* authQueueCurrent();
// Makes a new queue the process queue (0x80000000 when it cannot be made)
// and destroys it again.
Status authQueueCreate();
void authQueueDestroy();

void authQueuePushTail(AuthEventQueue* queue, AuthEventRecord* record);
void authQueuePushHead(AuthEventQueue* queue, AuthEventRecord* record);
void authQueueWake(AuthEventQueue* queue);
void authQueueWait(AuthEventQueue* queue);
// Exchanges the wake flag with 0; returns the old value.
uint32_t authQueueClearWake(AuthEventQueue* queue);
AuthEventRecord* authQueuePopFront(AuthEventQueue* queue);
void authQueuePostStop(AuthEventQueue* queue);

// Posting helpers of the process queue (nothing without a queue; a record
// that cannot be built is lost and reported as an Error event).
// authPostEvent and authPostEntityEvent (tail) are the services' entry points
// (auth_services.h); the engine answers them with these.
void authQueuePostEvent(uint32_t code, uint32_t id, const void* payload);
void authPostEventFront(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload);
void authQueuePostEntityEvent(uint32_t code, uint32_t id, const void* payload);
void authPostEntityEventFront(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload);
void authQueuePostRecord(AuthEventRecord* record);
void authQueuePostRecordFront(AuthEventRecord* record);
void authQueueRepostRecord(const AuthEventRecord* record);
void authQueueRepostFront(const AuthEventRecord* record);
