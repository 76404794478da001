// KRVCertAuthMessage: the informative text of the certificate alert. The
// extension looks up the profile's certificate itself and sends a prompt of
// type 25 or 27 that only reports what it found; this composes the report
// and tells whether it carries an error (the alert then offers "Retry").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace krv::app {

class KRVCertAuthMessage {
 public:
  KRVCertAuthMessage() = delete;
  // `error`, when given, receives "AuthError" when the prompt has one and is
  // left alone otherwise.
  static std::string messageFromResponseDictionary(const nlohmann::json& prompt, std::optional<std::string>* error);
};

}  // namespace krv::app
