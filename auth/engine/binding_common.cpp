#include "auth/engine/binding_common.h"

#include <algorithm>
#include <cstring>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "core/heap.h"
#include "services/session/session_services.h"
#include "config/named_settings.h"

namespace binding_common {

void bindingEnter(BindFSM* from, BndCtx& c, BindFSM* next) {
  TreeCtx* ctx = c.current;
  TreeCtx::setState(from, ctx, next);
  TreeFSM::traceEnter(next, &c);
}

void postNotice(BndCtx& c, uint32_t code, uint32_t id) {
  const uint32_t payload[2] = {c.bindingIdValue, c.connection ? c.connection->sessionValue : 0};
  authQueuePostEntityEvent(code, id, payload);
}

void noticeAndUnbind(BndCtx& c, uint32_t code) {
  postNotice(c, code);
  c.exitWithEvent(evCode(AuthEventCode::UNBIND));
}

void postFront(BndCtx& c, AuthEventCode code) { c.current->postEventFront(evCode(code), c.bindingIdValue, 0, nullptr); }

void failAtHead(BndCtx& c, uint32_t reason, uint32_t origin, Status status) {
  c.setError(reason, status, 0, 0, 0, origin);
  postFront(c, AuthEventCode::CHILD_DISCONNECTED);
}

uint32_t payloadU32(const AuthEventRecord& r) {
  if (r.payloadLength < 4) return 0xFFFFFFFFu;
  uint32_t v;
  std::memcpy(&v, r.payload(), 4);
  return v;
}

void startChild(BndCtx& c, TreeCtx* parent, BaseBindTreeCtx* child, const uint32_t* initPayload) {
  parent->child = child;
  if (!child) return failNoChild(c);
  child->postEventFront(evCode(AuthEventCode::INIT_ACTION), c.bindingIdValue, initPayload ? 4 : 0, initPayload);
}

void adoptChild(BndCtx& c, TreeCtx* parent, BaseBindTreeCtx* child) {
  parent->child = child;
  if (!child) failNoChild(c);
}

void failNoChild(BndCtx& c) {
  // The machine's own context is still current. Under the root (Binding,
  // Bound) it reports and ends with UNBIND, and the root tears the binding
  // down; deeper down it ends with the failure, which its parents turn into
  // the report and the wait for the release.
  if (c.current && c.current->parent != c.root)
    return c.exitFailedWithRecord(15, kStatusNoMemory, 0, 0, 0, 0);
  c.setError(15, kStatusNoMemory, 0, 0, 0, 0);
  c.reportDisconnect(kStatusNoMemory, 15);
  c.exitWithEvent(evCode(AuthEventCode::UNBIND));
}

void recordLastReason(BndCtx& c, uint32_t reason) {
  AuthEntityTableServices& t = authEntityTable();
  if (isValidEntityId(c.userEntity)) t.authEntitySetLastReason(c.userEntity, reason);
  if (t.authEntityExists(kAuthDefaultEntity)) t.authEntitySetLastReason(kAuthDefaultEntity, reason);
}

void failQueuedFrames(BndCtx& c) {
  if (c.connection) c.connection->flushPendingFrames();
}

uint32_t releaseNotice(BndCtx& c, uint32_t p) {
  const bool internal = c.internalUnbind != 0;
  if (p == 35 || p == 126) {
    const uint32_t passthru = krv::getDefaultPassthruMode();
    if (passthru == 0 || passthru > 2) return kNoticeUnbind;
    return internal ? kNoticeInternalUnbindBypassed : kNoticeUnbindBypassed;
  }
  if (p == 50) return internal ? kNoticeInternalUnbindBypassed : kNoticeUnbindBypassed;
  if (p == 51) return internal ? kNoticeInternalUnbindFatal : kNoticeUnbindFatal;
  const uint32_t recorded = c.getErrorReason();
  c.clearStoredCredentials(recorded);
  return (getDisconnectReasonFlags(recorded) & 0x1) ? kNoticeUnbindFatal : kNoticeUnbind;
}

void finishOnRelease(BndCtx& c, const AuthEventRecord& r) {
  c.markSsiReleased(c.bindingIdValue);
  failQueuedFrames(c);
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  const uint32_t notice = releaseNotice(c, record.reason);
  postNotice(c, notice);
  c.awaitingSsiRelease = 0;
  c.exitWithEvent(evCode(AuthEventCode::UNBIND));
}

void releaseWhileRunning(BndCtx& c, const AuthEventRecord& r) {
  c.markSsiReleased(c.bindingIdValue);
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  c.setErrorFromRecord(record);
  postFront(c, AuthEventCode::CHILD_DISCONNECTED);
}

void errorEvent(BndCtx& c, const AuthEventRecord& r) {
  if (c.awaitingSsiRelease) return;
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  c.errorDetailFlag = record.value2 != 0;
  c.setErrorFromRecord(record);
  postFront(c, AuthEventCode::CHILD_DISCONNECTED);
}

void tooManyUsers(BindFSM* from, BndCtx& c, BindFSM* waitState) {
  if (c.reportDisconnect(kStatusAuthUserAtDesktop, 107)) return bindingEnter(from, c, waitState);
  noticeAndUnbind(c, kNoticeUnbindFatal);
}

void signalUser(BndCtx& c, uint32_t entity) {
  uint8_t* record = nullptr;
  uint32_t length = 0;
  if (authMakeTextRecord(entity, c.qualifiedName.c_str(), &record, &length) != kStatusSuccess) return;
  c.signalConnection(4, record, length);
  heapFree(record);
}

void unhandled(BndCtx& c, uint32_t code) {
  if (!c.awaitingSsiRelease) c.traceUnhandledEvent(code);
}

}  // namespace binding_common
