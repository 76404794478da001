#include "extension/prompts/auth_prompt_bridge.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/engine/auth_events.h"
#include "auth/engine/prompt_bridge.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/notifications/notifications.h"
#include "extension/prompts/auth_error_text.h"
#include "openssl/crypto.h"
#include "platform/keychain/keychain.h"
#include "system_vpn/vpn_configuration_store.h"
#include "session/extension_state/vpn_extension_info.h"
#include "core/heap.h"
#include "eventlog/event_record.h"
#include "util/trace/log_printf.h"
#include "shared/shared_user_defaults.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"
#include "util/keychain/keychain_certificates.h"
#include "base/text/utf.h"

namespace krv {

namespace auth_prompt_bridge {

using namespace prompt_layout;
using Dictionary = platform::PlistValue::Dictionary;

constexpr uint32_t kCredentialsCategory = 169;
constexpr char kDefaultUserSentinel[] = "__DEFAULT_TESSARU_USER__";
constexpr char kTokenDescription[] = "Key fob, standard card, PINPad";
constexpr uint32_t kDisconnectType = 24;

uint32_t eventCode(AuthEventCode c) { return static_cast<uint32_t>(c); }

std::mutex& bridgeLock() {
  static std::mutex m;
  return m;
}

AuthPromptDispatcher& dispatcherSlot() {
  static AuthPromptDispatcher d;
  return d;
}

// A record copy whose bytes are wiped when it goes away.
struct WipedRecord {
  std::vector<uint8_t> bytes;
  WipedRecord() = default;
  WipedRecord(const WipedRecord&) = delete;
  WipedRecord& operator=(const WipedRecord&) = delete;
  WipedRecord(WipedRecord&&) = default;
  WipedRecord& operator=(WipedRecord&&) = default;
  ~WipedRecord() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// --- record access (every read and write stays inside the record) -----------------

uint32_t read32(const uint8_t* r, size_t length, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= length) std::memcpy(&v, r + at, 4);
  return v;
}

void write32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
  if (at + 4 <= r.size()) std::memcpy(r.data() + at, &v, 4);
}

uint8_t read8(const uint8_t* r, size_t length, size_t at) { return at < length ? r[at] : 0; }

std::string utf8Of(const std::u16string& units) {
  size_t needed = 0;
  if (units.empty()) return {};
  utf16ToUtf8(units.data(), units.size(), nullptr, 0, &needed, false);
  std::string out(needed, '\0');
  size_t written = 0;
  if (utf16ToUtf8(units.data(), units.size(), out.data(), out.size(), &written, false) != kStatusSuccess) return {};
  out.resize(written);
  return out;
}

// The UTF-16 text at `at`: up to `maxUnits` units, its first zero unit or the record's end.
std::string readText(const uint8_t* r, size_t length, size_t at, size_t maxUnits) {
  std::u16string units;
  for (size_t i = 0; i < maxUnits && at + 2 * i + 2 <= length; ++i) {
    char16_t u;
    std::memcpy(&u, r + at + 2 * i, 2);
    if (u == 0) break;
    units.push_back(u);
  }
  return utf8Of(units);
}

// Writes the text into a 256-unit field, cut with its terminator, the rest of the field zero.
void writeText(std::vector<uint8_t>& r, size_t at, const std::string& utf8) {
  if (at + kTextField > r.size()) return;
  std::u16string units = promptTextUnits(utf8);
  std::memset(r.data() + at, 0, kTextField);
  std::memcpy(r.data() + at, units.data(), std::min<size_t>(units.size(), kPromptTextUnits - 1) * 2);
  if (!units.empty()) OPENSSL_cleanse(units.data(), units.size() * 2);
}

void putFlag(Dictionary& d, const char* key, bool value) { d[key] = value ? "true" : "false"; }
void putTrueOnly(Dictionary& d, const char* key, bool value) {
  if (value) d[key] = "true";
}
void putText(Dictionary& d, const char* key, const std::string& text, bool emptyAllowed) {
  if (!text.empty() || emptyAllowed) d[key] = text;
}

// The error text of a record's failure status and code, when there is one.
void putError(Dictionary& d, uint32_t type, uint32_t primary, uint32_t secondary, const std::string& user,
              const std::string& domain) {
  auto text = promptErrorText(type, primary, secondary, user.empty() ? nullptr : user.c_str(), domain.c_str());
  if (text) d["AuthError"] = *text;
}

// The profile's certificate: whether it was found, the certificate and any error text.
struct ProfileCertificate {
  bool hasReference = false;
  std::optional<CertificateDer> certificate;
  KeychainErrorText error;
};

ProfileCertificate readProfileCertificate() {
  ProfileCertificate c;
  auto reference = configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings);
  if (!reference || reference->empty()) return c;
  c.hasReference = true;
  c.certificate = certCopyCertificateFromIdentity(&*reference, &c.error);
  return c;
}

