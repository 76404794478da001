// The TLS engine against an OpenSSL server in the same process: both ends
// run over memory BIOs and the test carries the bytes. The server's chain is
// judged by the file keychain (trusting the test root), the platform key
// signs through the keychain.
#include "auth/supplicant/tls_openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/wpa_shim.h"
#include "tests/auth/supplicant/eap_tls_pki.h"

namespace tls_engine_test {

using namespace eap_tls_pki;

X509* x509Of(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// A plain OpenSSL server over memory BIOs.
class RawServer {
 public:
  struct Options {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_2_VERSION;
    bool requireClientCert = false;
    const char* sigalgs = nullptr;
    bool sendRoot = true;
    bool onlyLeaf = false;
    int securityLevel = -1;
  };
  explicit RawServer(const Options& o) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (o.securityLevel >= 0) SSL_CTX_set_security_level(ctx_, o.securityLevel);
    SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (o.minVersion < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_num_tickets(ctx_, 0);
    X509* leaf = x509Of(rsaPki().server.der);
    SSL_CTX_use_certificate(ctx_, leaf);
    X509_free(leaf);
    SSL_CTX_use_PrivateKey(ctx_, rsaPki().server.key.get());
    if (!o.onlyLeaf) {
      SSL_CTX_add0_chain_cert(ctx_, x509Of(rsaPki().intermediate.der));
      if (o.sendRoot) SSL_CTX_add0_chain_cert(ctx_, x509Of(rsaPki().root.der));
    }
    if (o.requireClientCert) {
      X509* ca = x509Of(rsaPki().root.der);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      X509* mid = x509Of(rsaPki().intermediate.der);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), mid);
      X509_free(mid);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (o.sigalgs) SSL_CTX_set1_sigalgs_list(ctx_, o.sigalgs);
    ssl = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in_, out_);
    SSL_set_accept_state(ssl);
  }
  ~RawServer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx_);
  }
  // Client bytes in, one step, server bytes out.
  Bytes step(const Bytes& in) {
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
    const int r = SSL_do_handshake(ssl);
    if (r != 1) {
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failedHandshake = true;
    }
    return drain();
  }
  Bytes drain() {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void feed(const Bytes& in) { BIO_write(in_, in.data(), static_cast<int>(in.size())); }
  SSL* ssl = nullptr;
  bool failedHandshake = false;

 private:
  SSL_CTX* ctx_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

Bytes bytesOf(const wpabuf* b) { return b ? Bytes(wpabuf_head(b), wpabuf_head(b) + wpabuf_len(b)) : Bytes{}; }

class TlsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = tls_init(nullptr);
    ASSERT_NE(ctx, nullptr);
    conn = tls_connection_init(ctx);
    ASSERT_NE(conn, nullptr);
  }
  void TearDown() override {
    tls_connection_deinit(ctx, conn);
    tls_deinit(ctx);
    EXPECT_EQ(tls_engine_users(), 0);
    EXPECT_EQ(shimKeyCount(), 0u);
    ERR_clear_error();
  }
  int setParams(tls_connection_params p) { return tls_connection_set_params(ctx, conn, &p); }
  // One client step; null on failure (recorded).
  Bytes clientStep(const Bytes& in, bool* ok = nullptr, Bytes* appl = nullptr) {
    wpabuf* input = wpabuf_create_copy(in.data(), in.size());
    wpabuf* applData = nullptr;
    wpabuf* out = tls_connection_handshake(ctx, conn, input, appl ? &applData : nullptr);
    wpabuf_release(input);
    if (ok) *ok = out != nullptr;
    Bytes result = bytesOf(out);
    if (appl) *appl = bytesOf(applData);
    wpabuf_release(out);
    wpabuf_release(applData);
    return result;
  }
  // Runs the handshake to its end (or a failure); true when both ends finished.
  bool handshake(RawServer& server) {
    Bytes toServer = clientStep({});
    for (int i = 0; i < 10; ++i) {
      const Bytes toClient = server.step(toServer);
      if (toClient.empty() && (SSL_is_init_finished(server.ssl) || server.failedHandshake)) break;
      bool ok = true;
      toServer = clientStep(toClient, &ok);
      if (!ok) return false;
      if (toServer.empty() && tls_connection_established(ctx, conn)) break;
    }
    return tls_connection_established(ctx, conn) && SSL_is_init_finished(server.ssl);
  }

  krv::testing::ConfigTestEnv config;
  TlsKeychainEnv keychain{config};
  tls_context* ctx = nullptr;
  tls_connection* conn = nullptr;
};


