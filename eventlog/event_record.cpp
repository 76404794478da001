#include "eventlog/event_record.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/text/utf.h"

namespace {

constexpr uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The folded process identifier, computed once per process (and again in a
// child after fork).
std::atomic<uint32_t> g_foldedPid{0};  // folded value + 0x10000 once known
std::once_flag g_atforkOnce;

void forgetPid() { g_foldedPid.store(0, std::memory_order_relaxed); }

// Units of a UTF-16 text up to its NUL or `maxLength`.
uint32_t wideLength(const char16_t* text, uint32_t maxLength) {
  uint32_t n = 0;
  while (n < maxLength && text[n] != 0) ++n;
  return n;
}

}  // namespace

uint16_t evtFoldedProcessId() {
  uint32_t v = g_foldedPid.load(std::memory_order_relaxed);
  if (v == 0) {
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, forgetPid); });
    v = 0x10000u | evtFoldIdentifier(static_cast<uint32_t>(getpid()));
    g_foldedPid.store(v, std::memory_order_relaxed);
  }
  return static_cast<uint16_t>(v);
}

uint16_t evtFoldedThreadId() { return evtFoldIdentifier(static_cast<uint64_t>(pthread_self())); }

// ---------------------------------------------------------------------------
EventRecordWriter::EventRecordWriter(void* buffer, uint32_t bufferSize)
    : buffer_(static_cast<uint8_t*>(buffer)), limit_(0), argBytes_(0), result_(kEvtEncodeOk) {
  if (!buffer_ || bufferSize < kEvtRecordOverhead) {
    result_ = kEvtEncodeTooLarge;
    return;
  }
  limit_ = bufferSize - kEvtRecordOverhead;
}

uint32_t EventRecordWriter::fail(uint32_t result) {
  if (result_ == kEvtEncodeOk) {
    result_ = result;
    if (buffer_ && limit_ > 0) evtStore32(buffer_, 0);  // no valid record is left behind
  }
  return result_;
}

bool EventRecordWriter::beginArgument(uint16_t storedCode) {
  if (result_ != kEvtEncodeOk) return false;
  if (uint64_t{argBytes_} + 4 >= limit_) {
    fail(kEvtEncodeTooLarge);
    return false;
  }
  evtStore32(buffer_ + kEvtRecordHeaderSize + argBytes_, storedCode);
  argBytes_ += 4;
  return true;
}

bool EventRecordWriter::reserve(uint64_t payloadLength) {
  if (uint64_t{argBytes_} + payloadLength >= limit_ || uint64_t{argBytes_} + round4(payloadLength) >= limit_) {
    fail(kEvtEncodeTooLarge);
    return false;
  }
  return true;
}

void EventRecordWriter::write(const void* bytes, uint32_t length) {
  std::memcpy(buffer_ + kEvtRecordHeaderSize + argBytes_, bytes, length);
  argBytes_ += length;
}

void EventRecordWriter::pad(uint64_t payloadLength) {
  const uint32_t padding = static_cast<uint32_t>(round4(payloadLength) - payloadLength);
  std::memset(buffer_ + kEvtRecordHeaderSize + argBytes_, 0, padding);
  argBytes_ += padding;
}

uint32_t EventRecordWriter::checkTypeFieldRoom() {
  if (result_ == kEvtEncodeOk && uint64_t{argBytes_} + 4 >= limit_) fail(kEvtEncodeTooLarge);
  return result_;
}

uint32_t EventRecordWriter::refuseArgument() { return fail(kEvtEncodeBadArgument); }

uint32_t EventRecordWriter::putU32(uint16_t code, uint32_t value) {
  if (!beginArgument(code) || !reserve(4)) return result_;
  write(&value, 4);
  return result_;
}

uint32_t EventRecordWriter::putU16(uint16_t code, uint32_t value) {
  if (!beginArgument(code) || !reserve(2)) return result_;
  const uint16_t v = static_cast<uint16_t>(value);
  write(&v, 2);
  pad(2);
  return result_;
}

uint32_t EventRecordWriter::putU64(uint16_t code, uint64_t value) {
  if (!beginArgument(code) || !reserve(8)) return result_;
  write(&value, 8);
  return result_;
}

uint32_t EventRecordWriter::putBitNames(uint32_t base, uint32_t mask) {
  if (!beginArgument(kEvtArgBitNames) || !reserve(8)) return result_;
  write(&base, 4);
  write(&mask, 4);
  return result_;
}

