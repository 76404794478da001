#include "testing/eap/eap_tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace krv::testing {

namespace {

X509* eapTlsServerCert(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw std::runtime_error("scripted EAP-TLS server: bad certificate");
  return cert;
}

std::string eapTlsServerErrors() {
  std::string text;
  char buffer[256];
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// Counts the ClientHello messages the server reads.
void eapTlsServerMessage(int writing, int, int contentType, const void* buf, size_t length, SSL*, void* arg) {
  if (!writing && contentType == 22 && length > 0 && static_cast<const uint8_t*>(buf)[0] == 1)
    ++*static_cast<size_t*>(arg);
}

}  // namespace

EapTlsServer::EapTlsServer(const EapTlsServerConfig& config) : config_(config) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("scripted EAP-TLS server: no context");
  if (config_.securityLevel >= 0) SSL_CTX_set_security_level(ctx_, config_.securityLevel);
  SSL_CTX_set_min_proto_version(ctx_, config_.minVersion);
  SSL_CTX_set_max_proto_version(ctx_, config_.maxVersion);
  if (config_.minVersion < 0x0303) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  if (config_.noTickets) {
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx_, 0);
  }
  X509* leaf = eapTlsServerCert(config_.certificate);
  SSL_CTX_use_certificate(ctx_, leaf);
  X509_free(leaf);
  SSL_CTX_use_PrivateKey(ctx_, config_.key);
  for (const auto& der : config_.chain) SSL_CTX_add0_chain_cert(ctx_, eapTlsServerCert(der));
  if (!config_.clientCas.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    for (const auto& der : config_.clientCas) {
      X509* ca = eapTlsServerCert(der);
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_msg_callback(ssl_, eapTlsServerMessage);
  SSL_set_msg_callback_arg(ssl_, &clientHellos_);
  SSL_set_accept_state(ssl_);
}

EapTlsServer::~EapTlsServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

EapTlsServer::Bytes EapTlsServer::request(uint8_t flags, const Bytes& data) {
  ++id_;
  const size_t n = 6 + data.size();
  const uint8_t version = config_.eapType == 25 ? static_cast<uint8_t>(config_.peapVersion & 7) : 0;
  Bytes p = {1, id_, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), config_.eapType,
             static_cast<uint8_t>(flags | version)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

EapTlsServer::Bytes EapTlsServer::finish(uint8_t code) {
  (code == 3 ? success_ : failure_) = true;
  ++id_;
  return {code, id_, 0, 4};
}

EapTlsServer::Bytes EapTlsServer::start() { return request(0x20, {}); }

void EapTlsServer::restart(std::function<Bytes(size_t)> innerRequestMaker) {
  SSL_free(ssl_);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  pending_.clear();
  pendingPos_ = 0;
  reassembly_.clear();
  expected_ = 0;
  appDataSent_ = success_ = failure_ = failing_ = false;
  config_.innerRequests.clear();
  config_.innerRequestMaker = std::move(innerRequestMaker);
  innerNext_ = 0;
  innerResponses_.clear();
}

bool EapTlsServer::resumed() const { return SSL_session_reused(ssl_) == 1; }

bool EapTlsServer::handshakeDone() const { return SSL_is_init_finished(ssl_); }

void EapTlsServer::takeOutput() {
  const size_t n = BIO_ctrl_pending(out_);
  if (n == 0) return;
  Bytes flight(n);
  BIO_read(out_, flight.data(), static_cast<int>(n));
  flights_.push_back(flight);
  pending_.insert(pending_.end(), flight.begin(), flight.end());
}

EapTlsServer::Bytes EapTlsServer::nextFragment() {
  const size_t left = pending_.size() - pendingPos_;
  const bool more = left > config_.fragmentSize;
  const size_t n = more ? config_.fragmentSize : left;
  uint8_t flags = 0;
  Bytes data;
  if (pendingPos_ == 0 && (more || config_.lengthOnEveryFirstFragment)) {
    flags |= 0x80;
    const size_t total = pending_.size();
    data = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 8),
            static_cast<uint8_t>(total)};
  }
  if (more) flags |= 0x40;
  data.insert(data.end(), pending_.begin() + static_cast<long>(pendingPos_),
              pending_.begin() + static_cast<long>(pendingPos_ + n));
  pendingPos_ += n;
  if (!more) {
    pending_.clear();
    pendingPos_ = 0;
  }
  return request(flags, data);
}

