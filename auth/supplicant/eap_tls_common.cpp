#include "auth/supplicant/eap_tls_common.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/supplicant/eap_method.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

bool eapTlsBlobName(const char* name) { return name && std::strncmp(name, "blob://", 7) == 0; }

// Named configuration blobs: this module holds none, so any "blob://" name
// fails the setup.
bool eap_tls_check_blob(ShimContext* context, const char* name) {
  if (!eapTlsBlobName(name)) return true;
  if (shimGetConfigBlob(context, name + 7)) return true;
  eap_debug_print(kMsgError, "%s: Named configuration blob '%s' not found", "eap_tls_check_blob", name + 7);
  return false;
}

// Reassembly of a fragmented TLS message: 0 complete, 1 more needed, -1 failed.
int eap_tls_reassemble_fragment(eap_tls_framing* data, const uint8_t* in, size_t inLength) {
  const size_t have = data->tls_in ? wpabuf_len(data->tls_in) : 0;
  if (have + inLength == 0) {
    eap_debug_print(kMsgWarning, "SSL: Invalid reassembly state: tls_in_left=%lu tls_in_len=%lu in_len=%lu",
                    static_cast<unsigned long>(data->tls_in_left), static_cast<unsigned long>(have),
                    static_cast<unsigned long>(inLength));
    eap_tls_reset_input(data);
    return -1;
  }
  if (have + inLength > EAP_TLS_MAX_MESSAGE) {
    eap_debug_print(kMsgInfo, "SSL: Too long TLS fragment (size over 64 kB)");
    eap_tls_reset_input(data);
    return -1;
  }
  if (inLength > data->tls_in_left) {
    eap_debug_print(kMsgInfo, "SSL: more data than TLS message length indicated");
    eap_tls_reset_input(data);
    return -1;
  }
  if (!data->tls_in) data->tls_in = wpabuf_create(0);
  if (!data->tls_in || wpabuf_grow(&data->tls_in, inLength) != 0 || !wpabuf_put_data(data->tls_in, in, inLength)) {
    eap_debug_print(kMsgInfo, "SSL: Could not allocate memory for TLS data");
    eap_tls_reset_input(data);
    return -1;
  }
  data->tls_in_left -= inLength;
  if (data->tls_in_left > 0) {
    eap_debug_print(kMsgDebug, "SSL: Need %lu bytes more input data", static_cast<unsigned long>(data->tls_in_left));
    return 1;
  }
  return 0;
}

// The whole message, or null (`needMore` says whether to ACK and wait).
const wpabuf* eap_tls_data_reassemble(eap_tls_framing* data, const uint8_t* in, size_t inLength, bool* needMore) {
  *needMore = false;
  if (data->tls_in_left > inLength || data->tls_in) {
    const int res = eap_tls_reassemble_fragment(data, in, inLength);
    if (res) {
      *needMore = res == 1;
      return nullptr;
    }
  } else {
    data->tls_in_left = 0;
    data->tls_in = wpabuf_create_copy(in, inLength);
  }
  return data->tls_in;
}

int eap_tls_process_output(eap_tls_framing* data, uint8_t eapType, int version, uint8_t identifier, int ret,
                           wpabuf** out) {
  const size_t total = wpabuf_len(data->tls_out);
  size_t length = total - data->tls_out_pos;
  eap_debug_print(kMsgDebug, "SSL: %lu bytes left to be sent out (of total %lu bytes)",
                  static_cast<unsigned long>(length), static_cast<unsigned long>(total));
  const bool more = length > data->tls_out_limit;
  if (more) {
    length = data->tls_out_limit;
    eap_debug_print(kMsgDebug, "SSL: sending %lu bytes, more fragments will follow",
                    static_cast<unsigned long>(length));
  }
  bool lengthIncluded = data->tls_out_pos == 0 && (total > data->tls_out_limit || data->include_tls_length);
  if (!lengthIncluded && data->tls_out_pos == 0 && eapType == 25 && version == 0 &&
      !tls_connection_established(data->tls_ctx, data->conn))
    lengthIncluded = true;
  wpabuf* resp = eap_build_message(0, eapType, 1 + (lengthIncluded ? 4 : 0) + length, kEapCodeResponse, identifier);
  if (!resp) return -1;
  uint8_t flags = static_cast<uint8_t>(version & EAP_TLS_VERSION_MASK);
  if (more) flags |= EAP_TLS_FLAGS_MORE_FRAGMENTS;
  if (lengthIncluded) flags |= EAP_TLS_FLAGS_LENGTH_INCLUDED;
  bool ok = wpabuf_put_u8(resp, flags);
  if (lengthIncluded) {
    const uint8_t be[4] = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                           static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    ok = ok && wpabuf_put_data(resp, be, 4);
  }
  ok = ok && wpabuf_put_data(resp, wpabuf_head(data->tls_out) + data->tls_out_pos, length);
  if (!ok) {
    wpabuf_release(resp);
    return -1;
  }
  data->tls_out_pos += length;
  if (!more) eap_tls_reset_output(data);
  *out = resp;
  return ret;
}

}  // namespace

