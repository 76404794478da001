#include "platform/stream/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace krv::platform {

struct TlsClient::Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  TlsPeerCheck check;
  std::optional<TlsTrustFailure> refusal;  // the peer check's answer
  ~Session() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace tls_client_impl {

std::vector<uint8_t> derOf(X509* cert) {
  std::vector<uint8_t> out;
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<size_t>(length));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// OpenSSL's whole chain verification, replaced by the owner's check.
int checkPeer(X509_STORE_CTX* store, void* arg) {
  auto* session = static_cast<TlsClient::Session*>(arg);
  std::vector<CertificateDer> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) chain.push_back(derOf(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (cert != leaf && (!leaf || X509_cmp(cert, leaf) != 0)) chain.push_back(derOf(cert));
    }
  }
  session->refusal = session->check ? session->check(chain) : std::nullopt;
  if (session->refusal) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

std::string lastErrorText() {
  char text[256] = {};
  const unsigned long e = ERR_peek_last_error();
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return e ? text : "";
}

}  // namespace tls_client_impl

using namespace tls_client_impl;

TlsPeerCheck defaultTlsPeerCheck(const std::string& host) {
  return [host](const std::vector<CertificateDer>& chain) -> std::optional<TlsTrustFailure> {
    TlsTrust trust(chain, host);
    TlsTrustFailure failure;
    if (trust.evaluate(&failure)) return std::nullopt;
    return failure;
  };
}

std::unique_ptr<TlsClient> TlsClient::create(int fd, const std::string& serverName, TlsPeerCheck check) {
  std::unique_ptr<TlsClient> client(new TlsClient());
  client->session_ = std::make_unique<Session>();
  Session& s = *client->session_;
  s.check = std::move(check);
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(s.ctx, checkPeer, &s);
  SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl || SSL_set_fd(s.ssl, fd) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_connect_state(s.ssl);
  if (!serverName.empty() && !hostIsAddressLiteral(serverName)) SSL_set_tlsext_host_name(s.ssl, serverName.c_str());
  ERR_clear_error();
  return client;
}

TlsClient::~TlsClient() = default;

TlsClient::Progress TlsClient::classify(int result, bool reading, bool* atEnd) {
  const int error = SSL_get_error(session_->ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ: ERR_clear_error(); return Progress::kWantRead;
    case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return Progress::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      if (reading && atEnd) {
        *atEnd = true;
        return Progress::kDone;
      }
      failure_ = {kTlsErrorClosedAbort, "the server closed the TLS session"};
      return Progress::kFailed;
    default: break;
  }
  if (session_->refusal) {
    failure_ = *session_->refusal;
    ERR_clear_error();
    return Progress::kFailed;
  }
  const int savedErrno = errno;
  std::string text = lastErrorText();
  if (error == SSL_ERROR_SYSCALL && text.empty()) {
    text = savedErrno ? std::string("socket error: ") + std::strerror(savedErrno) : "the server closed the connection";
  }
  const bool closed = error == SSL_ERROR_SYSCALL || text.find("unexpected eof") != std::string::npos;
  failure_ = {closed ? kTlsErrorClosedAbort : kTlsErrorProtocol, text.empty() ? "TLS failure" : text};
  return Progress::kFailed;
}

TlsClient::Progress TlsClient::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(session_->ssl);
  if (r == 1) return Progress::kDone;
  return classify(r, false, nullptr);
}

TlsClient::Io TlsClient::read(uint8_t* buffer, size_t length) {
  Io io;
  if (length == 0) return io;
  ERR_clear_error();
  size_t got = 0;
  const int r = SSL_read_ex(session_->ssl, buffer, length, &got);
  if (r == 1) {
    io.count = got;
    return io;
  }
  io.progress = classify(r, true, &io.atEnd);
  return io;
}

TlsClient::Io TlsClient::write(const uint8_t* data, size_t length) {
  Io io;
  if (length == 0) return io;
  ERR_clear_error();
  size_t put = 0;
  const int r = SSL_write_ex(session_->ssl, data, length, &put);
  if (r == 1) {
    io.count = put;
    return io;
  }
  io.progress = classify(r, false, nullptr);
  return io;
}

size_t TlsClient::pending() const { return static_cast<size_t>(SSL_pending(session_->ssl)); }

void TlsClient::shutdown() {
  ERR_clear_error();
  SSL_shutdown(session_->ssl);
  ERR_clear_error();
}

}  // namespace krv::platform
