#include "auth/supplicant/tls_openssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/wpa_shim.h"

// The callback record of a context (no configuration in this system: no
// event callback, no certificate events).
struct tls_callback_record {
  void (*event)(void* context, int type, const void* data) = nullptr;
  void* eventContext = nullptr;
  bool certificateEvents = false;
};

struct tls_context {
  SSL_CTX* ssl = nullptr;
  unsigned sessionLifetime = 0;
  std::string caFile;
  std::string checkCertSubject;
  tls_callback_record* callbacks = nullptr;
};

namespace {

constexpr uint32_t kConnHeartbeatAttack = 8;
constexpr uint32_t kConnSuccessData = 16;
constexpr uint32_t kConnClientHelloGenerated = 32;

}  // namespace

struct tls_connection {
  tls_context* owner = nullptr;
  SSL_CTX* sslContext = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  tls_callback_record callbacks;
  std::string subjectMatch, altSubjectMatch, suffixMatch, domainMatch, checkCertSubject;
  uint32_t readAlerts = 0;
  uint32_t writeAlerts = 0;
  uint32_t failed = 0;
  uint32_t state = 0;
  uint32_t flags = 0;
  uint8_t clientRandom[32] = {};
  uint8_t serverRandom[32] = {};
  // The server check: its verdict (kept across a resumed handshake), whether
  // it ran in the current handshake, and how often it ran in all.
  bool serverChecked = false;
  bool checkedThisHandshake = false;
  uint32_t checks = 0;
};

namespace {

struct TlsEngineGlobals {
  int users = 0;
  tls_callback_record* global = nullptr;
  int sessionIndex = -1;
};
TlsEngineGlobals& tlsGlobals() {
  static TlsEngineGlobals g;
  return g;
}

void tls_log_openssl_error(int level, const char* name, const char* text) {
  const unsigned long first = ERR_get_error();
  char buffer[256] = {};
  if (first) ERR_error_string_n(first, buffer, sizeof buffer);
  eap_debug_print(level, "OpenSSL: %s - %s %s", name, text, first ? buffer : "");
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    eap_debug_print(kMsgInfo, "OpenSSL: pending error: %s", buffer);
  }
}

int tls_drain_errors() {
  int count = 0;
  char buffer[256];
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    eap_debug_print(kMsgInfo, "TLS - SSL error: %s", buffer);
    ++count;
  }
  return count;
}

tls_connection* connOf(const SSL* ssl) { return static_cast<tls_connection*>(SSL_get_app_data(ssl)); }

