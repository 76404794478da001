#include "app/ui/prompts/biometrics.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

namespace {

constexpr char kMethod[] = "+[KRVBiometrics processBiometricCheckWithData:]";

std::mutex g_factoryMu;
LocalAuthenticatorFactory g_factory;

std::shared_ptr<LocalAuthenticator> makeAuthenticator() {
  LocalAuthenticatorFactory f;
  {
    std::lock_guard<std::mutex> g(g_factoryMu);
    f = g_factory;
  }
  return f ? f() : nullptr;
}

// Sends the answer from the main queue (at once when none is running).
void sendFromMainQueue(nlohmann::json answer) {
  auto send = [answer = std::move(answer)] {
    KRVEventLog::instance().debug("Sending biometrics authorization response to the vpn");
    KRVAppIpc::sendAuthResponseWithData(answer, nullptr);
  };
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  if (!d || failed(d->mainQueue()->async(send))) send();
}

}  // namespace

void setLocalAuthenticatorFactory(LocalAuthenticatorFactory factory) {
  std::lock_guard<std::mutex> g(g_factoryMu);
  g_factory = std::move(factory);
}

void KRVBiometrics::processBiometricCheckWithData(const nlohmann::json& prompt) {
  KRVEventLog& log = KRVEventLog::instance();
  log.debug(std::string(kMethod) + " - start");
  nlohmann::json answer = prompt.is_object() ? prompt : nlohmann::json::object();
  const bool succeedIfNotEnrolled = answer.contains("SucceedIfNotEnrolled");

  std::shared_ptr<LocalAuthenticator> context = makeAuthenticator();
  if (!context) {
    log.debug(std::string(kMethod) + " - unable to allocate context");
  } else {
    int policy;
    if (succeedIfNotEnrolled) {
      log.debug("Setting biometric policy to LAPolicyDeviceOwnerAuthentication");
      policy = kLAPolicyDeviceOwnerAuthentication;
    } else {
      log.debug("Setting biometric policy to LAPolicyDeviceOwnerAuthenticationWithBiometrics");
      policy = kLAPolicyDeviceOwnerAuthenticationWithBiometrics;
    }
    std::optional<LocalAuthError> error;
    if (context->canEvaluatePolicy(policy, &error)) {
      log.debug("Biometric authorization is possible on this device - prompting the user");
      context->evaluatePolicy(
          policy, Localizations::BiometricsReason(),
          [answer, context](bool success, const std::optional<LocalAuthError>& err) mutable {
            KRVEventLog::instance().debug(std::string("Biometric authorization result is ") +
                                          (success ? "success" : "failure") + " " +
                                          (err ? err->description : std::string()));
            answer["EventID"] = success ? kBiometricEventSuccess : kBiometricEventFailure;
            sendFromMainQueue(std::move(answer));
          });
      return;
    }
    log.debug("Unable to evaluate biometric context");
    if (error) log.debug("Error requesting biometric authorization: " + error->description);
  }
  log.debug(std::string(kMethod) + " - unable to perform the biometric cheeck");
  const int64_t event = succeedIfNotEnrolled ? kBiometricEventSuccess : kBiometricEventFailure;
  log.debug(std::string(kMethod) + " - setting the biometric cheeck bind event to " + std::to_string(event));
  answer["EventID"] = event;
  sendFromMainQueue(std::move(answer));
}

}  // namespace krv::app
