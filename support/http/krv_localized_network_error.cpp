// Texts of the HTTP client's error cases.
#include "support/http/krv_localized_network_error.h"

#include "localization/localizations.h"

namespace krv::support {

std::string errorDescription(KRVLocalizedNetworkError error) {
  switch (error) {
    case KRVLocalizedNetworkError::certificateError: return Localizations::CertificateTrustFailed();
    case KRVLocalizedNetworkError::certificateErrorServerUnkownRoot:
      return Localizations::NSURLErrorServerCertificateHasUnknownRoot();
    case KRVLocalizedNetworkError::certificateErrorServerUntrusted:
      return Localizations::NSURLErrorServerCertificateUntrusted();
    case KRVLocalizedNetworkError::certificateErrorServerExpired:
      return Localizations::NSURLErrorServerCertificateHasBadDate();
    case KRVLocalizedNetworkError::certificateErrorServerNotYetValid:
      return Localizations::NSURLErrorServerCertificateNotYetValid();
    case KRVLocalizedNetworkError::connectionError: return Localizations::ConnectionError();
    case KRVLocalizedNetworkError::httpError: return Localizations::HttpError();
    case KRVLocalizedNetworkError::timedOut: return Localizations::ConnectionTimedOut();
  }
  return Localizations::ConnectionError();
}

std::string_view debugString(KRVLocalizedNetworkError error) {
  switch (error) {
    case KRVLocalizedNetworkError::certificateError: return "The certificate trust evaluation failed.";
    case KRVLocalizedNetworkError::certificateErrorServerUnkownRoot:
      return "The secure connection failed because the server\u2019s certificate has an unknown root";
    case KRVLocalizedNetworkError::certificateErrorServerUntrusted:
      return "The secure connection failed because the server\u2019s certificate is not trusted";
    case KRVLocalizedNetworkError::certificateErrorServerExpired:
      return "The secure connection failed because the server\u2019s certificate has an invalid date";
    case KRVLocalizedNetworkError::certificateErrorServerNotYetValid:
      return "The secure connection failed because the server\u2019s certificate is not yet valid";
    case KRVLocalizedNetworkError::connectionError: return "A connection error occurred.";
    case KRVLocalizedNetworkError::httpError: return "An HTTP error occurred.";
    case KRVLocalizedNetworkError::timedOut: return "The connection timed out.";
  }
  return "A connection error occurred.";
}

netext::ProviderError toProviderError(KRVLocalizedNetworkError error) {
  return {std::string(kKRVLocalizedNetworkErrorDomain), static_cast<int64_t>(error), errorDescription(error)};
}

}  // namespace krv::support
