// The machine framework of the authentication engine. Every binding is
// authenticated by a tree of state machines; each running machine is a tree
// context (TreeCtx) holding its current state, and each state is a
// process-wide singleton of a BindFSM subclass without data (all per-binding
// data lives in the BndCtx). Events of a binding go to its current (the
// innermost) context, whose dispatch hands them to a handler of the current
// state. A machine starts a child by making the child's context and posting
// INIT_ACTION at the head of the queue; a child ends by posting its result at
// the head and popping itself, so its parent sees the result next.
//
// Everything here runs on the "auth" thread.
#pragma once

#include <cstdint>

#include "core/platform_core.h"

class BndCtx;
class BindFSM;
struct AuthEventRecord;

constexpr uint32_t kAuthFsmPathSize = 256;

class TreeCtx {
 public:
  TreeCtx(const TreeCtx&) = delete;
  TreeCtx& operator=(const TreeCtx&) = delete;
  virtual ~TreeCtx() = default;

  // Stores the new state; returns the calling state. Does not trace.
  static BindFSM* setState(BindFSM* calling, TreeCtx* context, BindFSM* next);
  // The parent becomes the binding's current context (its path traced again);
  // then the context is deleted. The root (no parent) stays.
  static void pop(TreeCtx* context);

  TreeCtx* parent = nullptr;
  TreeCtx* child = nullptr;
  char fsmPath[kAuthFsmPathSize] = {};
  uint32_t traceCategory = 169;
  uint32_t traceMessage = 4173;
  BndCtx* bindingContext = nullptr;
  BindFSM* currentState = nullptr;

 protected:
  // With a parent: the parent's binding context and trace ids; the new
  // context becomes the binding's current one.
  TreeCtx(BndCtx* context, TreeCtx* parent);
};

class BaseBindTreeCtx : public TreeCtx {
 public:
  virtual void handleEvent(AuthEventRecord* record, BndCtx* context);
  virtual void postEvent(uint32_t code, uint32_t bindingId, uint32_t payloadLength, const void* payload);
  virtual void postEventFront(uint32_t code, uint32_t bindingId, uint32_t payloadLength, const void* payload);
  virtual void repostCopy(const AuthEventRecord* record);
  virtual void repostCopyFront(const AuthEventRecord* record);
  virtual void dispatch(AuthEventRecord* record, BndCtx* context) = 0;
  // True for a machine whose dispatch reads its state as a plain BindFSM,
  // so that it may take its events during a re-key interlude too (see
  // handleEvent); other machines' states are of their own types.
  virtual bool dispatchesAnyBindState() const { return false; }

 protected:
  // Becomes the binding's current context.
  BaseBindTreeCtx(BndCtx* context, TreeCtx* parent);
};

class TreeFSM {
 public:
  // Rebuilds the FSM path of the binding's current context from the state's
  // name and traces it (169/4173); a path that would not fit in 256 bytes
  // with its terminator is left as it was, untraced.
  static void traceEnter(BindFSM* state, BndCtx* context);
};

// The state base of every machine: one handler per event of the common
// dispatch with the default behaviour; states override what they handle.
class BindFSM : public TreeFSM {
 public:
  virtual ~BindFSM() = default;
  virtual const char* name() const { return "Base"; }
  virtual void onCheckSmartcardValidity(BndCtx&, AuthEventRecord&) {}
  virtual void onCheckUserCount(BndCtx&, AuthEventRecord&) {}
  virtual void onInitAction(BndCtx& c, AuthEventRecord& r);
  virtual void onBound(BndCtx& c, AuthEventRecord& r);
  virtual void onChildDisconnected(BndCtx& c, AuthEventRecord& r);
  virtual void onError(BndCtx& c, AuthEventRecord& r);
  virtual void onRxMessage(BndCtx& c, AuthEventRecord& r);
  virtual void onRxFrame(BndCtx& c, AuthEventRecord& r);
  virtual void onTxFrame(BndCtx& c, AuthEventRecord& r);
  virtual void onRxRtFrame(BndCtx& c, AuthEventRecord& r);
  virtual void onTxRtFrame(BndCtx& c, AuthEventRecord& r);
  virtual void onMsgDeliveryStatus(BndCtx& c, AuthEventRecord& r);
  virtual void onVerifySignature(BndCtx& c, AuthEventRecord& r);
  virtual void onKeysExchanged(BndCtx& c, AuthEventRecord& r);
  virtual void onUserAtDesktop(BndCtx& c, AuthEventRecord& r);
  virtual void onUserConnected(BndCtx& c, AuthEventRecord& r);
  virtual void onSessionResumed(BndCtx& c, AuthEventRecord& r);
  virtual void onReauthPolicyTrigger(BndCtx& c, AuthEventRecord& r);
  virtual void onNoRedirection(BndCtx& c, AuthEventRecord& r);
  virtual void onInRangeTest(BndCtx& c, AuthEventRecord& r);
  virtual void onBlockIo(BndCtx& c, AuthEventRecord& r);
  virtual void onUserCancel(BndCtx& c, AuthEventRecord& r);
  virtual void onUserBypass(BndCtx& c, AuthEventRecord& r);
  virtual void onUserDisconnect(BndCtx& c, AuthEventRecord& r);
  virtual void onUserLoggedOff(BndCtx& c, AuthEventRecord& r);

  // The user-at-desktop check of bound bindings (payload: an entity id).
  static void checkUserAtDesktop(BndCtx& c, AuthEventRecord& r, bool mayUnbind);
};

// The dispatch shared by every machine's context except the root's: 1 when
// it called a handler of the state.
int bindFsmDispatchCommon(BindFSM* state, BndCtx* context, AuthEventRecord* record);

// The per-binding work context: the pending copies a state kept for later,
// the binding id, the root context (owned) and the current context.
class WrkCtx {
 public:
  explicit WrkCtx(uint32_t bindingId);
  WrkCtx(const WrkCtx&) = delete;
  WrkCtx& operator=(const WrkCtx&) = delete;
  virtual ~WrkCtx();
  // Re-posts every pending copy at the queue tail, oldest first, and frees them.
  void deliverPending();

  PAL::DList pending;
  uint32_t bindingIdValue;
  BaseBindTreeCtx* root = nullptr;
  BaseBindTreeCtx* current = nullptr;
};
