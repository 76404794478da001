#include "auth/engine/bind_machine.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "core/worker_pools.h"
#include "services/hvx/hvx_services.h"

namespace {

constexpr uint32_t bindCode(AuthEventCode c) { return static_cast<uint32_t>(c); }

AuthMachineMakers& bindMachineMakers() {
  static AuthMachineMakers makers;
  return makers;
}

// --- the table ---
// Bindings in the order they were made (the router's "first binding" is the
// oldest); changed on the "auth" thread only, the lock guards readers.
struct BindingTable {
  std::mutex lock;
  bool exists = false;
  std::vector<BndCtx*> entries;
};

BindingTable& bindingTable() {
  static BindingTable table;
  return table;
}

// --- the states ---
class BindFSMInitState final : public BindFSM {
 public:
  const char* name() const override { return "InitBind"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class BindFSMBindingState final : public BindFSM {
 public:
  const char* name() const override { return "Binding"; }
  void onBound(BndCtx& c, AuthEventRecord& r) override;
};

class BindFSMKeyExchangeState final : public BindFSM {
 public:
  const char* name() const override { return "KeyExchange"; }
  void onChildDisconnected(BndCtx& c, AuthEventRecord& r) override;
};

class BindFSMBoundState final : public BindFSM {
 public:
  const char* name() const override { return "Bound"; }
};

BindFSM* bindInitState() {
  static BindFSMInitState s;
  return &s;
}
BindFSM* bindBindingState() {
  static BindFSMBindingState s;
  return &s;
}
BindFSM* bindBoundState() {
  static BindFSMBoundState s;
  return &s;
}

void BindFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  c.awaitingUser = 0;
  TreeCtx* root = c.root ? static_cast<TreeCtx*>(c.root) : c.current;
  BindFSM* next = bindBindingState();
  TreeFSM::traceEnter(next, &c);
  TreeCtx::setState(this, root, next);
  auto make = bindMachineMakers().binding;
  c.startChild(root, make ? make(&c) : nullptr);
}

void BindFSMBindingState::onBound(BndCtx& c, AuthEventRecord&) {
  c.awaitingUser = 0;
  TreeCtx* root = c.current;
  BindFSM* next = bindBoundState();
  TreeFSM::traceEnter(next, &c);
  TreeCtx::setState(this, root, next);
  auto make = bindMachineMakers().bound;
  c.startChild(root, make ? make(&c) : nullptr);
}

void BindFSMKeyExchangeState::onChildDisconnected(BndCtx& c, AuthEventRecord&) {
  if (!c.savedState) return;
  TreeCtx::setState(this, c.current, c.savedState);
  c.savedState = nullptr;
  c.isRekey = 0;
  c.current->postEventFront(bindCode(AuthEventCode::CHILD_DISCONNECTED), c.bindingIdValue, 0, nullptr);
}

// The binding's connection cannot be given a context: it goes as a failed
// binding, and the tunnel hears of it once.
void bindFailConnection(c_SecHvxConnectionClnt* connection) {
  const uint32_t handle = connection->tunnelHandle;
  connection->setDisconnectReason(kStatusNoMemory, 15);
  delete connection;
  hvxUnbindComplete(handle);
}

}  // namespace

void authSetMachineMakers(const AuthMachineMakers& makers) { bindMachineMakers() = makers; }
const AuthMachineMakers& authMachineMakers() { return bindMachineMakers(); }

BaseBindTreeCtx* authMakeKeyExchangeMachine(BndCtx* context, uint32_t scheme) {
  auto make = bindMachineMakers().keyExchange;
  return make ? make(context, scheme) : nullptr;
}

BindFSM* bindFsmKeyExchangeState() {
  static BindFSMKeyExchangeState s;
  return &s;
}

BindTreeCtx::BindTreeCtx(BndCtx* context) : BaseBindTreeCtx(context, nullptr) {
  context->root = this;
  authQueuePostEntityEvent(1004, context->bindingIdValue, nullptr);
  context->awaitingUser = 0;
  BindFSM* init = bindInitState();
  TreeFSM::traceEnter(init, context);
  currentState = init;
  AuthEventRecord none{};
  none.code = bindCode(AuthEventCode::INIT_ACTION);
  none.id = context->bindingIdValue;
  init->onInitAction(*context, none);
}

void BindTreeCtx::dispatch(AuthEventRecord* r, BndCtx* c) {
  c->traceEvent(r->code);
  switch (static_cast<AuthEventCode>(r->code)) {
    case AuthEventCode::BOUND: currentState->onBound(*c, *r); return;
    case AuthEventCode::UNBIND: authBindingTeardown(c); return;
    case AuthEventCode::RX_FRAME: currentState->onRxFrame(*c, *r); return;
    case AuthEventCode::TX_FRAME: currentState->onTxFrame(*c, *r); return;
    case AuthEventCode::RX_RTFRAME: currentState->onRxRtFrame(*c, *r); return;
    case AuthEventCode::TX_RTFRAME: currentState->onTxRtFrame(*c, *r); return;
    case AuthEventCode::MSG_DELIVERY_STATUS: currentState->onMsgDeliveryStatus(*c, *r); return;
    case AuthEventCode::RX_MESSAGE: currentState->onRxMessage(*c, *r); return;
    default: c->traceUnhandledEvent(r->code); return;
  }
}

void authCreateBindingContext(const AuthEventRecord* record) {
  if (record->payloadLength < sizeof(void*)) return;
  c_SecHvxConnectionClnt* connection;
  std::memcpy(&connection, record->payload(), sizeof connection);
  if (!connection) return;
  auto* context = new (std::nothrow) BndCtx(record->id, connection);
  if (!context) return bindFailConnection(connection);
  // Table first: the root's first state may already post to the binding.
  authBindingTableInsert(context);
  auto* root = new (std::nothrow) BindTreeCtx(context);
  if (!root) {
    delete context;
    return bindFailConnection(connection);
  }
  authEntityTable().authSetCurrentBinding(context->bindingIdValue);
}

void authBindingTeardown(BndCtx* c) {
  authEntityTable().authClearCurrentBinding(c->bindingIdValue);
  authEntityTable().authEntityDetachBindingEverywhere(c->bindingIdValue);
  c_SecHvxConnectionClnt* connection = c->connection;
  uint32_t handle = 0;
  if (connection) {
    tossFlushItemWorker(connection->workItemId);
    handle = connection->tunnelHandle;
    delete connection;  // completes what it still holds, once
  }
  c->connection = nullptr;
  delete c;
  if (connection) hvxUnbindComplete(handle);
}

bool authBindingTableExists() {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  return bindingTable().exists;
}

void authBindingTableCreate() {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  bindingTable().exists = true;
}

void authBindingTableDestroy() {
  for (;;) {
    BndCtx* c = nullptr;
    {
      std::lock_guard<std::mutex> g(bindingTable().lock);
      if (!bindingTable().entries.empty()) c = bindingTable().entries.front();
    }
    if (!c) break;
    authBindingTeardown(c);
  }
  std::lock_guard<std::mutex> g(bindingTable().lock);
  bindingTable().exists = false;
}

void authBindingTableInsert(BndCtx* context) {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  bindingTable().exists = true;
  bindingTable().entries.push_back(context);
}

void authBindingTableRemove(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  auto& e = bindingTable().entries;
  e.erase(std::remove_if(e.begin(), e.end(), [&](BndCtx* c) { return c->bindingIdValue == bindingId; }), e.end());
}

BndCtx* authBindingTableLookup(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  for (BndCtx* c : bindingTable().entries)
    if (c->bindingIdValue == bindingId) return c;
  return nullptr;
}

BndCtx* authBindingTableNext(BndCtx* entry) {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  auto& e = bindingTable().entries;
  if (!entry) return e.empty() ? nullptr : e.front();
  auto it = std::find(e.begin(), e.end(), entry);
  if (it == e.end() || ++it == e.end()) return nullptr;
  return *it;
}

uint32_t authBindingTableFirstId() {
  std::lock_guard<std::mutex> g(bindingTable().lock);
  auto& e = bindingTable().entries;
  return e.empty() ? kAuthAllBindings : e.front()->bindingIdValue;
}