uint32_t eap_tls_phase_flags(const char* options, uint32_t flags) {
  if (!options) return flags;
  struct Token {
    const char* text;
    uint32_t set;
    uint32_t clear;
  };
  // Looked for in this order, so that when both forms are present the later
  // line of this table wins.
  static const Token kTokens[] = {
      {"tls_allow_md5=1", TLS_CONN_ALLOW_SIGN_RSA_MD5, 0},
      {"tls_disable_time_checks=1", TLS_CONN_DISABLE_TIME_CHECKS, 0},
      {"tls_disable_session_ticket=1", TLS_CONN_DISABLE_SESSION_TICKET, 0},
      {"tls_disable_session_ticket=0", 0, TLS_CONN_DISABLE_SESSION_TICKET},
      {"tls_disable_tlsv1_0=1", TLS_CONN_DISABLE_TLSv1_0, 0},
      {"tls_disable_tlsv1_0=0", TLS_CONN_ENABLE_TLSv1_0, TLS_CONN_DISABLE_TLSv1_0},
      {"tls_disable_tlsv1_1=1", TLS_CONN_DISABLE_TLSv1_1, 0},
      {"tls_disable_tlsv1_1=0", TLS_CONN_ENABLE_TLSv1_1, TLS_CONN_DISABLE_TLSv1_1},
      {"tls_disable_tlsv1_2=1", TLS_CONN_DISABLE_TLSv1_2, 0},
      {"tls_disable_tlsv1_2=0", TLS_CONN_ENABLE_TLSv1_2, TLS_CONN_DISABLE_TLSv1_2},
      {"tls_disable_tlsv1_3=1", TLS_CONN_DISABLE_TLSv1_3, 0},
      {"tls_disable_tlsv1_3=0", 0, TLS_CONN_DISABLE_TLSv1_3},
      {"tls_ext_cert_check=1", TLS_CONN_EXT_CERT_CHECK, 0},
      {"tls_ext_cert_check=0", 0, TLS_CONN_EXT_CERT_CHECK},
      {"tls_suiteb=1", TLS_CONN_SUITEB, 0},
      {"tls_suiteb=0", 0, TLS_CONN_SUITEB},
      {"tls_suiteb_no_ecdh=1", TLS_CONN_SUITEB_NO_ECDH, 0},
      {"tls_suiteb_no_ecdh=0", 0, TLS_CONN_SUITEB_NO_ECDH},
  };
  for (const Token& t : kTokens) {
    if (!std::strstr(options, t.text)) continue;
    flags &= ~t.clear;
    flags |= t.set;
  }
  return flags;
}

int eap_tls_ssl_init(ShimContext* context, eap_tls_framing* data, const ShimConfig* config, uint8_t eapType) {
  if (!config) return -1;
  data->context = context;
  data->eap_type = eapType;
  data->phase2 = context && context->phase2;
  data->tls_ctx = context ? context->tls : nullptr;
  tls_connection_params params{};
  uint32_t flags = TLS_CONN_DISABLE_TLSv1_3;
  const ShimCertBlock& block = data->phase2 ? config->cert2 : config->cert;
  const std::string& options = data->phase2 ? config->phase2 : config->phase1;
  eap_debug_print(kMsgDebug, data->phase2 ? "TLS: using phase2 config options" : "TLS: using phase1 config options");
  params.ca_cert = orNull(block.caCert);
  params.client_cert = orNull(block.clientCert);
  params.private_key = orNull(block.privateKey);
  params.private_key_passwd = orNull(block.privateKeyPasswd);
  params.dh_file = orNull(block.dhFile);
  params.subject_match = orNull(block.subjectMatch);
  params.altsubject_match = orNull(block.altSubjectMatch);
  params.check_cert_subject = orNull(block.checkCertSubject);
  params.flags = eap_tls_phase_flags(options.c_str(), flags);
  // Nothing here waits for an outside check of the server: the platform
  // check decides, so a handshake is never held.
  if (params.flags & TLS_CONN_EXT_CERT_CHECK)
    wpa_msg(nullptr, kMsgWarning, "TLS: tls_ext_cert_check=1 is ignored; the platform check decides");
  for (const char* name : {params.ca_cert, params.client_cert, params.private_key, params.dh_file}) {
    if (!eap_tls_check_blob(context, name)) {
      eap_debug_print(kMsgInfo, "SSL: Failed to get configuration blobs");
      return -1;
    }
  }
  data->conn = tls_connection_init(data->tls_ctx);
  if (!data->conn) {
    eap_debug_print(kMsgInfo, "SSL: Failed to initialize new TLS connection");
    return -1;
  }
  const int res = tls_connection_set_params(data->tls_ctx, data->conn, &params);
  if (res == -4) eap_debug_print(kMsgInfo, "TLS: Bad PIN provided, requesting a new one");
  if (res == -3) eap_debug_print(kMsgInfo, "TLS: Failed to load private key");
  if (res == -2) eap_debug_print(kMsgInfo, "TLS: Failed to initialize engine");
  if (res != 0) {
    eap_debug_print(kMsgInfo, "TLS: Failed to set TLS connection parameters");
    tls_connection_deinit(data->tls_ctx, data->conn);
    data->conn = nullptr;
    return -1;
  }
  data->tls_out_limit = config->fragmentSize;
  if (data->phase2 && data->tls_out_limit > 100) data->tls_out_limit -= 100;
  if (std::strstr(config->phase1.c_str(), "include_tls_length=1")) {
    eap_debug_print(kMsgDebug, "TLS: Include TLS Message Length in unfragmented packets");
    data->include_tls_length = true;
  }
  return 0;
}

