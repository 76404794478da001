#include "support/tcp/peer_trust.h"

#include <limits>

#include "support/logging/logger.h"

namespace krv::support {

KRVLocalizedNetworkError networkErrorForCode(int64_t code) {
  if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max()) {
    return KRVLocalizedNetworkError::connectionError;
  }
  switch (static_cast<int32_t>(code)) {
    case -9807:
    case -9813: return KRVLocalizedNetworkError::certificateErrorServerUntrusted;
    case -9812: return KRVLocalizedNetworkError::certificateErrorServerUnkownRoot;
    case -9814: return KRVLocalizedNetworkError::certificateErrorServerExpired;
    case -9815: return KRVLocalizedNetworkError::certificateErrorServerNotYetValid;
    case -9808:
    case -9825:
    case -9826:
    case -9827:
    case -9828:
    case -9829:
    case -9831:
    case -9840: return KRVLocalizedNetworkError::certificateError;
    default: return KRVLocalizedNetworkError::connectionError;
  }
}

bool thumbprintMatches(const std::vector<platform::CertificateDer>& chain, const std::vector<uint8_t>& thumbprint) {
  if (chain.empty()) return false;
  std::string text;
  for (uint8_t b : thumbprint) {
    if (b > 0x7F) return false;
    text.push_back(static_cast<char>(b));
  }
  return text == platform::certificateSha256Hex(chain.front());
}

std::shared_ptr<platform::TlsTrust> makeAcceptingTrust(const std::vector<platform::CertificateDer>& chain,
                                                       const std::string& host) {
  auto trust = std::make_shared<platform::TlsTrust>(chain, host);
  if (!trust->setAnchorCertificates(chain)) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_SETTING_ANCHOR);
  }
  trust->setAnchorCertificatesOnly(false);
  platform::TlsTrustFailure failure;
  if (trust->evaluate(&failure)) return trust;
  Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_EVALUATING_TRUST, failure.description);
  if (trust->trustResult() == platform::TlsTrustResult::kRecoverableTrustFailure) {
    trust->acceptRecoverableFailures();
    if (!trust->evaluate(&failure)) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_EVALUATING_TRUST, failure.description);
    }
  }
  return trust;
}

}  // namespace krv::support
