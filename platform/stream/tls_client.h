// TlsClient: the client side of TLS (OpenSSL 3) over a connected,
// non-blocking TCP socket, for both TCP transports of the HTTP client (the
// socket streams outside the tunnel and the connection through it). The
// server name goes out as SNI (not for an address literal); the server's
// chain is judged once during the handshake by the caller's peer check, and
// a refusal ends the handshake at once with the check's status code.
//
// Every call is non-blocking and says what it waits for (readable or
// writable socket). Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream/tls_trust.h"

namespace krv::platform {

// Judges the server's chain (leaf first): nothing accepts it, a failure
// refuses it and ends the handshake with that failure.
using TlsPeerCheck = std::function<std::optional<TlsTrustFailure>(const std::vector<CertificateDer>& chain)>;

// The default judgement: the chain against the system anchors for `host`.
TlsPeerCheck defaultTlsPeerCheck(const std::string& host);

class TlsClient {
 public:
  enum class Progress { kDone, kWantRead, kWantWrite, kFailed };
  struct Io {
    size_t count = 0;  // bytes moved
    Progress progress = Progress::kDone;
    bool atEnd = false;  // read: the server ended the TLS session in order
  };

  // Null when OpenSSL cannot make the session.
  static std::unique_ptr<TlsClient> create(int fd, const std::string& serverName, TlsPeerCheck check);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // One step of the handshake.
  Progress handshake();
  // After the handshake. kDone with count 0 and !atEnd never happens for a
  // read: no bytes is kWantRead (or kWantWrite).
  Io read(uint8_t* buffer, size_t length);
  // Partial writes are allowed; a write that waited must be repeated with the
  // same bytes in front.
  Io write(const uint8_t* data, size_t length);
  // Decrypted bytes waiting inside the session.
  size_t pending() const;
  // Sends the closing alert, best effort.
  void shutdown();

  // The failure after kFailed.
  const TlsTrustFailure& failure() const { return failure_; }

  struct Session;  // the OpenSSL objects (tls_client.cpp)

 private:
  TlsClient() = default;
  Progress classify(int result, bool reading, bool* atEnd);

  std::unique_ptr<Session> session_;
  TlsTrustFailure failure_;
};

}  // namespace krv::platform
