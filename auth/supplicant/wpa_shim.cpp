#include "auth/supplicant/wpa_shim.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_support_events.h"
#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/tls_openssl.h"
#include "security/eap_tls/eap_tls_keychain.h"
#include "config/config_store.h"
#include "base/text/utf.h"

namespace {

struct ShimModule {
  std::vector<ShimContext*> contexts;  // newest first
  uint32_t nextId = 1;
  bool started = false;
  // Keys acquired from the platform store: {id, the reference text}.
  struct Key {
    uint32_t id;
    std::string reference;
  };
  std::vector<Key> keys;
  uint32_t nextKeyId = 1;
};

ShimModule& shimModule() {
  static ShimModule m;
  return m;
}

void shimWipe(std::string& s) {
  forced_memzero(s.data(), s.size());
  s.clear();
}

// The module's log lines as events (4150 for dumps, 4149 by level).
void shimDebugHook(void*, int level, int, const char* text, size_t) {
  using krv::eap::EV_SSI_WPA_MESSAGE;
  switch (level) {
    case kMsgMsgdump: krv::evt::report(krv::eap::EV_SSI_WPA_MSGDUMP, kEvtLevelDebug, text); break;
    case kMsgInfo: krv::evt::report(EV_SSI_WPA_MESSAGE, kEvtLevelInfo, text); break;
    case kMsgWarning: krv::evt::report(EV_SSI_WPA_MESSAGE, kEvtLevelWarning, text); break;
    case kMsgError: krv::evt::report(EV_SSI_WPA_MESSAGE, kEvtLevelError, text); break;
    default: krv::evt::report(EV_SSI_WPA_MESSAGE, kEvtLevelDebug, text); break;
  }
}

void shimStart() {
  ShimModule& m = shimModule();
  if (m.started) return;
  m.started = true;
  eap_set_msg_callback(shimDebugHook);
  eap_set_debug_level(kMsgDebug);
  // The order is the phase-2 order: TLS, MSCHAPv2, PEAP, GTC.
  if (eap_peer_tls_register() == 0 && eap_peer_mschapv2_register() == 0 && eap_peer_peap_register() == 0)
    gtc_method_register();
  crypto_load_providers();
}

std::string shimUtf8(const char16_t* units, size_t count) {
  if (!units || count == 0) return {};
  size_t needed = 0;
  if (failed(utf16ToUtf8(units, count, nullptr, 0, &needed, false)) && needed == 0) return {};
  std::string out(needed, '\0');
  if (failed(utf16ToUtf8(units, count, out.data(), out.size(), &needed, false))) {
    shimWipe(out);
    return {};
  }
  out.resize(needed);
  return out;
}

std::string shimReadSetting(const char* name) {
  char16_t buffer[1024] = {};
  uint32_t count = 1023;
  if (failed(krv::configGetWideString(buffer, &count, name, nullptr, krv::ConfigScope::Global)) || count == 0)
    return {};
  std::string text = shimUtf8(buffer, std::char_traits<char16_t>::length(buffer));
  forced_memzero(buffer, sizeof buffer);
  return text;
}

// The configuration values read at open (absent values leave fields empty).
void shimReadConfig(ShimConfig& k) {
  struct Value {
    const char* name;
    std::string ShimCertBlock::*field;
  };
  static const Value kCertValues[] = {
      {"ca_cert", &ShimCertBlock::caCert},
      {"client_cert", &ShimCertBlock::clientCert},
      {"private_key", &ShimCertBlock::privateKey},
      {"private_key_passwd", &ShimCertBlock::privateKeyPasswd},
      {"dh_file", &ShimCertBlock::dhFile},
      {"subject_match", &ShimCertBlock::subjectMatch},
      {"check_cert_subject", &ShimCertBlock::checkCertSubject},
      {"altsubject_match", &ShimCertBlock::altSubjectMatch},
  };
  for (const Value& v : kCertValues) {
    k.cert.*v.field = shimReadSetting((std::string("WPA_EAP_") + v.name).c_str());
    // The inner twins: "private_key2_passwd" for the password, a "2" suffix otherwise.
    const std::string twin = std::strcmp(v.name, "private_key_passwd") == 0 ? std::string("private_key2_passwd")
                                                                            : std::string(v.name) + "2";
    k.cert2.*v.field = shimReadSetting(("WPA_EAP_" + twin).c_str());
  }
  k.phase1 = shimReadSetting("WPA_EAP_phase1");
  k.phase2 = shimReadSetting("WPA_EAP_phase2");
  k.pacFile = shimReadSetting("WPA_EAP_pac_file");
}

ShimContext* shimFind(void* handle) {
  const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  for (ShimContext* c : shimModule().contexts)
    if (c->id == id) return c;
  return nullptr;
}

void shimRelease(ShimContext* c) {
  if (--c->references != 0) return;
  if (c->method && c->method->deinit && c->methodState) c->method->deinit(c, c->methodState);
  c->methodState = nullptr;
  tls_deinit(c->tls);
  c->tls = nullptr;
  forced_memzero(c->keptRequest.data(), c->keptRequest.size());
  ShimConfig& k = c->config;
  for (std::string* s : {&k.identity, &k.password, &k.newPassword, &k.token, &k.tokenChallenge, &k.pacFile, &k.phase1,
                         &k.phase2})
    shimWipe(*s);
  for (ShimCertBlock* b : {&k.cert, &k.cert2})
    for (std::string* s : {&b->caCert, &b->clientCert, &b->privateKey, &b->privateKeyPasswd, &b->dhFile,
                           &b->subjectMatch, &b->checkCertSubject, &b->altSubjectMatch})
      shimWipe(*s);
  auto& list = shimModule().contexts;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == c) {
      list.erase(it);
      break;
    }
  }
  delete c;
}

