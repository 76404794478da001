#include "transport/fec/fec_ctrs.h"

#include "transport/fec/fec_trace.h"
#include "core/heap.h"

namespace {

constexpr char kCtrsUnit[] = "transport/fec/ctrs";
constexpr uint32_t kCtrsBuckets = 15;

struct CtrsTable {
  RtLock lock;
  bool ready = false;
  FecConnectionContext* buckets[kCtrsBuckets] = {};
};

CtrsTable& ctrsTable() {
  static CtrsTable table;
  return table;
}

FecConnectionContext** ctrsFind(CtrsTable& t, uint32_t connectionId) {
  FecConnectionContext** at = &t.buckets[connectionId % kCtrsBuckets];
  while (*at && (*at)->connectionId != connectionId) at = &(*at)->next;
  return at;
}

}  // namespace

Status fecConnectionTableInit() {
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  if (t.ready) {
    fecTrace(kCtrsUnit, __LINE__);
    return kStatusFail;
  }
  t.ready = true;
  return kStatusSuccess;
}

void fecConnectionTableDeinit() {
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  for (auto& bucket : t.buckets) {
    while (FecConnectionContext* c = bucket) {
      bucket = c->next;
      heapFree(c);
    }
  }
  t.ready = false;
}

FecConnectionContext* fecConnectionAcquire(uint32_t connectionId, int32_t* referencesAfter) {
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  if (!t.ready) {
    fecTrace(kCtrsUnit, __LINE__);
    return nullptr;
  }
  FecConnectionContext** at = ctrsFind(t, connectionId);
  if (!*at) {
    auto* c = static_cast<FecConnectionContext*>(heapAlloc(utilityHeap(), sizeof(FecConnectionContext), 0));
    if (!c) {
      fecTrace(kCtrsUnit, __LINE__);
      return nullptr;
    }
    c->next = nullptr;
    c->references = 1;
    c->connectionId = connectionId;
    palLockInit(&c->sequenceLock);
    c->frameSequence = 0;
    *at = c;
  }
  ++(*at)->references;
  if (referencesAfter) *referencesAfter = (*at)->references;
  return *at;
}

Status fecConnectionRelease(FecConnectionContext* context) {
  if (!context) return kStatusFail;
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  if (context->references > 2) {
    --context->references;
    return kStatusSuccess;
  }
  if (context->references < 2) {
    fecTrace(kCtrsUnit, __LINE__);
    return kStatusFail;
  }
  FecConnectionContext** at = ctrsFind(t, context->connectionId);
  if (*at == context) *at = context->next;
  heapFree(context);
  return kStatusSuccess;
}

uint64_t fecConnectionNextSequence(FecConnectionContext* context) {
  RtLockGuard guard(context->sequenceLock);
  return ++context->frameSequence;
}

int32_t fecConnectionReferences(uint32_t connectionId) {
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  FecConnectionContext* c = t.ready ? *ctrsFind(t, connectionId) : nullptr;
  return c ? c->references : 0;
}

uint32_t fecConnectionCount() {
  CtrsTable& t = ctrsTable();
  RtLockGuard guard(t.lock);
  uint32_t n = 0;
  for (FecConnectionContext* c : t.buckets)
    for (; c; c = c->next) ++n;
  return n;
}