void tls_info_cb(const SSL* ssl, int where, int ret) {
  eap_debug_print(kMsgExcessive, "SSL: (where=0x%x ret=0x%x)", where, ret);
  const char* role = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
  if (where & SSL_CB_LOOP) {
    eap_debug_print(kMsgDebug, "SSL: %s:%s", role, SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    tls_connection* conn = connOf(ssl);
    eap_debug_print(kMsgInfo, "SSL: SSL3 alert: %s:%s:%s",
                    (where & SSL_CB_READ) ? "read (remote end reported an error)"
                                          : "write (local SSL3 detected an error)",
                    SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    if ((ret >> 8) == SSL3_AL_FATAL && conn) {
      if (where & SSL_CB_READ)
        ++conn->readAlerts;
      else
        ++conn->writeAlerts;
    }
  } else if ((where & SSL_CB_EXIT) && ret <= 0) {
    eap_debug_print(kMsgDebug, "SSL: %s:%s in %s", role, ret == 0 ? "failed" : "error", SSL_state_string_long(ssl));
  }
}

const char* tls_content_type_name(int type) {
  switch (type) {
    case 20: return "change cipher spec";
    case 21: return "alert";
    case 22: return "handshake";
    case 23: return "application data";
    case 24: return "heartbeat";
    case 256: return "TLS header info";
    case 257: return "inner content type";
    default: return "?";
  }
}

const char* tls_handshake_type_name(int type) {
  switch (type) {
    case 0: return "hello request";
    case 1: return "client hello";
    case 2: return "server hello";
    case 3: return "hello verify request";
    case 4: return "new session ticket";
    case 5: return "end of early data";
    case 6: return "hello retry request";
    case 8: return "encrypted extensions";
    case 11: return "certificate";
    case 12: return "server key exchange";
    case 13: return "certificate request";
    case 14: return "server hello done";
    case 15: return "certificate verify";
    case 16: return "client key exchange";
    case 20: return "finished";
    case 21: return "certificate url";
    case 22: return "certificate status";
    case 23: return "supplemental data";
    case 24: return "key update";
    case 254: return "message hash";
    default: return "?";
  }
}

void tls_msg_cb(int write_p, int version, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  auto* conn = static_cast<tls_connection*>(arg);
  const auto* pos = static_cast<const uint8_t*>(buf);
  if (write_p == 2) {
    eap_debug_print(kMsgDebug, "OpenSSL: session ver=0x%x content_type=%d", version, content_type);
    wpa_hexdump_secret(kMsgMsgdump, "OpenSSL: Data", buf, len);
    return;
  }
  const char* detail = "";
  if (content_type == 22 && len > 0)
    detail = tls_handshake_type_name(pos[0]);
  else if (content_type == 257 && len == 1)
    detail = tls_content_type_name(pos[0]);
  eap_debug_print(kMsgDebug, "OpenSSL: %s ver=0x%x content_type=%d (%s/%s)", write_p ? "TX" : "RX", version,
                  content_type, tls_content_type_name(content_type), detail);
  wpa_hexdump_secret(kMsgMsgdump, "OpenSSL: Message", buf, len);
  if (content_type == 24 && len >= 3 && pos[0] == 1) {
    const size_t payload = static_cast<size_t>(pos[1]) << 8 | pos[2];
    if (payload + 3 > len) {
      eap_debug_print(kMsgError, "OpenSSL: Heartbeat attack detected");
      if (conn) conn->state |= kConnHeartbeatAttack;
    }
  }
}

// The server check. OpenSSL calls back per depth and per error; the check
// runs once per handshake, on the chain the server sent (and a connection
// has one handshake: renegotiation is off).
int tls_verify_chain_cb(int preverify, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tls_connection* conn = ssl ? connOf(ssl) : nullptr;
  if (!conn) return preverify;
  if (conn->checkedThisHandshake) return conn->serverChecked ? 1 : 0;
  conn->checkedThisHandshake = true;
  conn->serverChecked = false;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  if (!leaf) return 0;
  std::vector<X509*> chain{leaf};
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c == leaf || X509_cmp(c, leaf) == 0) continue;
    // A self-issued certificate ends what is handed on (the root is the
    // platform's to know).
    if (X509_check_issued(c, c) == X509_V_OK) break;
    chain.push_back(c);
  }
  std::vector<uint8_t> der;
  for (X509* c : chain) {
    const int n = i2d_X509(c, nullptr);
    if (n <= 0) return 0;
    const size_t at = der.size();
    der.resize(at + static_cast<size_t>(n));
    unsigned char* p = der.data() + at;
    i2d_X509(c, &p);
  }
  ++conn->checks;
  conn->serverChecked = shimValidateServerChain(conn->owner, der.data(), der.size());
  eap_debug_print(kMsgDebug, "TLS: server certificate chain (%zu certificates) %s", chain.size(),
                  conn->serverChecked ? "accepted" : "refused");
  return conn->serverChecked ? 1 : 0;
}