void eap_tls_ssl_deinit(ShimContext*, eap_tls_framing* data) {
  tls_connection_deinit(data->tls_ctx, data->conn);
  data->conn = nullptr;
  eap_tls_reset_input(data);
  eap_tls_reset_output(data);
}

void eap_tls_reset_input(eap_tls_framing* data) {
  data->tls_in_left = data->tls_in_total = 0;
  wpabuf_wipe_release(data->tls_in);
  data->tls_in = nullptr;
}

void eap_tls_reset_output(eap_tls_framing* data) {
  wpabuf_release(data->tls_out);
  data->tls_out = nullptr;
  data->tls_out_pos = 0;
}

const uint8_t* eap_tls_process_init(ShimContext*, eap_tls_framing* data, uint8_t eapType, MethodOutcome* outcome,
                                    const wpabuf* request, size_t* length, uint8_t* flags) {
  outcome->ignore = 1;
  if (ERR_peek_error()) {
    char buffer[256];
    while (const unsigned long e = ERR_get_error()) {
      ERR_error_string_n(e, buffer, sizeof buffer);
      eap_debug_print(kMsgInfo, "TLS - SSL error: %s", buffer);
    }
    eap_debug_print(kMsgInfo, "SSL: TLS errors detected");
    return nullptr;
  }
  size_t left = 0;
  const uint8_t* pos = eap_check_header(0, eapType, wpabuf_head(request), wpabuf_len(request), &left);
  if (!pos) return nullptr;
  if (left == 0) {
    eap_debug_print(kMsgDebug, "SSL: Invalid TLS message: no Flags octet included");
    return nullptr;
  }
  *flags = *pos++;
  --left;
  eap_debug_print(kMsgDebug, "SSL: Received packet(len=%lu) - Flags 0x%02x",
                  static_cast<unsigned long>(wpabuf_len(request)), *flags);
  if (*flags & EAP_TLS_FLAGS_LENGTH_INCLUDED) {
    if (left < 4) {
      eap_debug_print(kMsgInfo, "SSL: Short frame with TLS length");
      return nullptr;
    }
    const uint32_t messageLength =
        static_cast<uint32_t>(pos[0]) << 24 | static_cast<uint32_t>(pos[1]) << 16 | pos[2] << 8 | pos[3];
    eap_debug_print(kMsgDebug, "SSL: TLS Message Length: %u", messageLength);
    if (data->tls_in_left == 0) {
      eap_tls_reset_input(data);
      data->tls_in_total = data->tls_in_left = messageLength;
    }
    pos += 4;
    left -= 4;
    if (left > messageLength) {
      eap_debug_print(kMsgInfo, "SSL: TLS Message Length (%u bytes) smaller than this fragment (%lu bytes)",
                      messageLength, static_cast<unsigned long>(left));
      eap_tls_reset_input(data);
      return nullptr;
    }
  }
  outcome->ignore = 0;
  outcome->methodState = kMethodStateMayCont;
  outcome->decision = kDecisionFail;
  outcome->allowNotifications = 1;
  *length = left;
  return pos;
}

