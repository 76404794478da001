#include "app/ui/prompts/cert_auth_message.h"

#include <nlohmann/json.hpp>

#include "app/ui/prompts/auth_prompt_settings.h"
#include "localization/localizations.h"
#include "shared/string_utils.h"

namespace krv::app {

std::string KRVCertAuthMessage::messageFromResponseDictionary(const nlohmann::json& prompt,
                                                             std::optional<std::string>* error) {
  std::string text;
  if (const std::optional<std::string> authError = promptText(prompt, "AuthError")) {
    text = Localizations::CertificateRequiredWithError() + *authError;
    if (error) *error = authError;
  } else {
    text = Localizations::CertificateRequired();
  }
  text += "\n\n";
  if (promptText(prompt, "AuthCertFound") == "true") {
    const std::string summary =
        promptText(prompt, "AuthCertSummary").value_or(Localizations::CertificateCouldNotBeRead());
    text += Localizations::UsingCertificateFormat(summary);
    const std::optional<std::string> name = promptText(prompt, "AuthName");
    if (!KRVStringUtils::isNullOrEmptyString(name) && *name != summary)
      text += "\n" + Localizations::ForUserFormat(*name);
  } else {
    text += Localizations::CertificateNotFound();
  }
  return text;
}

}  // namespace krv::app
