#include "auth/supplicant/eap_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/supplicant/eap_support_events.h"
#include "auth/supplicant/supplicant_os.h"
#include "crypto/legacy_digest.h"
#include "eventlog/event_call.h"

namespace {

struct EapSupportState {
  int level = kMsgInfo;
  EapMsgCallback callback = nullptr;
  eap_method_entry* registry = nullptr;
  std::string lastDump;
};

EapSupportState& eapSupport() {
  static EapSupportState s;
  return s;
}

// The key-display switch: compiled off, secret dumps never show their bytes.
constexpr bool kShowKeys = false;

void eapSupportReport(const char* text) {
  if (evtEnabled(169, kEvtLevelDebug)) krv::evt::report(krv::eap::EV_SSI_WPA_MESSAGE, kEvtLevelDebug, text);
}

void eapSupportDump(int level, const char* title, const void* data, size_t length, bool secret) {
  (void)title;
  if (level < eapSupport().level) return;
  std::string text;
  if (data == nullptr) {
    text = " [NULL]";
  } else if (secret && !kShowKeys) {
    text = " [REMOVED]";
  } else {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t n = length < 128 ? length : 128;
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, " %02x", p[i]);
      text += hex;
    }
  }
  eapSupport().lastDump = text;
  eapSupportReport(text.c_str());
  forced_memzero(text.data(), text.size());
}

}  // namespace

void eap_set_debug_level(int level) { eapSupport().level = level; }
int eap_debug_level() { return eapSupport().level; }

void eap_debug_print(int level, const char* format, ...) {
  if (level < eapSupport().level) return;
  char line[2048] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  eapSupportReport(line);
}

void wpa_hexdump(int level, const char* title, const void* data, size_t length) {
  eapSupportDump(level, title, data, length, false);
}
void wpa_hexdump_secret(int level, const char* title, const void* data, size_t length) {
  eapSupportDump(level, title, data, length, true);
}
void wpa_hexdump_text(int level, const char* title, const void* data, size_t length) {
  eapSupportDump(level, title, data, length, false);
}
void wpa_hexdump_text_secret(int level, const char* title, const void* data, size_t length) {
  eapSupportDump(level, title, data, length, true);
}
const char* eap_last_dump_text() { return eapSupport().lastDump.c_str(); }

void eap_set_msg_callback(EapMsgCallback callback) { eapSupport().callback = callback; }

void wpa_msg(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return;
  }
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!text) {
    va_end(args);
    eap_debug_print(kMsgError, "wpa_msg: Failed to allocate message buffer");
    return;
  }
  std::vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  eap_debug_print(level, "%s%s", "", text);
  if (eapSupport().callback) eapSupport().callback(context, level, 0, text, static_cast<size_t>(n));
  bin_clear_free(text, static_cast<size_t>(n) + 1);
}

// --- buffers ---

wpabuf* wpabuf_create(size_t length) {
  auto* b = static_cast<wpabuf*>(std::calloc(1, sizeof(wpabuf) + length + 1));
  if (!b) return nullptr;
  b->size = length;
  b->buf = reinterpret_cast<uint8_t*>(b + 1);
  return b;
}

wpabuf* wpabuf_create_copy(const void* data, size_t length) {
  wpabuf* b = wpabuf_create(length);
  if (b && length) {
    std::memcpy(b->buf, data, length);
    b->used = length;
  }
  return b;
}

wpabuf* wpabuf_clone(const wpabuf* buffer) {
  return buffer ? wpabuf_create_copy(buffer->buf, static_cast<size_t>(buffer->used)) : nullptr;
}

void wpabuf_release(wpabuf* buffer) {
  if (!buffer) return;
  if (buffer->flags & 1) std::free(buffer->buf);
  std::free(buffer);
}

void wpabuf_wipe_release(wpabuf* buffer) {
  if (!buffer) return;
  forced_memzero(buffer->buf, static_cast<size_t>(buffer->used));
  wpabuf_release(buffer);
}