// The session's configuration record, fetched from the peer when needed.
const uint8_t* shimSessionConfig(ShimContext* c) {
  if (!c->sessionConfig) eapMethodGetConfig(c->sessionHandle, nullptr, &c->sessionConfig);
  return c->sessionConfig;
}
uint32_t shimConfigFormat(const uint8_t* record) {
  uint32_t v = 0;
  if (record) std::memcpy(&v, record, 4);
  return v;
}
// The session's password into the configuration; false without one.
bool shimLoadPassword(ShimContext* c, std::string& into) {
  const uint8_t* record = shimSessionConfig(c);
  if (!record || shimConfigFormat(record) != 1) return false;
  uint32_t units = 0;
  const char16_t* password = eapConfigGetPassword(record, &units);
  if (!password) return false;
  size_t n = 0;
  while (n < units && password[n]) ++n;
  shimWipe(into);
  into = shimUtf8(password, n);
  return true;
}

void shimEnd(ShimContext* c) {
  c->outcome.methodState = kMethodStateDone;
  c->outcome.decision = kDecisionFail;
  c->fatal = false;
  eapMethodDone(c->sessionHandle);
}

Status shimRunMethod(ShimContext* c, const uint8_t* request, size_t length) {
  wpabuf* in = wpabuf_create_copy(request, length);
  if (!in) return 0;
  wpabuf* out = c->method->process(c, c->methodState, &c->outcome, in);
  wpabuf_release(in);
  if (c->fatal) {
    wpabuf_wipe_release(out);
    shimEnd(c);
    return 0;
  }
  if (c->outcome.ignore) {
    wpabuf_wipe_release(out);
    return kStatusEapDropped;
  }
  if (!out) return 0;
  auto* copy = static_cast<uint8_t*>(std::malloc(wpabuf_len(out)));
  Status status = kStatusNoMemory;
  if (copy) {
    std::memcpy(copy, wpabuf_head(out), wpabuf_len(out));
    status = eapMethodSendResponse(c->sessionHandle, copy, nullptr);
    if (c->outcome.methodState == kMethodStateDone) eapMethodDone(c->sessionHandle);
  }
  wpabuf_wipe_release(out);
  return status;
}

