#include "eventlog/event_catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/time_functions.h"
#include "eventlog/event_record.h"
#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "shared/resource_strings.h"
#include "base/text/utf.h"

namespace {

constexpr const char* kStringResources[] = {
    "MessageStringArgs", "ConnectStatus",  "ConnectDiagnostics", "DisconnectFlags",
    "DisconnectReasons", "AuthenticationErrorResource", "PromptStrings", "EventCategories",
};

std::string idKey(uint32_t id) { return std::to_string(static_cast<int32_t>(id)); }

// Copies `text` into the buffer, cut before a partial UTF-8 character when short.
void copyText(const std::string& text, char* buffer, uint32_t size) {
  size_t n = text.size();
  if (n > size - 1) {
    n = size - 1;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

void mergeResource(std::map<std::string, std::string>& table, const char* name) {
  const auto dict = krv::resourceDictionaryForFile(name, false);
  if (!dict) return;  // a missing resource is skipped
  for (const auto& [key, value] : *dict) {
    if (const std::string* text = value.as<std::string>()) table[key] = *text;
  }
}

std::mutex g_instanceMutex;
KRReportEventMac* g_instance = nullptr;

}  // namespace

// --- catalogue ------------------------------------------------------------------
KRReportEventMac* KRReportEventMac::instance() {
  std::lock_guard<std::mutex> guard(g_instanceMutex);
  if (!g_instance) g_instance = new KRReportEventMac();
  return g_instance;
}

void KRReportEventMac::destroyInstance() {
  std::lock_guard<std::mutex> guard(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

Status KRReportEventMac::lookup(std::optional<Table>& table, bool messages, uint32_t id, char* buffer,
                                uint32_t bufferSize) {
  if (!buffer || bufferSize == 0) return kStatusFail;
  std::lock_guard<std::mutex> guard(mu_);
  if (!table) {
    table.emplace();
    if (messages) {
      mergeResource(*table, "Messages");
    } else {
      for (const char* name : kStringResources) mergeResource(*table, name);
    }
  }
  const auto it = table->find(idKey(id));
  if (it == table->end()) return kStatusFail;
  copyText(it->second, buffer, bufferSize);
  return kStatusSuccess;
}

Status KRReportEventMac::getMessageText(uint32_t eventId, char* buffer, uint32_t bufferSize) {
  return lookup(messages_, true, eventId, buffer, bufferSize);
}

Status KRReportEventMac::getStringText(uint32_t stringId, char* buffer, uint32_t bufferSize) {
  return lookup(strings_, false, stringId, buffer, bufferSize);
}

void KRReportEventMac::add(std::optional<Table>& table, uint32_t id, const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(mu_);
  if (!table) table.emplace();
  table->emplace(idKey(id), text);  // an existing entry stays
}

void KRReportEventMac::addMessageText(uint32_t eventId, const char* text) { add(messages_, eventId, text); }
void KRReportEventMac::addStringText(uint32_t stringId, const char* text) { add(strings_, stringId, text); }

void KRReportEventMac::unload() {
  std::lock_guard<std::mutex> guard(mu_);
  messages_.reset();
  strings_.reset();
}

void KRReportEventMac::setEcho(bool on) {
  std::lock_guard<std::mutex> guard(mu_);
  echo_ = on;
}

bool KRReportEventMac::echo() const {
  std::lock_guard<std::mutex> guard(mu_);
  return echo_;
}

void KRReportEventMac::setSink(EvtTextSink sink, void* context) {
  std::lock_guard<std::mutex> guard(mu_);
  sink_ = sink;
  sinkContext_ = context;
}

void KRReportEventMac::sinkText(const char* text) {
  EvtTextSink sink;
  void* context;
  {
    std::lock_guard<std::mutex> guard(mu_);
    sink = sink_;
    context = sinkContext_;
  }
  if (sink) sink(context, kEvtLevelError, text);
}

Status KRReportEventMac::echoRecord(const void* record) {
  if (!record) return kStatusFail;
  char line[2048];
  int32_t n = evtFormatRecord(record, line, sizeof line, kEvtLineEcho);
  if (n < 0) n = evtFormatFailureLine(record, n, line, sizeof line, kEvtLineEcho);
  EvtTextSink sink;
  void* context;
  {
    std::lock_guard<std::mutex> guard(mu_);
    sink = sink_;
    context = sinkContext_;
  }
  if (n < 1 || !sink) return kStatusSuccess;
  return sink(context, evtLoad32(static_cast<const uint8_t*>(record) + offsetof(EventRecordHeader, level)), line);
}

void evtSetLogcat(bool on) { KRReportEventMac::instance()->setEcho(on); }
void evtSetTextSink(EvtTextSink sink, void* context) { KRReportEventMac::instance()->setSink(sink, context); }

Status evtGetMessageText(uint32_t eventId, char* buffer, uint32_t size) {
  KRReportEventMac* c = KRReportEventMac::instance();
  if (!buffer || !c->isAvailable()) return kStatusFail;
  return c->getMessageText(eventId, buffer, size);
}

Status evtGetStringText(uint32_t stringId, char* buffer, uint32_t size) {
  KRReportEventMac* c = KRReportEventMac::instance();
  if (!buffer || !c->isAvailable()) return kStatusFail;
  return c->getStringText(stringId, buffer, size);
}

void evtAddMessageText(uint32_t eventId, const char* text) { KRReportEventMac::instance()->addMessageText(eventId, text); }
void evtAddStringText(uint32_t stringId, const char* text) { KRReportEventMac::instance()->addStringText(stringId, text); }
void evtUnloadCatalogue() { KRReportEventMac::instance()->unload(); }

void evtSinkPrintf(KRReportEvent* catalogue, const char* format, ...) {
  auto* mac = dynamic_cast<KRReportEventMac*>(catalogue);
  if (!mac || !format) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  mac->sinkText(text);
}

// --- rendering ------------------------------------------------------------------
const char* evtRenderReasonText(int32_t reason) {
  switch (reason) {
    case kEvtRenderPrefixFailed: return "source formatting error";
    case kEvtRenderNoTemplate: return "format string not found";
    case kEvtRenderArgumentsFailed: return "argument formatting error";
    case kEvtRenderSubstituteFailed: return "buffer formatting error";
    default: return "unknown";
  }
}

namespace {

// Appends a formatted piece when it fits whole; otherwise nothing.
__attribute__((format(printf, 4, 5))) void appendPiece(char* buffer, uint32_t size, uint32_t* length,
                                                       const char* format, ...) {
  if (*length >= size) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buffer + *length, size - *length, format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<uint32_t>(n) < size - *length) {
    *length += static_cast<uint32_t>(n);
  } else {
    buffer[*length] = 0;
  }
}

const char* levelName(uint32_t level, char* scratch, size_t size) {
  if (level & kEvtLevelError) return "Error";
  if (level & kEvtLevelWarning) return "Warning";
  if (level & kEvtLevelInfo) return "Info";
  if (level & kEvtLevelDebug) return "Debug";
  if (level & kEvtLevelTrace) return "Trace";
  std::snprintf(scratch, size, "0x%x", level);  // no level bit: the value itself
  return scratch;
}

}  // namespace

int32_t evtFormatLinePrefix(uint32_t category, uint32_t level, uint32_t eventId, uint16_t processId,
                            uint16_t threadId, uint64_t time, char* buffer, uint32_t size, uint32_t flags) {
  if (!buffer || size == 0) return -1;
  buffer[0] = 0;
  uint32_t len = 0;
  if (flags & kEvtLineLevel) {
    char scratch[16];
    appendPiece(buffer, size, &len, "%s\t", levelName(level, scratch, sizeof scratch));
  }
  if (flags & kEvtLineTime) {
    CalendarTime t{};
    if (succeeded(fileTimeToSystemTimeLocal(time, &t))) {
      appendPiece(buffer, size, &len, "%04d-%02d-%02d\t%02d:%02d:%02d.%03d\t", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds);
    }
  }
  if (flags & kEvtLineEventId) appendPiece(buffer, size, &len, "%d\t", static_cast<int32_t>(eventId));
  if (flags & kEvtLineIds) appendPiece(buffer, size, &len, "[%04x.%04x]\t", processId, threadId);
  if (flags & kEvtLineCategory) {
    char name[128];
    if (failed(evtGetStringText(kEvtStringCategoryBase + category, name, sizeof name))) return -1;
    appendPiece(buffer, size, &len, "%s\t", name);
  }
  return static_cast<int32_t>(len);
}

namespace {

// Builds argument texts behind the pointer slots of the extraction buffer.
class TextArea {
 public:
  TextArea(char* begin, char* end) : pos_(begin), end_(end) {}
  // Stores `text` with its NUL; null when it does not fit.
  const char* put(const std::string& text) {
    if (static_cast<size_t>(end_ - pos_) < text.size() + 1) return nullptr;
    char* at = pos_;
    std::memcpy(at, text.c_str(), text.size() + 1);
    pos_ += text.size() + 1;
    return at;
  }
  bool full() const { return pos_ >= end_; }

 private:
  char* pos_;
  char* end_;
};

__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  const int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool catalogueText(uint32_t id, std::string* out) {
  char buf[512];
  if (failed(evtGetStringText(id, buf, sizeof buf))) return false;
  *out = buf;
  return true;
}

// Joins the elements of a counted list; the text 43751 when it is empty.
template <class Element>
bool listText(const uint8_t* payload, const char* elementFormat, std::string* out) {
  const uint32_t n = evtLoad32(payload);
  if (n == 0) return catalogueText(kEvtStringEmpty, out);
  out->clear();
  for (uint32_t i = 0; i < n; ++i) {
    Element v;
    std::memcpy(&v, payload + 4 + i * sizeof(Element), sizeof v);
    if (i) *out += ' ';
    *out += format(elementFormat, v);
  }
  return true;
}

std::string netText(const tagSIL_NETADDRESS_GENERIC& net, uint32_t flags) {
  const SilNetText t = silNetToText(&net, flags);
  return std::string(t.text);
}

// The net address an address record (code 46 or 47) stands for, and the formatter flags.
std::string addressRecordText(uint16_t code, const uint8_t* p) {
  const uint8_t variant = p[0];
  tagSIL_NETADDRESS_GENERIC net{};
  if (variant == 0) return netText(net, kSilFormatNoPrefix | kSilFormatNoPort);
  uint16_t port = 0;
  if (variant >= 2) std::memcpy(&port, p + 2, 2);
  if (code == kEvtArgAddrRecord4) {
    net.ipv4.address.addr_family = kSilFamilyIpv4;
    net.ipv4.address.port = port;
    std::memcpy(&net.ipv4.address.addr, p + 4, 4);
    net.ipv4.prefix_length = variant >= 3 ? p[1] : 32;
  } else {
    net.ipv6.address.addr_family = kSilFamilyIpv6;
    net.ipv6.address.port = port;
    std::memcpy(net.ipv6.address.addr, p + 4, 16);
    std::memcpy(&net.ipv6.address.scope_id, p + 20, 4);
    net.ipv6.prefix_length = variant >= 3 ? p[1] : 128;
  }
  const uint32_t flags = variant <= 1   ? kSilFormatNoPrefix | kSilFormatNoPort
                         : variant == 2 ? kSilFormatNoPrefix | kSilFormatAlwaysPort
                                        : 0;
  return netText(net, flags);
}

// The text of one stored argument; kEvtExtractOk, or the failure.
uint32_t argumentText(const uint8_t* record, uint16_t code, const uint8_t* p, std::string* out) {
  switch (code) {
    case kEvtArgIpv4: *out = format("%hhu.%hhu.%hhu.%hhu", p[0], p[1], p[2], p[3]); break;
    case kEvtArgMac: *out = format("%02X-%02X-%02X-%02X-%02X-%02X", p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case kEvtArgDec: case kEvtArgUnsigned: *out = format("%u", evtLoad32(p)); break;
    case kEvtArgStringId: return catalogueText(evtLoad32(p), out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgHex: case kEvtArgHexStatus: *out = format("0x%08x", evtLoad32(p)); break;
    case kEvtArgBitNames: {
      const uint32_t base = evtLoad32(p);
      const uint32_t mask = evtLoad32(p + 4);
      if (mask == 0) return catalogueText(kEvtStringEmpty, out) ? kEvtExtractOk : kEvtExtractNoText;
      out->clear();
      for (uint32_t i = 0; i < 32; ++i) {
        if (!(mask & (1u << i))) continue;
        std::string name;
        if (!catalogueText(base + i, &name)) return kEvtExtractNoText;
        if (!out->empty()) *out += ", ";
        *out += name;
      }
      break;
    }
    case kEvtArgDec16: *out = format("%hu", evtLoad16(p)); break;
    case kEvtArgHex16: *out = format("0x%04x", evtLoad16(p)); break;
    case kEvtArgSequence: *out = format("%u", evtLoad32(record + 4)); break;
    case kEvtArgErrno: {
      char buf[256];
      *out = strerror_r(static_cast<int>(evtLoad32(p)), buf, sizeof buf);
      break;
    }
    case kEvtArgInt: case kEvtArgInt2: *out = format("%i", static_cast<int32_t>(evtLoad32(p))); break;
    case kEvtArgBytes: {
      const uint32_t n = evtLoad32(p);
      if (n == 0) return catalogueText(kEvtStringEmpty, out) ? kEvtExtractOk : kEvtExtractNoText;
      out->clear();
      for (uint32_t i = 0; i < n; ++i) {
        if (i) *out += ' ';
        *out += format("%02x", p[4 + i]);
      }
      break;
    }
    case kEvtArgHexList: return listText<uint32_t>(p, "%08x", out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgDecList: return listText<uint32_t>(p, "%u", out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgDec16List: return listText<uint16_t>(p, "%hu", out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgHexShort: *out = format("0x%x", evtLoad32(p)); break;
    case kEvtArgBool:
      return catalogueText(evtLoad32(p) ? kEvtStringTrue : kEvtStringFalse, out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgWide: {
      size_t units = 0;
      while (evtLoad16(p + 2 * units) != 0) ++units;
      std::u16string wide(units, u'\0');
      std::memcpy(wide.data(), p, units * 2);
      std::string utf8(units * 3 + 1, '\0');
      size_t n = 0;
      if (failed(utf16ToUtf8(wide.data(), units, utf8.data(), utf8.size(), &n, false))) return kEvtExtractFailed;
      utf8.resize(n);
      *out = std::move(utf8);
      break;
    }
    case kEvtArgI64: *out = format("%lld", static_cast<long long>(evtLoad64(p))); break;
    case kEvtArgU64: *out = format("%llu", static_cast<unsigned long long>(evtLoad64(p))); break;
    case kEvtArgHex64: *out = format("0x%016llx", static_cast<unsigned long long>(evtLoad64(p))); break;
    case kEvtArgAddress: {
      SilAddress a;
      std::memcpy(&a, p, sizeof a);
      *out = netText(silNetFromAddress(&a), 0);
      break;
    }
    case kEvtArgSockAddress: {
      SilSockAddress a;
      std::memcpy(&a, p, sizeof a);
      *out = netText(silNetFromSockAddress(&a), kSilFormatAlwaysPort);
      break;
    }
    case kEvtArgNetAddress: {
      tagSIL_NETADDRESS_GENERIC a;
      std::memcpy(&a, p, sizeof a);
      *out = netText(a, 0);
      break;
    }
    case kEvtArgHwAddress: {
      const uint32_t n = p[0] < 16 ? p[0] : 16;
      out->clear();
      for (uint32_t i = 0; i < n; ++i) {
        if (i) *out += '-';
        *out += format("%02X", p[1 + i]);
      }
      break;
    }
    case kEvtArgHidden: return catalogueText(kEvtStringEmpty, out) ? kEvtExtractOk : kEvtExtractNoText;
    case kEvtArgAddrRecord4: case kEvtArgAddrRecord6: *out = addressRecordText(code, p); break;
    case kEvtArgFixedText: *out = std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 31)); break;
    default: return kEvtExtractFailed;
  }
  return kEvtExtractOk;
}

}  // namespace

uint32_t evtExtractArguments(const void* record, void* buffer, uint32_t size, uint32_t* count) {
  if (count) *count = 0;
  constexpr uint32_t kSlotsBytes = kEvtExtractPointerSlots * sizeof(char*);
  if (!record || !buffer || size <= kSlotsBytes) return kEvtExtractFailed;
  const auto* r = static_cast<const uint8_t*>(record);
  const uint32_t length = evtLoad32(r);
  if (!evtValidateRecord(r, length)) return kEvtExtractFailed;  // walked only when whole
  auto** slots = static_cast<const char**>(buffer);
  TextArea area(static_cast<char*>(buffer) + kSlotsBytes, static_cast<char*>(buffer) + size);
  uint32_t n = 0;
  uint32_t pos = kEvtRecordHeaderSize;
  uint32_t remaining = length - kEvtRecordHeaderSize;
  slots[0] = nullptr;
  while (n < kEvtExtractMaxArguments && !area.full()) {
    const uint16_t code = static_cast<uint16_t>(evtLoad32(r + pos));
    pos += 4;
    remaining -= 4;
    if (code == kEvtArgEnd) break;
    const int64_t payload = evtStoredPayloadSize(code, r + pos, remaining);
    if (payload < 0) return kEvtExtractFailed;
    const char* text = nullptr;
    if (code == kEvtArgAnsi || code == kEvtArgUtf8 || code == kEvtArgRaw) {
      text = reinterpret_cast<const char*>(r + pos);  // the stored string itself
    } else {
      std::string s;
      const uint32_t result = argumentText(r, code, r + pos, &s);
      if (result != kEvtExtractOk) return result;
      text = area.put(s);
      if (!text) return kEvtExtractFailed;
    }
    slots[n++] = text;
    slots[n] = nullptr;
    const uint32_t padded = static_cast<uint32_t>((payload + 3) & ~int64_t{3});
    pos += padded;
    remaining -= padded;
  }
  if (count) *count = n;
  return kEvtExtractOk;
}

uint32_t evtSubstituteArguments(char* output, uint32_t size, const char* templateText, uint32_t count,
                                const char* const* texts) {
  if (!output || size == 0) return 0;
  output[0] = 0;
  if (!templateText || !*templateText || size == 1) return 0;
  uint32_t out = 0;
  const char* t = templateText;
  while (*t && out < size - 1) {
    if (*t != '%') {
      output[out++] = *t++;
      continue;
    }
    if (t[1] == '%') {
      output[out++] = '%';
      t += 2;
      continue;
    }
    const char* digits = t + 1;
    uint64_t number = 0;
    const char* d = digits;
    while (*d >= '0' && *d <= '9') {
      if (number <= UINT32_MAX) number = number * 10 + static_cast<uint64_t>(*d - '0');
      ++d;
    }
    if (d == digits || number == 0 || number > count) {  // anything else fails the whole line
      output[0] = 0;
      return 0;
    }
    if (d[0] != '$' || d[1] != 's') {  // a number without "$s": the percent sign is copied
      output[out++] = '%';
      t = digits;
      continue;
    }
    const char* text = texts && texts[number - 1] ? texts[number - 1] : "";
    const size_t len = std::strlen(text);
    if (len > size - 1 - out) {  // cut to fill the buffer, and stop
      std::memcpy(output + out, text, size - 1 - out);
      out = size - 1;
      break;
    }
    std::memcpy(output + out, text, len);
    out += static_cast<uint32_t>(len);
    t = d + 2;
  }
  output[out] = 0;
  return out;
}

uint32_t evtStripLineBreaks(char* text, uint32_t length, uint32_t flags) {
  if (!text) return 0;
  uint32_t w = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    text[w++] = (c == '\t' && (flags & kEvtLineTabsToSpaces)) ? ' ' : c;
  }
  text[w] = 0;
  return w;
}

int32_t evtFormatRecord(const void* record, char* output, uint32_t size, uint32_t flags) {
  if (!record || !output || size == 0) return kEvtRenderPrefixFailed;
  output[0] = 0;
  EventRecordHeader h;
  std::memcpy(&h, record, sizeof h);
  char templateBuffer[512] = {};
  const int32_t prefix = evtFormatLinePrefix(h.category, h.level, h.eventId, h.processId, h.threadId, h.time,
                                             templateBuffer, sizeof templateBuffer, flags);
  if (prefix < 0) return kEvtRenderPrefixFailed;
  const uint32_t room = sizeof templateBuffer - static_cast<uint32_t>(prefix);
  if (room < 2 || failed(evtGetMessageText(h.eventId, templateBuffer + prefix, room))) return kEvtRenderNoTemplate;
  alignas(alignof(char*)) char area[2088];
  uint32_t count = 0;
  if (evtExtractArguments(record, area, 2087, &count) != kEvtExtractOk) return kEvtRenderArgumentsFailed;
  const uint32_t n = evtSubstituteArguments(output, size, templateBuffer, count, reinterpret_cast<const char* const*>(area));
  if (n < 2) return kEvtRenderSubstituteFailed;
  return static_cast<int32_t>(evtStripLineBreaks(output, n, flags));
}

int32_t evtFormatFailureLine(const void* record, int32_t reason, char* output, uint32_t size, uint32_t flags) {
  if (!record || !output || size == 0) return -1;
  EventRecordHeader h;
  std::memcpy(&h, record, sizeof h);
  const int32_t prefix = evtFormatLinePrefix(kEvtCategoryEventLog, kEvtLevelError, h.eventId, h.processId,
                                             h.threadId, h.time, output, size, flags);
  if (prefix < 0) return -1;
  if (prefix == 0) {
    output[0] = 0;
    return 0;
  }
  const int n = std::snprintf(output + prefix, size - static_cast<uint32_t>(prefix),
                              "Could not format message for event %u, reason: %s", h.eventId,
                              evtRenderReasonText(reason));
  if (n < 0 || static_cast<uint32_t>(n) >= size - static_cast<uint32_t>(prefix)) {
    output[0] = 0;
    return -1;
  }
  return static_cast<int32_t>(evtStripLineBreaks(output, static_cast<uint32_t>(prefix + n), flags));
}

uint32_t evtConvertLogFile(FILE* file, EvtLineWriter writer, void* context) {
  if (!file || !writer) return kEvtConvertFailed;
  alignas(8) uint8_t record[kEvtRecordBufferSize];
  char line[4136];
  for (;;) {
    const size_t got = std::fread(record, 1, 4, file);
    if (got == 0) return std::ferror(file) ? kEvtConvertFailed : 0;
    if (got < 4) return kEvtConvertFailed;
    const uint32_t length = evtLoad32(record);
    if (length < kEvtRecordOverhead || length > kEvtRecordMaxLength) return kEvtConvertFailed;
    if (std::fread(record + 4, 1, length - 4, file) != length - 4) return kEvtConvertFailed;
    if (!evtValidateRecord(record, length)) return kEvtConvertFailed;  // damaged
    int32_t n = evtFormatRecord(record, line, sizeof line, kEvtLineFile);
    if (n < 0 || n > static_cast<int32_t>(kEvtRecordBufferSize)) {
      n = evtFormatFailureLine(record, n < 0 ? n : 0, line, sizeof line, kEvtLineFile);
      if (n < 0) continue;  // not even the failure line: the record is skipped
    }
    if (writer(context, line, static_cast<uint32_t>(n)) != static_cast<uint32_t>(n)) return kEvtConvertFailed;
  }
}

uint32_t evtFormatDecimal16(char16_t* buffer, uint32_t capacity, uint32_t value) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%u", value);
  const uint32_t count = static_cast<uint32_t>(n);
  if (!buffer) return count;
  uint32_t written = 0;
  if (capacity >= count) {
    for (; written < count; ++written) buffer[written] = static_cast<char16_t>(digits[written]);
  }
  buffer[written] = 0;
  return count;
}