void certificateDictionary(Dictionary& d, uint32_t type, const uint8_t* r, size_t length) {
  const uint32_t primary = read32(r, length, kFailureStatus);
  const uint32_t secondary = read32(r, length, kFailureCode);
  const bool retry = (primary & 0x80000000u) != 0;
  ProfileCertificate c = readProfileCertificate();
  const bool found = c.certificate.has_value();
  putFlag(d, "AuthCertFound", found);
  if (retry) {
    const std::string user = readText(r, length, kCertUser, 256);
    auto text = promptErrorText(type, primary, secondary, user.empty() ? nullptr : user.c_str(), nullptr);
    d["AuthError"] = text ? *text : std::string("Unknown error");
  }
  if (found) {
    putText(d, "AuthName", certCopyHostName(&*c.certificate).value_or(std::string()), false);
    putText(d, "AuthCertSummary", certCopySubjectSummary(&*c.certificate).value_or(std::string()), false);
    if (c.error && !d.count("AuthError")) d["AuthError"] = *c.error;
  }
  logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt (cert): hasCert=%d, retry=%d, deviceAuth=%d",
            found ? 1 : 0, retry ? 1 : 0, type == 27 ? 1 : 0);
}

// The (offset, byte length) place `i` of a web login record as text; empty
// when it does not lie inside the record.
std::string webPlace(const uint8_t* r, size_t length, size_t i) {
  const uint32_t offset = read32(r, length, kWebPlaces + 8 * i);
  const uint32_t bytes = read32(r, length, kWebPlaces + 8 * i + 4);
  if (bytes == 0 || offset < kHead || offset > length || bytes > length - offset) return {};
  return readText(r, length, offset, bytes / 2);
}

}  // namespace auth_prompt_bridge

