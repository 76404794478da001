// The keychain helpers of the EAP supplicant's TLS glue. The TLS methods
// keep no certificates of their own: the server's chain is judged by the
// keychain's trust evaluation with the profile's host name
// ("HostToMatch") and validation switch ("ValidateCerts"), and the client
// certificate and its key stay in the keychain, named by the profile's
// persistent reference ("ProfileCertificateRef").
//
// No state; they run on the supplicant's thread ("eap r3 service").
#pragma once

#include <cstdint>

#include "core/status.h"

constexpr Status kEapTlsFail = makeStatus(0x80000000);
constexpr Status kEapTlsNoCertificate = makeStatus(0x80000001);
constexpr Status kEapTlsBadArgument = makeStatus(0x80000006);
constexpr Status kEapTlsMoreData = makeStatus(0x80000007);

// True when the chain (DER certificates back to back, the server's first)
// is trusted; `status` (optional) receives the evaluation's or the argument
// check's status.
bool eapValidateServerCertPlatform(const uint8_t* chain, uint32_t length, void* reserved, Status* status);

// The DER bytes of the profile's client certificate in a block of the C
// allocator (the caller frees it with free()); the name is not used.
Status eapGetProfileCertificatePlatform(const char* name, uint8_t** bytes, uint32_t* length);

// Signs with the key of the profile's client certificate into `signature`
// (the modulus length, which the caller knows). `digestInfo` non-zero: the
// data is a digest (or DigestInfo) put in a PKCS#1 v1.5 block, and must
// have one of the lengths digests and DigestInfos have; zero: the raw RSA
// operation, on exactly the modulus length. 0x80000006 for other lengths,
// 0x80000007 when the signature does not fit.
Status eapSignHashPlatform(void* reserved, const uint8_t* data, uint32_t length, uint8_t* signature,
                           uint32_t capacity, int digestInfo);