uint32_t EventRecordWriter::putSequence() {
  beginArgument(kEvtArgSequence);
  return result_;
}

uint32_t EventRecordWriter::putFixed(uint16_t code, const void* bytes) {
  uint32_t size = 0;
  switch (code) {
    case kEvtArgMac: size = 6; break;
    case kEvtArgHwAddress: size = 17; break;
    case kEvtArgFixedText: size = 32; break;
    default: return fail(kEvtEncodeBadArgument);
  }
  if (!beginArgument(code) || !reserve(size)) return result_;
  if (!bytes) return fail(kEvtEncodeBadArgument);  // these codes need a value
  write(bytes, size);
  pad(size);
  return result_;
}

uint32_t EventRecordWriter::putBytes(const void* bytes, uint32_t length) {
  if (!bytes) length = 0;
  if (!beginArgument(kEvtArgBytes) || !reserve(uint64_t{4} + length)) return result_;
  write(&length, 4);
  if (length) write(bytes, length);
  pad(uint64_t{4} + length);
  return result_;
}

uint32_t EventRecordWriter::putU32List(uint16_t code, const uint32_t* values, uint32_t count) {
  if (code != kEvtArgHexList && code != kEvtArgDecList) return fail(kEvtEncodeBadArgument);
  if (!values) count = 0;
  if (!beginArgument(code) || !reserve(uint64_t{4} + uint64_t{4} * count)) return result_;
  write(&count, 4);
  if (count) write(values, count * 4);
  return result_;
}

uint32_t EventRecordWriter::putU16List(const uint16_t* values, uint32_t count) {
  if (!values) count = 0;
  if (!beginArgument(kEvtArgDec16List) || !reserve(uint64_t{4} + uint64_t{2} * count)) return result_;
  write(&count, 4);
  if (count) write(values, count * 2);
  pad(uint64_t{4} + uint64_t{2} * count);
  return result_;
}

uint32_t EventRecordWriter::putString(uint16_t code, const char* text, uint32_t maxLength) {
  if (code != kEvtArgAnsi && code != kEvtArgRaw && code != kEvtArgUtf8) return fail(kEvtEncodeBadArgument);
  if (!beginArgument(code)) return result_;
  size_t n = 0;
  if (text && maxLength) n = maxLength == UINT32_MAX ? std::strlen(text) : strnlen(text, maxLength);
  if (n > kEvtMaxStringChars) {
    n = code == kEvtArgUtf8 ? utf8PrefixLength(text, n, kEvtMaxStringChars) : kEvtMaxStringChars;
  }
  if (!reserve(n + 1)) return result_;
  uint8_t* out = buffer_ + kEvtRecordHeaderSize + argBytes_;
  if (n) std::memcpy(out, text, n);
  if (code == kEvtArgAnsi) {
    for (size_t i = 0; i < n; ++i) {
      if (out[i] >= 0x80) out[i] = '?';
    }
  }
  out[n] = 0;
  argBytes_ += static_cast<uint32_t>(n + 1);
  pad(n + 1);
  return result_;
}

uint32_t EventRecordWriter::putWide(const char16_t* text, uint32_t maxLength) {
  if (!beginArgument(kEvtArgWide)) return result_;
  size_t n = text ? wideLength(text, maxLength) : 0;
  if (n > kEvtMaxStringChars) n = utf16PrefixLength(text, n, kEvtMaxStringChars);
  const uint64_t payload = (n + 1) * 2;
  if (!reserve(payload)) return result_;
  if (n) write(text, static_cast<uint32_t>(n * 2));
  const char16_t nul = 0;
  write(&nul, 2);
  pad(payload);
  return result_;
}

uint32_t EventRecordWriter::putAddress(uint16_t code, const void* value) {
  if (code < kEvtArgAddress || code > kEvtArgNetAddress) return fail(kEvtEncodeBadArgument);
  if (result_ != kEvtEncodeOk) return result_;
  if (uint64_t{argBytes_} + 4 >= limit_) return fail(kEvtEncodeTooLarge);
  const auto* v = static_cast<const uint8_t*>(value);
  const uint16_t family = v ? evtLoad16(v) : 0;
  const uint8_t variant = static_cast<uint8_t>(code - 40);
  if (family == 23) {
    uint8_t rec[24] = {};
    rec[0] = variant;
    if (variant == 3) rec[1] = v[28];
    if (variant >= 2) std::memcpy(rec + 2, v + 2, 2);
    std::memcpy(rec + 4, v + 4, 16);
    std::memcpy(rec + 20, v + 20, 4);
    if (!beginArgument(kEvtArgAddrRecord6) || !reserve(sizeof rec)) return result_;
    write(rec, sizeof rec);
    return result_;
  }
  uint8_t rec[8] = {};
  if (family == 2) {
    rec[0] = variant;
    if (variant == 3) rec[1] = v[8];
    if (variant >= 2) std::memcpy(rec + 2, v + 2, 2);
    std::memcpy(rec + 4, v + 4, 4);
  } else if (family != 0) {
    return fail(kEvtEncodeBadArgument);
  }
  if (!beginArgument(kEvtArgAddrRecord4) || !reserve(sizeof rec)) return result_;
  write(rec, sizeof rec);
  return result_;
}