std::optional<platform::PlistValue::Dictionary> authPromptDictionary(const uint8_t* r, size_t length) {
  using namespace auth_prompt_bridge;
  if (r == nullptr || length < kHead) return std::nullopt;
  const uint32_t type = read32(r, length, 0);
  Dictionary d;
  d["AuthPromptType"] = static_cast<int64_t>(type);
  switch (type) {
    case 1:
    case 2: {
      const std::string user = readText(r, length, kChangeUser, 256);
      const std::string domain = readText(r, length, kChangeDomain, 256);
      putText(d, "AuthName", user, true);
      putText(d, "AuthDomain", domain, true);
      putError(d, type, read32(r, length, 16), 0, user, domain);
      break;
    }
    case 3: {
      const uint32_t units = read32(r, length, kNoticeUnits);
      putText(d, "AuthLogonNotice", readText(r, length, kNoticeText, units), false);
      break;
    }
    case 4:
    case 5:
      break;
    case 6: {
      d["AuthNewPinMin"] = static_cast<int64_t>(static_cast<int8_t>(read8(r, length, kNewPinInfo)));
      d["AuthNewPinMax"] = static_cast<int64_t>(static_cast<int8_t>(read8(r, length, kNewPinInfo + 1)));
      d["AuthNewPinUserSelectable"] = static_cast<int64_t>(read8(r, length, kNewPinInfo + 2) ? 2 : 0);
      putTrueOnly(d, "AuthNewPinAlphanumeric", read8(r, length, kNewPinInfo + 3) != 0);
      std::string pin;
      for (size_t i = 0; i < 18; ++i) {
        const uint8_t c = read8(r, length, kNewPinInfo + 4 + i);
        if (c == 0) break;
        if (c < 0x20 || c > 0x7E) {  // not a printable ASCII PIN: none shown
          pin.clear();
          break;
        }
        pin.push_back(static_cast<char>(c));
      }
      putText(d, "AuthNewPin", pin, false);
      OPENSSL_cleanse(pin.data(), pin.size());
      break;
    }
    case 7: {
      putText(d, "AuthName", readText(r, length, kTokenUser, 256), true);
      const uint32_t units = std::min<uint32_t>(read32(r, length, kTokenPromptUnits), 512);
      putText(d, "AuthGenericPrompt", readText(r, length, kTokenPrompt, units), true);
      break;
    }
    case 12: {
      const std::string user = readText(r, length, kCredsUser, 256);
      const std::string domain = readText(r, length, kCredsDomain, 256);
      putError(d, type, read32(r, length, kFailureStatus), read32(r, length, kFailureCode), user, domain);
      putText(d, "AuthName", user, true);
      putText(d, "AuthDomain", domain, true);
      putFlag(d, "AllowSavedPasswords", read8(r, length, kCredsAllowSaved) != 0);
      putTrueOnly(d, "AuthAllowIdentityChange", read8(r, length, kCredsNoKeys) != 0);
      break;
    }
    case 23: {
      const std::string user = readText(r, length, kOtpUser, 256);
      putError(d, type, read32(r, length, kFailureStatus), read32(r, length, kFailureCode), user, std::string());
      putText(d, "AuthName", user, false);
      putTrueOnly(d, "AuthAllowIdentityChange", read8(r, length, kOtpNoKeys) != 0);
      putTrueOnly(d, "AuthDisplayTypeChangeWarning", read8(r, length, kOtpTypeChanged) != 0);
      break;
    }
    case 25:
    case 27:
      certificateDictionary(d, type, r, length);
      break;
    case 30: {
      const std::string user = readText(r, length, kNameUser, 256);
      putText(d, "AuthName", user, true);
      putError(d, type, read32(r, length, kFailureStatus), read32(r, length, kFailureCode), user, std::string());
      putTrueOnly(d, "AuthAllowIdentityChange", read8(r, length, kNameNoKeys) != 0);
      break;
    }
    case 32:
      putTrueOnly(d, "SucceedIfNotEnrolled", read8(r, length, kBiometricRequired) == 0);
      d["EventID"] = static_cast<int64_t>(eventCode(AuthEventCode::BIOMETRIC_CHECK_SUCCESS));
      break;
    case 33:
    case 34: {
      // The challenge's text 1 is the response address, text 2 where the
      // web login starts (the gateway sends them in that order).
      putText(d, "AuthTargetURL", webPlace(r, length, 1), false);
      putText(d, "AuthResponseURL", webPlace(r, length, 0), false);
      putText(d, "AuthPostData", webPlace(r, length, 3), type == 34);
      putFlag(d, "FlushBrowser", read8(r, length, kWebFlush) != 0);
      break;
    }
    default:
      return std::nullopt;
  }
  return d;
}