int tls_passwd_cb(char* buf, int size, int, void* password) {
  if (!password || size <= 0) return 0;
  const auto* text = static_cast<const char*>(password);
  const size_t n = std::min(std::strlen(text), static_cast<size_t>(size - 1));
  std::memcpy(buf, text, n);
  buf[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

tls_context* tls_init(const void*) {
  eap_debug_print(kMsgDebug, "tls_init");
  TlsEngineGlobals& g = tlsGlobals();
  auto* context = new (std::nothrow) tls_context;
  if (!context) return nullptr;
  if (g.users == 0) {
    crypto_load_providers();
    g.global = new (std::nothrow) tls_callback_record;
    if (!g.global) {
      delete context;
      return nullptr;
    }
    context->callbacks = g.global;
  } else {
    context->callbacks = new (std::nothrow) tls_callback_record;
    if (!context->callbacks) {
      delete context;
      return nullptr;
    }
  }
  ++g.users;
  auto undo = [&] {
    if (context->ssl) SSL_CTX_free(context->ssl);
    if (context->callbacks != g.global) delete context->callbacks;
    if (--g.users == 0) {
      delete g.global;
      g.global = nullptr;
    }
    delete context;
    return nullptr;
  };
  context->ssl = SSL_CTX_new(TLS_method());
  if (!context->ssl) return undo();
  // No SSLv3 and, unlike a permissive client, no servers without secure
  // renegotiation; TLS 1.2 is the floor unless an option lowers it. The
  // security level stays the system configuration's. No renegotiation
  // either: a server's HelloRequest is refused (a no_renegotiation warning),
  // so each connection has one handshake and one check of the server's
  // chain, which the verdict kept until shutdown relies on.
  SSL_CTX_set_options(context->ssl, SSL_OP_NO_SSLv3 | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(context->ssl, SSL_OP_LEGACY_SERVER_CONNECT);
  SSL_CTX_set_min_proto_version(context->ssl, TLS1_2_VERSION);
  SSL_CTX_set_mode(context->ssl, SSL_MODE_AUTO_RETRY);
  SSL_CTX_clear_mode(context->ssl, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_info_callback(context->ssl, tls_info_cb);
  SSL_CTX_set_app_data(context->ssl, context->callbacks);
  if (context->sessionLifetime == 0) SSL_CTX_set_session_cache_mode(context->ssl, SSL_SESS_CACHE_OFF);
  if (g.sessionIndex < 0) {
    g.sessionIndex = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (g.sessionIndex < 0) {
      tls_log_openssl_error(kMsgInfo, "tls_init", "Failed to create session ex-data index");
      return undo();
    }
  }
  const char* ciphers = "DEFAULT:!EXP:!LOW";
  if (SSL_CTX_set_cipher_list(context->ssl, ciphers) != 1) {
    tls_log_openssl_error(kMsgInfo, "tls_init", "Failed to set cipher string");
    eap_debug_print(kMsgError, "OpenSSL: Failed to set cipher string '%s'", ciphers);
    return undo();
  }
  return context;
}

void tls_deinit(tls_context* context) {
  if (!context) return;
  eap_debug_print(kMsgDebug, "tls_deinit");
  TlsEngineGlobals& g = tlsGlobals();
  if (context->callbacks != g.global) delete context->callbacks;
  SSL_CTX_free(context->ssl);
  if (--g.users == 0) {
    delete g.global;
    g.global = nullptr;
  }
  delete context;
}

tls_connection* tls_connection_init(tls_context* context) {
  if (!context) return nullptr;
  auto* conn = new (std::nothrow) tls_connection;
  if (!conn) return nullptr;
  conn->owner = context;
  conn->sslContext = context->ssl;
  conn->callbacks = *context->callbacks;
  conn->ssl = SSL_new(context->ssl);
  if (!conn->ssl) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_init", "Failed to initialize new SSL connection");
    delete conn;
    return nullptr;
  }
  SSL_set_app_data(conn->ssl, conn);
  SSL_set_msg_callback(conn->ssl, tls_msg_cb);
  SSL_set_msg_callback_arg(conn->ssl, conn);
  SSL_set_options(conn->ssl, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  SSL_clear_options(conn->ssl, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  conn->in = BIO_new(BIO_s_mem());
  if (!conn->in) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_init", "Failed to create a new BIO for ssl_in");
    SSL_free(conn->ssl);
    delete conn;
    return nullptr;
  }
  conn->out = BIO_new(BIO_s_mem());
  if (!conn->out) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_init", "Failed to create a new BIO for ssl_out");
    BIO_free(conn->in);
    SSL_free(conn->ssl);
    delete conn;
    return nullptr;
  }
  SSL_set_bio(conn->ssl, conn->in, conn->out);
  return conn;
}

void tls_connection_deinit(tls_context*, tls_connection* conn) {
  if (!conn) return;
  if (conn->state & kConnSuccessData) {
    SSL_set_quiet_shutdown(conn->ssl, 1);
    SSL_shutdown(conn->ssl);
  }
  SSL_free(conn->ssl);  // frees the BIOs and, with them, a proxy key's handle
  for (std::string* s : {&conn->subjectMatch, &conn->altSubjectMatch, &conn->suffixMatch, &conn->domainMatch,
                         &conn->checkCertSubject}) {
    forced_memzero(s->data(), s->size());
  }
  forced_memzero(conn->clientRandom, sizeof conn->clientRandom);
  forced_memzero(conn->serverRandom, sizeof conn->serverRandom);
  delete conn;
}

int tls_connection_established(tls_context*, tls_connection* conn) {
  return conn && SSL_is_init_finished(conn->ssl) ? 1 : 0;
}

int tls_connection_resumed(tls_context*, tls_connection* conn) {
  return conn && SSL_session_reused(conn->ssl) ? 1 : 0;
}

int tls_connection_shutdown(tls_context*, tls_connection* conn) {
  if (!conn) return -1;
  SSL_set_quiet_shutdown(conn->ssl, 1);
  SSL_shutdown(conn->ssl);
  conn->checkedThisHandshake = false;
  conn->state &= ~kConnClientHelloGenerated;
  return SSL_clear(conn->ssl) == 1 ? 0 : -1;
}

namespace {

wpabuf* openssl_get_appl_data(tls_connection* conn, size_t maxLength) {
  wpabuf* data = wpabuf_create(maxLength);
  if (!data) return nullptr;
  const int n = SSL_read(conn->ssl, data->buf, static_cast<int>(maxLength));
  if (n < 0) {
    const int err = SSL_get_error(conn->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
      eap_debug_print(kMsgDebug, "SSL: No Application Data included");
    else
      tls_log_openssl_error(kMsgInfo, "SSL_read", "Failed to read possible Application Data");
    wpabuf_release(data);
    return nullptr;
  }
  if (n == 0) {
    wpabuf_release(data);
    return nullptr;
  }
  data->used = static_cast<uint64_t>(n);
  wpa_hexdump_secret(kMsgMsgdump, "SSL: Application Data in Finished message", data->buf, data->used);
  return data;
}

// Everything OpenSSL left in the output BIO, in a buffer of exactly that size.
wpabuf* tls_read_output(tls_connection* conn, const char* what) {
  const size_t pending = BIO_ctrl_pending(conn->out);
  eap_debug_print(kMsgDebug, "SSL: %zu bytes pending from ssl_out", pending);
  wpabuf* out = wpabuf_create(pending);
  if (!out) {
    eap_debug_print(kMsgInfo, "SSL: Failed to allocate memory for handshake output (%zu bytes)", pending);
    if (BIO_reset(conn->out) <= 0) tls_log_openssl_error(kMsgInfo, what, "BIO_reset failed");
    return nullptr;
  }
  if (pending) {
    const int n = BIO_read(conn->out, out->buf, static_cast<int>(pending));
    if (n < 0 || static_cast<size_t>(n) != pending) {
      tls_log_openssl_error(kMsgInfo, what, "Handshake failed - BIO_read");
      if (BIO_reset(conn->out) <= 0) tls_log_openssl_error(kMsgInfo, what, "BIO_reset failed");
      wpabuf_release(out);
      return nullptr;
    }
    out->used = pending;
  }
  return out;
}

}  // namespace

wpabuf* tls_connection_handshake(tls_context*, tls_connection* conn, const wpabuf* in, wpabuf** applData) {
  if (applData) *applData = nullptr;
  if (!conn) return nullptr;
  const size_t inLength = in ? wpabuf_len(in) : 0;
  if (inLength && BIO_write(conn->in, wpabuf_head(in), static_cast<int>(inLength)) < 0) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_handshake", "Handshake failed - BIO_write");
    return nullptr;
  }
  const int res = SSL_connect(conn->ssl);
  if (res != 1) {
    const int err = SSL_get_error(conn->ssl, res);
    if (err == SSL_ERROR_WANT_READ) {
      eap_debug_print(kMsgDebug, "SSL: SSL_connect - want more data");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      eap_debug_print(kMsgDebug, "SSL: SSL_connect - want to write");
    } else {
      tls_log_openssl_error(kMsgInfo, "SSL_connect", "handshake step failed");
      ++conn->failed;
      if (!(conn->state & kConnClientHelloGenerated)) {
        eap_debug_print(kMsgInfo, "OpenSSL: Could not generate ClientHello");
        ++conn->writeAlerts;
        return nullptr;
      }
    }
  }
  if (conn->failed == 0) conn->state |= kConnClientHelloGenerated;
  wpabuf* out = tls_read_output(conn, "tls_connection_handshake");
  if (!out) return nullptr;
  wpabuf* appl = nullptr;
  if (!(conn->state & kConnHeartbeatAttack) && SSL_is_init_finished(conn->ssl)) {
    eap_debug_print(kMsgDebug, "OpenSSL: Handshake finished - resumed=%d", tls_connection_resumed(nullptr, conn));
    if (applData && inLength) appl = openssl_get_appl_data(conn, inLength + 100);
  }
  if (conn->state & kConnHeartbeatAttack) {
    eap_debug_print(kMsgError, "TLS: Heartbeat attack detected - do not send response");
    wpabuf_release(out);
    wpabuf_wipe_release(appl);
    return nullptr;
  }
  if (applData)
    *applData = appl;
  else
    wpabuf_wipe_release(appl);
  return out;
}

wpabuf* tls_connection_encrypt(tls_context*, tls_connection* conn, const wpabuf* plaintext) {
  if (!conn || !plaintext) return nullptr;
  if (BIO_reset(conn->in) <= 0 || BIO_reset(conn->out) <= 0) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_encrypt", "BIO_reset failed");
    return nullptr;
  }
  if (SSL_write(conn->ssl, wpabuf_head(plaintext), static_cast<int>(wpabuf_len(plaintext))) < 0) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_encrypt", "Encryption failed - SSL_write");
    return nullptr;
  }
  // All the records written (one plaintext may need several).
  return tls_read_output(conn, "tls_connection_encrypt");
}

wpabuf* tls_connection_decrypt(tls_context*, tls_connection* conn, const wpabuf* records) {
  if (!conn || !records) return nullptr;
  if (BIO_write(conn->in, wpabuf_head(records), static_cast<int>(wpabuf_len(records))) < 0) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_decrypt", "Decryption failed - BIO_write");
    return nullptr;
  }
  if (BIO_reset(conn->out) <= 0) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_decrypt", "BIO_reset failed");
    return nullptr;
  }
  const size_t capacity = 3 * (wpabuf_len(records) + 500);
  wpabuf* out = wpabuf_create(capacity);
  if (!out) return nullptr;
  // Every record of the message, until OpenSSL wants more input.
  for (;;) {
    const size_t room = capacity - out->used;
    if (room == 0) break;
    const int n = SSL_read(conn->ssl, out->buf + out->used, static_cast<int>(room));
    if (n > 0) {
      out->used += static_cast<uint64_t>(n);
      continue;
    }
    const int err = SSL_get_error(conn->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      eap_debug_print(kMsgDebug, "SSL: SSL_connect - want more data");
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN) break;
    tls_log_openssl_error(kMsgInfo, "tls_connection_decrypt", "Decryption failed - SSL_read");
    wpabuf_wipe_release(out);
    return nullptr;
  }
  if (conn->state & kConnHeartbeatAttack) {
    eap_debug_print(kMsgError, "TLS: Heartbeat attack detected - do not send response");
    wpabuf_wipe_release(out);
    return nullptr;
  }
  return out;
}