EapTlsServer::Bytes EapTlsServer::respond(const Bytes& response) {
  if (success_ || failure_) return {};
  // A response of our type: code 2, our identifier, the flags octet.
  if (response.size() < 6 || response[0] != 2 || response[1] != id_ || response[4] != config_.eapType)
    return finish(4);
  const uint8_t flags = response[5];
  size_t at = 6;
  if (flags & 0x80) {
    if (response.size() < 10) return finish(4);
    expected_ = static_cast<size_t>(response[6]) << 24 | static_cast<size_t>(response[7]) << 16 |
                static_cast<size_t>(response[8]) << 8 | response[9];
    at = 10;
  }
  const Bytes data(response.begin() + static_cast<long>(at), response.end());
  if (data.empty()) {
    // An ACK: the next fragment, or the end.
    if (!pending_.empty()) return nextFragment();
    if (failing_) return finish(4);
    if (handshakeDone()) return sendInnerOrSucceed();
    return finish(4);
  }
  if (!pending_.empty()) return finish(4);  // data while our fragments wait
  reassembly_.insert(reassembly_.end(), data.begin(), data.end());
  if (flags & 0x40) return request(0, {});  // ACK the fragment
  if (expected_ && reassembly_.size() != expected_) return finish(4);
  clientMessages_.push_back(reassembly_);
  BIO_write(in_, reassembly_.data(), static_cast<int>(reassembly_.size()));
  reassembly_.clear();
  expected_ = 0;
  if (handshakeDone()) {
    // Tunnelled data: everything it decrypts to, then the next request.
    Bytes plain(65536);
    size_t have = 0;
    for (;;) {
      const int n = SSL_read(ssl_, plain.data() + have, static_cast<int>(plain.size() - have));
      if (n <= 0) {
        const int err = SSL_get_error(ssl_, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          // A record the server cannot take: it fails, its errors off the
          // thread's queue (the client shares the thread).
          error_ = eapTlsServerErrors();
          return finish(4);
        }
        break;
      }
      have += static_cast<size_t>(n);
    }
    plain.resize(have);
    // A renegotiation's messages (or the client's refusal) decrypt to nothing.
    if (!plain.empty()) innerResponses_.push_back(plain);
    takeOutput();
    if (!pending_.empty()) return nextFragment();
    return sendInnerOrSucceed();
  }
  const int res = SSL_do_handshake(ssl_);
  if (res != 1) {
    const int err = SSL_get_error(ssl_, res);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      error_ = eapTlsServerErrors();
      failing_ = true;
    }
  }
  if (res == 1 && !appDataSent_) {
    appDataSent_ = true;
    if (!config_.strayApplicationData.empty()) {
      SSL_write(ssl_, config_.strayApplicationData.data(), static_cast<int>(config_.strayApplicationData.size()));
    } else if (SSL_version(ssl_) == TLS1_3_VERSION && config_.commitmentMessage) {
      const uint8_t zero = 0;
      SSL_write(ssl_, &zero, 1);
    }
  }
  takeOutput();
  if (!pending_.empty()) return nextFragment();
  if (failing_) return finish(4);
  // A handshake the client's flight finished (a resumed one): on to the tunnel.
  if (handshakeDone()) return sendInnerOrSucceed();
  return request(0, {});
}

EapTlsServer::Bytes EapTlsServer::sendInnerOrSucceed() {
  if (innerNext_ == config_.renegotiateBefore && !renegotiationAsked_) {
    renegotiationAsked_ = true;
    if (SSL_renegotiate(ssl_) == 1) SSL_do_handshake(ssl_);  // writes the HelloRequest
    takeOutput();
    if (!pending_.empty()) return nextFragment();
  }
  Bytes inner;
  if (config_.innerRequestMaker) {
    inner = config_.innerRequestMaker(innerNext_++);
    if (inner.empty()) return finish(3);
  } else {
    if (innerNext_ >= config_.innerRequests.size()) return finish(3);
    inner = config_.innerRequests[innerNext_++];
  }
  SSL_write(ssl_, inner.data(), static_cast<int>(inner.size()));
  takeOutput();
  return nextFragment();
}

std::string EapTlsServer::version() const { return SSL_get_version(ssl_); }

EapTlsServer::Bytes EapTlsServer::exportKey(const std::string& label, const Bytes& context, bool useContext,
                                            size_t length) const {
  Bytes out(length);
  if (SSL_export_keying_material(ssl_, out.data(), length, label.data(), label.size(),
                                 useContext ? context.data() : nullptr, useContext ? context.size() : 0,
                                 useContext ? 1 : 0) != 1)
    return {};
  return out;
}

EapTlsServer::Bytes EapTlsServer::clientRandom() const {
  Bytes out(32);
  out.resize(SSL_get_client_random(ssl_, out.data(), out.size()));
  return out;
}

EapTlsServer::Bytes EapTlsServer::serverRandom() const {
  Bytes out(32);
  out.resize(SSL_get_server_random(ssl_, out.data(), out.size()));
  return out;
}

bool EapTlsServer::clientCertificateSeen() const {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  X509_free(peer);
  return peer != nullptr;
}

}  // namespace krv::testing
