#include "auth/engine/tree_ctx.h"

#include <algorithm>
#include <cstring>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/frame_handlers.h"
#include "auth/engine/frame_records.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/binding_connection.h"
#include "core/heap.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"

namespace {

uint32_t treeCtxPayloadU32(const AuthEventRecord& r, uint32_t fallback) {
  if (r.payloadLength < 4) return fallback;
  uint32_t v;
  std::memcpy(&v, r.payload(), 4);
  return v;
}

constexpr uint32_t treeCode(AuthEventCode c) { return static_cast<uint32_t>(c); }

}  // namespace

// --- contexts -------------------------------------------------------------------

TreeCtx::TreeCtx(BndCtx* context, TreeCtx* parentContext) : parent(parentContext), bindingContext(context) {
  if (parentContext) {
    bindingContext = parentContext->bindingContext;
    traceCategory = parentContext->traceCategory;
    traceMessage = parentContext->traceMessage;
  }
}

BindFSM* TreeCtx::setState(BindFSM* calling, TreeCtx* context, BindFSM* next) {
  context->currentState = next;
  return calling;
}

void TreeCtx::pop(TreeCtx* context) {
  // The root is never popped: it goes with the binding's context at teardown.
  if (!context->parent) return;
  if (TreeCtx* p = context->parent) {
    p->child = nullptr;
    BndCtx* b = context->bindingContext;
    b->current = static_cast<BaseBindTreeCtx*>(p);
    krv::evt::report(krv::auth::EV_SSI_FSM_STATE, kEvtLevelDebug, p->fsmPath, b->bindingIdValue);
  }
  delete context;
}

BaseBindTreeCtx::BaseBindTreeCtx(BndCtx* context, TreeCtx* parentContext) : TreeCtx(context, parentContext) {
  if (bindingContext) bindingContext->current = this;
}

void BaseBindTreeCtx::handleEvent(AuthEventRecord* record, BndCtx* context) {
  // A re-key started under a machine (BindFSM::onVerifySignature) leaves the
  // machine in the shared key-exchange state, which is none of the machine's
  // own state types: until the state is restored, that state's handlers
  // take the machine's events, never the machine's dispatch.
  if (currentState == bindFsmKeyExchangeState() && context && this != context->root && !dispatchesAnyBindState()) {
    auto* interlude = static_cast<BindFSM*>(currentState);
    context->traceEvent(record->code);
    if (record->code == static_cast<uint32_t>(AuthEventCode::KEYS_EXCHANGED)) {
      interlude->onKeysExchanged(*context, *record);
    } else if (!bindFsmDispatchCommon(interlude, context, record)) {
      context->traceUnhandledEvent(record->code);
    }
    return;
  }
  dispatch(record, context);
}

void BaseBindTreeCtx::postEvent(uint32_t c, uint32_t bindingId, uint32_t, const void* payload) {
  authQueuePostEvent(c, bindingId, payload);
}

void BaseBindTreeCtx::postEventFront(uint32_t c, uint32_t bindingId, uint32_t length, const void* payload) {
  authPostEventFront(c, bindingId, length, payload);
}

void BaseBindTreeCtx::repostCopy(const AuthEventRecord* record) { authQueueRepostRecord(record); }
void BaseBindTreeCtx::repostCopyFront(const AuthEventRecord* record) { authQueueRepostFront(record); }

void TreeFSM::traceEnter(BindFSM* state, BndCtx* context) {
  TreeCtx* ctx = context->current;
  if (!ctx) return;
  const char* name = state->name();
  const char* parentPath = ctx->parent ? ctx->parent->fsmPath : "";
  const size_t nameLength = std::strlen(name);
  const size_t parentLength = ctx->parent ? std::strlen(parentPath) : 0;
  if (nameLength + parentLength + 2 >= kAuthFsmPathSize + 1) return;
  char path[kAuthFsmPathSize];
  if (parentLength == 0) {
    std::memcpy(path, name, nameLength + 1);
  } else {
    std::memcpy(path, parentPath, parentLength);
    path[parentLength] = ',';
    std::memcpy(path + parentLength + 1, name, nameLength + 1);
  }
  std::memcpy(ctx->fsmPath, path, sizeof path);
  krv::evt::report(krv::auth::EV_SSI_FSM_STATE, kEvtLevelDebug, ctx->fsmPath, context->bindingIdValue);
}

// --- work context -------------------------------------------------------------------

WrkCtx::WrkCtx(uint32_t bindingId) : bindingIdValue(bindingId) {}