void shimPutU32(uint8_t* record, size_t at, uint32_t v) { std::memcpy(record + at, &v, 4); }

// UTF-8 (invalid sequences as U+FFFD) into at most `maxUnits` UTF-16 units.
size_t shimWiden(const std::string& text, uint8_t* out, size_t maxUnits) {
  size_t units = 0;
  for (size_t i = 0; i < text.size() && units < maxUnits;) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    const size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = 0xFFFD;
    size_t used = 1;
    if (n == 1) {
      cp = b0;
    } else if (n > 1 && i + n <= text.size()) {
      uint32_t v = b0 & (0x7F >> n);
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) ok = false;
        v = v << 6 | (b & 0x3F);
      }
      const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= minimum[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        used = n;
      }
    }
    i += used;
    auto put = [&](uint32_t u) {
      out[units * 2] = static_cast<uint8_t>(u);
      out[units * 2 + 1] = static_cast<uint8_t>(u >> 8);
      ++units;
    };
    if (cp >= 0x10000) {
      if (units + 2 > maxUnits) break;
      put(0xD800 | ((cp - 0x10000) >> 10));
      put(0xDC00 | ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return units;
}

void shimPromptToken(ShimContext* c) {
  if (c->platformKey && c->tokenPrompts++ == 0) return shimSetStatus(c, kStatusEapNoCredential, true);
  const size_t total = 28 + kShimTokenDataLength;
  auto* record = static_cast<uint8_t*>(std::calloc(1, total));
  if (!record) return;
  shimPutU32(record, 0, kShimPromptToken);
  shimPutU32(record, 4, 16);
  shimPutU32(record, 8, 0x04031966);
  shimPutU32(record, 12, 0xFFFFFFFFu);
  shimPutU32(record, 20, c->id);
  shimPutU32(record, 24, kShimTokenDataLength);
  // At most 511 units and the terminator.
  const size_t units = shimWiden(c->config.tokenChallenge, record + 548, 511);
  shimPutU32(record, 544, static_cast<uint32_t>(units + 1));
  eapMethodRequestUserInput(c->sessionHandle, record, nullptr);
}

// --- descriptor entries ---

Status shimOpen(uint32_t handle, const EapMethodId& id, const char* identity, uint32_t kind, void** out) {
  shimStart();
  *out = nullptr;
  const eap_method_entry* method = eap_method_get(0, id.type);
  if (!method) return kStatusEapNoMethod;
  auto* c = new (std::nothrow) ShimContext;
  if (!c) return kStatusNoMemory;
  ShimModule& m = shimModule();
  c->id = m.nextId;
  m.nextId = m.nextId == 0xFFFFFFFFu ? 1 : m.nextId + 1;
  c->references = 2;
  c->sessionHandle = handle;
  c->method = method;
  c->kind = kind;
  c->config.identity = identity ? identity : "";
  shimReadConfig(c->config);
  m.contexts.insert(m.contexts.begin(), c);
  if (c->config.cert2.privateKey.empty()) shimLoadPassword(c, c->config.cert2.privateKey);
  if (!c->config.cert2.privateKey.empty()) {
    const std::string& k = c->config.cert2.privateKey;
    const bool reference = k.rfind("card://", 0) == 0 || k.rfind("hash://", 0) == 0 || k.rfind("cert://", 0) == 0;
    if (reference) {
      if (id.type != 21 && id.type != 25) c->config.cert.privateKey = k;
      c->platformKey = true;
    } else if (id.type == 13) {
      shimRelease(c);
      shimRelease(c);
      return kStatusEapNoCertificate;
    } else {
      shimWipe(c->config.cert2.privateKey);
    }
  }
  c->tls = tls_init(nullptr);
  if (!c->tls) {
    shimRelease(c);
    shimRelease(c);
    return kStatusNoMemory;
  }
  if (c->rsaPssRestricted) tls_disable_rsa_pss(c->tls);
  c->methodState = method->init ? method->init(c) : nullptr;
  if (method->init && !c->methodState) {
    const Status status = c->lastStatus ? c->lastStatus : kStatusEapMethodFailed;
    shimRelease(c);
    shimRelease(c);
    return status;
  }
  // Outer GTC or MSCHAPv2 carries the credential without TLS around it.
  if ((id.type == 6 || id.type == 26) && !c->outerCredentialWarned) {
    c->outerCredentialWarned = true;
    wpa_msg(nullptr, kMsgWarning, "EAP: method %u runs outside TLS; its credential is not protected by a tunnel",
            id.type);
  }
  *out = reinterpret_cast<void*>(static_cast<uintptr_t>(c->id));
  shimRelease(c);
  return kStatusSuccess;
}

void shimClose(void* handle) {
  if (ShimContext* c = shimFind(handle)) shimRelease(c);
}

Status shimProcess(void* handle, const uint8_t* request) {
  ShimContext* c = shimFind(handle);
  if (!c) return kStatusEapUnknownSession;
  const size_t length = eapPacketLength(request);
  if (length < 5) return 0;
  ++c->references;
  Status status = 0;
  const uint8_t type = request[4];
  if (type == kEapTypeNotification) {
    if (!c->outcome.allowNotifications) {
      status = kStatusEapDropped;
    } else {
      eapMethodShowNotification(c->sessionHandle, request);
      auto* answer = static_cast<uint8_t*>(std::malloc(5));
      if (answer && eapMethodBuildResponseHeader(request, answer, 5)) {
        status = eapMethodSendResponse(c->sessionHandle, answer, nullptr);
      } else {
        std::free(answer);
      }
    }
  } else if (type != c->method->method) {
    status = kStatusEapNoMethod;
  } else if (c->outcome.methodState == kMethodStateDone) {
    status = kStatusEapDropped;
  } else {
    status = shimRunMethod(c, request, length);
    ShimConfig& k = c->config;
    if (k.passwordNeeded) {
      const uint8_t* record = shimSessionConfig(c);
      if (c->platformKey || shimConfigFormat(record) == 32) {
        shimSetStatus(c, kStatusEapNoCredential, true);
        if (!k.tokenChallenge.empty()) shimPromptToken(c);
      } else if (shimLoadPassword(c, k.password)) {
        k.passwordNeeded = false;
        status = shimRunMethod(c, request, length);
      } else if (!k.tokenChallenge.empty()) {
        shimPromptToken(c);
      }
    } else if (!k.tokenChallenge.empty()) {
      shimPromptToken(c);
    }
    const bool ended = c->fatal;
    if (ended) {
      // The recorded status ends the session at once (a first request's
      // method is not yet the session's, so a later "done" would be lost).
      shimEnd(c);
      if (failed(c->lastStatus)) status = c->lastStatus;
    }
    if (!ended && (k.newPasswordRequested || !k.tokenChallenge.empty())) {
      c->keptRequest.assign(request, request + length);
      // The request waits for the user's answer: the peer keeps the method
      // (a dropped request would leave it unadopted, and the answer lost).
      status = 0;
    }
  }
  shimRelease(c);
  return status;
}

uint32_t shimProgress(void* handle) {
  ShimContext* c = shimFind(handle);
  if (!c) return kEapProgressFailed;
  if (c->outcome.methodState == kMethodStateContinue) return kEapProgressRunning;
  return c->outcome.decision <= 2 ? c->outcome.decision + 1 : kEapProgressRunning;
}

void shimLastStatus(void* handle, uint32_t* status) {
  ShimContext* c = shimFind(handle);
  *status = static_cast<uint32_t>(c && c->lastStatus ? c->lastStatus : kStatusEapMethodFailed);
}

Status shimGetKeyMaterial(void* handle, EapKeyMaterial** keys) {
  *keys = nullptr;
  ShimContext* c = shimFind(handle);
  if (!c) return kStatusEapMethodFailed;
  if (c->outcome.methodState != kMethodStateContinue && c->outcome.decision == kDecisionFail)
    return kStatusEapMethodFailed;
  const eap_method_entry* m = c->method;
  if (!m->isKeyAvailable || !m->getKey) return 0;  // a method without keys (GTC)
  if (!m->isKeyAvailable(c, c->methodState)) return kStatusEapMethodFailed;
  size_t length = 0;
  uint8_t* key = m->getKey(c, c->methodState, &length);
  if (!key) return kStatusEapMethodFailed;
  auto* k = static_cast<EapKeyMaterial*>(std::malloc(sizeof(uint32_t) + length));
  if (k) {
    k->length = static_cast<uint32_t>(length);
    std::memcpy(k->bytes, key, length);
  }
  bin_clear_free(key, length);
  if (!k) return kStatusNoMemory;
  *keys = k;
  return 0;
}

void shimSetUserInput(void* handle, const uint8_t* record) {
  ShimContext* c = shimFind(handle);
  if (!c || !record) return;
  uint32_t type = 0, result = 0, dataLength = 0;
  std::memcpy(&type, record, 4);
  std::memcpy(&result, record + 16, 4);
  std::memcpy(&dataLength, record + 24, 4);
  ++c->references;
  if (static_cast<int32_t>(result) < 0) {
    c->lastStatus = static_cast<Status>(result);
    shimEnd(c);
    return shimRelease(c);
  }
  // A field read within the data, stopping at its terminator or 256 units.
  auto field = [&](uint32_t offset) {
    std::u16string units;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint64_t at = uint64_t{offset} + 2 * i;
      if (at + 2 > 28 + uint64_t{dataLength}) break;
      const char16_t u = static_cast<char16_t>(record[at] | record[at + 1] << 8);
      if (!u) break;
      units.push_back(u);
    }
    std::string text = shimUtf8(units.data(), units.size());
    forced_memzero(units.data(), units.size() * 2);
    return text;
  };
  ShimConfig& k = c->config;
  bool rerun = false;
  if (type == kShimPromptToken) {
    shimWipe(k.tokenChallenge);
    shimWipe(k.token);
    k.token = field(36);
    rerun = true;
  } else if (type == kShimPromptChangePassword) {
    k.newPasswordRequested = false;
    shimWipe(k.password);
    shimWipe(k.newPassword);
    k.password = field(1060);
    k.newPassword = field(1572);
    rerun = true;
  }
  if (rerun && !c->keptRequest.empty()) {
    std::vector<uint8_t> request = c->keptRequest;
    forced_memzero(c->keptRequest.data(), c->keptRequest.size());
    c->keptRequest.clear();
    shimRunMethod(c, request.data(), request.size());
    if (!k.tokenChallenge.empty()) {
      shimPromptToken(c);
      c->keptRequest = request;
    }
    if (c->fatal) shimEnd(c);
    forced_memzero(request.data(), request.size());
  }
  shimRelease(c);
}