int eap_tls_process_input(ShimContext*, eap_tls_framing* data, uint8_t eapType, int version, uint8_t identifier,
                          const uint8_t* in, size_t inLength, wpabuf** out) {
  *out = nullptr;
  if (data->tls_out && wpabuf_len(data->tls_out) > 0 && inLength > 0) {
    eap_debug_print(kMsgDebug, "SSL: Received non-ACK when output fragments are waiting to be sent out");
    return -1;
  }
  if (!data->tls_out || wpabuf_len(data->tls_out) == 0) {
    bool needMore = false;
    const wpabuf* message = eap_tls_data_reassemble(data, in, inLength, &needMore);
    if (!message) return needMore ? 1 : -1;
    if (data->tls_out) {
      eap_debug_print(kMsgDebug, "SSL: eap_tls_process_input - pending tls_out data even though tls_out_len = 0");
      eap_tls_reset_output(data);
    }
    wpabuf* appl = nullptr;
    data->tls_out = tls_connection_handshake(data->tls_ctx, data->conn, message, &appl);
    eap_tls_reset_input(data);
    if (appl && tls_connection_established(data->tls_ctx, data->conn) &&
        !tls_connection_get_failed(data->tls_ctx, data->conn)) {
      wpa_hexdump_secret(kMsgMsgdump, "SSL: Application data", wpabuf_head(appl), wpabuf_len(appl));
      *out = appl;
      return 2;
    }
    wpabuf_wipe_release(appl);
    char version[20];
    if (tls_get_version(data->tls_ctx, data->conn, version, sizeof version) == 0) {
      eap_debug_print(kMsgDebug, "SSL: Using TLS version %s", version);
      data->tls_v13 = std::strcmp(version, "TLSv1.3") == 0;
    }
  }
  if (!data->tls_out) {
    eap_tls_reset_output(data);
    return -1;
  }
  int ret = 0;
  if (tls_connection_get_failed(data->tls_ctx, data->conn)) {
    eap_debug_print(kMsgDebug, "SSL: Failed - tls_out available to report error (len=%u)",
                    static_cast<unsigned>(wpabuf_len(data->tls_out)));
    ret = -1;
    if (wpabuf_len(data->tls_out) == 0) {
      eap_tls_reset_output(data);
      return -1;
    }
  }
  if (wpabuf_len(data->tls_out) == 0) {
    eap_debug_print(kMsgDebug, "SSL: No data to be sent out");
    eap_tls_reset_output(data);
    return 1;
  }
  return eap_tls_process_output(data, eapType, version, identifier, ret, out);
}

wpabuf* eap_tls_build_ack(uint8_t identifier, uint8_t eapType, int version) {
  eap_debug_print(kMsgDebug, "SSL: Building ACK (type=%d id=%d ver=%d)", eapType, identifier, version);
  wpabuf* resp = eap_build_message(0, eapType, 1, kEapCodeResponse, identifier);
  if (resp && !wpabuf_put_u8(resp, static_cast<uint8_t>(version))) {
    wpabuf_release(resp);
    return nullptr;
  }
  return resp;
}

int eap_tls_encrypt(ShimContext*, eap_tls_framing* data, uint8_t eapType, int version, uint8_t identifier,
                    const wpabuf* in, wpabuf** out) {
  *out = nullptr;
  if (in) {
    eap_tls_reset_output(data);
    data->tls_out = tls_connection_encrypt(data->tls_ctx, data->conn, in);
    if (!data->tls_out) {
      eap_debug_print(kMsgInfo, "SSL: Failed to encrypt Phase 2 data (in_len=%lu)",
                      static_cast<unsigned long>(wpabuf_len(in)));
      return -1;
    }
  }
  if (!data->tls_out) return -1;
  return eap_tls_process_output(data, eapType, version, identifier, 0, out);
}

int eap_tls_decrypt(ShimContext*, eap_tls_framing* data, const uint8_t* in, size_t inLength, wpabuf** out) {
  *out = nullptr;
  bool needMore = false;
  const wpabuf* message = eap_tls_data_reassemble(data, in, inLength, &needMore);
  if (!message) return needMore ? 1 : -1;
  *out = tls_connection_decrypt(data->tls_ctx, data->conn, message);
  eap_tls_reset_input(data);
  if (!*out) {
    eap_debug_print(kMsgInfo, "SSL: Failed to decrypt Phase 2 data");
    return -1;
  }
  return 0;
}

uint8_t* eap_tls_derive_key(ShimContext*, eap_tls_framing* data, const char* label, const uint8_t* contextBytes,
                            size_t contextLength, size_t length) {
  auto* out = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!out) return nullptr;
  if (tls_connection_export_key(data->tls_ctx, data->conn, label, contextBytes, contextLength, out, length) != 0) {
    bin_clear_free(out, length);
    return nullptr;
  }
  return out;
}