WrkCtx::~WrkCtx() {
  for (;;) {
    PAL::DListEntry* e = PAL::DList::removeHead(&pending);
    if (e == &pending) break;
    authFreeEventRecord(containerOf<AuthEventRecord, &AuthEventRecord::link>(e));
  }
}

void WrkCtx::deliverPending() {
  for (;;) {
    PAL::DListEntry* e = PAL::DList::removeHead(&pending);
    if (e == &pending) return;
    AuthEventRecord* copy = containerOf<AuthEventRecord, &AuthEventRecord::link>(e);
    if (current) current->repostCopy(copy);
    authFreeEventRecord(copy);
  }
}

// --- default handlers ----------------------------------------------------------------

void BindFSM::onInitAction(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
void BindFSM::onBound(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
void BindFSM::onChildDisconnected(BndCtx& c, AuthEventRecord&) { c.exitFailure(); }

void BindFSM::onError(BndCtx& c, AuthEventRecord& r) {
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  c.errorDetailFlag = record.value2 != 0;
  record.value2 = 0;
  if (c.ssiReleased) {
    uint32_t next = 0;
    if (record.reason == 126) next = treeCode(AuthEventCode::USER_CANCEL);
    if (record.reason == 51) next = treeCode(AuthEventCode::USER_DISCONNECT);
    if (record.reason == 50) next = treeCode(AuthEventCode::USER_BYPASS);
    if (next) {
      c.current->postEventFront(next, c.bindingIdValue, 0, nullptr);
      return;
    }
    c.setErrorFromRecord(record);
    c.exitFailure();
    return;
  }
  c.setErrorFromRecordIfNone(record);
  c.exitFailure();
}

void BindFSM::onRxMessage(BndCtx& c, AuthEventRecord& r) { authMsgReceive(c, r); }

void BindFSM::onRxFrame(BndCtx& c, AuthEventRecord& r) {
  authRxFrameHandle(c.connection, authFrameDescriptor<AuthRxFrameDescriptor>(&r));
}
void BindFSM::onTxFrame(BndCtx& c, AuthEventRecord& r) {
  authTxFrameHandle(c.connection, authFrameDescriptor<AuthTxFrameDescriptor>(&r));
}
void BindFSM::onRxRtFrame(BndCtx& c, AuthEventRecord& r) {
  authRxRtFrameHandle(c.connection, authFrameDescriptor<AuthRxRtFrameDescriptor>(&r));
}
void BindFSM::onTxRtFrame(BndCtx& c, AuthEventRecord& r) {
  authTxRtFrameHandle(c.connection, authFrameDescriptor<AuthTxRtFrameDescriptor>(&r));
}

void BindFSM::onMsgDeliveryStatus(BndCtx& c, AuthEventRecord& r) {
  if (!c.connection || r.payloadLength < sizeof(AuthDeliveryStatus)) return;
  AuthDeliveryStatus d;
  std::memcpy(&d, r.payload(), sizeof d);
  uint32_t reason = 0;
  const Status s = c.connection->messageDelivered(d.messageId, d.value, static_cast<Status>(d.value3), &reason);
  if (s < 0) c.exitFailedWithRecord(15, s, 0, 0, 0, reason);
}

void BindFSM::onVerifySignature(BndCtx& c, AuthEventRecord& r) {
  if (!c.bound) {
    c.traceUnhandledEvent(r.code);
    return;
  }
  // A re-key while bound: the state is kept aside, a KeyExchange machine runs
  // and gets INIT_ACTION, then the signature request.
  c.awaitingUser = 0;
  TreeCtx* ctx = c.current;
  c.savedState = ctx->currentState;
  c.isRekey = 1;
  BindFSM* keyExchange = bindFsmKeyExchangeState();
  TreeFSM::traceEnter(keyExchange, &c);
  TreeCtx::setState(this, ctx, keyExchange);
  c.startChild(ctx, authMakeKeyExchangeMachine(&c, 0), &r);
}

void BindFSM::onKeysExchanged(BndCtx& c, AuthEventRecord&) {
  if (!c.savedState) return;
  TreeCtx::setState(this, c.current, c.savedState);
  c.savedState = nullptr;
  c.isRekey = 0;
}

void BindFSM::onUserAtDesktop(BndCtx& c, AuthEventRecord& r) {
  if (c.bound) {
    checkUserAtDesktop(c, r, false);
  } else {
    c.traceUnhandledEvent(r.code);
  }
}

void BindFSM::onUserConnected(BndCtx& c, AuthEventRecord& r) { c.queueEventCopy(r); }

void BindFSM::onSessionResumed(BndCtx& c, AuthEventRecord& r) {
  if (!c.bound) {
    c.traceUnhandledEvent(r.code);
  } else if (c.isRekey) {
    c.queueEventCopy(r);
  }
}

void BindFSM::onReauthPolicyTrigger(BndCtx& c, AuthEventRecord& r) {
  if (c.bound && !c.awaitingUser) c.queueEventCopy(r);
}

void BindFSM::onNoRedirection(BndCtx& c, AuthEventRecord&) { c.noRedirection = 1; }

void BindFSM::onInRangeTest(BndCtx& c, AuthEventRecord&) {
  uint8_t attribute[4] = {43, 0, 4, 0};
  AuthMsgAttrTable table{};
  authMsgAddAttribute(table, attribute, 0);
  uint8_t* message = nullptr;
  if (authMsgBuild(c, table, &message, 43) == kStatusSuccess) authMsgSend(c, message, 43);
}

void BindFSM::onBlockIo(BndCtx& c, AuthEventRecord&) { c.notifyConnection(2); }

void BindFSM::onUserCancel(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityResetCredentials(c.credentialEntity);
  c.exitForwarding(&r);
}

void BindFSM::onUserBypass(BndCtx& c, AuthEventRecord& r) { c.exitForwarding(&r); }

void BindFSM::onUserDisconnect(BndCtx& c, AuthEventRecord& r) { onUserCancel(c, r); }

void BindFSM::onUserLoggedOff(BndCtx& c, AuthEventRecord& r) {
  const uint32_t e = treeCtxPayloadU32(r, 0xFFFFFFFFu);
  // Unlink the entity from the binding.
  for (auto it = c.attachedEntities.begin(); it != c.attachedEntities.end();) {
    if (*it == e) {
      it = c.attachedEntities.erase(it);
      if (e != kAuthDefaultEntity && c.attachedUserCount) --c.attachedUserCount;
      authEntityTable().authEntityDetachBinding(e, c.bindingIdValue);
    } else {
      ++it;
    }
  }
  if (isValidEntityId(e)) {
    if (e != c.userEntity) return;
    c.userEntity = 0xFFFFFFFFu;
    const uint32_t mode = c.authenticationMode;
    c.credentialEntity = (c.bound && (mode == 8 || mode == 16)) ? kAuthDefaultEntity : 0xFFFFFFFFu;
  }
  // Whether to keep the binding: only a bound device-only binding may stay.
  const uint32_t passthru = krv::getDefaultPassthruMode();
  uint32_t disconnectSetting = 0;  // "A_DA_DisconnectOnLogoff"
  const bool disconnectOnLogoff =
      krv::configGetDwordSetting(1148, &disconnectSetting) == kStatusSuccess && disconnectSetting != 0;
  const bool deleted = r.code == treeCode(AuthEventCode::ENTITY_DELETED);
  bool keep = false;
  if (c.bound && c.authenticationMode == 16) {
    c.authenticationBehavior = 16;
    if (deleted || authEntityTable().authEntityRegularCount() > 0) {
      keep = true;
    } else {
      keep = !(passthru == 1 || passthru == 2) && !disconnectOnLogoff;
    }
  }
  if (c.bound && c.authenticationMode == 8) {
    c.authenticationBehavior = 8;
    c.authNegotiated = 0;
    if ((deleted && c.awaitingUser) || (!deleted && c.userAuthenticated)) {
      if ((passthru == 0 || passthru > 2) && !disconnectOnLogoff) {
        // The session stays up for the device: the user leaves it.
        c.userAuthenticated = 0;
        uint8_t* record = nullptr;
        uint32_t length = 0;
        if (authMakeValueRecord(e, 35, &record, &length) == kStatusSuccess) {
          c.signalConnection(5, record, length);
          heapFree(record);
        }
        uint8_t attribute[8] = {38, 0, 8, 0};
        std::memcpy(attribute + 4, &e, 4);
        AuthMsgAttrTable table;
        authMsgAddAttribute(table, attribute, 0);
        uint8_t* message = nullptr;
        if (authMsgBuild(c, table, &message, 38) == kStatusSuccess) authMsgSend(c, message, 38);
        return;
      }
      if (passthru == 1 || passthru == 2)
        krv::evt::report(krv::auth::EV_SSI_PASSTHRU_OVERRIDES_UNATTENDED, kEvtLevelWarning, c.bindingIdValue);
    }
  } else if (keep) {
    return;
  }
  if (!c.disconnectReported) {
    c.internalUnbind = 1;
    c.setError(35, kStatusAuthUserDisconnect, 0, 0, 0, 1488);
    c.current->postEventFront(treeCode(AuthEventCode::CHILD_DISCONNECTED), c.bindingIdValue, 0, nullptr);
  }
}

void BindFSM::checkUserAtDesktop(BndCtx& c, AuthEventRecord& r, bool mayUnbind) {
  const uint32_t e = treeCtxPayloadU32(r, 0xFFFFFFFFu);
  if (c.bound && c.authenticationMode == 8 && !c.userAuthenticated) {
    c.setErrorCode(129, 0);
    c.current->postEventFront(treeCode(AuthEventCode::CHILD_DISCONNECTED), c.bindingIdValue, 0, nullptr);
    return;
  }
  if (c.isEntityLinked(e)) return;
  if (!mayUnbind) {
    c.queueEventCopy(r);
    return;
  }
  if (authEntityTable().authEntityIsSoleUser(e, c.authenticationMode)) return;
  if (c.reportDisconnect(kStatusAuthUserAtDesktop, 107)) {
    c.awaitingSsiRelease = 1;  // the Bound machine waits for the SSI release
    return;
  }
  const uint32_t payload[2] = {c.bindingIdValue, c.connection ? c.connection->sessionValue : 0};
  authQueuePostEntityEvent(1009, c.bindingIdValue, payload);
  c.exitWithEvent(treeCode(AuthEventCode::UNBIND));
}

int bindFsmDispatchCommon(BindFSM* s, BndCtx* c, AuthEventRecord* r) {
  switch (static_cast<AuthEventCode>(r->code)) {
    case AuthEventCode::CHECK_SMARTCARD_VALIDITY: s->onCheckSmartcardValidity(*c, *r); return 1;
    case AuthEventCode::CHECK_USER_COUNT: s->onCheckUserCount(*c, *r); return 1;
    case AuthEventCode::CHILD_DISCONNECTED: s->onChildDisconnected(*c, *r); return 1;
    case AuthEventCode::ERROR: s->onError(*c, *r); return 1;
    case AuthEventCode::SSI_RELEASE:
      c->ssiReleased = 1;
      if (isValidEntityId(c->userEntity))
        authEntityTable().authEntityMarkBindingReleased(c->userEntity, c->bindingIdValue);
      s->onError(*c, *r);
      return 1;
    case AuthEventCode::RX_MESSAGE: s->onRxMessage(*c, *r); return 1;
    case AuthEventCode::RX_FRAME: s->onRxFrame(*c, *r); return 1;
    case AuthEventCode::TX_FRAME: s->onTxFrame(*c, *r); return 1;
    case AuthEventCode::RX_RTFRAME: s->onRxRtFrame(*c, *r); return 1;
    case AuthEventCode::TX_RTFRAME: s->onTxRtFrame(*c, *r); return 1;
    case AuthEventCode::MSG_DELIVERY_STATUS: s->onMsgDeliveryStatus(*c, *r); return 1;
    case AuthEventCode::USER_AT_DESKTOP: s->onUserAtDesktop(*c, *r); return 1;
    case AuthEventCode::USER_CONNECTED: s->onUserConnected(*c, *r); return 1;
    case AuthEventCode::SESSION_RESUMED: s->onSessionResumed(*c, *r); return 1;
    case AuthEventCode::REAUTH_POLICY_TRIGGER: s->onReauthPolicyTrigger(*c, *r); return 1;
    case AuthEventCode::NO_REDIRECTION: s->onNoRedirection(*c, *r); return 1;
    case AuthEventCode::IN_RANGE_TEST: s->onInRangeTest(*c, *r); return 1;
    case AuthEventCode::BLOCK_IO: s->onBlockIo(*c, *r); return 1;
    case AuthEventCode::DLG_USER_CANCEL:
    case AuthEventCode::USER_CANCEL: s->onUserCancel(*c, *r); return 1;
    case AuthEventCode::DLG_USER_BYPASS:
    case AuthEventCode::USER_BYPASS: s->onUserBypass(*c, *r); return 1;
    case AuthEventCode::DLG_USER_DISCONNECT:
    case AuthEventCode::USER_DISCONNECT: s->onUserDisconnect(*c, *r); return 1;
    case AuthEventCode::ENTITY_DELETED:
    case AuthEventCode::USER_LOGGED_OFF: s->onUserLoggedOff(*c, *r); return 1;
    default: return 0;
  }
}