const char* shimGetMethodName(void* handle) {
  ShimContext* c = shimFind(handle);
  return c && c->method ? c->method->name : nullptr;
}

const EapMethodDescriptor kShimDescriptor = {0,           0,           0,
                                             "WPA Supplicant Shim", shimOpen,  shimClose,
                                             shimProcess, shimProgress, shimLastStatus,
                                             shimGetKeyMaterial, shimSetUserInput, shimGetMethodName};
const EapMethodDescriptor* const kShippedList[] = {&kShimDescriptor, nullptr};

}  // namespace

const EapMethodDescriptor* shimDescriptor() { return &kShimDescriptor; }
void shimInstallShippedList() { eapSetShippedMethodList(kShippedList); }

const std::string& shimGetIdentity(ShimContext* c) { return c->config.identity; }
const std::string& shimGetPassword(ShimContext* c) { return c->config.password; }
const std::string& shimGetNewPassword(ShimContext* c) { return c->config.newPassword; }
const std::string& shimGetToken(ShimContext* c) { return c->config.token; }
void shimClearToken(ShimContext* c) { shimWipe(c->config.token); }
void shimRequestPassword(ShimContext* c) { c->config.passwordNeeded = true; }

void shimRequestNewPassword(ShimContext* c) {
  const size_t total = 28 + kShimChangeDataLength;
  auto* record = static_cast<uint8_t*>(std::calloc(1, total));
  if (!record) return;
  shimPutU32(record, 0, kShimPromptChangePassword);
  shimPutU32(record, 4, 16);
  shimPutU32(record, 8, 0x04031966);
  shimPutU32(record, 12, 0xFFFFFFFFu);
  shimPutU32(record, 20, c->id);
  shimPutU32(record, 24, kShimChangeDataLength);
  if (const uint8_t* config = shimSessionConfig(c)) {
    uint32_t units = 0;
    if (const char16_t* user = eapConfigGetUserName(config, &units))
      std::memcpy(record + 36, user, 2 * std::min<uint32_t>(units, 255));
    if (const char16_t* domain = eapConfigGetDomain(config, &units))
      std::memcpy(record + 548, domain, 2 * std::min<uint32_t>(units, 255));
  }
  c->config.newPasswordRequested = true;
  eapMethodRequestUserInput(c->sessionHandle, record, nullptr);
}

