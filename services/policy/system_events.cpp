#include "services/policy/system_events.h"

#include <mutex>
#include <vector>

#include "services/diags/diags_notifications.h"
#include "services/session/session_services.h"

namespace {

struct SystemEventList {
  std::recursive_mutex mu;
  SystemEventSubscriber* head = nullptr;
  uint32_t lastState = 0;
};

SystemEventList& list() {
  static SystemEventList l;
  return l;
}

bool linked(const SystemEventList& l, const SystemEventSubscriber* s) {
  for (const SystemEventSubscriber* p = l.head; p; p = p->next) {
    if (p == s) return true;
  }
  return false;
}

// Mutex held: calls the event's callback of every subscriber that is still
// linked when its turn comes (a callback may unlink others or itself).
void notifyLocked(SystemEventList& l, uint32_t event) {
  std::vector<SystemEventSubscriber*> order;
  for (SystemEventSubscriber* p = l.head; p; p = p->next) order.push_back(p);
  for (SystemEventSubscriber* s : order) {
    if (!linked(l, s) || s->signature != kSystemEventSignature) continue;
    if (SystemEventCallback cb = s->callbacks[event]) cb(s->context);
  }
}

}  // namespace

Status systemEventRegister(SystemEventSubscriber* subscriber, void* context) {
  if (subscriber == nullptr) return kStatusFail;
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  subscriber->context = context;
  if (subscriber->signature == kSystemEventSignature && linked(l, subscriber)) {
    ++subscriber->references;
    return kStatusSuccess;
  }
  subscriber->signature = kSystemEventSignature;
  subscriber->references = 1;
  subscriber->next = l.head;
  l.head = subscriber;
  return kStatusSuccess;
}

Status systemEventUnregister(SystemEventSubscriber* subscriber) {
  if (subscriber == nullptr) return kStatusFail;
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  if (subscriber->signature != kSystemEventSignature) return kStatusFail;
  if (--subscriber->references != 0) return kStatusSuccess;
  subscriber->signature = 0;
  for (SystemEventSubscriber** p = &l.head; *p; p = &(*p)->next) {
    if (*p == subscriber) {
      *p = subscriber->next;
      break;
    }
  }
  subscriber->next = nullptr;
  return kStatusSuccess;
}

void systemEventNotify(uint32_t event) {
  if (event >= kSystemEventCount) return;
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  if (event != 2) l.lastState = event;
  notifyLocked(l, event);
}

void systemEventNotifyResume() {
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  if (l.lastState == 1) return;
  l.lastState = 1;
  notifyLocked(l, 1);
}

uint32_t systemEventLastState() {
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  return l.lastState;
}

void systemEventReset() {
  SystemEventList& l = list();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  l.head = nullptr;
  l.lastState = 0;
}

Status hvxNotifyPeerChange(uint32_t connectionId, uint64_t, uint64_t, uint64_t) {
  clientPostConnectionCheck(connectionId);
  return kStatusSuccess;
}

Status hvxNotifyPeerAddressChange(uint32_t connectionId, uint64_t connectionIdentity, const SilSockAddress& address,
                                  uint64_t value1, uint64_t value2) {
  if (diags::Notifications* n = diags::notifications()) {
    n->peerAddressChanged(connectionIdentity, address, value1, value2);
  }
  clientPostConnectionCheck(connectionId);
  return kStatusSuccess;
}
