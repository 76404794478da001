// Cipher suites 1 to 28 that the client and the server agree on: each
// number stands for a protection class (1 authentication messages and data
// frames, 2 real-time frames), a cryptographic implementation and a cipher
// mode (1 CBC, 2 CTR with a MAC, 3 GCM). Also the provider selection for a
// negotiated implementation, the trace ids of the columns, the name tables
// the key exchange traces, and the start of the crypto layer.
//
// Owned by the authentication engine; it sits here because session
// security's record protection and message sessions read it, and crypto
// never depends on the engine.
#pragma once

#include <cstdint>

#include "core/status.h"

// Columns of a suite (0 outside 1 to 28).
uint32_t authSuiteKeyAgreementClass(uint32_t suite);
uint32_t authSuiteCipherId(uint32_t suite);
uint32_t authSuiteCipherModeId(uint32_t suite);

// Trace message ids naming a class, an implementation and a mode.
uint32_t authKeyAgreementClassMsgId(uint32_t keyAgreementClass);
uint32_t authCipherMsgId(uint32_t implementation);
uint32_t authCipherModeMsgId(uint32_t mode);

// The crypto layer's provider code for an implementation: 2, 4, 5 and 7 map
// to themselves, everything else to 0.
uint32_t cryptoProviderCode(uint32_t implementation);

// Makes the implementation's provider the crypto layer's default when the
// layer can serve it (only implementation 4); returns 0 when that provider
// is the one now in use, else 0x80000000 and the default is left as it was.
Status cryptoSelectImplementation(uint32_t implementation);

// Marks the crypto layer started and has it report random-source failures
// to the event log; returns 0. cryptoInitialize does nothing.
Status cryptoStart();
void cryptoInitialize();

// Name tables (trace arguments).
const char* authCipherName(uint32_t implementation);
const char* authSuiteBModeName(uint32_t mode);
const char* authDataEncryptionName(uint32_t choice);
const char* authKeyAgreementName(uint32_t keyAgreement);