namespace auth_prompt_bridge {

size_t recordLength(const void* block) {
  uint32_t dataLength;
  std::memcpy(&dataLength, static_cast<const uint8_t*>(block) + 24, 4);
  return kHead + dataLength;
}

// Wipes and frees the pending request (the bridge's lock held).
void dropPending() {
  void* pending = VpnExtensionInfo::getPendingAuthRequest();
  if (pending) OPENSSL_cleanse(pending, recordLength(pending));
  VpnExtensionInfo::setPendingAuthRequest(nullptr);
}

// An answer's text value: nothing when absent; false when present but not text.
bool answerText(const nlohmann::json& answer, const char* key, std::optional<std::string>* out) {
  out->reset();
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

struct AnswerFields {
  std::optional<std::string> name, domain, password, newPassword, passcode, newPin, token, assertion, code;
  bool save = false;
  std::optional<uint32_t> eventId;
  ~AnswerFields() {
    for (auto* s : {&password, &newPassword, &passcode, &newPin, &token, &assertion, &code})
      if (*s && !(*s)->empty()) OPENSSL_cleanse((*s)->data(), (*s)->size());
  }
};

// Reads the keys of the answer; false when one has the wrong kind of value.
bool readAnswer(const nlohmann::json& answer, AnswerFields& f) {
  if (!answer.is_object()) return false;
  bool ok = answerText(answer, "AuthName", &f.name) && answerText(answer, "AuthDomain", &f.domain) &&
            answerText(answer, "AuthPassword", &f.password) && answerText(answer, "AuthNewPassword", &f.newPassword) &&
            answerText(answer, "AuthPasscode", &f.passcode) && answerText(answer, "AuthNewPin", &f.newPin) &&
            answerText(answer, "AuthGenericToken", &f.token) && answerText(answer, "AuthSAMLAssertion", &f.assertion) &&
            answerText(answer, "AuthOIDCResponseCode", &f.code);
  if (!ok) return false;
  f.save = answer.contains("SavePassword");
  const auto it = answer.find("EventID");
  if (it != answer.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 0xFFFFFFFFll) return false;
    f.eventId = static_cast<uint32_t>(it->get<int64_t>());
  }
  return true;
}

// A new record carrying one text: the pending record's head, the event word
// and the text in one of the two forms the engine reads.
enum class CarriedText { TokenUnits, WebBytes };
WipedRecord carryText(const std::vector<uint8_t>& pending, CarriedText form, uint32_t event, const std::string& text) {
  std::u16string units = promptTextUnits(text);
  units.push_back(u'\0');
  const size_t textAt = form == CarriedText::TokenUnits ? 36 : kWebAnswerText;
  WipedRecord out;
  out.bytes.assign(textAt + units.size() * 2, 0);
  std::memcpy(out.bytes.data(), pending.data(), 24);
  write32(out.bytes, 24, static_cast<uint32_t>(out.bytes.size() - kHead));
  write32(out.bytes, kEventWord, event);
  if (form == CarriedText::TokenUnits)
    write32(out.bytes, 32, static_cast<uint32_t>(units.size()));
  else
    write32(out.bytes, kWebAnswerBytes, static_cast<uint32_t>(units.size() * 2));
  std::memcpy(out.bytes.data() + textAt, units.data(), units.size() * 2);
  OPENSSL_cleanse(units.data(), units.size() * 2);
  return out;
}

void certificateAnswer(std::vector<uint8_t>& r, uint32_t type) {
  const bool interactive = type == 25 || type == 27;
  ProfileCertificate c = readProfileCertificate();
  logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth response (cert): hasCert=%d, interactive=%d, deviceAuth=%d",
            c.hasReference ? 1 : 0, interactive ? 1 : 0, (type == 27 || type == 28) ? 1 : 0);
  if (!c.hasReference) {
    write32(r, kEventWord,
            eventCode(interactive ? AuthEventCode::USER_DOESNT_HAVE_CERT : AuthEventCode::NO_DEFAULT_CREDS));
    return;
  }
  if (!c.certificate) {
    if (c.error) logPrintf(kCredentialsCategory, kEvtLevelWarning, "%s", c.error->c_str());
    return;  // the event word stays as the engine gave it
  }
  writeText(r, kCertUser, certCopyHostName(&*c.certificate).value_or(std::string()));
  writeText(r, kCertReference, certPlaceholderUrl());
  write32(r, kEventWord, eventCode(AuthEventCode::TESSARU_DIALOG_CREDS));
}