int tls_connection_get_random(tls_context*, tls_connection* conn, tls_random* out) {
  if (!conn || !out) return -1;
  std::memset(out, 0, sizeof *out);
  out->client_random = conn->clientRandom;
  out->client_random_len = SSL_get_client_random(conn->ssl, conn->clientRandom, sizeof conn->clientRandom);
  out->server_random = conn->serverRandom;
  out->server_random_len = SSL_get_server_random(conn->ssl, conn->serverRandom, sizeof conn->serverRandom);
  return 0;
}

int tls_connection_export_key(tls_context*, tls_connection* conn, const char* label, const uint8_t* contextBytes,
                              size_t contextLength, uint8_t* out, size_t outLength) {
  if (!conn || !label || !out) return -1;
  // No check, no keys: a server nobody vouched for gets nothing derived.
  if (!conn->serverChecked) {
    eap_debug_print(kMsgInfo, "TLS: no keying material before the server's chain is accepted");
    return -1;
  }
  static const uint8_t kEmpty[1] = {0};
  const int ok = SSL_export_keying_material(conn->ssl, out, outLength, label, std::strlen(label),
                                            contextBytes ? (contextLength ? contextBytes : kEmpty) : nullptr,
                                            contextBytes ? contextLength : 0, contextBytes ? 1 : 0);
  return ok == 1 ? 0 : -1;
}

