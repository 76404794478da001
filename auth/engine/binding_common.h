// What the Binding and Bound machines share: state entry, unbind notices,
// the disconnect report with its fall-back, and the handling of the
// server's release. Internal to the two machines.
#pragma once

#include <cstdint>

#include "auth/engine/auth_events.h"

class BndCtx;
class BindFSM;
class TreeCtx;
class BaseBindTreeCtx;

namespace binding_common {

constexpr uint32_t kNoticeUnbind = 1005;
constexpr uint32_t kNoticeInternalUnbind = 1006;
constexpr uint32_t kNoticeUnbindBypassed = 1007;
constexpr uint32_t kNoticeInternalUnbindBypassed = 1008;
constexpr uint32_t kNoticeUnbindFatal = 1009;
constexpr uint32_t kNoticeInternalUnbindFatal = 1010;
constexpr uint32_t kNoticeUserConnected = 1011;

constexpr uint32_t evCode(AuthEventCode c) { return static_cast<uint32_t>(c); }

// Traces the state and makes it the current context's state.
void bindingEnter(BindFSM* from, BndCtx& c, BindFSM* next);
// An entity notice {binding id, connectValue}, to the entity `id` (none: 0xFFFFFFFF).
void postNotice(BndCtx& c, uint32_t code, uint32_t id = 0xFFFFFFFFu);
// Posts the notice and ends the machine with UNBIND.
void noticeAndUnbind(BndCtx& c, uint32_t code);
// Posts an event without payload at the head of the queue.
void postFront(BndCtx& c, AuthEventCode code);
// Records the reason and origin, then CHILD_DISCONNECTED at the head.
void failAtHead(BndCtx& c, uint32_t reason, uint32_t origin, Status status = 0);
// The u32 at the start of the payload, or 0xFFFFFFFF.
uint32_t payloadU32(const AuthEventRecord& r);
// Starts a child made under `parent` (the machine's context, current
// before the maker ran): INIT_ACTION (with the u32 when given) at the head.
// A child that could not be made fails the binding: 0x80000001, reason 15,
// the disconnect reported, the machine ends with UNBIND.
void startChild(BndCtx& c, TreeCtx* parent, BaseBindTreeCtx* child, const uint32_t* initPayload = nullptr);
// The same without INIT_ACTION (the child's first event is already queued).
void adoptChild(BndCtx& c, TreeCtx* parent, BaseBindTreeCtx* child);
void failNoChild(BndCtx& c);
// The reason recorded on the user entity (when valid) and the default entity (when it exists).
void recordLastReason(BndCtx& c, uint32_t reason);
// Completes the connection's queued frames as failed.
void failQueuedFrames(BndCtx& c);
// The notice that ends a binding when the server's release arrives in
// WaitOnSsiRelease (payload reason P).
uint32_t releaseNotice(BndCtx& c, uint32_t releaseReason);
// WaitOnSsiRelease's SSI_RELEASE: release marked, frames failed, the notice, exit UNBIND.
void finishOnRelease(BndCtx& c, const AuthEventRecord& r);
// The server's release outside WaitOnSsiRelease: marked, recorded, CHILD_DISCONNECTED at the head.
void releaseWhileRunning(BndCtx& c, const AuthEventRecord& r);
// ERROR: dropped while the release is awaited; else recorded and CHILD_DISCONNECTED at the head.
void errorEvent(BndCtx& c, const AuthEventRecord& r);
// More than one user: the disconnect (0x8007000A, 107) into `waitState`, or
// UNBIND_FATAL and UNBIND when it could not be reported.
void tooManyUsers(BindFSM* from, BndCtx& c, BindFSM* waitState);
// Signal code 4 with {entity, qualified user name}.
void signalUser(BndCtx& c, uint32_t entity);
// Traces an unhandled event unless the release is awaited.
void unhandled(BndCtx& c, uint32_t code);

}  // namespace binding_common