void shimSetTokenChallenge(ShimContext* c, const char* text, size_t length) {
  shimWipe(c->config.tokenChallenge);
  c->config.tokenChallenge = length ? std::string(text, length) : std::string("Enter token");
}

void shimSetStatus(ShimContext* c, Status status, bool fatal) {
  if (status != 0) c->lastStatus = status;
  c->fatal = c->fatal || fatal;
}

wpabuf* shimBuildResponse(uint32_t type, uint8_t identifier, const uint8_t* typeData, size_t length) {
  wpabuf* b = eap_build_message(0, type, length, kEapCodeResponse, identifier);
  if (b && length && !wpabuf_put_data(b, typeData, length)) {
    wpabuf_release(b);
    return nullptr;
  }
  return b;
}

size_t shimContextCount() { return shimModule().contexts.size(); }

void shimResetForTests() {
  eap_method_unregister_all();
  shimModule().started = false;
}

void shimCheckPhase2Method(ShimContext* c, uint32_t vendor, uint32_t type) {
  if (vendor == 0 && type == 13 && c->config.cert2.privateKey.empty()) shimSetStatus(c, kStatusEapNoCertificate, true);
}

wpabuf* shimBuildIdentityResponse(ShimContext* c, uint8_t identifier) {
  const std::string& identity = c->config.identity;
  return shimBuildResponse(kEapTypeIdentity, identifier, reinterpret_cast<const uint8_t*>(identity.data()),
                           identity.size());
}