uint32_t EventRecordWriter::finish(uint32_t category, uint32_t eventId, uint32_t level) {
  if (!beginArgument(kEvtArgEnd)) return result_;
  const uint32_t length = argBytes_ + kEvtRecordOverhead;  // argument bytes stay a multiple of four
  EventRecordHeader h{};
  std::memcpy(&h, buffer_, sizeof h);  // keeps the time and sequence the caller put there
  h.length = length;
  h.processId = evtFoldedProcessId();
  h.threadId = evtFoldedThreadId();
  h.category = category;
  h.eventId = eventId;
  h.level = level;
  h.argumentBytes = argBytes_;
  std::memcpy(buffer_, &h, sizeof h);
  evtStore32(buffer_ + length - 4, length);
  return result_;
}

// ---------------------------------------------------------------------------
uint32_t evtEncodeRecord(uint32_t category, uint32_t eventId, uint32_t level, va_list arguments, void* buffer,
                         uint32_t bufferSize) {
  EventRecordWriter w(buffer, bufferSize);
  while (w.result() == kEvtEncodeOk) {
    // The room check for the next type field comes before its code is read.
    if (w.checkTypeFieldRoom() != kEvtEncodeOk) break;
    const uint16_t code = static_cast<uint16_t>(va_arg(arguments, uint32_t));
    switch (code) {
      case kEvtArgEnd:
        return w.finish(category, eventId, level);
      case kEvtArgIpv4: case kEvtArgDec: case kEvtArgUnsigned: case kEvtArgStringId: case kEvtArgHex:
      case kEvtArgHexStatus: case kEvtArgErrno: case kEvtArgInt: case kEvtArgInt2: case kEvtArgHexShort:
      case kEvtArgBool: case kEvtArgHidden:
        w.putU32(code, va_arg(arguments, uint32_t));
        break;
      case kEvtArgDec16: case kEvtArgHex16:
        w.putU16(code, va_arg(arguments, uint32_t));
        break;
      case kEvtArgBitNames: {
        const uint32_t base = va_arg(arguments, uint32_t);
        w.putBitNames(base, va_arg(arguments, uint32_t));
        break;
      }
      case kEvtArgSequence:
        w.putSequence();
        break;
      case kEvtArgMac: case kEvtArgHwAddress: case kEvtArgFixedText:
        w.putFixed(code, va_arg(arguments, const void*));
        break;
      case kEvtArgBytes: {
        const void* p = va_arg(arguments, const void*);
        w.putBytes(p, va_arg(arguments, uint32_t));
        break;
      }
      case kEvtArgHexList: case kEvtArgDecList: {
        const auto* p = va_arg(arguments, const uint32_t*);
        w.putU32List(code, p, va_arg(arguments, uint32_t));
        break;
      }
      case kEvtArgDec16List: {
        const auto* p = va_arg(arguments, const uint16_t*);
        w.putU16List(p, va_arg(arguments, uint32_t));
        break;
      }
      case kEvtArgAnsi: case kEvtArgUtf8: case kEvtArgRaw:
        w.putString(code, va_arg(arguments, const char*), UINT32_MAX);
        break;
      case kEvtArgAnsiN: case kEvtArgUtf8N: case kEvtArgRawN: {
        const char* p = va_arg(arguments, const char*);
        const uint32_t max = va_arg(arguments, uint32_t);
        const uint16_t stored = code == kEvtArgAnsiN ? kEvtArgAnsi : code == kEvtArgUtf8N ? kEvtArgUtf8 : kEvtArgRaw;
        w.putString(stored, p, max);
        break;
      }
      case kEvtArgWide:
        w.putWide(va_arg(arguments, const char16_t*), UINT32_MAX);
        break;
      case kEvtArgWideN: {
        const char16_t* p = va_arg(arguments, const char16_t*);
        w.putWide(p, va_arg(arguments, uint32_t));
        break;
      }
      case kEvtArgI64: case kEvtArgU64: case kEvtArgHex64:
        w.putU64(code, va_arg(arguments, uint64_t));
        break;
      case kEvtArgAddress: case kEvtArgSockAddress: case kEvtArgNetAddress:
        w.putAddress(code, va_arg(arguments, const void*));
        break;
      default:  // unknown, or a stored-only code (46, 47)
        return w.refuseArgument();
    }
  }
  return w.result();
}