namespace {
int copyName(const char* name, char* buffer, size_t size) {
  if (!name || !buffer || size == 0) return -1;
  const size_t n = std::min(std::strlen(name), size - 1);
  std::memcpy(buffer, name, n);
  buffer[n] = 0;
  return 0;
}
}  // namespace

int tls_get_version(tls_context*, tls_connection* conn, char* buffer, size_t size) {
  return conn ? copyName(SSL_get_version(conn->ssl), buffer, size) : -1;
}

int tls_get_cipher(tls_context*, tls_connection* conn, char* buffer, size_t size) {
  if (!conn) return -1;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(conn->ssl);
  return cipher ? copyName(SSL_CIPHER_get_name(cipher), buffer, size) : -1;
}

int tls_connection_get_failed(tls_context*, tls_connection* conn) {
  return conn ? static_cast<int>(conn->failed) : -1;
}

void tls_disable_rsa_pss(tls_context* context) {
  if (!context) return;
  eap_debug_print(kMsgDebug, "OpenSSL: disabling RSA-PSS due to lack of encryption support in certificate");
  SSL_CTX_set1_sigalgs_list(context->ssl, "RSA+SHA384:RSA+SHA512:RSA+SHA256");
}

bool tls_connection_server_checked(const tls_connection* conn) { return conn && conn->serverChecked; }