// The record to hand to the engine for the answer, or nothing to dispatch.
// `status` receives a refusal.
std::optional<WipedRecord> answerRecord(std::vector<uint8_t>& r, const nlohmann::json& answer, Status* status) {
  *status = kStatusSuccess;
  AnswerFields f;
  if (!readAnswer(answer, f)) {
    *status = kStatusInvalidArg;
    return std::nullopt;
  }
  const uint32_t type = read32(r.data(), r.size(), 0);
  switch (type) {
    case 1:
    case 2:
      if (f.password) writeText(r, kChangeOldPassword, *f.password);
      if (f.newPassword) writeText(r, kChangeNewPassword, *f.newPassword);
      write32(r, kEventWord,
              eventCode(type == 1 ? AuthEventCode::NEW_NTLM_PASSWORD : AuthEventCode::PASSTHRU_PROMPT_RESPONSE));
      break;
    case 3:
      write32(r, kEventWord, eventCode(AuthEventCode::LOGON_NOTICE_ACCEPTED));
      break;
    case 4:
    case 5:
      if (f.passcode) writeText(r, kPasscode, *f.passcode);
      write32(r, kEventWord, eventCode(AuthEventCode::PASSTHRU_PROMPT_RESPONSE));
      break;
    case 6:
      if (f.newPin) writeText(r, kPasscode, *f.newPin);
      write32(r, kEventWord, eventCode(AuthEventCode::PASSTHRU_PROMPT_RESPONSE));
      break;
    case 7:
      return carryText(r, CarriedText::TokenUnits, eventCode(AuthEventCode::PASSTHRU_PROMPT_RESPONSE),
                       f.token.value_or(std::string()));
    case 12:
    case 16: {
      logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt (credentials): Handle response.");
      if (f.name) writeText(r, kCredsUser, *f.name);
      writeText(r, kCredsDomain, f.domain.value_or(std::string()));
      if (f.password) writeText(r, kCredsPassword, *f.password);
      if (kCredsSave < r.size()) r[kCredsSave] = f.save ? 1 : 0;
      const bool complete = type == 12 || (f.name && f.password);
      write32(r, kEventWord,
              eventCode(complete ? AuthEventCode::TESSARU_DIALOG_CREDS : AuthEventCode::NO_DEFAULT_CREDS));
      break;
    }
    case 23:
      if (f.name) writeText(r, kOtpUser, *f.name);
      if (f.passcode) writeText(r, kOtpPasscode, *f.passcode);
      writeText(r, kOtpTokenName, kTokenDescription);
      write32(r, kEventWord, eventCode(AuthEventCode::OTP_DIALOG_CREDS));
      break;
    case 22:
    case 25:
    case 27:
    case 28:
      certificateAnswer(r, type);
      break;
    case 30:
      if (f.name) writeText(r, kNameUser, *f.name);
      write32(r, kEventWord, eventCode(AuthEventCode::TESSARU_DIALOG_CREDS));
      break;
    case 32: {
      // Only the two outcomes of a biometric check go to the engine: any
      // other event (or none) from the application is a failed check, so it
      // cannot steer the authentication into another branch.
      const uint32_t success = eventCode(AuthEventCode::BIOMETRIC_CHECK_SUCCESS);
      const uint32_t failure = eventCode(AuthEventCode::DLG_USER_DISCONNECT);
      uint32_t event = f.eventId.value_or(failure);
      if (event != success && event != failure) {
        logPrintf(kCredentialsCategory, kEvtLevelWarning,
                  "Auth response (biometric): event %u is not an outcome of the check; counted as a failure", event);
        event = failure;
      }
      write32(r, kEventWord, event);
      break;
    }
    case 33:
      return carryText(r, CarriedText::WebBytes, eventCode(AuthEventCode::TESSARU_DIALOG_CREDS),
                       f.assertion.value_or(std::string()));
    case 34:
      if (!f.code) return std::nullopt;  // nothing to hand on without the code
      return carryText(r, CarriedText::WebBytes, eventCode(AuthEventCode::TESSARU_DIALOG_CREDS), *f.code);
    default:
      break;
  }
  WipedRecord out;
  out.bytes = r;
  return out;
}

