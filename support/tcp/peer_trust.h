// How both TCP transports of the HTTP client judge a TLS server and name
// its failures: the platform's TLS status codes turned into the client's
// error cases, the certificate-thumbprint comparison, and the trust object
// a transport hands back once it has decided trust itself (anchored to the
// server's own chain besides the system anchors, its recoverable failures
// accepted: an unknown root, a date, another host name, never a bad
// signature or an unreadable certificate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/stream/tls_trust.h"
#include "support/http/krv_localized_network_error.h"

namespace krv::support {

// The error case of a stream's (or the tunnel connection's) error code:
// -9807 and -9813 untrusted, -9812 unknown root, -9814 expired, -9815 not
// yet valid, -9808, -9825 to -9829, -9831 and -9840 a certificate error,
// every other code (also one beyond 32 bits) a connection error.
KRVLocalizedNetworkError networkErrorForCode(int64_t code);

// True when the thumbprint's bytes, read as ASCII, are exactly the
// lower-case hexadecimal SHA-256 of the chain's first certificate (an
// upper-case thumbprint never matches); false for an empty chain.
bool thumbprintMatches(const std::vector<platform::CertificateDer>& chain, const std::vector<uint8_t>& thumbprint);

// A trust object for `host` over the chain with the chain itself as
// further anchors; when its evaluation fails with only recoverable
// failures they are accepted and it is evaluated once more. Failures of
// the steps are logged (EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR_*).
std::shared_ptr<platform::TlsTrust> makeAcceptingTrust(const std::vector<platform::CertificateDer>& chain,
                                                       const std::string& host);

}  // namespace krv::support
