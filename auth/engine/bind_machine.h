// The Bind machine, root of every binding's tree: it starts the Binding
// machine, switches to the Bound machine when the binding is bound, and
// tears the binding down on UNBIND (the connection's work items finished,
// the connection and the context destroyed, then hvxUnbindComplete, once).
// Also the process-wide binding table (binding id -> BndCtx) that the router
// uses, and the makers of the child machines that the Binding, Bound and
// KeyExchange machines install.
//
// Everything runs on the "auth" thread; the table's lock only guards its
// iteration against the entity table's readers.
#pragma once

#include <cstdint>

#include "auth/engine/tree_ctx.h"

class BndCtx;
struct AuthEventRecord;

// Makers of the child machines (each makes the machine's context under the
// binding's current context, which the new context replaces as current);
// a machine that is not installed counts as one that cannot be made.
struct AuthMachineMakers {
  BaseBindTreeCtx* (*binding)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*bound)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*keyExchange)(BndCtx* context, uint32_t signatureScheme) = nullptr;
};
void authSetMachineMakers(const AuthMachineMakers& makers);
const AuthMachineMakers& authMachineMakers();
BaseBindTreeCtx* authMakeKeyExchangeMachine(BndCtx* context, uint32_t signatureScheme);

// The Bind machine's KeyExchange state, which a bound re-key enters on the
// current context.
BindFSM* bindFsmKeyExchangeState();

class BindTreeCtx final : public BaseBindTreeCtx {
 public:
  // Posts the entity event BIND, enters InitBind and runs its INIT_ACTION.
  explicit BindTreeCtx(BndCtx* context);
  void dispatch(AuthEventRecord* record, BndCtx* context) override;
};

// On BINDING (payload: the connection's reference). A context that cannot be
// built fails the binding (0x80000001, reason 15): the connection is
// destroyed and hvxUnbindComplete called.
void authCreateBindingContext(const AuthEventRecord* record);
// Tears the binding down (UNBIND at the root).
void authBindingTeardown(BndCtx* context);

// --- the binding table ---
bool authBindingTableExists();
void authBindingTableCreate();
// Destroys the table and every binding still in it (their teardown).
void authBindingTableDestroy();
void authBindingTableInsert(BndCtx* context);
void authBindingTableRemove(uint32_t bindingId);
BndCtx* authBindingTableLookup(uint32_t bindingId);
// The entry after `entry` in table order (the first for null), null at the end.
BndCtx* authBindingTableNext(BndCtx* entry);
// The first binding's id, 0x4031966 when the table is empty.
uint32_t authBindingTableFirstId();