Status dispatchRecord(const WipedRecord& record) {
  AuthPromptDispatcher d;
  {
    std::lock_guard<std::mutex> g(bridgeLock());
    d = dispatcherSlot();
  }
  if (d) return d(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()));
  return authPromptResponseDispatch(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()));
}

// Applies an answer to the pending request and takes it out (the bridge's lock held).
Status respondLocked(const nlohmann::json& answer, std::optional<WipedRecord>* toDispatch) {
  void* pending = VpnExtensionInfo::getPendingAuthRequest();
  if (pending == nullptr) return kStatusSuccess;
  WipedRecord copy;
  copy.bytes.assign(static_cast<uint8_t*>(pending), static_cast<uint8_t*>(pending) + recordLength(pending));
  const uint32_t type = read32(copy.bytes.data(), copy.bytes.size(), 0);
  if (type == 0 || type > 34) return kPromptStatusBadType;
  Status s;
  *toDispatch = answerRecord(copy.bytes, answer, &s);
  if (s != kStatusSuccess) {
    logPrintf(kExtensionTraceCategory, kEvtLevelWarning,
              "Auth prompt answer of type %u refused: a key holds the wrong kind of value", type);
    return s;  // the request stays pending for a well-formed answer
  }
  dropPending();
  return kStatusSuccess;
}

// The stored credentials of the profile as an answer (type 16).
nlohmann::json storedCredentials() {
  nlohmann::json a = nlohmann::json::object();
  a["AuthPromptType"] = 16;
  auto readString = [](const char* name, ConfigScope scope) -> std::optional<std::string> {
    SecureString s;
    if (configGetUtf8String(s, name, nullptr, scope) != kStatusSuccess) return std::nullopt;
    return std::string(s.c_str(), s.size());
  };
  std::optional<std::string> user;
  if ((user = readString("ProfileUser", ConfigScope::ProfileSettings))) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found user name in profile");
  } else if ((user = readString("UserKey", ConfigScope::Global))) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found user name in app config");
  } else if ((user = readString("UserKey", ConfigScope::ProfileSettings))) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found user name in vendor dictionary");
  }
  if (user) {
    if (*user == kDefaultUserSentinel) {
      logPrintf(kCredentialsCategory, kEvtLevelInfo, "Skipping legacy sentinal user value in profile");
    } else {
      logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found user name from configuration");
      a["AuthName"] = *user;
    }
  }
  std::optional<std::string> domain;
  if ((domain = readString("ProfileDomain", ConfigScope::Global))) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found domain in app config");
  } else if ((domain = readString("ProfileDomain", ConfigScope::ProfileSettings))) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found domain in vendor dictionary");
  }
  if (domain) a["AuthDomain"] = *domain;

  std::string password;
  bool havePassword = false;
  auto reference = configCopyBinary("ProfilePasswordRef", nullptr, ConfigScope::ProfileSettings);
  if (reference && !reference->empty()) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found password keychain reference in profile");
    platform::GenericPasswordItem item;
    const platform::GenericPasswordKey key{kAppGroupIdentifier, netext::kVpnPasswordService,
                                           std::string(reference->begin(), reference->end())};
    const auto keychain = platform::processKeychain();
    const platform::KeychainStatus ks =
        keychain ? keychain->copyGenericPassword(key, &item) : platform::kKeychainItemNotFound;
    const auto& data = item.data;
    if (ks != platform::kKeychainSuccess) {
      logPrintf(kCredentialsCategory, kEvtLevelError, "System error retrieving password from keychain: %d",
                static_cast<int>(ks));
    } else if (isValidUtf8(reinterpret_cast<const char*>(data.data()), data.size())) {
      password.assign(reinterpret_cast<const char*>(data.data()), data.size());
      havePassword = true;
    }
    if (!havePassword) logPrintf(kCredentialsCategory, kEvtLevelError, "Password could not be read from keychain");
  }
  if (!havePassword) {
    SecureString s;
    if (configGetEncryptedUtf8(s, "PasswordKey", nullptr, ConfigScope::Global, kProtectSetting) == kStatusSuccess) {
      logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found password in app config");
      havePassword = true;
    } else if (configGetEncryptedUtf8(s, "PasswordKey", nullptr, ConfigScope::ProfileSettings, kProtectSetting) ==
               kStatusSuccess) {
      logPrintf(kCredentialsCategory, kEvtLevelInfo, "Found password in vendor dictionary");
      havePassword = true;
    }
    if (havePassword) password.assign(s.c_str(), s.size());
  }
  if (havePassword) a["AuthPassword"] = password;
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
  if (a.contains("AuthName") && a.contains("AuthPassword")) {
    logPrintf(kCredentialsCategory, kEvtLevelInfo, "Trying profile credentials");
    a["SavePassword"] = "true";
  }
  return a;
}

