#include "auth/engine/device_auth_machine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/key_exchange_values.h"
#include "net/devinfo/device_attributes.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"
#include "base/text/utf.h"

namespace device_auth_machine {
using namespace binding_common;

using E = AuthEventCode;
constexpr Status kNoName = makeStatus(0x80070012);
constexpr Status kExcluded = makeStatus(0x80070001);
constexpr Status kNoEapTypes = makeStatus(0x8007001C);

uint32_t deviceSetting(uint32_t id, uint32_t fallback) {
  uint32_t v = 0;
  return krv::configGetDwordSetting(id, &v) == kStatusSuccess ? v : fallback;
}

std::string deviceUtf8(const std::u16string& text) {
  size_t needed = 0;
  if (utf16ToUtf8(text.data(), text.size(), nullptr, 0, &needed, false) != kStatusSuccess && needed == 0) return {};
  std::string out(needed, '\0');
  size_t written = 0;
  if (utf16ToUtf8(text.data(), text.size(), out.data(), out.size(), &written, false) != kStatusSuccess) return {};
  out.resize(written);
  return out;
}

// The EAP types offered: the EAP layer's list when it is registered, else
// "SupportedEapTypes" of the profile state ("25,13" when unset). UTF-16
// bytes with the terminator; empty when the EAP layer cannot give them.
std::vector<uint8_t> deviceEapTypes() {
  char16_t buffer[128] = {};
  if (auto get = authEapSlots().getSupportedTypes) {
    uint32_t bytes = 0;
    if (get(buffer, 128, &bytes) != kStatusSuccess || bytes < 2 || bytes > sizeof buffer) return {};
    return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + bytes);
  }
  uint32_t count = 127;
  std::u16string text = u"25,13";
  if (krv::configGetWideString(buffer, &count, "SupportedEapTypes", nullptr, krv::ConfigScope::ProfileState) ==
          kStatusSuccess &&
      count > 0)
    text.assign(buffer, std::char_traits<char16_t>::length(buffer));
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

}  // namespace device_auth_machine

using namespace device_auth_machine;

Status authSendDeviceHello(BndCtx& c) {
  char16_t name[257] = {};
  c.qualifiedName.clear();
  if (authEntityTable().authEntityGetQualifiedName(c.credentialEntity, name, 256) == kStatusSuccess)
    c.qualifiedName = name;
  OPENSSL_cleanse(name, sizeof name);
  const std::string identity = deviceUtf8(c.qualifiedName);
  if (identity.empty()) return kNoName;
  uint32_t listMask = 0;
  krv::getHelloListMask(&listMask);
  c.helloMask = listMask;
  if (!(listMask & kAuthMethodDevice)) {
    krv::evt::report(krv::auth::EV_SSI_ALL_HELLOS_EXCLUDED, kEvtLevelError, c.bindingIdValue);
    return kExcluded;
  }
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  uint8_t entityAttr[16] = {32, 0, 16, 0};
  const uint32_t words[3] = {c.credentialEntity, c.authenticationMode, c.authenticationBehavior};
  std::memcpy(entityAttr + 4, words, sizeof words);
  authMsgAddAttribute(table, entityAttr, 32);
  uint8_t platform[32] = {53, 0, 32, 0};
  uint8_t capability[8];
  std::vector<uint8_t> offer;
  if (!c.helloSent) {
    DevInfoOsVersion version{};
    devInfoGetOsVersion(&version);
    std::memcpy(platform + 4, &version, sizeof version);
    authMsgAddAttribute(table, platform, 53);
    keyExchangeAddCapabilityAttr(c, capability);
    authMsgAddAttribute(table, capability, 17);
    if (keyExchangeAddSuiteAttr(c, offer) == kStatusSuccess) authMsgAddAttribute(table, offer.data(), 45);
    c.helloSent = 1;
  }
  // The device hides its identity by the user's choice when its RADIUS
  // settings follow the user's, else by its own.
  const uint32_t hide =
      deviceSetting(16390, 0) != 0 ? deviceSetting(938, 0) != 0 : deviceSetting(16392, 0) != 0;
  const std::vector<uint8_t> types = deviceEapTypes();
  if (types.empty()) return kNoEapTypes;
  std::vector<uint8_t> eap = authEapHelloAttr(0x2002, 2, authEapHelloIdentity(identity, hide), hide, types);
  if (eap.empty()) return kStatusNoMemory;
  authMsgAddAttribute(table, eap.data(), 0x2002);
  uint8_t* message = nullptr;
  const Status built = authMsgBuild(c, table, &message, 0);
  OPENSSL_cleanse(eap.data(), eap.size());
  if (built != kStatusSuccess) return built;
  return authMsgSend(c, message, 0x2002);
}