uint8_t* eap_tls_session_id(ShimContext* context, eap_tls_framing* data, uint8_t eapType, size_t* length) {
  *length = 0;
  if (data->tls_v13) {
    const uint8_t typeContext[1] = {eapType};
    uint8_t* exported = eap_tls_derive_key(context, data, "EXPORTER_EAP_TLS_Method-Id", typeContext, 1, 64);
    if (!exported) return nullptr;
    auto* id = static_cast<uint8_t*>(std::malloc(65));
    if (id) {
      id[0] = eapType;
      std::memcpy(id + 1, exported, 64);
      *length = 65;
    }
    bin_clear_free(exported, 64);
    return id;
  }
  tls_random keys{};
  if (tls_connection_get_random(data->tls_ctx, data->conn, &keys) != 0 || keys.client_random_len != 32 ||
      keys.server_random_len != 32)
    return nullptr;
  auto* id = static_cast<uint8_t*>(std::malloc(65));
  if (!id) return nullptr;
  id[0] = eapType;
  std::memcpy(id + 1, keys.client_random, 32);
  std::memcpy(id + 33, keys.server_random, 32);
  *length = 65;
  return id;
}

int eap_tls_status(ShimContext*, eap_tls_framing* data, char* buffer, size_t size, int) {
  char version[20] = {};
  char cipher[80] = {};
  if (tls_get_version(data->tls_ctx, data->conn, version, sizeof version) != 0) version[0] = 0;
  if (tls_get_cipher(data->tls_ctx, data->conn, cipher, sizeof cipher) != 0) cipher[0] = 0;
  const int n = std::snprintf(buffer, size, "eap_tls_version=%s\nEAP TLS cipher=%s\ntls_session_reused=%d\n", version,
                              cipher, tls_connection_resumed(data->tls_ctx, data->conn));
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return n;
}

int eap_tls_reauth_init(ShimContext*, eap_tls_framing* data) {
  eap_tls_reset_input(data);
  eap_tls_reset_output(data);
  return tls_connection_shutdown(data->tls_ctx, data->conn);
}

int eap_tls_select_phase2_methods(ShimContext* context, const ShimConfig* config, const char* prefix,
                                  std::vector<ShimPhase2Type>* out, bool) {
  out->clear();
  const std::string& phase2 = config->phase2;
  const size_t prefixLength = std::strlen(prefix);
  size_t start = 0;
  while (start < phase2.size()) {
    const size_t at = phase2.find(prefix, start);
    if (at == std::string::npos) break;
    start = at + prefixLength;
    if (at != 0 && phase2[at - 1] != ' ') continue;
    const size_t end = std::min(phase2.find(' ', start), phase2.size());
    const std::string name = phase2.substr(start, end - start);
    uint32_t vendor = 0;
    const uint32_t type = shimPhase2TypeByName(name.c_str(), &vendor);
    if (type == 0) {
      eap_debug_print(kMsgError, "TLS: Unsupported Phase2 EAP method '%s'", name.c_str());
      return -1;
    }
    out->push_back({vendor, type});
    start = end;
  }
  if (out->empty()) {
    *out = shimAllowedPhase2Types(context);
    if (out->empty()) {
      eap_debug_print(kMsgError, "TLS: No Phase2 EAP methods available");
      return -1;
    }
  }
  wpa_hexdump(kMsgDebug, "TLS: Phase2 EAP types", out->data(), out->size() * sizeof(ShimPhase2Type));
  return 0;
}

int eap_tls_phase2_nak(const std::vector<ShimPhase2Type>& allowed, const uint8_t* innerRequest, size_t length,
                       wpabuf** out) {
  *out = nullptr;
  if (!innerRequest || length < 5) return -1;
  eap_debug_print(kMsgDebug, "TLS: Phase 2 Request: Nak type=%d", innerRequest[4]);
  wpa_hexdump(kMsgDebug, "TLS: Allowed Phase2 EAP types", allowed.data(), allowed.size() * sizeof(ShimPhase2Type));
  wpabuf* resp = eap_build_message(0, kEapTypeNak, allowed.size(), kEapCodeResponse, innerRequest[1]);
  if (!resp) return -1;
  for (const ShimPhase2Type& t : allowed) {
    if (t.vendor == 0 && t.type < 256 && !wpabuf_put_u8(resp, static_cast<uint8_t>(t.type))) {
      wpabuf_release(resp);
      return -1;
    }
  }
  eap_fix_length(resp);
  *out = resp;
  return 0;
}