void wipeAnswer(nlohmann::json& a) {
  auto it = a.find("AuthPassword");
  if (it != a.end() && it->is_string()) {
    auto& s = it->get_ref<std::string&>();
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
}

}  // namespace auth_prompt_bridge

Status handleAuthPromptRequest(const AuthPromptRecord* record) {
  using namespace auth_prompt_bridge;
  if (record == nullptr) return kStatusInvalidArg;
  const size_t length = kHead + record->dataLength;
  const uint32_t type = record->type;
  std::optional<WipedRecord> toDispatch;
  Status s = kStatusSuccess;
  {
    std::lock_guard<std::mutex> g(bridgeLock());
    if (void* old = VpnExtensionInfo::getPendingAuthRequest()) {
      if (type != 17) {
        uint32_t oldType;
        std::memcpy(&oldType, old, 4);
        logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Clear previous dialog request of type: 0x%02X with: 0x%02X",
                  oldType, type);
      }
      dropPending();
    }
    void* block = heapAlloc(utilityHeap(), length, 0);
    if (block == nullptr) return kStatusNoMemory;
    std::memcpy(block, record, length);
    VpnExtensionInfo::setPendingAuthRequest(block);
    const uint8_t* bytes = static_cast<const uint8_t*>(block);

    switch (type) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 12: case 23: case 25: case 27: case 30: case 32:
      case 33: case 34: {
        if (type == 1 || type == 2)
          logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt (credentials): Change password request.");
        if (type == 12) logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt (credentials): Sending prompt request.");
        if (type == 32) logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt (biometric  check): Sending prompt request.");
        auto d = authPromptDictionary(bytes, length);
        if (type == 12 && d && d->count("AuthError")) {
          if (const std::string* t = d->at("AuthError").as<std::string>())
            logPrintf(kCredentialsCategory, kEvtLevelDebug, "%s", t->c_str());
        }
        if (d) postAuthPrompt(*d);
        break;
      }
      case 16: {
        nlohmann::json answer = storedCredentials();
        s = respondLocked(answer, &toDispatch);
        wipeAnswer(answer);
        break;
      }
      case 17:
        withdrawAuthPrompt();
        break;
      case 22:
      case 28: {
        auto reference = configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings);
        const bool hasCert = reference && !reference->empty();
        if (hasCert) {
          KeychainIdentity identity;
          KeychainErrorText error;
          if (certCopyIdentity(&identity, &*reference, &error) != kStatusSuccess)
            logPrintf(kCredentialsCategory, kEvtLevelWarning, "Configured user certificate could not be read from keychain.");
        }
        logPrintf(kCredentialsCategory, kEvtLevelDebug, "Auth prompt noninteractive (cert): hasCert=%d, deviceAuth=%d",
                  hasCert ? 1 : 0, type == 28 ? 1 : 0);
        nlohmann::json answer = {{"AuthPromptType", type}};
        s = respondLocked(answer, &toDispatch);
        break;
      }
      default:
        s = kPromptStatusBadType;
        break;
    }
    if (s != kStatusSuccess) {
      logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Failed to handle dialog request of type: 0x%04x, status: 0x%08x",
                type, static_cast<uint32_t>(s));
      dropPending();
    }
  }
  if (toDispatch) dispatchRecord(*toDispatch);
  return s;
}

