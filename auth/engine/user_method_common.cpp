#include "auth/engine/user_method_common.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "auth/auth_entity_services.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/keyx_machine.h"
#include "auth/engine/prompt_bridge.h"

namespace user_method_common {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void rejectUser(BndCtx& c, const AuthEventRecord& r, uint32_t entity) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityMarkAuthenticated(entity, c.userCredentialType);
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (record.entity == 0xFFFFFFFFu) record.entity = entity;
  char16_t user[256] = {};
  char16_t domain[256] = {};
  t.authEntityGetCredentials(entity, user, 255, domain, 255, nullptr, 0);
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, user, domain, record.value1, c.bindingIdValue);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.setErrorFromRecord(record);
  c.exitWithEvent(binding_common::evCode(AuthEventCode::ENTITY_REJECTED));
}

void rejectUser(BndCtx& c, const AuthEventRecord& r) { rejectUser(c, r, c.credentialEntity); }

void userAuthenticated(BndCtx& c, const char* method) {
  char16_t user[256] = {};
  char16_t domain[256] = {};
  if (authEntityTable().authEntityGetCredentials(c.credentialEntity, user, 255, domain, 255, nullptr, 0) ==
          kStatusSuccess &&
      user[0] != 0)
    krv::evt::report(krv::auth::EV_SSI_USER_AUTHENTICATED_BY, kEvtLevelInfo, user, domain, method);
  c.exitWithEvent(binding_common::evCode(AuthEventCode::USER_AUTHENTICATED));
}

void startExchange(BindFSM* from, BndCtx& c, const AuthEventRecord& r, BindFSM* next, bool continuityOnly) {
  c.current->repostCopyFront(&r);
  binding_common::bindingEnter(from, c, next);
  TreeCtx* me = c.current;
  BaseBindTreeCtx* child = continuityOnly || c.isKeyExchangeComplete() ? authMakeContinuityExchangeTreeCtx(&c, 1)
                                                                       : authMakeKeyExchangeTreeCtx(&c, 1);
  if (!child) return c.exitFailedWithRecord(15, kStatusNoMemory, 0, 0, 0, 0);
  binding_common::startChild(c, me, child);
}

void releaseUserPrompt(BndCtx& c) {
  c.notifyConnection13();
  authPromptReleaseKinds(c.userEntity, kUserPromptKind);
}

void withdrawUserPrompt(BndCtx& c) {
  c.notifyConnection13();
  authSendPromptClose(c.userEntity);
}

bool isDialogEvent(uint32_t code) {
  using binding_common::evCode;
  return code == evCode(AuthEventCode::DLG_USER_CANCEL) || code == evCode(AuthEventCode::DLG_USER_BYPASS) ||
         code == evCode(AuthEventCode::DLG_USER_DISCONNECT);
}

}  // namespace user_method_common