void authPersistServerSmrVersion(BndCtx& c) {
  krv::configSetDword(c.smrMajor, "ServerSMRVersionMajor", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
  krv::configSetDword(c.smrMinor, "ServerSMRVersionMinor", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
}

namespace device_auth_machine {
using namespace binding_common;

// --- AuthenticateDevice -------------------------------------------------------------------

class AuthenticateDeviceFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  // A failed child ends this machine with failure; the server's mode is handed up.
  void onChildDisconnected(BndCtx& c, AuthEventRecord&) override { c.exitFailure(); }
  virtual void onAuthMode(BndCtx& c, AuthEventRecord& r) { c.exitForwarding(&r); }
  virtual void onHelloNak(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNakCredType(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEapPacket(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onAuthError(BndCtx& c, AuthEventRecord& r) { BindFSM::onError(c, r); }
};

class AuthenticateDeviceFSMInitState final : public AuthenticateDeviceFSM {
 public:
  const char* name() const override { return "InitAuthenticateDevice"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class AuthenticateDeviceFSMWaitForHelloResponseState final : public AuthenticateDeviceFSM {
 public:
  const char* name() const override { return "WaitForHelloResponse"; }
  void onHelloNak(BndCtx& c, AuthEventRecord&) override { c.exitFailed(61, 0); }
  void onEapPacket(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
  void onAuthError(BndCtx& c, AuthEventRecord& r) override;
};
class AuthenticateDeviceFSMEAP_PassthruState final : public AuthenticateDeviceFSM {
 public:
  const char* name() const override { return "EapDA_Passthru"; }
  void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) override {
    authPersistServerSmrVersion(c);
    c.exitForwarding(&r);
  }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityResetCredentials(c.credentialEntity);
    c.exitForwarding(&r);
  }
  void onNakCredType(BndCtx& c, AuthEventRecord& r) override { c.exitForwarding(&r); }
};

template <class S>
S* deviceState() {
  static S s;
  return &s;
}

void AuthenticateDeviceFSMInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (authSendDeviceHello(c) != kStatusSuccess) return c.exitFailed(61, 0);
  bindingEnter(this, c, deviceState<AuthenticateDeviceFSMWaitForHelloResponseState>());
}

void AuthenticateDeviceFSMWaitForHelloResponseState::onEapPacket(BndCtx& c, AuthEventRecord& r) {
  if (!(c.helloMask & kAuthMethodDevice)) return c.exitFailed(61, 0);
  krv::evt::report(krv::auth::EV_SSI_AUTHENTICATION_USING, kEvtLevelInfo, 3307u, c.bindingIdValue);
  auto make = authEapSlots().makeDeviceContext;
  bindingEnter(this, c, deviceState<AuthenticateDeviceFSMEAP_PassthruState>());
  TreeCtx* me = c.current;
  BaseBindTreeCtx* child = make ? make(&c) : nullptr;
  if (!child) return failNoChild(c);
  c.current->repostCopyFront(&r);
  startChild(c, me, child);
}

void AuthenticateDeviceFSMWaitForHelloResponseState::onEntityRejected(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityResetCredentials(c.credentialEntity);
  AuthStatusRecord record{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (record.entity == 0xFFFFFFFFu) record.entity = c.credentialEntity;
  char16_t user[256] = {};
  char16_t domain[256] = {};
  t.authEntityGetCredentials(c.credentialEntity, user, 256, domain, 256, nullptr, 0);
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, user, domain, record.value1, c.bindingIdValue);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.setErrorFromRecord(record);
  c.exitWithEvent(evCode(E::ENTITY_REJECTED));
}

void AuthenticateDeviceFSMWaitForHelloResponseState::onAuthError(BndCtx& c, AuthEventRecord& r) {
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (record.status == 0x80070001u && record.reason == 0) {
    record.status = 0x800D0002u;
    record.reason = 104;
  }
  c.setErrorFromRecord(record);
  c.exitFailure();
}

class AuthenticateDeviceTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit AuthenticateDeviceTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = deviceState<AuthenticateDeviceFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<AuthenticateDeviceFSM*>(currentState);
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->onChildDisconnected(*c, *r);
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::DEVICE_AUTHENTICATED: return st->onDeviceAuthenticated(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::EAP_PACKET: return st->onEapPacket(*c, *r);
      case E::ERROR: return st->onAuthError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::HELLO_NAK: return st->onHelloNak(*c, *r);
      case E::NAK_CRED_TYPE: return st->onNakCredType(*c, *r);
      case E::AUTH_MODE: return st->onAuthMode(*c, *r);
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

// --- DeviceAuth ------------------------------------------------------------------------------

class DeviceAuthFSM : public BindFSM {
 public:
  void onChildDisconnected(BndCtx& c, AuthEventRecord&) override { c.exitFailure(); }
  virtual void onAuthMode(BndCtx& c, AuthEventRecord& r) { c.exitForwarding(&r); }
  virtual void onStart(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onDeviceCredsReady(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNakCredType(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class DeviceAuthFSMInitState final : public DeviceAuthFSM {
 public:
  const char* name() const override { return "InitDeviceAuth"; }
  void onStart(BndCtx& c, AuthEventRecord& r) override;
};
class DeviceAuthFSMGettingCredsState final : public DeviceAuthFSM {
 public:
  const char* name() const override { return "GettingCreds"; }
  void onDeviceCredsReady(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { c.exitForwarding(&r); }
};
class DeviceAuthFSMAuthenticatingDeviceState final : public DeviceAuthFSM {
 public:
  const char* name() const override { return "AuthenticatingDevice"; }
  void onNakCredType(BndCtx& c, AuthEventRecord& r) override;
  void onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
};

// Enters GettingCreds and starts GetDeviceCreds.
void collectCredentials(BindFSM* from, BndCtx& c) {
  bindingEnter(from, c, deviceState<DeviceAuthFSMGettingCredsState>());
  auto make = authBindingChildMakers().deviceCreds;
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr);
}

void DeviceAuthFSMInitState::onStart(BndCtx& c, AuthEventRecord&) {
  authEntityTable().authEntityCreate(0xFFFFFFFEu, nullptr, 5);
  c.beginAttempt(kAuthDefaultEntity);
  c.attachEntity(kAuthDefaultEntity);
  collectCredentials(this, c);
}

void DeviceAuthFSMGettingCredsState::onDeviceCredsReady(BndCtx& c, AuthEventRecord&) {
  bindingEnter(this, c, deviceState<DeviceAuthFSMAuthenticatingDeviceState>());
  auto make = authBindingChildMakers().authenticateDevice;
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr);
}

void DeviceAuthFSMAuthenticatingDeviceState::onNakCredType(BndCtx& c, AuthEventRecord&) {
  authEntityTable().authEntityClearSession(c.credentialEntity);
  collectCredentials(this, c);
}

void DeviceAuthFSMAuthenticatingDeviceState::onDeviceAuthenticated(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityStartHold(kAuthDefaultEntity, c.bindingIdValue, 0);
  t.authEntityClearCredentialsReset(kAuthDefaultEntity);
  c.exitForwarding(&r);
}

void DeviceAuthFSMAuthenticatingDeviceState::onEntityRejected(BndCtx& c, AuthEventRecord& r) {
  authEntityTable().authEntityEndHold(kAuthDefaultEntity);
  if (c.getErrorReason() != 0) return c.exitForwarding(&r);
  // No reason: another try. A refusal the next prompt must show (a wrong
  // or unusable credential) becomes the credential selection.
  const uint32_t status = static_cast<uint32_t>(c.getErrorStatus());
  if (status == 0x80070001u || status == 0x8007002Bu) {
    const AuthStatusRecord kept{status, c.errorReason, c.errorValue1, c.errorValue2, c.errorFlag, c.errorOrigin,
                                c.errorEntity};
    c.setCredentialSelection(&kept);
    c.clearError();
  }
  collectCredentials(this, c);
}

class DeviceAuthTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit DeviceAuthTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    c->deviceAuthInProgress = 1;
    currentState = deviceState<DeviceAuthFSMInitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  ~DeviceAuthTreeCtx() override {
    if (BndCtx* c = bindingContext) {
      c->resetAttempt();
      c->deviceAuthInProgress = 0;
    }
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<DeviceAuthFSM*>(currentState);
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->onChildDisconnected(*c, *r);
      case E::INIT_ACTION: return st->onStart(*c, *r);
      case E::DEVICE_AUTHENTICATED: return st->onDeviceAuthenticated(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::NAK_CRED_TYPE: return st->onNakCredType(*c, *r);
      case E::DEVICE_CREDS_READY: return st->onDeviceCredsReady(*c, *r);
      case E::AUTH_MODE: return st->onAuthMode(*c, *r);
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: c->traceUnhandledEvent(r->code); return;
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace device_auth_machine

BaseBindTreeCtx* authMakeDeviceAuthTreeCtx(BndCtx* context) {
  return new (std::nothrow) device_auth_machine::DeviceAuthTreeCtx(context);
}
BaseBindTreeCtx* authMakeAuthenticateDeviceTreeCtx(BndCtx* context) {
  return new (std::nothrow) device_auth_machine::AuthenticateDeviceTreeCtx(context);
}