uint8_t* wpabuf_reserve_tail(wpabuf* buffer, size_t length) {
  if (length > buffer->size - buffer->used) {
    eap_debug_print(kMsgError, "wpabuf %p (size=%lu used=%lu) overflow len=%lu", static_cast<void*>(buffer),
                    static_cast<unsigned long>(buffer->size), static_cast<unsigned long>(buffer->used),
                    static_cast<unsigned long>(length));
    return nullptr;
  }
  uint8_t* at = buffer->buf + buffer->used;
  buffer->used += length;
  return at;
}

int wpabuf_grow(wpabuf** buffer, size_t additional) {
  if (!*buffer) {
    *buffer = wpabuf_create(additional);
    return *buffer ? 0 : -1;
  }
  wpabuf* b = *buffer;
  if (b->used + additional <= b->size) return 0;
  const size_t newSize = static_cast<size_t>(b->used) + additional;
  auto* data = static_cast<uint8_t*>(std::calloc(1, newSize + 1));
  if (!data) return -1;
  std::memcpy(data, b->buf, static_cast<size_t>(b->used));
  forced_memzero(b->buf, static_cast<size_t>(b->used));
  if (b->flags & 1) std::free(b->buf);
  b->buf = data;
  b->flags |= 1;
  b->size = newSize;
  return 0;
}

bool wpabuf_put_data(wpabuf* buffer, const void* data, size_t length) {
  uint8_t* at = wpabuf_reserve_tail(buffer, length);
  if (!at) return false;
  if (length) std::memcpy(at, data, length);
  return true;
}
bool wpabuf_put_u8(wpabuf* buffer, uint8_t value) { return wpabuf_put_data(buffer, &value, 1); }
bool wpabuf_put_be16(wpabuf* buffer, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return wpabuf_put_data(buffer, b, 2);
}

// --- EAP messages ---

bool eap_check_length(const uint8_t* packet, size_t available, size_t minimumTypeData) {
  if (available < 4) {
    eap_debug_print(kMsgInfo, "EAP: Too short EAP frame");
    return false;
  }
  const size_t length = static_cast<size_t>(packet[2] << 8 | packet[3]);
  if (length < 4 + minimumTypeData || length > available) {
    eap_debug_print(kMsgInfo, "EAP: Invalid EAP length");
    return false;
  }
  return true;
}

const uint8_t* eap_check_header(uint32_t vendor, uint32_t type, const uint8_t* packet, size_t available,
                                size_t* typeDataLength) {
  if (!eap_check_length(packet, available, 1)) return nullptr;
  const size_t length = static_cast<size_t>(packet[2] << 8 | packet[3]);
  if (packet[4] == 254) {
    if (length < 12) {
      eap_debug_print(kMsgInfo, "EAP: Invalid expanded EAP length");
      return nullptr;
    }
    const uint32_t v = static_cast<uint32_t>(packet[5] << 16 | packet[6] << 8 | packet[7]);
    const uint32_t t = static_cast<uint32_t>(packet[8]) << 24 | packet[9] << 16 | packet[10] << 8 | packet[11];
    if (v != vendor || t != type) {
      eap_debug_print(kMsgInfo, "EAP: Invalid expanded frame type");
      return nullptr;
    }
    *typeDataLength = length - 12;
    return packet + 12;
  }
  if (vendor != 0 || packet[4] != type) {
    eap_debug_print(kMsgInfo, "EAP: Invalid frame type");
    return nullptr;
  }
  *typeDataLength = length - 5;
  return packet + 5;
}