static bool shimTunnelType(const eap_method_entry* m) {
  return m->vendor == 0 && m->method != 21 && m->method != 25 && m->method != 43;
}

std::vector<ShimPhase2Type> shimAllowedPhase2Types(ShimContext* c) {
  bool certificates = true;
  if (c && c->kind != 2) {
    bool allow = true;
    if (succeeded(krv::configGetBool(&allow, "AllowCertAuth", krv::ConfigScope::Global)) && !allow)
      certificates = false;
  }
  std::vector<ShimPhase2Type> out;
  for (const eap_method_entry* m = eap_method_list(nullptr); m; m = m->next) {
    if (!shimTunnelType(m)) continue;
    if (m->method == 13 && !certificates) continue;
    if (c && c->kind == 2 && m->method != 13) continue;
    out.push_back({0, m->method});
  }
  return out;
}

uint32_t shimPhase2TypeByName(const char* name, uint32_t* vendor) {
  if (vendor) *vendor = 0;
  for (const eap_method_entry* m = eap_method_list(nullptr); m; m = m->next)
    if (std::strcmp(m->name, name) == 0) return shimTunnelType(m) ? m->method : 0;
  return 0;
}

// --- services for the TLS engine ---

namespace {
ShimContext* shimFindByTls(tls_context* tls) {
  if (!tls) return nullptr;
  for (ShimContext* c : shimModule().contexts)
    if (c->tls == tls) return c;
  return nullptr;
}
}  // namespace