TEST_F(TlsEngineTest, ClientHelloFromEmptyInputAndAnEmptyStep) {
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  bool ok = false;
  const Bytes hello = clientStep({}, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello[0], 22);  // a handshake record
  EXPECT_EQ(hello[5], 1);   // client hello
  // Half a record from the server: nothing to say yet, an empty buffer.
  RawServer server({});
  const Bytes flight = server.step(hello);
  const Bytes none = clientStep(Bytes(flight.begin(), flight.begin() + 3), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(tls_connection_get_failed(ctx, conn), 0);
  EXPECT_EQ(tls_connection_get_failed(ctx, nullptr), -1);
  EXPECT_EQ(tls_connection_established(ctx, nullptr), 0);
}

TEST_F(TlsEngineTest, Tls12HandshakeNamesExportAndTheChainCheckedOnce) {
  DebugLines log;
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  RawServer server({});
  ASSERT_TRUE(handshake(server));
  char name[64];
  ASSERT_EQ(tls_get_version(ctx, conn, name, sizeof name), 0);
  EXPECT_STREQ(name, "TLSv1.2");
  char tiny[4];
  ASSERT_EQ(tls_get_version(ctx, conn, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "TLS");  // cut to the buffer
  ASSERT_EQ(tls_get_cipher(ctx, conn, name, sizeof name), 0);
  EXPECT_STREQ(name, SSL_CIPHER_get_name(SSL_get_current_cipher(server.ssl)));
  EXPECT_EQ(tls_connection_resumed(ctx, conn), 0);
  // Leaf, intermediate and root were sent; the platform saw the first two,
  // once, however often OpenSSL called back.
  EXPECT_EQ(tls_connection_counters(conn).checks, 1u);
  EXPECT_TRUE(log.has("TLS: server certificate chain (2 certificates) accepted"));
  EXPECT_TRUE(tls_connection_server_checked(conn));
  // The exporter: no context and an empty context differ under TLS 1.2, and
  // each equals the server's.
  uint8_t none[32], empty[32], server32[32];
  ASSERT_EQ(tls_connection_export_key(ctx, conn, "client EAP encryption", nullptr, 0, none, 32), 0);
  const uint8_t* emptyContext = reinterpret_cast<const uint8_t*>("");
  ASSERT_EQ(tls_connection_export_key(ctx, conn, "client EAP encryption", emptyContext, 0, empty, 32), 0);
  EXPECT_NE(Bytes(none, none + 32), Bytes(empty, empty + 32));
  ASSERT_EQ(SSL_export_keying_material(server.ssl, server32, 32, "client EAP encryption", 21, nullptr, 0, 0), 1);
  EXPECT_EQ(Bytes(none, none + 32), Bytes(server32, server32 + 32));
  ASSERT_EQ(SSL_export_keying_material(server.ssl, server32, 32, "client EAP encryption", 21,
                                       reinterpret_cast<const unsigned char*>(""), 0, 1),
            1);
  EXPECT_EQ(Bytes(empty, empty + 32), Bytes(server32, server32 + 32));
  tls_random randoms{};
  ASSERT_EQ(tls_connection_get_random(ctx, conn, &randoms), 0);
  uint8_t serverRandom[32];
  SSL_get_server_random(server.ssl, serverRandom, 32);
  ASSERT_EQ(randoms.server_random_len, 32u);
  EXPECT_EQ(Bytes(randoms.server_random, randoms.server_random + 32), Bytes(serverRandom, serverRandom + 32));
}

TEST_F(TlsEngineTest, ChainCutsBeforeThePlatformCheck) {
  struct Case {
    const char* name;
    RawServer::Options options;
    const char* line;
  };
  for (const Case& k : {Case{"leaf and intermediate", {.sendRoot = false}, "(2 certificates) accepted"},
                        Case{"leaf alone", {.onlyLeaf = true}, "(1 certificates) refused"}}) {
    SCOPED_TRACE(k.name);
    tls_connection_deinit(ctx, conn);
    conn = tls_connection_init(ctx);
    DebugLines log;
    ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
    RawServer server(k.options);
    handshake(server);
    EXPECT_TRUE(log.has(k.line));
    EXPECT_EQ(tls_connection_counters(conn).checks, 1u);
  }
}

TEST_F(TlsEngineTest, NoCheckNoKeys) {
  // A host name the server's certificate does not carry: the check refuses,
  // the handshake itself goes on, and nothing can be exported.
  TlsKeychainEnv::setHost(u"other.example.com");
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  RawServer server({});
  ASSERT_TRUE(handshake(server));
  EXPECT_FALSE(tls_connection_server_checked(conn));
  uint8_t key[64];
  EXPECT_EQ(tls_connection_export_key(ctx, conn, "client EAP encryption", nullptr, 0, key, 64), -1);
}

TEST_F(TlsEngineTest, AReadAlertCountedOnce) {
  DebugLines log;
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  RawServer server({.requireClientCert = true});
  EXPECT_FALSE(handshake(server));
  // The server's alert reaches the client on its next step.
  bool ok = true;
  clientStep(server.drain(), &ok);
  const auto counters = tls_connection_counters(conn);
  EXPECT_EQ(counters.readAlerts, 1u);
  EXPECT_EQ(log.count("read (remote end reported an error)"), 1u);
  EXPECT_GE(counters.failed, 1u);
}

TEST_F(TlsEngineTest, TheHeartbeatBitDropsLaterResults) {
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  RawServer server({});
  ASSERT_TRUE(handshake(server));
  // A request claiming 16384 bytes of payload in a 3-byte message; a sent
  // one and an honest one change nothing.
  const uint8_t honest[5] = {1, 0, 2, 'h', 'i'};
  tls_connection_message_for_tests(conn, 0, TLS1_2_VERSION, 24, honest, sizeof honest);
  const uint8_t lying[3] = {1, 0x40, 0x00};
  tls_connection_message_for_tests(conn, 2, TLS1_2_VERSION, 24, lying, sizeof lying);
  EXPECT_FALSE(tls_connection_counters(conn).heartbeatAttack);
  tls_connection_message_for_tests(conn, 0, TLS1_2_VERSION, 24, lying, sizeof lying);
  EXPECT_TRUE(tls_connection_counters(conn).heartbeatAttack);
  bool ok = true;
  clientStep({}, &ok);
  EXPECT_FALSE(ok);
  const char text[] = "hello";
  ASSERT_EQ(SSL_write(server.ssl, text, 5), 5);
  const Bytes records = server.drain();
  wpabuf* in = wpabuf_create_copy(records.data(), records.size());
  EXPECT_EQ(tls_connection_decrypt(ctx, conn, in), nullptr);
  wpabuf_release(in);
}

TEST_F(TlsEngineTest, EncryptAndDecryptWholeMessages) {
  ASSERT_EQ(setParams({.flags = TLS_CONN_DISABLE_TLSv1_3}), 0);
  RawServer server({});
  ASSERT_TRUE(handshake(server));
  // Two records in one message both come out.
  ASSERT_EQ(SSL_write(server.ssl, "first;", 6), 6);
  ASSERT_EQ(SSL_write(server.ssl, "second", 6), 6);
  const Bytes records = server.drain();
  wpabuf* in = wpabuf_create_copy(records.data(), records.size());
  wpabuf* plain = tls_connection_decrypt(ctx, conn, in);
  wpabuf_release(in);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(wpabuf_head(plain), wpabuf_head(plain) + wpabuf_len(plain)), "first;second");
  wpabuf_release(plain);
  // A plaintext larger than one record: every record is returned.
  const Bytes big(40000, 0x5A);
  wpabuf* out = wpabuf_create_copy(big.data(), big.size());
  wpabuf* sealed = tls_connection_encrypt(ctx, conn, out);
  wpabuf_release(out);
  ASSERT_NE(sealed, nullptr);
  server.feed(bytesOf(sealed));
  wpabuf_release(sealed);
  Bytes got(big.size());
  size_t have = 0;
  while (have < got.size()) {
    const int n = SSL_read(server.ssl, got.data() + have, static_cast<int>(got.size() - have));
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(have, big.size());
  EXPECT_EQ(got, big);
}

TEST_F(TlsEngineTest, TlsVersionFloorAndTheOldServerOption) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool completes;
  };
  for (const Case& k : {Case{"default: TLS 1.2 minimum", TLS_CONN_DISABLE_TLSv1_3, false},
                        Case{"TLS 1.0 enabled", TLS_CONN_DISABLE_TLSv1_3 | TLS_CONN_ENABLE_TLSv1_0, true},
                        Case{"TLS 1.0 and 1.2 enabled: 1.0 wins", TLS_CONN_ENABLE_TLSv1_0 | TLS_CONN_ENABLE_TLSv1_2,
                             true}}) {
    SCOPED_TRACE(k.name);
    tls_connection_deinit(ctx, conn);
    conn = tls_connection_init(ctx);
    ASSERT_EQ(setParams({.flags = k.flags}), 0);
    SSL* ssl = tls_connection_ssl(conn);
    if (k.flags & TLS_CONN_ENABLE_TLSv1_0) {
      EXPECT_EQ(SSL_get_min_proto_version(ssl), TLS1_VERSION);
      EXPECT_EQ(SSL_get_security_level(ssl), 0);
      EXPECT_TRUE(SSL_get_options(ssl) & SSL_OP_LEGACY_SERVER_CONNECT);
    } else {
      EXPECT_GE(SSL_get_security_level(ssl), 1);
      EXPECT_FALSE(SSL_get_options(ssl) & SSL_OP_LEGACY_SERVER_CONNECT);
    }
    RawServer server({.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION, .securityLevel = 0});
    EXPECT_EQ(handshake(server), k.completes);
    if (k.completes) {
      char name[16];
      tls_get_version(ctx, conn, name, sizeof name);
      EXPECT_STREQ(name, "TLSv1");
    }
  }
}