wpabuf* eap_build_message(uint32_t vendor, uint32_t type, size_t typeDataLength, uint8_t code, uint8_t identifier) {
  const size_t length = (vendor == 0 ? 5 : 12) + typeDataLength;
  if (length > 0xFFFF) return nullptr;
  wpabuf* b = wpabuf_create(length);
  if (!b) return nullptr;
  wpabuf_put_u8(b, code);
  wpabuf_put_u8(b, identifier);
  wpabuf_put_be16(b, static_cast<uint16_t>(length));
  if (vendor == 0) {
    wpabuf_put_u8(b, static_cast<uint8_t>(type));
  } else {
    const uint8_t head[8] = {254,
                             static_cast<uint8_t>(vendor >> 16),
                             static_cast<uint8_t>(vendor >> 8),
                             static_cast<uint8_t>(vendor),
                             static_cast<uint8_t>(type >> 24),
                             static_cast<uint8_t>(type >> 16),
                             static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type)};
    wpabuf_put_data(b, head, sizeof head);
  }
  return b;
}

void eap_fix_length(wpabuf* packet) {
  if (packet->used < 4) return;
  packet->buf[2] = static_cast<uint8_t>(packet->used >> 8);
  packet->buf[3] = static_cast<uint8_t>(packet->used);
}

uint8_t eap_identifier_of(const uint8_t* packet, size_t available) { return available >= 4 ? packet[1] : 0; }
uint8_t eap_type_of(const uint8_t* packet, size_t available) { return available >= 5 ? packet[4] : 0; }

int md4_vector(size_t count, const uint8_t* const* pieces, const size_t* lengths, uint8_t out[16]) {
  Md4Context context;
  md4Init(&context);
  for (size_t i = 0; i < count; ++i) md4Update(&context, pieces[i], static_cast<uint32_t>(lengths[i]));
  md4Final(out, &context);
  return 0;
}

// --- registry ---

eap_method_entry* eap_method_alloc(uint32_t version, uint32_t vendor, uint32_t type, const char* name) {
  auto* e = static_cast<eap_method_entry*>(std::calloc(1, sizeof(eap_method_entry)));
  if (!e) return nullptr;
  e->version = version;
  e->vendor = vendor;
  e->method = type;
  e->name = name;
  return e;
}

static void eapMethodFree(eap_method_entry* e) {
  if (e->freeHook)
    e->freeHook(e);
  else
    std::free(e);
}

int eap_method_register(eap_method_entry* entry) {
  if (!entry || !entry->name || entry->version != 1) {
    if (entry) eapMethodFree(entry);
    return -1;
  }
  eap_method_entry* last = nullptr;
  for (eap_method_entry* m = eapSupport().registry; m; m = m->next) {
    if ((m->vendor == entry->vendor && m->method == entry->method) || std::strcmp(m->name, entry->name) == 0) {
      eapMethodFree(entry);
      return -2;
    }
    last = m;
  }
  entry->next = nullptr;
  if (last)
    last->next = entry;
  else
    eapSupport().registry = entry;
  return 0;
}

const eap_method_entry* eap_method_get(uint32_t vendor, uint32_t type) {
  for (const eap_method_entry* m = eapSupport().registry; m; m = m->next)
    if (m->vendor == vendor && m->method == type) return m;
  return nullptr;
}

uint32_t eap_method_type_by_name(const char* name, uint32_t* vendor) {
  if (vendor) *vendor = 0;
  for (const eap_method_entry* m = eapSupport().registry; m; m = m->next) {
    if (std::strcmp(m->name, name) == 0) {
      if (vendor) *vendor = m->vendor;
      return m->method;
    }
  }
  return 0;
}

const eap_method_entry* eap_method_list(size_t* count) {
  size_t n = 0;
  for (const eap_method_entry* m = eapSupport().registry; m; m = m->next) ++n;
  if (count) *count = n;
  return eapSupport().registry;
}

void eap_method_unregister_all() {
  eap_method_entry* m = eapSupport().registry;
  eapSupport().registry = nullptr;
  while (m) {
    eap_method_entry* next = m->next;
    eapMethodFree(m);
    m = next;
  }
}
