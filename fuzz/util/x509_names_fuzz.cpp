// Names read out of a certificate that a server or a file presented: any
// bytes are decoded as DER and every name function runs with a generous, a
// tight and an absent buffer. Results must stay inside their buffers and be
// terminated.
#include <cstdlib>
#include <cstring>

#include "config/certname/x509_names.h"

namespace {

void check(Status s, const char* buffer, uint32_t capacity, uint32_t size, bool timeRule) {
  if (s != kStatusSuccess) return;
  const uint32_t length = timeRule ? size : size - 1;
  if (size == 0 || length >= capacity || buffer[length] != '\0' || std::strlen(buffer) != length) std::abort();
}

template <typename F>
void run(F f, bool timeRule) {
  for (uint32_t capacity : {256u, 12u, 0u}) {
    char buffer[256];
    std::memset(buffer, 0x55, sizeof buffer);
    uint32_t size = capacity;
    const Status s = f(capacity ? buffer : nullptr, &size);
    check(s, buffer, capacity, size, timeRule);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const X509Holder holder(std::span(data, size));
  run([&](char* b, uint32_t* n) { return x509CopySubjectCN(holder, b, n); }, false);
  run([&](char* b, uint32_t* n) { return x509CopyIssuerCN(holder, b, n); }, false);
  run([&](char* b, uint32_t* n) { return x509CopyNotAfter(holder, b, n); }, true);
  for (uint32_t type : {kAltNameUserPrincipal, kAltNameEmail, kAltNameDns}) {
    run([&](char* b, uint32_t* n) { return x509CopyAltName(holder, type, b, n); }, false);
  }
  run([&](char* b, uint32_t* n) { return x509CopyPrincipalName(holder, b, n); }, false);
  return 0;
}