// --- parameters ---

namespace {

constexpr const char* kTss2PrivateKey = "-----BEGIN TSS2 PRIVATE KEY-----";
constexpr const char* kTss2KeyBlob = "-----BEGIN TSS2 KEY BLOB-----";

bool startsWith(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool platformReference(const char* name) {
  return startsWith(name, "card://") || startsWith(name, "hash://") || startsWith(name, "cert://") ||
         startsWith(name, "pkcs11:");
}

// Whether the named key file holds a TPM 2.0 wrapped key: only a regular
// file, opened without blocking, and no more than its first 64 KiB.
bool tls_is_tpm2_key(const char* name) {
  if (!name || !*name || platformReference(name)) return false;
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::vector<char> data(64 * 1024);
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  const size_t longest = std::max(std::strlen(kTss2PrivateKey), std::strlen(kTss2KeyBlob));
  std::vector<char> line(longest + 3 + 1);
  bool found = false;
  size_t start = 0;
  while (start < have && !found) {
    size_t end = start;
    while (end < have && data[end] != '\n') ++end;
    size_t n = end - start;
    if (n <= longest + 2) {
      std::memcpy(line.data(), data.data() + start, n);
      while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
      line[n] = 0;
      found = std::strcmp(line.data(), kTss2PrivateKey) == 0 || std::strcmp(line.data(), kTss2KeyBlob) == 0;
    }
    start = end + 1;
  }
  forced_memzero(line.data(), line.size());
  forced_memzero(data.data(), have);
  return found;
}

int tls_connection_client_cert(tls_connection* conn, const char* file, const uint8_t* blob, size_t length) {
  if (!file && !blob) return 0;
  if (!blob) {
    eap_debug_print(kMsgInfo, "OpenSSL: %s - OPENSSL_NO_STDIO", "tls_connection_client_cert");
    return -1;
  }
  if (SSL_use_certificate_ASN1(conn->ssl, blob, static_cast<int>(length)) == 1) {
    eap_debug_print(kMsgDebug, "OpenSSL: SSL_use_certificate_ASN1 --> OK");
    return 0;
  }
  tls_log_openssl_error(kMsgDebug, "tls_connection_client_cert", "SSL_use_certificate_ASN1 failed");
  BIO* bio = BIO_new_mem_buf(blob, static_cast<int>(length));
  if (!bio) return -1;
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!x509) {
    BIO_free(bio);
    tls_log_openssl_error(kMsgInfo, "tls_connection_client_cert", "no certificate in the blob");
    return -1;
  }
  int result = SSL_use_certificate(conn->ssl, x509) == 1 ? 0 : -1;
  X509_free(x509);
  if (result == 0) eap_debug_print(kMsgDebug, "OpenSSL: Found PEM encoded certificate from blob");
  while (result == 0) {
    X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!next) break;
    if (SSL_add0_chain_cert(conn->ssl, next) != 1) {
      X509_free(next);
      result = -1;
      break;
    }
    eap_debug_print(kMsgDebug, "OpenSSL: Added an additional certificate into the chain");
  }
  ERR_clear_error();  // the reader's end-of-data
  BIO_free(bio);
  if (result != 0) tls_log_openssl_error(kMsgInfo, "tls_connection_client_cert", "certificate refused");
  return result;
}

