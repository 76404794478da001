// KRVBiometrics: the biometric check a prompt of type 32 asks for. The
// extension wants the person at the device to prove presence with the
// device's sensor before it authenticates; the check runs through a
// LocalAuthenticator (on Linux fprintd's fingerprint verification, ui/qt)
// and the prompt is answered with its outcome in "EventID": 103 passed, 80
// failed. Every path answers exactly once, from the main queue, with a copy
// of the whole prompt in which only "EventID" changed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace krv::app {

// The policies a check may ask for.
inline constexpr int kLAPolicyDeviceOwnerAuthenticationWithBiometrics = 1;
inline constexpr int kLAPolicyDeviceOwnerAuthentication = 2;

// Error codes of a local authentication.
inline constexpr int kLAErrorAuthenticationFailed = -1;
inline constexpr int kLAErrorUserCancel = -2;
inline constexpr int kLAErrorBiometryNotAvailable = -6;
inline constexpr int kLAErrorBiometryNotEnrolled = -7;

// The check's outcomes as the extension's authentication events.
inline constexpr int64_t kBiometricEventSuccess = 103;
inline constexpr int64_t kBiometricEventFailure = 80;

struct LocalAuthError {
  int code = 0;
  std::string description;
};

// One local-authentication context.
class LocalAuthenticator {
 public:
  using Reply = std::function<void(bool success, const std::optional<LocalAuthError>& error)>;
  virtual ~LocalAuthenticator() = default;
  // Whether `policy` can be evaluated on this device; `error` says why not.
  virtual bool canEvaluatePolicy(int policy, std::optional<LocalAuthError>* error) = 0;
  // Asks the person; `reply` is called once, on any thread.
  virtual void evaluatePolicy(int policy, const std::string& reason, Reply reply) = 0;
};

// Makes a context; null when none can be made. The application installs
// the fprintd one; until then no context can be made.
using LocalAuthenticatorFactory = std::function<std::shared_ptr<LocalAuthenticator>()>;
void setLocalAuthenticatorFactory(LocalAuthenticatorFactory factory);

class KRVBiometrics {
 public:
  KRVBiometrics() = delete;
  // Returns at once; the answer is sent later on the main queue.
  static void processBiometricCheckWithData(const nlohmann::json& prompt);
};

}  // namespace krv::app