uint32_t evtEncodeStringRecord(uint32_t category, uint32_t eventId, uint32_t level, uint32_t count,
                               const char* const* strings, void* buffer, uint32_t bufferSize) {
  EventRecordWriter w(buffer, bufferSize);
  for (uint32_t i = 0; i < count && w.result() == kEvtEncodeOk; ++i) {
    w.putString(kEvtArgUtf8, strings ? strings[i] : nullptr, UINT32_MAX);
  }
  return w.finish(category, eventId, level);
}

// ---------------------------------------------------------------------------
int64_t evtStoredPayloadSize(uint16_t code, const uint8_t* payload, uint32_t room) {
  int64_t size;
  switch (code) {
    case kEvtArgEnd: case kEvtArgSequence: size = 0; break;
    case kEvtArgDec16: case kEvtArgHex16: size = 2; break;
    case kEvtArgIpv4: case kEvtArgDec: case kEvtArgUnsigned: case kEvtArgStringId: case kEvtArgHex:
    case kEvtArgHexStatus: case kEvtArgErrno: case kEvtArgInt: case kEvtArgInt2: case kEvtArgHexShort:
    case kEvtArgBool: case kEvtArgHidden:
      size = 4;
      break;
    case kEvtArgMac: size = 6; break;
    case kEvtArgBitNames: case kEvtArgI64: case kEvtArgU64: case kEvtArgHex64: case kEvtArgAddrRecord4:
      size = 8;
      break;
    case kEvtArgHwAddress: size = 17; break;
    case kEvtArgAddress: case kEvtArgAddrRecord6: size = 24; break;
    case kEvtArgSockAddress: size = 28; break;
    case kEvtArgNetAddress: case kEvtArgFixedText: size = 32; break;
    case kEvtArgAnsi: case kEvtArgUtf8: case kEvtArgRaw: {
      const void* nul = std::memchr(payload, 0, room);
      if (!nul) return -1;
      size = static_cast<const uint8_t*>(nul) - payload + 1;
      break;
    }
    case kEvtArgWide: {
      const uint32_t units = room / 2;
      uint32_t n = 0;
      while (n < units && evtLoad16(payload + 2 * n) != 0) ++n;
      if (n == units) return -1;
      size = (int64_t{n} + 1) * 2;
      break;
    }
    case kEvtArgBytes: case kEvtArgHexList: case kEvtArgDecList: case kEvtArgDec16List: {
      if (room < 4) return -1;
      const uint64_t n = evtLoad32(payload);
      const uint64_t unit = code == kEvtArgBytes ? 1 : code == kEvtArgDec16List ? 2 : 4;
      size = static_cast<int64_t>(4 + n * unit);
      break;
    }
    default:
      return -1;
  }
  if (static_cast<uint64_t>(round4(static_cast<uint64_t>(size))) > room) return -1;
  return size;
}

bool evtValidateRecord(const void* record, uint32_t length) {
  if (!record || length < kEvtRecordOverhead || length % 4 != 0 || length > kEvtRecordMaxLength) return false;
  const auto* r = static_cast<const uint8_t*>(record);
  if (evtLoad32(r) != length) return false;
  if (length - kEvtRecordOverhead != evtLoad32(r + offsetof(EventRecordHeader, argumentBytes))) return false;
  uint32_t pos = kEvtRecordHeaderSize;
  uint32_t remaining = length - kEvtRecordHeaderSize;
  while (remaining >= 4) {
    const uint16_t code = static_cast<uint16_t>(evtLoad32(r + pos));
    pos += 4;
    remaining -= 4;
    if (code == kEvtArgEnd) return remaining == 4 && evtLoad32(r + pos) == length;
    const int64_t size = evtStoredPayloadSize(code, r + pos, remaining);
    if (size < 0) return false;
    const uint32_t padded = static_cast<uint32_t>(round4(static_cast<uint64_t>(size)));
    pos += padded;
    remaining -= padded;
  }
  return false;
}
