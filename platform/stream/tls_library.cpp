#include "platform/stream/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace krv::platform {

bool keepTlsLibraryForProcessLifetime() {
  // The option only counts on the first initialisation of the process.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace krv::platform
