// The proxy key of a platform identity: an RSA key that holds only the
// certificate's public parts and whose private operation is done by the
// keychain ("KRCertApi RSA Method"). A key with its own RSA method stays on
// OpenSSL's legacy key path, which is what lets the platform sign: PKCS#1
// signatures arrive as a DigestInfo with type-1 padding asked for, PSS
// signatures (TLS 1.3) arrive already encoded with no padding asked for.
//
// The RSA method interface is deprecated in OpenSSL 3 but has no provider
// equivalent that keeps a foreign key this small; the warnings are silenced
// in this file only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <new>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/tls_openssl.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

struct krcertapi_app_data {
  uint32_t key = 0;  // the platform key handle (0: none)
  tls_context* owner = nullptr;
};

krcertapi_app_data* krcertapiData(RSA* rsa) {
  const RSA_METHOD* method = RSA_get_method(rsa);
  return method ? static_cast<krcertapi_app_data*>(RSA_meth_get0_app_data(method)) : nullptr;
}

int krcertapi_rsa_pub_enc(int, const unsigned char*, unsigned char*, RSA*, int) {
  eap_debug_print(kMsgDebug, "%s - not implemented", "krcertapi_rsa_pub_enc");
  return 0;
}
int krcertapi_rsa_pub_dec(int, const unsigned char*, unsigned char*, RSA*, int) {
  eap_debug_print(kMsgDebug, "%s - not implemented", "krcertapi_rsa_pub_dec");
  return 0;
}
int krcertapi_rsa_priv_dec(int, const unsigned char*, unsigned char*, RSA*, int) {
  eap_debug_print(kMsgDebug, "%s - not implemented", "krcertapi_rsa_priv_dec");
  return 0;
}

int krcertapi_rsa_priv_enc(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  krcertapi_app_data* data = krcertapiData(rsa);
  if (!data) {
    ERR_raise_data(ERR_LIB_RSA, ERR_R_PASSED_NULL_PARAMETER, "krcertapi_rsa_priv_enc");
    return 0;
  }
  if (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING) {
    ERR_raise_data(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, "krcertapi_rsa_priv_enc");
    return 0;
  }
  size_t outLength = static_cast<size_t>(RSA_size(rsa));
  if (length < 0 ||
      eap_encrypt_private_rsa_data(data->owner, data->key, static_cast<size_t>(length), from, &outLength, to,
                                   padding == RSA_PKCS1_PADDING ? 1 : 0) != 1) {
    eap_debug_print(kMsgInfo, "KRCertApi: %s; err", "eap_encrypt_private_rsa_data failed");
    return 0;
  }
  return RSA_size(rsa);
}

void krcertapi_release(krcertapi_app_data* data) {
  if (!data) return;
  if (data->key) shimReleaseKey(data->key);
  delete data;
}

int krcertapi_rsa_finish(RSA* rsa) {
  RSA_METHOD* method = const_cast<RSA_METHOD*>(RSA_get_method(rsa));
  if (!method) return 1;
  krcertapi_release(static_cast<krcertapi_app_data*>(RSA_meth_get0_app_data(method)));
  RSA_meth_set0_app_data(method, nullptr);
  RSA_meth_free(method);
  return 1;
}

}  // namespace

bool tls_krcertapi_cert(tls_connection*, ssl_st* ssl, tls_context* owner, const char* identity) {
  auto* data = new (std::nothrow) krcertapi_app_data;
  if (!data) {
    eap_debug_print(kMsgWarning, "KRCertApi: Failed to allocate memory for KRCertApi app data");
    return false;
  }
  data->owner = owner;
  uint8_t* der = nullptr;
  size_t derLength = 0;
  data->key = eap_acquire_keycert(owner, identity, &der, &derLength, nullptr);
  if (data->key == 0) {
    eap_debug_print(kMsgInfo, "KRCertApi: eap_acquire_keycert failed");
    krcertapi_release(data);
    return false;
  }
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(derLength));
  std::free(der);
  RSA* rsa = nullptr;
  RSA_METHOD* method = nullptr;
  EVP_PKEY* proxy = nullptr;
  auto fail = [&] {
    EVP_PKEY_free(proxy);
    RSA_free(rsa);  // runs the finish operation once the method is bound
    if (method) RSA_meth_free(method);
    X509_free(cert);
    krcertapi_release(data);
    return false;
  };
  if (!cert) {
    eap_debug_print(kMsgInfo, "KRCertApi: Could not process X509 DER encoding");
    return fail();
  }
  if (SSL_use_certificate(ssl, cert) != 1) {
    eap_debug_print(kMsgInfo, "KRCertApi: SSL_use_certificate failed");
    return fail();
  }
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  const RSA* pubRsa = pub ? EVP_PKEY_get0_RSA(pub) : nullptr;
  if (!pubRsa) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_UNKNOWN_CERTIFICATE_TYPE, "tls_krcertapi_cert");
    return fail();
  }
  method = RSA_meth_new("KRCertApi RSA Method", RSA_METHOD_FLAG_NO_CHECK);
  if (!method) {
    eap_debug_print(kMsgWarning, "KRCertApi: Failed to allocate memory for KRCertApi RSA method");
    return fail();
  }
  RSA_meth_set_pub_enc(method, krcertapi_rsa_pub_enc);
  RSA_meth_set_pub_dec(method, krcertapi_rsa_pub_dec);
  RSA_meth_set_priv_enc(method, krcertapi_rsa_priv_enc);
  RSA_meth_set_priv_dec(method, krcertapi_rsa_priv_dec);
  RSA_meth_set_finish(method, krcertapi_rsa_finish);
  RSA_meth_set0_app_data(method, data);
  rsa = RSA_new();
  BIGNUM* n = rsa ? BN_dup(RSA_get0_n(pubRsa)) : nullptr;
  BIGNUM* e = rsa ? BN_dup(RSA_get0_e(pubRsa)) : nullptr;
  if (!rsa || !n || !e || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    ERR_raise_data(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE, "tls_krcertapi_rsa_cert");
    return fail();
  }
  // From here the key owns the method, and the method the app data.
  RSA_set_method(rsa, method);
  method = nullptr;
  data = nullptr;
  auto failBound = [&] {
    EVP_PKEY_free(proxy);
    RSA_free(rsa);
    X509_free(cert);
    return false;
  };
  proxy = EVP_PKEY_new();
  if (!proxy || EVP_PKEY_assign_RSA(proxy, rsa) != 1) {
    ERR_raise_data(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE, "tls_krcertapi_rsa_cert");
    return failBound();
  }
  rsa = nullptr;  // the proxy key owns it
  if (SSL_use_PrivateKey(ssl, proxy) != 1) return failBound();
  EVP_PKEY_free(proxy);
  X509_free(cert);
  eap_debug_print(kMsgDebug, "OpenSSL: Using KRCertApi to access certificate store --> OK");
  return true;
}
