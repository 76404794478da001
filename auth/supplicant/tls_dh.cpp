// DH parameters of a connection from a PEM file: DH parameters, or DSA
// parameters converted to DH. The DSA conversion exists only in OpenSSL's
// deprecated low-level interface; its warnings are silenced in this file only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/tls_openssl.h"

namespace {
const char* tlsDhError() { return ERR_error_string(ERR_get_error(), nullptr); }
}  // namespace

int tls_connection_dh_file(ssl_st* ssl, const char* file) {
  if (!file || !*file) return 0;
  BIO* bio = BIO_new_file(file, "r");
  if (!bio) {
    eap_debug_print(kMsgInfo, "TLS: Failed to open DH file '%s': %s", file, tlsDhError());
    return -1;
  }
  DH* dh = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!dh) {
    eap_debug_print(kMsgDebug, "TLS: Failed to parse DH file '%s': %s - trying to parse as DSA params", file,
                    tlsDhError());
    bio = BIO_new_file(file, "r");
    if (!bio) {
      eap_debug_print(kMsgInfo, "TLS: Failed to open DH file '%s': %s", file, tlsDhError());
      return -1;
    }
    DSA* dsa = PEM_read_bio_DSAparams(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!dsa) {
      eap_debug_print(kMsgInfo, "TLS: Failed to parse DSA file '%s': %s", file, tlsDhError());
      eap_debug_print(kMsgInfo, "TLS: Failed to read/parse DH/DSA file '%s'", file);
      return -1;
    }
    eap_debug_print(kMsgDebug, "TLS: DH file in DSA param format");
    dh = DSA_dup_DH(dsa);
    DSA_free(dsa);
    if (!dh) {
      eap_debug_print(kMsgInfo, "TLS: Failed to convert DSA params into DH params");
      return -1;
    }
  }
  const bool ok = SSL_set_tmp_dh(ssl, dh) == 1;
  if (!ok) eap_debug_print(kMsgInfo, "TLS: Failed to set DH params from '%s': %s", file, tlsDhError());
  DH_free(dh);
  return ok ? 0 : -1;
}