TEST_F(TlsEngineTest, ParametersRefusedAndAccepted) {
  DebugLines log;
  // A certificate file name: never read.
  EXPECT_EQ(setParams({.client_cert = "/etc/ssl/certs/client.pem"}), -1);
  EXPECT_TRUE(log.has("OPENSSL_NO_STDIO"));
  // OCSP for every certificate.
  EXPECT_EQ(setParams({.flags = TLS_CONN_REQUIRE_OCSP_ALL}), -1);
  // Hardware keys and certificates.
  EXPECT_EQ(setParams({.private_key = "pkcs11:token=corp;object=key"}), -3);
  EXPECT_TRUE(log.has("SSL: Configuration uses engine, but engine support was not compiled in"));
  EXPECT_EQ(setParams({.client_cert = "pkcs11:token=corp;object=cert"}), -3);
  // A TPM 2.0 wrapped key file.
  const std::string tpm = keychain.dir.path() + "/tpm.key";
  std::ofstream(tpm) << "garbage\r\n-----BEGIN TSS2 PRIVATE KEY-----\r\nAAAA\n";
  EXPECT_EQ(setParams({.private_key = tpm.c_str()}), -3);
  EXPECT_TRUE(log.has("OpenSSL: Found TPM2 wrapped key"));
  // A FIFO named as the key is never opened for reading (no writer would
  // ever come): it is not a TPM key, so the name goes on as a platform
  // identity, which this keychain does not have.
  const std::string fifo = keychain.dir.path() + "/fifo.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(setParams({.private_key = fifo.c_str()}), -1);
  EXPECT_TRUE(log.has("KRCertApi: eap_acquire_keycert failed"));
}

