// KRVLocalizedNetworkError: the error cases of the system's own HTTP client
// and its TCP transports. Transports report them to their delegates, the
// HTTP tasks hand them to their completions once, and the diagnostic tests
// and reporting show or log their texts. Each case has a user-facing
// description from the text catalogue (localized, English by default) and a
// fixed English debug text for the logs. Where an error crosses to the
// platform side it becomes a ProviderError in the domain
// "KRVLocalizedNetworkError" whose code is the case's position (0 to 7).
#pragma once

#include <string>
#include <string_view>

#include "system_vpn/provider_error.h"

namespace krv::support {

// In this order (the position is the error code).
enum class KRVLocalizedNetworkError {
  certificateError,                   // failed a check with no more precise case, or a thumbprint mismatch
  certificateErrorServerUnkownRoot,   // chains to an unknown root
  certificateErrorServerUntrusted,    // not trusted
  certificateErrorServerExpired,      // expired
  certificateErrorServerNotYetValid,  // not yet valid
  connectionError,                    // no connection, or a read or write failed
  httpError,                          // the HTTP exchange failed
  timedOut,                           // the connect time-out or an I/O wait ran out
};

// The case's text from the text catalogue: the user's language, else English.
std::string errorDescription(KRVLocalizedNetworkError error);
// The fixed English text of the case, for log records.
std::string_view debugString(KRVLocalizedNetworkError error);

// The error domain of the cases on the platform side.
inline constexpr std::string_view kKRVLocalizedNetworkErrorDomain = "KRVLocalizedNetworkError";
// The case as the platform carries errors: the domain above, the case's
// position as the code, errorDescription as the description.
netext::ProviderError toProviderError(KRVLocalizedNetworkError error);

}  // namespace krv::support
