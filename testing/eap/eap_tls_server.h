// A scripted EAP-TLS server for tests, written directly on OpenSSL with its
// own framing (flags, TLS Message Length, fragments, ACKs). It answers a
// client's EAP-Responses with the next EAP-Request, then EAP-Success or
// EAP-Failure, and can produce what a real server does not on demand: the
// TLS 1.3 Commitment Message, stray application data, odd fragment sizes.
// Its exporter and randoms let a test check the client's keys.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krv::testing {

struct EapTlsServerConfig {
  std::vector<uint8_t> certificate;               // DER of the server's leaf
  EVP_PKEY* key = nullptr;                        // its key (borrowed)
  std::vector<std::vector<uint8_t>> chain;        // DER certificates sent after the leaf
  std::vector<std::vector<uint8_t>> clientCas;    // non-empty: a client certificate is required and verified
  int minVersion = 0x0303;                        // TLS 1.2
  int maxVersion = 0x0303;
  int securityLevel = -1;                         // -1: the configuration's
  size_t fragmentSize = 1020;
  uint8_t eapType = 13;
  bool lengthOnEveryFirstFragment = false;        // L also on unfragmented requests
  bool commitmentMessage = true;                  // TLS 1.3: send the one zero byte
  std::vector<uint8_t> strayApplicationData;      // sent after the handshake instead
  bool noTickets = true;
  // PEAP: the version bits of every request, and the tunnelled requests sent
  // in turn once the handshake is done (each after the client's previous
  // answer); when they run out the server ends with Success.
  uint8_t peapVersion = 0;
  std::vector<std::vector<uint8_t>> innerRequests;
  // Or made on demand (index of the request; empty: no more), for requests
  // that depend on the session's keys.
  std::function<std::vector<uint8_t>(size_t)> innerRequestMaker;
  // TLS 1.2: before the tunnelled request of this index the server asks the
  // client to renegotiate (a HelloRequest in a request of its own); the
  // request follows the client's answer.
  size_t renegotiateBefore = SIZE_MAX;
};

class EapTlsServer {
 public:
  using Bytes = std::vector<uint8_t>;
  explicit EapTlsServer(const EapTlsServerConfig& config);
  ~EapTlsServer();
  EapTlsServer(const EapTlsServer&) = delete;
  EapTlsServer& operator=(const EapTlsServer&) = delete;

  // The EAP-Request/TLS Start.
  Bytes start();
  // A new TLS connection on the same context (a ticket it issued resumes
  // there), with `innerRequestMaker` as the next tunnelled script; the
  // conversation starts again with start().
  void restart(std::function<Bytes(size_t)> innerRequestMaker);
  bool resumed() const;
  // The next request for the client's response: a TLS fragment, an ACK, or
  // EAP-Success (code 3) / EAP-Failure (code 4) at the end.
  Bytes respond(const Bytes& response);

  bool succeeded() const { return success_; }
  bool failed() const { return failure_; }
  bool handshakeDone() const;
  std::string version() const;
  // The exporter (RFC 5705 / RFC 8446); `useContext` false exports without one.
  Bytes exportKey(const std::string& label, const Bytes& context, bool useContext, size_t length) const;
  Bytes clientRandom() const;
  Bytes serverRandom() const;
  // Every TLS flight the server produced, whole (fuzz seeds).
  const std::vector<Bytes>& flights() const { return flights_; }
  // The client's TLS messages as they were reassembled.
  const std::vector<Bytes>& clientMessages() const { return clientMessages_; }
  // What the client sent inside the tunnel, decrypted, in order.
  const std::vector<Bytes>& innerResponses() const { return innerResponses_; }
  // Whether the client presented a certificate.
  bool clientCertificateSeen() const;
  // The client's ClientHello messages the server has read (more than one: a
  // renegotiation).
  size_t clientHellos() const { return clientHellos_; }
  // The server's fatal TLS error, if any.
  const std::string& error() const { return error_; }

 private:
  Bytes nextFragment();
  Bytes request(uint8_t flags, const Bytes& data);
  Bytes finish(uint8_t code);
  void takeOutput();

  EapTlsServerConfig config_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  uint8_t id_ = 0;
  Bytes pending_;
  size_t pendingPos_ = 0;
  Bytes reassembly_;
  size_t expected_ = 0;
  bool appDataSent_ = false;
  bool success_ = false;
  bool failure_ = false;
  bool failing_ = false;
  std::string error_;
  std::vector<Bytes> flights_;
  std::vector<Bytes> clientMessages_;
  std::vector<Bytes> innerResponses_;
  size_t innerNext_ = 0;
  bool renegotiationAsked_ = false;
  size_t clientHellos_ = 0;
  Bytes sendInnerOrSucceed();
};

}  // namespace krv::testing