int tls_connection_private_key(tls_connection* conn, const char* name, const char* password, const uint8_t* blob,
                               size_t length) {
  if (!name && !blob) return 0;
  bool ok = false;
  if (blob) {
    static const struct {
      int type;
      const char* text;
    } kTypes[] = {{EVP_PKEY_RSA, "OpenSSL: SSL_use_PrivateKey_ASN1(EVP_PKEY_RSA) --> OK"},
                  {EVP_PKEY_DSA, "OpenSSL: SSL_use_PrivateKey_ASN1(EVP_PKEY_DSA) --> OK"},
                  {EVP_PKEY_EC, "OpenSSL: SSL_use_PrivateKey_ASN1(EVP_PKEY_EC) --> OK"}};
    for (const auto& t : kTypes) {
      if (SSL_use_PrivateKey_ASN1(t.type, conn->ssl, blob, static_cast<long>(length)) == 1) {
        eap_debug_print(kMsgDebug, "%s", t.text);
        ok = true;
        break;
      }
    }
    if (!ok) {
      BIO* bio = BIO_new_mem_buf(blob, static_cast<int>(length));
      EVP_PKEY* key =
          bio ? PEM_read_bio_PrivateKey(bio, nullptr, tls_passwd_cb, const_cast<char*>(password)) : nullptr;
      BIO_free(bio);
      if (key && SSL_use_PrivateKey(conn->ssl, key) == 1) {
        eap_debug_print(kMsgDebug, "OpenSSL: SSL_use_PrivateKey --> OK");
        ok = true;
      }
      EVP_PKEY_free(key);
    }
    if (!ok) eap_debug_print(kMsgDebug, "TLS: PKCS12 support disabled - cannot parse p12/pfx blobs");
  }
  if (!ok && name) {
    eap_debug_print(kMsgDebug, "OpenSSL: %s - OPENSSL_NO_STDIO", "tls_use_private_key_file");
    eap_debug_print(kMsgDebug, "TLS: PKCS12 support disabled - cannot read p12/pfx files");
    ok = tls_krcertapi_cert(conn, conn->ssl, conn->owner, name);
  }
  if (!ok) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_private_key", "Failed to load private key");
    return -1;
  }
  ERR_clear_error();
  if (SSL_check_private_key(conn->ssl) != 1) {
    tls_log_openssl_error(kMsgInfo, "tls_connection_private_key", "Private key failed verification");
    return -1;
  }
  eap_debug_print(kMsgDebug, "SSL: Private key loaded successfully");
  return 0;
}

int tls_set_conn_flags(tls_connection* conn, uint32_t flags, const char* ciphers) {
  SSL* ssl = conn->ssl;
  struct {
    uint32_t bit;
    uint64_t option;
  } const kOptions[] = {{TLS_CONN_DISABLE_SESSION_TICKET, SSL_OP_NO_TICKET},
                        {TLS_CONN_DISABLE_TLSv1_0, SSL_OP_NO_TLSv1},
                        {TLS_CONN_DISABLE_TLSv1_1, SSL_OP_NO_TLSv1_1},
                        {TLS_CONN_DISABLE_TLSv1_2, SSL_OP_NO_TLSv1_2},
                        {TLS_CONN_DISABLE_TLSv1_3, SSL_OP_NO_TLSv1_3}};
  for (const auto& o : kOptions) {
    if (flags & o.bit)
      SSL_set_options(ssl, o.option);
    else
      SSL_clear_options(ssl, o.option);
  }
  int minimum = 0;
  if (flags & TLS_CONN_ENABLE_TLSv1_0)
    minimum = TLS1_VERSION;
  else if (flags & TLS_CONN_ENABLE_TLSv1_1)
    minimum = TLS1_1_VERSION;
  else if (flags & TLS_CONN_ENABLE_TLSv1_2)
    minimum = TLS1_2_VERSION;
  if (minimum && SSL_set_min_proto_version(ssl, minimum) != 1) {
    eap_debug_print(kMsgInfo, "OpenSSL: Failed to set minimum TLS version");
    return -1;
  }
  // Only an explicit request for TLS 1.0 or 1.1 opens the door to old
  // servers: security level 0 and no secure-renegotiation requirement.
  if (flags & (TLS_CONN_ENABLE_TLSv1_0 | TLS_CONN_ENABLE_TLSv1_1)) {
    if (SSL_get_security_level(ssl) >= 1) SSL_set_security_level(ssl, 0);
    SSL_set_options(ssl, SSL_OP_LEGACY_SERVER_CONNECT);
  }
  if (ciphers && SSL_set_cipher_list(ssl, ciphers) != 1) {
    eap_debug_print(kMsgInfo, "OpenSSL: Failed to set openssl_ciphers '%s'", ciphers);
    return -1;
  }
  return 0;
}

}  // namespace

