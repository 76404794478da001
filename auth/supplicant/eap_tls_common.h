// What EAP-TLS and EAP-PEAP share between their EAP packets and the TLS
// engine: the connection built from the method configuration (certificate
// block and phase option strings), request parsing (flags octet, TLS Message
// Length), reassembly of fragmented TLS messages, the handshake step,
// fragmentation of what goes out, ACKs, keys and Session-Id, tunnelled data,
// and the choice of phase-2 methods. No global state; runs on "eap r3".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/tls_openssl.h"

struct ShimContext;
struct ShimConfig;
struct ShimPhase2Type;

constexpr uint8_t EAP_TLS_FLAGS_LENGTH_INCLUDED = 0x80;
constexpr uint8_t EAP_TLS_FLAGS_MORE_FRAGMENTS = 0x40;
constexpr uint8_t EAP_TLS_FLAGS_START = 0x20;
constexpr uint8_t EAP_TLS_VERSION_MASK = 0x07;
// The largest TLS message reassembled.
constexpr size_t EAP_TLS_MAX_MESSAGE = 65536;

struct eap_tls_framing {
  tls_connection* conn = nullptr;
  wpabuf* tls_out = nullptr;
  size_t tls_out_pos = 0;
  size_t tls_out_limit = 0;
  wpabuf* tls_in = nullptr;
  size_t tls_in_left = 0;
  size_t tls_in_total = 0;
  bool phase2 = false;
  bool include_tls_length = false;
  ShimContext* context = nullptr;
  tls_context* tls_ctx = nullptr;
  uint8_t eap_type = 0;
  bool tls_v13 = false;
};

int eap_tls_ssl_init(ShimContext* context, eap_tls_framing* data, const ShimConfig* config, uint8_t eapType);
void eap_tls_ssl_deinit(ShimContext* context, eap_tls_framing* data);
// The request's TLS data and flags, or null (the outcome says why: ignored).
const uint8_t* eap_tls_process_init(ShimContext* context, eap_tls_framing* data, uint8_t eapType,
                                    MethodOutcome* outcome, const wpabuf* request, size_t* length, uint8_t* flags);
// 0 response built, 1 an ACK is needed, 2 application data (in *out), -1 failure.
int eap_tls_process_input(ShimContext* context, eap_tls_framing* data, uint8_t eapType, int version,
                          uint8_t identifier, const uint8_t* in, size_t inLength, wpabuf** out);
wpabuf* eap_tls_build_ack(uint8_t identifier, uint8_t eapType, int version);
int eap_tls_encrypt(ShimContext* context, eap_tls_framing* data, uint8_t eapType, int version, uint8_t identifier,
                    const wpabuf* in, wpabuf** out);
// 0 plaintext out, 1 more input needed, -1 failure.
int eap_tls_decrypt(ShimContext* context, eap_tls_framing* data, const uint8_t* in, size_t inLength, wpabuf** out);
uint8_t* eap_tls_derive_key(ShimContext* context, eap_tls_framing* data, const char* label,
                            const uint8_t* contextBytes, size_t contextLength, size_t length);
uint8_t* eap_tls_session_id(ShimContext* context, eap_tls_framing* data, uint8_t eapType, size_t* length);
int eap_tls_status(ShimContext* context, eap_tls_framing* data, char* buffer, size_t size, int verbose);
int eap_tls_reauth_init(ShimContext* context, eap_tls_framing* data);
void eap_tls_reset_input(eap_tls_framing* data);
void eap_tls_reset_output(eap_tls_framing* data);
int eap_tls_select_phase2_methods(ShimContext* context, const ShimConfig* config, const char* prefix,
                                  std::vector<ShimPhase2Type>* out, bool machine);
int eap_tls_phase2_nak(const std::vector<ShimPhase2Type>& allowed, const uint8_t* innerRequest, size_t length,
                       wpabuf** out);

// The connection flags the phase option string gives (from the defaults).
uint32_t eap_tls_phase_flags(const char* options, uint32_t flags);

// --- the EAP-TLS method (type 13, "TLS") ---
int eap_peer_tls_register();

// --- the EAP-PEAP method (type 25, "PEAP") ---
int eap_peer_peap_register();
// The PEAP PRF+ over HMAC-SHA1: version 0 ends each block's input with the
// counter and two zero bytes, later versions with the output length (mod
// 256) and the counter. 0 or -1.
int peap_prfplus(int version, const uint8_t* key, size_t keyLength, const char* label, const uint8_t* seed,
                 size_t seedLength, uint8_t* out, size_t outLength);
// The client's Crypto-Binding TLV (60 bytes, subtype response) for the
// server's nonce, its Compound MAC made with the CMK. 0 or -1.
int peap_crypto_binding_tlv(int version, const uint8_t cmk[20], const uint8_t nonce[32], uint8_t out[60]);
// Fuzzing: a decrypted inner message through the header rules, the TLV walk
// and crypto-binding validation, on a state with fixed key material and no
// TLS connection (the answer is made and dropped).
int peap_phase2_plaintext_for_tests(ShimContext* context, int version, int cryptoBinding, const uint8_t* plain,
                                    size_t length, MethodOutcome* outcome);
