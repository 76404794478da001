// TlsTrust: our stand-in for the platform's trust object of a TLS server: the
// server's certificate chain evaluated for one host name against anchor
// certificates, with the failures a user may accept ("recoverable": an
// unknown root, a date outside the validity, another host name) told apart
// from those nobody may (a bad signature, an unreadable certificate, any
// other fault of the chain).
//
// The TLS transports of the HTTP client use it two ways: as the default
// evaluation of a handshake (the chain against the keychain's system
// anchors, the host name matched exactly or by a whole-label wildcard), and
// as the object a transport hands back after deciding trust itself (anchored
// to the server's own chain, its recoverable failures overridden). Failures
// carry the platform's TLS status codes, which the transports turn into
// their error cases.
//
// Owned by the stream layer; a trust object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/keychain/trust.h"

namespace krv::platform {

// TLS status codes of a failed handshake or evaluation.
constexpr int32_t kTlsErrorProtocol = -9800;          // the handshake failed for another reason
constexpr int32_t kTlsErrorClosedAbort = -9806;       // the peer ended the connection during the handshake
constexpr int32_t kTlsErrorChainInvalid = -9807;      // another host name, or another fault of the chain
constexpr int32_t kTlsErrorBadCertificate = -9808;    // a bad signature, an unreadable certificate, a refused peer
constexpr int32_t kTlsErrorUnknownRootCert = -9812;   // the chain ends at a root that is no anchor
constexpr int32_t kTlsErrorCertExpired = -9814;
constexpr int32_t kTlsErrorCertNotYetValid = -9815;

// Trust results, as the platform numbers them.
enum class TlsTrustResult : int32_t {
  kInvalid = 0,                  // not evaluated yet
  kProceed = 1,                  // trusted
  kRecoverableTrustFailure = 5,  // only failures a user may accept
  kFatalTrustFailure = 6,        // at least one failure nobody may accept
};

struct TlsTrustFailure {
  int32_t code = 0;
  std::string description;
};

class TlsTrust {
 public:
  // A trust object over `chain` (leaf first) with the server policy for
  // `host` (an address literal is matched against the certificate's
  // addresses). Until setAnchorCertificates, the anchors are `systemAnchors`.
  TlsTrust(std::vector<CertificateDer> chain, std::string host,
           TrustAnchorSource systemAnchors = TrustAnchorSource::fromEnvironment());

  // Adds these certificates as anchors; they alone count when
  // setAnchorCertificatesOnly(true), else the system anchors count as well.
  // False when one of them cannot be decoded (none is then added).
  bool setAnchorCertificates(const std::vector<CertificateDer>& anchors);
  void setAnchorCertificatesOnly(bool only) { anchorsOnly_ = only; }

  // Evaluates the chain at the process clock's wall time: true when it is
  // trusted; otherwise the failure that decides the result (a fatal one
  // before a recoverable one, else the first found) goes to `failure`.
  bool evaluate(TlsTrustFailure* failure = nullptr);
  TlsTrustResult trustResult() const { return result_; }

  // Accepts every recoverable failure the last evaluation found (the
  // platform's copy and set of the trust's exceptions): a later evaluation
  // ignores failures of those kinds.
  void acceptRecoverableFailures() { exceptions_ |= foundRecoverable_; }

  const std::vector<CertificateDer>& chain() const { return chain_; }
  const std::string& host() const { return host_; }

 private:
  std::vector<CertificateDer> chain_;
  std::string host_;
  TrustAnchorSource systemAnchors_;
  std::vector<CertificateDer> anchors_;
  bool anchorsOnly_ = false;
  uint32_t foundRecoverable_ = 0;  // kinds (bits) of the last evaluation's recoverable failures
  uint32_t exceptions_ = 0;        // kinds accepted
  TlsTrustResult result_ = TlsTrustResult::kInvalid;
};

// The lower-case hexadecimal SHA-256 of the certificate's DER bytes (64
// characters): the form of a certificate thumbprint.
std::string certificateSha256Hex(const CertificateDer& der);

// True for an IPv4 or IPv6 address literal (not a host name).
bool hostIsAddressLiteral(const std::string& host);

}  // namespace krv::platform