Status authPromptReceived(const void* record, uint32_t length) {
  if (record == nullptr || length < prompt_layout::kHead) return kStatusInvalidArg;
  uint32_t dataLength;
  std::memcpy(&dataLength, static_cast<const uint8_t*>(record) + 24, 4);
  if (dataLength > length - prompt_layout::kHead) {
    logPrintf(kExtensionTraceCategory, kEvtLevelWarning, "Auth prompt of %u bytes claims %u data bytes", length,
              dataLength);
    return kStatusInvalidArg;
  }
  return handleAuthPromptRequest(static_cast<const AuthPromptRecord*>(record));
}

Status handleAuthPromptResponse(void* pendingRequest, const nlohmann::json& answer) {
  using namespace auth_prompt_bridge;
  std::optional<WipedRecord> toDispatch;
  Status s;
  {
    std::lock_guard<std::mutex> g(bridgeLock());
    if (pendingRequest == nullptr || pendingRequest != VpnExtensionInfo::getPendingAuthRequest())
      return kStatusSuccess;  // nothing pending, or answered already
    s = respondLocked(answer, &toDispatch);
    if (s == kPromptStatusBadType) dropPending();
  }
  if (toDispatch) dispatchRecord(*toDispatch);
  return s;
}

void handleAuthPromptCancel(void* pendingRequest) {
  using namespace auth_prompt_bridge;
  WipedRecord record;
  {
    std::lock_guard<std::mutex> g(bridgeLock());
    void* pending = VpnExtensionInfo::getPendingAuthRequest();
    if (pendingRequest == nullptr || pendingRequest != pending) return;
    record.bytes.assign(static_cast<uint8_t*>(pending), static_cast<uint8_t*>(pending) + recordLength(pending));
    dropPending();
  }
  write32(record.bytes, 0, kDisconnectType);
  write32(record.bytes, kEventWord, eventCode(AuthEventCode::DLG_USER_DISCONNECT));
  dispatchRecord(record);
}

std::optional<PendingPromptSummary> pendingPromptSummary() {
  using namespace auth_prompt_bridge;
  std::lock_guard<std::mutex> g(bridgeLock());
  const void* pending = VpnExtensionInfo::getPendingAuthRequest();
  if (pending == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(pending);
  const size_t length = recordLength(pending);
  const auto d = authPromptDictionary(bytes, length);
  if (!d) return std::nullopt;
  PendingPromptSummary summary;
  summary.type = read32(bytes, length, 0);
  if (const auto error = d->find("AuthError"); error != d->end()) {
    if (const std::string* text = error->second.as<std::string>()) summary.reason = *text;
    // A failure status (not a notice such as an expired password's) says
    // the earlier answer was refused.
    summary.refused = (read32(bytes, length, prompt_layout::kFailureStatus) & 0x80000000u) != 0;
  }
  return summary;
}

void setAuthPromptDispatcher(AuthPromptDispatcher dispatcher) {
  std::lock_guard<std::mutex> g(auth_prompt_bridge::bridgeLock());
  auth_prompt_bridge::dispatcherSlot() = std::move(dispatcher);
}

void installAuthPromptHooks(IpcDispatchHooks& hooks) {
  hooks.authPromptResponse = [](void* pending, const nlohmann::json& answer) {
    (void)handleAuthPromptResponse(pending, answer);
  };
  hooks.authPromptCancel = [](void* pending) { handleAuthPromptCancel(pending); };
}

}  // namespace krv