int tls_connection_set_params(tls_context*, tls_connection* conn, const tls_connection_params* params) {
  if (!conn || !params) return -1;
  if (params->flags & TLS_CONN_REQUIRE_OCSP_ALL) {
    eap_debug_print(kMsgInfo, "OpenSSL: ocsp=3 not supported");
    return -1;
  }
  const char* engineId = params->engine_id;
  const char* keyId = params->key_id;
  const char* certId = params->cert_id;
  const bool engineUsable = !engineId || std::strcmp(engineId, "pkcs11") == 0;
  if (engineUsable) {
    if (startsWith(params->private_key, "pkcs11:")) {
      keyId = params->private_key;
      if (!engineId) engineId = "pkcs11";
    }
    if (startsWith(params->client_cert, "pkcs11:")) {
      certId = params->client_cert;
      if (!engineId) engineId = "pkcs11";
    }
    if (startsWith(params->ca_cert, "pkcs11:") && !engineId) engineId = "pkcs11";
  }
  if (params->private_key && (!engineId || std::strcmp(engineId, "tpm2") == 0) &&
      tls_is_tpm2_key(params->private_key)) {
    eap_debug_print(kMsgDebug, "OpenSSL: Found TPM2 wrapped key %s", params->private_key);
    keyId = params->private_key;
    engineId = "tpm2";
  }
  char buffer[256];
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    eap_debug_print(kMsgInfo, "%s: Clearing pending SSL error: %s", "tls_connection_set_params", buffer);
  }
  if (engineId) eap_debug_print(kMsgDebug, "SSL: Initializing TLS engine %s", engineId);
  auto copy = [](std::string& into, const char* from) {
    forced_memzero(into.data(), into.size());
    into = from ? from : "";
  };
  copy(conn->subjectMatch, params->subject_match);
  copy(conn->altSubjectMatch, params->altsubject_match);
  copy(conn->suffixMatch, params->suffix_match);
  copy(conn->domainMatch, params->domain_match);
  copy(conn->checkCertSubject, params->check_cert_subject);
  SSL_set_verify(conn->ssl, SSL_VERIFY_NONE, tls_verify_chain_cb);
  if (engineId && certId) {
    eap_debug_print(kMsgInfo, "SSL: Configuration uses engine, but engine support was not compiled in");
    return -3;
  }
  if (tls_connection_client_cert(conn, params->client_cert, params->client_cert_blob,
                                 params->client_cert_blob_len) != 0)
    return -1;
  if (engineId && keyId) {
    eap_debug_print(kMsgInfo, "TLS: Using private key from engine");
    eap_debug_print(kMsgInfo, "SSL: Configuration uses engine, but engine support was not compiled in");
    return -3;
  }
  if (tls_connection_private_key(conn, params->private_key, params->private_key_passwd, params->private_key_blob,
                                 params->private_key_blob_len) != 0) {
    eap_debug_print(kMsgInfo, "TLS: Failed to load private key '%s'",
                    params->private_key ? params->private_key : "(blob)");
    return -1;
  }
  if (tls_connection_dh_file(conn->ssl, params->dh_file) != 0) {
    eap_debug_print(kMsgInfo, "TLS: Failed to load DH file '%s'", params->dh_file);
    return -1;
  }
  if (params->openssl_ciphers && SSL_set_cipher_list(conn->ssl, params->openssl_ciphers) != 1) {
    eap_debug_print(kMsgInfo, "OpenSSL: Failed to set cipher string '%s'", params->openssl_ciphers);
    return -1;
  }
  if (params->openssl_ecdh_curves && *params->openssl_ecdh_curves &&
      SSL_set1_groups_list(conn->ssl, params->openssl_ecdh_curves) != 1) {
    eap_debug_print(kMsgInfo, "OpenSSL: Failed to set ECDH curves '%s'", params->openssl_ecdh_curves);
    return -1;
  }
  if (tls_set_conn_flags(conn, params->flags, params->openssl_ciphers) != 0) return -1;
  // OCSP stapling (0x8) is set by no configuration of this system.
  conn->flags = params->flags;
  tls_drain_errors();
  return 0;
}

// --- tests ---

TlsConnectionCounters tls_connection_counters(const tls_connection* conn) {
  return {conn->readAlerts, conn->writeAlerts, conn->failed, conn->checks,
          (conn->state & kConnHeartbeatAttack) != 0};
}

ssl_st* tls_connection_ssl(tls_connection* conn) { return conn ? conn->ssl : nullptr; }

void tls_connection_message_for_tests(tls_connection* conn, int direction, int version, int contentType,
                                      const void* bytes, size_t length) {
  tls_msg_cb(direction, version, contentType, bytes, length, conn->ssl, conn);
}

int tls_engine_users() { return tlsGlobals().users; }