const uint8_t* shimGetConfigBlob(ShimContext*, const char*) { return nullptr; }

void shimSetStatusByTls(tls_context* tls, Status status, bool fatal) {
  if (ShimContext* c = shimFindByTls(tls)) shimSetStatus(c, status, fatal);
}

void shimDisableRsaPssOnce(tls_context* tls) {
  ShimContext* c = shimFindByTls(tls);
  if (!c || c->rsaPssRestricted) return;
  tls_disable_rsa_pss(tls);
  c->rsaPssRestricted = true;
}

bool shimValidateServerChain(tls_context* tls, const uint8_t* chain, size_t length) {
  Status status = 0;
  const bool valid = length <= 0xFFFFFFFFu &&
                     eapValidateServerCertPlatform(chain, static_cast<uint32_t>(length), nullptr, &status);
  if (!valid) {
    const Status refused = failed(status) ? status : makeStatus(0x80120001);
    eap_debug_print(kMsgInfo, "TLS: the server's certificate chain was refused (0x%08x)",
                    static_cast<unsigned>(refused));
    shimSetStatusByTls(tls, refused, true);
    return false;
  }
  bool validate = true;
  if (succeeded(krv::configGetBool(&validate, "ValidateCerts", krv::ConfigScope::ProfileSettings)) && !validate)
    wpa_msg(nullptr, kMsgWarning, "TLS: the server's certificate chain is accepted without validation");
  return true;
}

uint32_t eap_acquire_keycert(tls_context* tls, const char* reference, uint8_t** der, size_t* length, void*) {
  *der = nullptr;
  *length = 0;
  uint8_t* bytes = nullptr;
  uint32_t count = 0;
  const Status status = eapGetProfileCertificatePlatform(reference, &bytes, &count);
  if (failed(status) || !bytes) {
    std::free(bytes);
    shimSetStatusByTls(tls, failed(status) ? status : kStatusNoMemory, true);
    return 0;
  }
  ShimModule& m = shimModule();
  const uint32_t id = m.nextKeyId;
  m.nextKeyId = m.nextKeyId == 0xFFFFFFFFu ? 1 : m.nextKeyId + 1;
  m.keys.insert(m.keys.begin(), ShimModule::Key{id, reference ? reference : ""});
  *der = bytes;
  *length = count;
  return id;
}

int eap_encrypt_private_rsa_data(tls_context* tls, uint32_t key, size_t inLength, const uint8_t* in,
                                 size_t* outLength, uint8_t* out, int pkcs1) {
  ShimModule& m = shimModule();
  bool known = false;
  for (const auto& k : m.keys) known = known || k.id == key;
  if (!known) {
    shimSetStatusByTls(tls, makeStatus(0x80000000), true);
    return 0;
  }
  if (inLength > 0xFFFFFFFFu || *outLength > 0xFFFFFFFFu) return 0;
  const Status status = eapSignHashPlatform(nullptr, in, static_cast<uint32_t>(inLength), out,
                                            static_cast<uint32_t>(*outLength), pkcs1);
  if (failed(status)) {
    shimSetStatusByTls(tls, status, true);
    return 0;
  }
  return 1;
}

void shimReleaseKey(uint32_t key) {
  auto& keys = shimModule().keys;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->id == key) {
      shimWipe(it->reference);
      keys.erase(it);
      return;
    }
  }
}

size_t shimKeyCount() { return shimModule().keys.size(); }
