// The authentication-prompt bridge of the extension: the engine's prompt
// record becomes the prompt dictionary the application fetches (IPC 1), the
// application's answer (IPC 2) is written into the pending record and handed
// back to the engine as the event the waiting binding expects, and the
// prompts that need no user (stored credentials, certificates without a
// dialog) are answered here from the profile and the keychain.
//
// At most one request is pending; a new request replaces it. Every copy of a
// record that may carry a password, passcode, PIN or token is wiped before it
// is freed. Answers are taken only for the request that is still pending, and
// the engine is called outside the bridge's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/plist/property_list.h"
#include "core/status.h"

struct AuthPromptRecord;

namespace krv {

struct IpcDispatchHooks;

// Statuses of the bridge.
inline constexpr Status kPromptStatusBadType = makeStatus(0x80000010);

// Called by the engine for every prompt (notification 28): `record` holds
// its head and `dataLength` data bytes.
Status handleAuthPromptRequest(const AuthPromptRecord* record);
// The session core's delivery of notification 28: `length` bytes that must
// hold a whole record (kStatusInvalidArg otherwise, and nothing changes).
Status authPromptReceived(const void* record, uint32_t length);
// Applies the application's answer to the pending request. Nothing happens
// when `pendingRequest` is null or no longer the pending request.
Status handleAuthPromptResponse(void* pendingRequest, const nlohmann::json& answer);
// Turns the pending request into a disconnect (type 24, event 80) for the engine.
void handleAuthPromptCancel(void* pendingRequest);

// The prompt dictionary of a record (`length` bytes in all), or nothing for
// a type that has none. Reads no more than `length` bytes.
std::optional<platform::PlistValue::Dictionary> authPromptDictionary(const uint8_t* record, size_t length);

// The prompt the session waits on, as a control client tells it: what the
// user is asked for and, when an earlier answer was refused, why.
struct PendingPromptSummary {
  uint32_t type = 0;         // the prompt's type (12: user name and password)
  bool refused = false;      // it follows a refusal of the credentials
  std::string reason;        // the text that explains the earlier failure; may be empty
};
// The pending prompt that waits for a user's answer; nothing when none
// waits (answered prompts and those the bridge answers itself never wait).
std::optional<PendingPromptSummary> pendingPromptSummary();

// Where answered records go: the engine's authPromptResponseDispatch unless
// replaced (tests record them). Null restores the engine.
using AuthPromptDispatcher = std::function<Status(const uint8_t* record, uint32_t length)>;
void setAuthPromptDispatcher(AuthPromptDispatcher dispatcher);

// Sets the dispatcher's answer and cancel hooks to this bridge.
void installAuthPromptHooks(IpcDispatchHooks& hooks);

// The offsets of the records' fields, from the start of the record.
namespace prompt_layout {
constexpr size_t kHead = 28;
constexpr size_t kEventWord = 28;
constexpr size_t kTextField = 512;  // 256 UTF-16 units
// Change password (1, 2).
constexpr size_t kChangeUser = 36, kChangeDomain = 548, kChangeOldPassword = 1060, kChangeNewPassword = 1572;
// Logon notice (3).
constexpr size_t kNoticeUnits = 32, kNoticeText = 36;
// Passcode and new PIN (4, 5, 6).
constexpr size_t kPasscode = 32, kNewPinInfo = 544;
// Generic token (7).
constexpr size_t kTokenUser = 36, kTokenPromptUnits = 544, kTokenPrompt = 548;
// User name and password (12, 16).
constexpr size_t kFailureStatus = 32, kFailureCode = 36;
constexpr size_t kCredsUser = 40, kCredsDomain = 552, kCredsPassword = 1064, kCredsNoKeys = 2600,
                 kCredsAllowSaved = 2601, kCredsSave = 2602;
// User name and passcode (23).
constexpr size_t kOtpTypeChanged = 41, kOtpUser = 42, kOtpPasscode = 554, kOtpTokenName = 1066, kOtpNoKeys = 1578;
// Certificates (22, 25, 27, 28).
constexpr size_t kCertUser = 40, kCertReference = 552;
// User name only (30).
constexpr size_t kNameUser = 40, kNameNoKeys = 552;
// Biometric check (32).
constexpr size_t kBiometricRequired = 32;
// Web logins (33, 34): flags at 32, four (offset, byte length) places at 36.
constexpr size_t kWebFlush = 33, kWebPlaces = 36, kWebAnswerBytes = 36, kWebAnswerText = 40;
}  // namespace prompt_layout

}  // namespace krv