TEST_F(TlsEngineTest, PemBlobOfThreeCertificates) {
  std::string pem;
  for (const TestCert* c : {&rsaPki().client, &rsaPki().intermediate, &rsaPki().root}) {
    X509* x = x509Of(c->der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.append(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(x);
  }
  tls_connection_params p{};
  p.client_cert_blob = reinterpret_cast<const uint8_t*>(pem.data());
  p.client_cert_blob_len = pem.size();
  ASSERT_EQ(tls_connection_set_params(ctx, conn, &p), 0);
  SSL* ssl = tls_connection_ssl(conn);
  X509* leaf = SSL_get_certificate(ssl);
  ASSERT_NE(leaf, nullptr);
  X509* expected = x509Of(rsaPki().client.der);
  EXPECT_EQ(X509_cmp(leaf, expected), 0);
  X509_free(expected);
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_get0_chain_certs(ssl, &chain), 1);
  EXPECT_EQ(sk_X509_num(chain), 2);
}

class TlsPlatformKeyTest : public TlsEngineTest {};

TEST_F(TlsPlatformKeyTest, HandshakesSignedByThePlatform) {
  keychain.useIdentity(rsaPki().client);
  struct Case {
    const char* name;
    uint32_t flags;
    RawServer::Options server;
    const char* version;
  };
  for (const Case& k :
       {Case{"TLS 1.2 PKCS#1", TLS_CONN_DISABLE_TLSv1_3,
             {.requireClientCert = true, .sigalgs = "RSA+SHA256"}, "TLSv1.2"},
        Case{"TLS 1.2 PSS", TLS_CONN_DISABLE_TLSv1_3,
             {.requireClientCert = true, .sigalgs = "rsa_pss_rsae_sha256"}, "TLSv1.2"},
        Case{"TLS 1.3 PSS", 0,
             {.minVersion = TLS1_3_VERSION, .maxVersion = TLS1_3_VERSION, .requireClientCert = true},
             "TLSv1.3"}}) {
    SCOPED_TRACE(k.name);
    tls_connection_deinit(ctx, conn);
    EXPECT_EQ(shimKeyCount(), 0u);
    conn = tls_connection_init(ctx);
    ASSERT_EQ(setParams({.private_key = "cert://profile", .flags = k.flags}), 0);
    EXPECT_EQ(shimKeyCount(), 1u);
    RawServer server(k.server);
    ASSERT_TRUE(handshake(server));
    // The server verified the CertificateVerify against the client's certificate.
    X509* peer = SSL_get1_peer_certificate(server.ssl);
    ASSERT_NE(peer, nullptr);
    X509* expected = x509Of(rsaPki().client.der);
    EXPECT_EQ(X509_cmp(peer, expected), 0);
    X509_free(expected);
    X509_free(peer);
    EXPECT_EQ(SSL_get_verify_result(server.ssl), X509_V_OK);
    char name[16];
    tls_get_version(ctx, conn, name, sizeof name);
    EXPECT_STREQ(name, k.version);
  }
  // Freeing the connection releases the handle, once (TearDown checks none is left).
  tls_connection_deinit(ctx, conn);
  EXPECT_EQ(shimKeyCount(), 0u);
  conn = tls_connection_init(ctx);
}

TEST_F(TlsPlatformKeyTest, AnEcIdentityIsRefused) {
  keychain.useIdentity(rsaPki().ecClient);
  EXPECT_EQ(setParams({.private_key = "cert://profile"}), -1);
  EXPECT_EQ(shimKeyCount(), 0u);
}

// The proxy key's RSA method is reached directly, through the low-level
// calls OpenSSL itself makes of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(TlsPlatformKeyTest, OnlyPkcs1AndRawPaddingsAreSigned) {
  keychain.useIdentity(rsaPki().client);
  ASSERT_EQ(setParams({.private_key = "cert://profile"}), 0);
  EVP_PKEY* key = SSL_get_privatekey(tls_connection_ssl(conn));
  ASSERT_NE(key, nullptr);
  const RSA* rsa = EVP_PKEY_get0_RSA(key);
  ASSERT_NE(rsa, nullptr);
  unsigned char from[32] = {1, 2, 3};
  unsigned char to[256];
  for (int padding : {RSA_PKCS1_OAEP_PADDING, RSA_X931_PADDING}) {
    SCOPED_TRACE(padding);
    ERR_clear_error();
    EXPECT_LE(RSA_private_encrypt(32, from, to, const_cast<RSA*>(rsa), padding), 0);
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    EXPECT_NE(std::string(text).find("unknown padding type"), std::string::npos) << text;
  }
  ERR_clear_error();
  EXPECT_EQ(RSA_private_encrypt(32, from, to, const_cast<RSA*>(rsa), RSA_PKCS1_PADDING), 256);
  // The public side and decryption are not there.
  EXPECT_LE(RSA_private_decrypt(256, to, from, const_cast<RSA*>(rsa), RSA_PKCS1_PADDING), 0);
  ERR_clear_error();
}
#pragma GCC diagnostic pop

}  // namespace tls_engine_test
