// What every part of the EAP method module uses: the registry of EAP
// methods, the module's debug log (its lines become events 4149/4150), the
// growable byte buffer EAP packets travel in, the EAP header checks and
// message builder, and MD4. Runs on the "eap r3" thread; the registry and
// the log settings are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

// --- debug log ---
constexpr int kMsgExcessive = 0;
constexpr int kMsgMsgdump = 1;
constexpr int kMsgDebug = 2;
constexpr int kMsgInfo = 3;
constexpr int kMsgWarning = 4;
constexpr int kMsgError = 5;

void eap_set_debug_level(int level);
int eap_debug_level();
void eap_debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hexadecimal dump of at most 128 bytes (" [NULL]" without data); the secret
// forms print " [REMOVED]".
void wpa_hexdump(int level, const char* title, const void* data, size_t length);
void wpa_hexdump_secret(int level, const char* title, const void* data, size_t length);
void wpa_hexdump_text(int level, const char* title, const void* data, size_t length);
void wpa_hexdump_text_secret(int level, const char* title, const void* data, size_t length);
// A message for the log and the message callback (kind 0).
using EapMsgCallback = void (*)(void* context, int level, int kind, const char* text, size_t length);
void eap_set_msg_callback(EapMsgCallback callback);
void wpa_msg(void* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The text of the last dump (tests).
const char* eap_last_dump_text();

// --- buffers ---
struct wpabuf {
  uint64_t size;
  uint64_t used;
  uint8_t* buf;
  uint32_t flags;  // bit 0: the data lives in a separate allocation
};
wpabuf* wpabuf_create(size_t length);
wpabuf* wpabuf_create_copy(const void* data, size_t length);
wpabuf* wpabuf_clone(const wpabuf* buffer);
void wpabuf_release(wpabuf* buffer);
void wpabuf_wipe_release(wpabuf* buffer);
// The address of `length` reserved bytes; past the capacity: the ERROR line
// and null (the caller fails the step).
uint8_t* wpabuf_reserve_tail(wpabuf* buffer, size_t length);
int wpabuf_grow(wpabuf** buffer, size_t additional);
inline const uint8_t* wpabuf_head(const wpabuf* b) { return b->buf; }
inline size_t wpabuf_len(const wpabuf* b) { return static_cast<size_t>(b->used); }
// Appends (false when it does not fit).
bool wpabuf_put_data(wpabuf* buffer, const void* data, size_t length);
bool wpabuf_put_u8(wpabuf* buffer, uint8_t value);
bool wpabuf_put_be16(wpabuf* buffer, uint16_t value);

// --- EAP messages ---
bool eap_check_length(const uint8_t* packet, size_t available, size_t minimumTypeData);
// The type data of a request of that vendor and type (its length out), or null.
const uint8_t* eap_check_header(uint32_t vendor, uint32_t type, const uint8_t* packet, size_t available,
                                size_t* typeDataLength);
// A buffer with the header written and the type octets put.
wpabuf* eap_build_message(uint32_t vendor, uint32_t type, size_t typeDataLength, uint8_t code, uint8_t identifier);
void eap_fix_length(wpabuf* packet);
uint8_t eap_identifier_of(const uint8_t* packet, size_t available);
uint8_t eap_type_of(const uint8_t* packet, size_t available);

// --- MD4 over pieces (RFC 1320) ---
int md4_vector(size_t count, const uint8_t* const* pieces, const size_t* lengths, uint8_t out[16]);

// --- method registry ---
struct MethodOutcome {
  uint8_t ignore;
  uint32_t methodState;  // 0 none, 1 init, 2 continue, 3 may continue, 4 done
  uint32_t decision;     // 0 fail, 1 conditional success, 2 unconditional success
  uint8_t allowNotifications;
};
constexpr uint32_t kMethodStateContinue = 2;
constexpr uint32_t kMethodStateMayCont = 3;
constexpr uint32_t kMethodStateDone = 4;
constexpr uint32_t kDecisionFail = 0;
constexpr uint32_t kDecisionCondSucc = 1;
constexpr uint32_t kDecisionUncondSucc = 2;

struct ShimContext;
struct eap_method_entry {
  uint32_t vendor;
  uint32_t method;
  const char* name;
  void* (*init)(ShimContext* context);
  void (*deinit)(ShimContext* context, void* state);
  wpabuf* (*process)(ShimContext* context, void* state, MethodOutcome* outcome, const wpabuf* request);
  bool (*isKeyAvailable)(ShimContext* context, void* state);
  uint8_t* (*getKey)(ShimContext* context, void* state, size_t* length);
  void (*freeHook)(eap_method_entry* entry);
  uint32_t version;
  eap_method_entry* next;
  // The further operations of the TLS-based methods (null for the others).
  uint8_t* (*getEmsk)(ShimContext* context, void* state, size_t* length);
  uint8_t* (*getSessionId)(ShimContext* context, void* state, size_t* length);
  int (*getStatus)(ShimContext* context, void* state, char* buffer, size_t size, int verbose);
  bool (*hasReauthData)(ShimContext* context, void* state);
  void (*deinitForReauth)(ShimContext* context, void* state);
  void* (*initForReauth)(ShimContext* context, void* state);
};
eap_method_entry* eap_method_alloc(uint32_t version, uint32_t vendor, uint32_t type, const char* name);
// 0, -1 (no record or name, or version other than 1), -2 (the type or the
// name is registered already); a refused record is freed.
int eap_method_register(eap_method_entry* entry);
const eap_method_entry* eap_method_get(uint32_t vendor, uint32_t type);
uint32_t eap_method_type_by_name(const char* name, uint32_t* vendor);
const eap_method_entry* eap_method_list(size_t* count);
// Frees every record (tests and module shutdown).
void eap_method_unregister_all();
