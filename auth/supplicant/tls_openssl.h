// The TLS engine of the EAP method module: TLS connections that never touch
// a socket. Each connection runs over two OpenSSL memory BIOs; the TLS-based
// EAP methods write the server's bytes in, drive one step, and carry what
// came out back inside EAP packets. The client authenticates with a
// certificate blob and key, or with a platform identity whose private
// operation goes to the keychain; the server's chain is judged once per
// handshake by the supplicant module's platform check, never by an OpenSSL
// trust store.
//
// Everything runs on the "eap r3" thread: the engine globals (user count,
// callback record, ex-data index) have no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpabuf;
struct tls_context;
struct tls_connection;

// Connection flags (shared with the phase-1 option parser of the framing).
constexpr uint32_t TLS_CONN_ALLOW_SIGN_RSA_MD5 = 0x1;
constexpr uint32_t TLS_CONN_DISABLE_TIME_CHECKS = 0x2;
constexpr uint32_t TLS_CONN_DISABLE_SESSION_TICKET = 0x4;
constexpr uint32_t TLS_CONN_REQUEST_OCSP = 0x8;
constexpr uint32_t TLS_CONN_REQUIRE_OCSP = 0x10;
constexpr uint32_t TLS_CONN_DISABLE_TLSv1_1 = 0x20;
constexpr uint32_t TLS_CONN_DISABLE_TLSv1_2 = 0x40;
constexpr uint32_t TLS_CONN_EAP_FAST = 0x80;
constexpr uint32_t TLS_CONN_DISABLE_TLSv1_0 = 0x100;
constexpr uint32_t TLS_CONN_EXT_CERT_CHECK = 0x200;
constexpr uint32_t TLS_CONN_REQUIRE_OCSP_ALL = 0x400;
constexpr uint32_t TLS_CONN_SUITEB = 0x800;
constexpr uint32_t TLS_CONN_SUITEB_NO_ECDH = 0x1000;
constexpr uint32_t TLS_CONN_DISABLE_TLSv1_3 = 0x2000;
constexpr uint32_t TLS_CONN_ENABLE_TLSv1_0 = 0x4000;
constexpr uint32_t TLS_CONN_ENABLE_TLSv1_1 = 0x8000;
constexpr uint32_t TLS_CONN_ENABLE_TLSv1_2 = 0x10000;

// What a connection is set up with (all strings and blobs borrowed).
struct tls_connection_params {
  const char* ca_cert = nullptr;  // only tested for a "pkcs11:" prefix
  const uint8_t* ca_cert_blob = nullptr;
  size_t ca_cert_blob_len = 0;
  const char* ca_path = nullptr;
  const char* subject_match = nullptr;
  const char* altsubject_match = nullptr;
  const char* suffix_match = nullptr;
  const char* domain_match = nullptr;
  const char* check_cert_subject = nullptr;
  const char* client_cert = nullptr;
  const uint8_t* client_cert_blob = nullptr;
  size_t client_cert_blob_len = 0;
  const char* private_key = nullptr;
  const uint8_t* private_key_blob = nullptr;
  size_t private_key_blob_len = 0;
  const char* private_key_passwd = nullptr;
  const char* dh_file = nullptr;
  int engine = 0;
  const char* engine_id = nullptr;
  const char* pin = nullptr;
  const char* key_id = nullptr;
  const char* cert_id = nullptr;
  const char* ca_cert_id = nullptr;
  const char* openssl_ciphers = nullptr;
  const char* openssl_ecdh_curves = nullptr;
  uint32_t flags = 0;
  const char* ocsp_stapling_response = nullptr;
};

struct tls_random {
  const uint8_t* client_random;
  size_t client_random_len;
  const uint8_t* server_random;
  size_t server_random_len;
};

tls_context* tls_init(const void* config);
void tls_deinit(tls_context* context);

tls_connection* tls_connection_init(tls_context* context);
void tls_connection_deinit(tls_context* context, tls_connection* conn);
// 0; -1 failure; -3 an engine (PKCS#11 or TPM) key or certificate.
int tls_connection_set_params(tls_context* context, tls_connection* conn, const tls_connection_params* params);
// The bytes to send (possibly empty), or null on failure. `applData`
// (optional) receives application data that came with the final flight.
wpabuf* tls_connection_handshake(tls_context* context, tls_connection* conn, const wpabuf* in, wpabuf** applData);
wpabuf* tls_connection_encrypt(tls_context* context, tls_connection* conn, const wpabuf* plaintext);
wpabuf* tls_connection_decrypt(tls_context* context, tls_connection* conn, const wpabuf* records);
int tls_connection_established(tls_context* context, tls_connection* conn);
int tls_connection_resumed(tls_context* context, tls_connection* conn);
int tls_connection_shutdown(tls_context* context, tls_connection* conn);
int tls_connection_get_random(tls_context* context, tls_connection* conn, tls_random* out);
// The keying-material exporter; `contextBytes` null exports without a
// context, non-null (even of length 0) with one. Refused until the server's
// chain has passed the platform check on this connection.
int tls_connection_export_key(tls_context* context, tls_connection* conn, const char* label,
                              const uint8_t* contextBytes, size_t contextLength, uint8_t* out, size_t outLength);
int tls_get_version(tls_context* context, tls_connection* conn, char* buffer, size_t size);
int tls_get_cipher(tls_context* context, tls_connection* conn, char* buffer, size_t size);
int tls_connection_get_failed(tls_context* context, tls_connection* conn);
void tls_disable_rsa_pss(tls_context* context);

// Whether the server's chain passed the platform check on this connection
// (kept across a resumed handshake on the same connection).
bool tls_connection_server_checked(const tls_connection* conn);

// --- the proxy key of a platform identity (its own unit) ---
struct ssl_st;
// Installs the identity's certificate and a proxy RSA key whose private
// operation is done by the platform; false on any failure.
bool tls_krcertapi_cert(tls_connection* conn, ssl_st* ssl, tls_context* owner, const char* identity);
// DH parameters from a PEM file (DH, or DSA converted); 0 or -1.
int tls_connection_dh_file(ssl_st* ssl, const char* file);

// --- tests ---
struct TlsConnectionCounters {
  uint32_t readAlerts;
  uint32_t writeAlerts;
  uint32_t failed;
  uint32_t checks;  // platform checks run on this connection
  bool heartbeatAttack;
};
TlsConnectionCounters tls_connection_counters(const tls_connection* conn);
ssl_st* tls_connection_ssl(tls_connection* conn);
// Feeds a protocol message to the connection's message callback, as OpenSSL
// would (the heartbeat guard has nothing else to drive it).
void tls_connection_message_for_tests(tls_connection* conn, int direction, int version, int contentType,
                                      const void* bytes, size_t length);
int tls_engine_users();
