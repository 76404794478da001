#include "base/ip/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;

// --- tokens -------------------------------------------------------------------

constexpr size_t kMaxTokens = 30;

struct Token {
  char symbol;  // one of ".:/%[]-", or 0 for a word
  const char* text;
  size_t length;
};

bool isSymbolChar(char c) {
  return c == '.' || c == ':' || c == '/' || c == '%' || c == '[' || c == ']' || c == '-';
}

// Splits text into tokens; false when there are more than kMaxTokens.
bool tokenize(const char* text, size_t length, Token* tokens, size_t* count) {
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    if (n == kMaxTokens) return false;
    if (isSymbolChar(text[i])) {
      tokens[n++] = {text[i], text + i, 1};
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < length && !isSymbolChar(text[i])) ++i;
    tokens[n++] = {0, text + start, i - start};
  }
  *count = n;
  return true;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a word as a number of `base`; false for a bad digit or a value past 32 bits.
bool readNumber(const Token& t, unsigned base, uint32_t* out) {
  if (t.symbol != 0 || t.length == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < t.length; ++i) {
    const int d = digitValue(t.text[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    v = v * base + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// --- the grammar -------------------------------------------------------------------

struct ParsedText {
  uint16_t family = 0;
  uint8_t address[16] = {};
  uint32_t scope = 0;
  bool hasPrefix = false;
  uint32_t prefix = 0;
  bool hasPort = false;
  uint16_t firstPort = 0;
  uint16_t lastPort = 0;
};

class Parser {
 public:
  Parser(const Token* tokens, size_t count, bool extended) : t_(tokens), n_(count), extended_(extended) {}

  bool parse(ParsedText* out) {
    if (n_ == 0) return false;
    if (extended_ && isSymbol(0, ':') && !isSymbol(1, ':')) return parsePortSpec(0, out);
    if (isSymbol(0, '[')) return parseBracketed(out);
    if (isWord(0) && isSymbol(1, '.')) return parseIpv4(out);
    return parseIpv6(0, out) == n_;
  }

 private:
  bool isSymbol(size_t k, char c) const { return k < n_ && t_[k].symbol == c; }
  bool isWord(size_t k) const { return k < n_ && t_[k].symbol == 0; }

  // IPv4 dotted quad at k (7 tokens); each word 1-3 decimal digits, at most 255.
  bool parseDotted(size_t k, uint8_t* bytes) const {
    for (int part = 0; part < 4; ++part) {
      const size_t w = k + 2 * part;
      if (!isWord(w) || t_[w].length > 3) return false;
      uint32_t v = 0;
      if (!readNumber(t_[w], 10, &v) || v > 255) return false;
      bytes[part] = static_cast<uint8_t>(v);
      if (part < 3 && !isSymbol(w + 1, '.')) return false;
    }
    return true;
  }

  // ':' at k, then [port[-port]] to the end of the text.
  bool parsePortSpec(size_t k, ParsedText* out) const {
    ++k;
    out->hasPort = true;
    if (k == n_) return extended_;  // "a.b.c.d:" gives port 0
    uint32_t first = 0;
    if (!isWord(k) || !readNumber(t_[k], 10, &first) || first > 0xFFFF) return false;
    uint32_t last = first;
    ++k;
    if (isSymbol(k, '-')) {
      if (!extended_ || !isWord(k + 1) || !readNumber(t_[k + 1], 10, &last) || last > 0xFFFF) return false;
      k += 2;
    }
    out->firstPort = static_cast<uint16_t>(first);
    out->lastPort = static_cast<uint16_t>(last);
    return k == n_;
  }

  bool parseIpv4(ParsedText* out) const {
    out->family = kSilFamilyIpv4;
    if (!parseDotted(0, out->address)) return false;
    size_t k = 7;
    if (isSymbol(k, '/')) {
      ++k;
      out->hasPrefix = true;
      if (isWord(k) && isSymbol(k + 1, '.')) {
        uint8_t mask[4];
        if (!parseDotted(k, mask)) return false;
        uint32_t m;
        std::memcpy(&m, mask, 4);
        uint8_t length = 0;
        silMaskToPrefixLength(m, &length);
        out->prefix = length;
        k += 7;
      } else {
        if (!isWord(k) || !readNumber(t_[k], 10, &out->prefix) || out->prefix > 32) return false;
        ++k;
      }
    }
    if (isSymbol(k, ':')) return parsePortSpec(k, out);
    return k == n_;
  }

  // IPv6 groups from k, then optional scope and prefix; returns the index of
  // the first token after them, or SIZE_MAX when the text is not acceptable.
  size_t parseIpv6(size_t k, ParsedText* out) const {
    constexpr size_t kBad = static_cast<size_t>(-1);
    out->family = kSilFamilyIpv6;
    uint16_t groups[8] = {};
    int count = 0;
    int gapAt = -1;
    if (isSymbol(k, ':')) {
      if (!isSymbol(k + 1, ':')) return kBad;
      gapAt = 0;
      k += 2;
    }
    if (gapAt < 0 || isWord(k)) {
      for (;;) {
        if (!isWord(k)) return kBad;
        if (isSymbol(k + 1, '.')) {
          uint8_t tail[4];
          if (count > 6 || !parseDotted(k, tail)) return kBad;
          groups[count++] = static_cast<uint16_t>(tail[0] << 8 | tail[1]);
          groups[count++] = static_cast<uint16_t>(tail[2] << 8 | tail[3]);
          k += 7;
          break;
        }
        uint32_t v = 0;
        if (count == 8 || t_[k].length > 4 || !readNumber(t_[k], 16, &v)) return kBad;
        groups[count++] = static_cast<uint16_t>(v);
        ++k;
        if (!isSymbol(k, ':')) break;
        if (isSymbol(k + 1, ':')) {
          if (gapAt >= 0) return kBad;
          gapAt = count;
          k += 2;
          if (!isWord(k)) break;
        } else {
          ++k;
        }
      }
    }
    if (gapAt < 0 ? count != 8 : count > 7) return kBad;
    uint16_t full[8] = {};
    if (gapAt < 0) {
      std::memcpy(full, groups, sizeof full);
    } else {
      const int tail = count - gapAt;
      for (int i = 0; i < gapAt; ++i) full[i] = groups[i];
      for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gapAt + i];
    }
    for (int i = 0; i < 8; ++i) {
      out->address[2 * i] = static_cast<uint8_t>(full[i] >> 8);
      out->address[2 * i + 1] = static_cast<uint8_t>(full[i]);
    }
    if (isSymbol(k, '%')) {
      if (!isWord(k + 1)) return kBad;
      out->scope = scopeOf(t_[k + 1]);
      k += 2;
    }
    if (isSymbol(k, '/')) {
      if (!isWord(k + 1) || !readNumber(t_[k + 1], 10, &out->prefix) || out->prefix > 128) return kBad;
      out->hasPrefix = true;
      k += 2;
    }
    return k;
  }

  bool parseBracketed(ParsedText* out) const {
    const size_t k = parseIpv6(1, out);
    if (k == static_cast<size_t>(-1) || !isSymbol(k, ']')) return false;
    if (k + 1 == n_) return true;
    return isSymbol(k + 1, ':') && parsePortSpec(k + 1, out);
  }

  // A decimal scope id that fits in 32 bits, else the index of the interface
  // of that name (0 when there is none).
  static uint32_t scopeOf(const Token& word) {
    uint32_t id = 0;
    if (readNumber(word, 10, &id)) return id;
    char name[IF_NAMESIZE];
    if (word.length >= sizeof name || std::memchr(word.text, 0, word.length)) return 0;
    std::memcpy(name, word.text, word.length);
    name[word.length] = 0;
    return if_nametoindex(name);
  }

  const Token* t_;
  size_t n_;
  bool extended_;
};

bool applyFlags(const ParsedText& p, uint32_t flags) {
  if ((flags & kSilParseIpv4Only) && p.family == kSilFamilyIpv6) return false;
  if ((flags & kSilParseIpv6Only) && p.family == kSilFamilyIpv4) return false;
  if ((flags & kSilParseNoPrefix) && p.hasPrefix) return false;
  if ((flags & kSilParsePrefixRequired) && !p.hasPrefix) return false;
  if ((flags & kSilParseNoPort) && p.hasPort) return false;
  if ((flags & kSilParsePortRequired) && !p.hasPort) return false;
  if (!(flags & kSilParseExtended) && p.family == 0) return false;
  return true;
}

// Length of the text up to the first ',' or ';'.
size_t pieceLength(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && text[n] != ',' && text[n] != ';') ++n;
  return n;
}

Net netOfRecord(const SilAddressParseRecord& r) {
  Net n{};
  switch (r.address.head.addr_family) {
    case kSilFamilyIpv4:
      n.ipv4.address.addr_family = kSilFamilyIpv4;
      n.ipv4.address.addr = r.address.ipv4.addr;
      n.ipv4.address.port = r.firstPort;
      n.ipv4.prefix_length = r.prefixLength;
      break;
    case kSilFamilyIpv6:
      n.ipv6.address.addr_family = kSilFamilyIpv6;
      std::memcpy(n.ipv6.address.addr, r.address.ipv6.addr, 16);
      n.ipv6.address.scope_id = r.address.ipv6.scope_id;
      n.ipv6.address.port = r.firstPort;
      n.ipv6.prefix_length = r.prefixLength;
      break;
    default: break;
  }
  return n;
}

// --- formatting sinks ----------------------------------------------------------

// Decimal or hexadecimal digits of v into buf (no terminator); returns the count.
size_t renderNumber(uint32_t v, unsigned base, char* buf) {
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// The fixed text record: characters go in one at a time; a number goes in
// whole or not at all.
class FixedSink {
 public:
  explicit FixedSink(SilNetText* out) : out_(out) {}
  bool put(char c) {
    if (out_->length >= 79) return false;
    out_->text[out_->length - 1] = c;
    out_->text[out_->length] = 0;
    ++out_->length;
    return true;
  }
  bool number(uint32_t v, unsigned base) {
    char buf[16];
    const size_t n = renderNumber(v, base, buf);
    const uint64_t saved = out_->length;
    for (size_t i = 0; i < n; ++i) {
      if (!put(buf[i])) {
        out_->length = saved;
        out_->text[saved - 1] = 0;
        return false;
      }
    }
    return true;
  }
  bool text(const char* s) {
    for (; *s; ++s) {
      if (!put(*s)) return false;
    }
    return true;
  }
  Status failure() const { return kStatusBufferTooSmall; }

 private:
  SilNetText* out_;
};

class SecureSink {
 public:
  explicit SecureSink(SecureString* out) : out_(out) {}
  bool put(char c) { return out_->append(c); }
  bool number(uint32_t v, unsigned base) {
    char buf[16];
    return out_->append(buf, renderNumber(v, base, buf));
  }
  bool text(const char* s) { return out_->append(s, std::strlen(s)); }
  Status failure() const { return kStatusNoMemory; }

 private:
  SecureString* out_;
};

#define KRV_PUT(expr) \
  do {                \
    if (!(expr)) return sink.failure(); \
  } while (0)

template <typename Sink>
Status dotted(Sink& sink, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) KRV_PUT(sink.put('.'));
    KRV_PUT(sink.number(b[i], 10));
  }
  return kStatusSuccess;
}

template <typename Sink>
Status formatIpv4(const Net& n, Sink& sink, uint32_t flags) {
  const auto& a = n.ipv4.address;
  const uint16_t port = ntohs(a.port);
  const uint8_t length = n.ipv4.prefix_length;
  Status s = dotted(sink, a.addr_b);
  if (failed(s)) return s;
  bool writePrefix = !(flags & kSilFormatNoPrefix);
  if (writePrefix && !(flags & kSilFormatAlwaysPrefix)) {
    if (length == 32 || (length == 0 && (port != 0 || a.addr != 0))) writePrefix = false;
  }
  if (writePrefix) {
    KRV_PUT(sink.put('/'));
    if (flags & kSilFormatNetmask) {
      uint32_t mask = 0;
      silPrefixLengthToMask(length, &mask);
      uint8_t m[4];
      std::memcpy(m, &mask, 4);
      s = dotted(sink, m);
      if (failed(s)) return s;
    } else {
      KRV_PUT(sink.number(length, 10));
    }
  }
  if ((port != 0 || (flags & kSilFormatAlwaysPort)) && !(flags & kSilFormatNoPort)) {
    KRV_PUT(sink.put(':'));
    KRV_PUT(sink.number(port, 10));
  }
  return kStatusSuccess;
}

template <typename Sink>
Status formatIpv6(const Net& n, Sink& sink, uint32_t flags) {
  const auto& a = n.ipv6.address;
  const uint16_t port = ntohs(a.port);
  const uint8_t length = n.ipv6.prefix_length;
  const bool writePort = (port != 0 || (flags & kSilFormatAlwaysPort)) && !(flags & kSilFormatNoPort);
  const bool brackets = writePort || (flags & kSilFormatBrackets);
  if (brackets) KRV_PUT(sink.put('['));

  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a.addr[2 * i] << 8 | a.addr[2 * i + 1]);
  const bool firstFiveZero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  const uint32_t low32 = static_cast<uint32_t>(g[6]) << 16 | g[7];
  const bool mapped = firstFiveZero && g[5] == 0xFFFF;
  const bool compatible = firstFiveZero && g[5] == 0 && low32 != 0 && low32 != 1;
  const bool isatap = (g[4] == 0 || g[4] == 0x200) && g[5] == 0x5EFE;
  const bool dottedTail = mapped || compatible || isatap;
  const int hexGroups = dottedTail ? 6 : 8;

  // The first run of two or more zero groups becomes "::".
  int gapStart = -1;
  int gapEnd = -1;
  for (int i = 0; i < hexGroups; ++i) {
    if (g[i] != 0) continue;
    int j = i;
    while (j < hexGroups && g[j] == 0) ++j;
    if (j - i >= 2) {
      gapStart = i;
      gapEnd = j;
      break;
    }
    i = j;
  }
  bool afterGap = false;
  for (int i = 0; i < hexGroups; ++i) {
    if (i == gapStart) {
      KRV_PUT(sink.put(':'));
      KRV_PUT(sink.put(':'));
      i = gapEnd - 1;
      afterGap = true;
      continue;
    }
    if (i > 0 && !afterGap) KRV_PUT(sink.put(':'));
    afterGap = false;
    KRV_PUT(sink.number(g[i], 16));
  }
  if (dottedTail) {
    if (!afterGap) KRV_PUT(sink.put(':'));
    const Status s = dotted(sink, a.addr + 12);
    if (failed(s)) return s;
  }

  if (a.scope_id != 0) {
    KRV_PUT(sink.put('%'));
    char name[IF_NAMESIZE];
    if ((flags & kSilFormatScopeName) && if_indextoname(a.scope_id, name)) {
      KRV_PUT(sink.text(name));
    } else {
      KRV_PUT(sink.number(a.scope_id, 10));
    }
  }

  bool writePrefix = !(flags & kSilFormatNoPrefix);
  if (writePrefix && !(flags & kSilFormatAlwaysPrefix)) {
    static const uint8_t kZero[16] = {};
    const bool allZero = std::memcmp(a.addr, kZero, 16) == 0 && port == 0 && a.scope_id == 0;
    if (length == 128 || (length == 0 && !allZero)) writePrefix = false;
  }
  if (writePrefix) {
    KRV_PUT(sink.put('/'));
    KRV_PUT(sink.number(length, 10));
  }
  if (brackets) KRV_PUT(sink.put(']'));
  if (writePort) {
    KRV_PUT(sink.put(':'));
    KRV_PUT(sink.number(port, 10));
  }
  return kStatusSuccess;
}

template <typename Sink>
Status formatNet(const Net* address, Sink& sink, uint32_t flags) {
  if (!address) return kStatusInvalidArg;
  const uint16_t family = silFamily(*address);
  if (family == 0) return kStatusSuccess;
  if (!silIsIpFamily(family) || silNetPrefixLength(*address) > silFullPrefixLength(family)) {
    return kStatusInvalidArg;
  }
  return family == kSilFamilyIpv4 ? formatIpv4(*address, sink, flags) : formatIpv6(*address, sink, flags);
}

#undef KRV_PUT

// Appends a decimal number to a secure string.
bool appendDecimal(SecureString* out, uint32_t v) {
  char buf[16];
  return out->append(buf, renderNumber(v, 10, buf));
}

// Growth of the plain-record arrays: an empty array gets exactly `wanted`
// elements, a used one doubles until it holds them; unchanged on failure.
template <typename T>
bool reserveElements(T** elements, uint64_t count, uint64_t* capacity, uint64_t wanted) {
  if (*capacity >= wanted) return true;
  uint64_t grown = *elements && *capacity ? *capacity : wanted;
  while (grown < wanted) {
    if (grown > UINT64_MAX / 2) return false;
    grown *= 2;
  }
  if (grown > SIZE_MAX / sizeof(T)) return false;
  auto* fresh = static_cast<T*>(std::malloc(grown * sizeof(T)));
  if (!fresh) return false;
  if (count) std::memcpy(fresh, *elements, count * sizeof(T));
  std::free(*elements);
  *elements = fresh;
  *capacity = grown;
  return true;
}

// Parses the ';'-separated pieces of text into the vector's next elements
// with parsePiece(piece, length, element); a final ';' ends the text. The
// count is 0 after any failure.
template <typename Vector, typename ParsePiece>
Status parsePieces(const char* text, size_t length, Vector* out, ParsePiece parsePiece) {
  if (!out) return kStatusInvalidArg;
  out->count = 0;
  if (!text) length = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != ';') ++end;
    if (!reserveElements(&out->elements, out->count, &out->capacity, out->count + 1)) {
      out->count = 0;
      return kStatusNoMemory;
    }
    const Status s = parsePiece(text + pos, end - pos, &out->elements[out->count]);
    if (failed(s)) {
      out->count = 0;
      return s;
    }
    ++out->count;
    pos = end + 1;
  }
  return kStatusSuccess;
}

// Parses one entry ("first[,second]") into `entry`.
Status parseEntry(const char* text, size_t length, SilAddressEntry* entry, uint32_t flags) {
  std::memset(entry, 0, sizeof *entry);
  if (length == 0) return kStatusSuccess;
  const uint32_t partFlags = (flags | kSilParseExtended) & ~kSilParseHostNames;
  const size_t firstLength = pieceLength(text, length);
  if (failed(silParseAddressRecord(text, length, &entry->first, partFlags))) {
    if (text[0] == ',') {
      std::memset(&entry->first, 0, sizeof entry->first);
    } else if (flags & kSilParseHostNames) {
      std::memset(&entry->first, 0, sizeof entry->first);
      entry->first.kind = kSilParseKindHostName;
      const size_t n = firstLength < sizeof entry->first.name - 1 ? firstLength : sizeof entry->first.name - 1;
      std::memcpy(entry->first.name, text, n);
      entry->first.name[n] = 0;
    } else {
      return kStatusSilBadAddress;
    }
  }
  if (firstLength < length && text[firstLength] == ',' && firstLength + 1 < length) {
    const char* rest = text + firstLength + 1;
    const size_t restLength = length - firstLength - 1;
    if (failed(silParseAddressRecord(rest, restLength, &entry->second, partFlags))) {
      std::memset(&entry->second, 0, sizeof entry->second);
      if (rest[0] != ',' && rest[0] != ';') return kStatusSilBadAddress;
    }
  }
  return kStatusSuccess;
}

}  // namespace

SilAddressVector::~SilAddressVector() { std::free(elements); }
SilAddressEntryVector::~SilAddressEntryVector() { std::free(elements); }

bool addressVectorReserve(SilAddressVector* vector, uint64_t wanted) {
  return vector && reserveElements(&vector->elements, vector->count, &vector->capacity, wanted);
}

Status silParseAddressRecord(const char* text, size_t length, SilAddressParseRecord* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  std::memset(out, 0, sizeof *out);
  if (!text) return kStatusSilBadAddress;
  length = pieceLength(text, length);
  if ((flags & kSilParseExtended) && length >= 2 && text[0] == '/' && text[1] == ':') {
    ++text;
    --length;
  }
  Token tokens[kMaxTokens];
  size_t count = 0;
  if (!tokenize(text, length, tokens, &count)) return kStatusSilBadAddress;
  ParsedText p;
  Parser parser(tokens, count, (flags & kSilParseExtended) != 0);
  if (!parser.parse(&p) || !applyFlags(p, flags)) return kStatusSilBadAddress;

  out->kind = kSilParseKindAddress;
  if (p.family == kSilFamilyIpv4) {
    out->address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(out->address.ipv4.addr_b, p.address, 4);
  } else if (p.family == kSilFamilyIpv6) {
    out->address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(out->address.ipv6.addr, p.address, 16);
    out->address.ipv6.scope_id = p.scope;
  }
  out->firstPort = htons(p.firstPort);
  out->lastPort = htons(p.lastPort);
  out->prefixLength = p.family == 0 ? 0 : p.hasPrefix ? static_cast<uint8_t>(p.prefix) : silFullPrefixLength(p.family);
  return kStatusSuccess;
}

Status silAddressParse(const char* text, size_t length, Net* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  *out = Net{};
  SilAddressParseRecord record;
  const Status s = silParseAddressRecord(text, length, &record, flags);
  if (failed(s)) return s;
  if (record.address.head.addr_family == 0) return kStatusSilBadAddress;
  *out = netOfRecord(record);
  return kStatusSuccess;
}

Status silSockAddressParseText(const char* text, size_t length, SilSockAddress* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  *out = SilSockAddress{};
  Net n;
  const Status s = silAddressParse(text, length, &n, flags | kSilParseNoPrefix);
  if (failed(s)) return s;
  *out = toSockAddrRecord(&n);
  return kStatusSuccess;
}

Status silAddressParseText(const char* text, size_t length, SilAddress* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  *out = SilAddress{};
  Net n;
  const Status s = silAddressParse(text, length, &n, flags | kSilParseNoPrefix | kSilParseNoPort);
  if (failed(s)) return s;
  *out = silSockAddressWithoutPort(&n);
  return kStatusSuccess;
}

Status silAddressParseList(const char* text, size_t length, SilAddressVector* out, uint32_t flags) {
  return parsePieces(text, length, out, [flags](const char* piece, size_t n, Net* element) {
    *element = Net{};
    return n == 0 ? kStatusSilBadAddress : silAddressParse(piece, n, element, flags);
  });
}

Status silParseAddressEntries(const char* text, size_t length, SilAddressEntryVector* out, uint32_t flags) {
  return parsePieces(text, length, out, [flags](const char* piece, size_t n, SilAddressEntry* element) {
    return parseEntry(piece, n, element, flags);
  });
}

Net silNetFromText(const char* text, size_t length) {
  Net n{};
  silAddressParse(text, length, &n, 0);
  return n;
}

Status silNetFromTextEx(const char* text, size_t length, uint32_t flags, Net* out) {
  return silAddressParse(text, length, out, flags);
}

Status silNetFormat(const Net* address, SilNetText* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  if (out->length == 0 || out->length > 79) return kStatusInvalidArg;
  FixedSink sink(out);
  return formatNet(address, sink, flags);
}

Status silNetFormatString(const Net* address, SecureString* out, uint32_t flags) {
  if (!out) return kStatusInvalidArg;
  SecureSink sink(out);
  return formatNet(address, sink, flags);
}

SilNetText silNetToText(const Net* address, uint32_t flags) {
  SilNetText text;
  if (failed(silNetFormat(address, &text, flags))) text = SilNetText{};
  return text;
}

Status silAddressFormat(const SilAddress* address, SecureString* out, uint32_t flags) {
  if (!address) return kStatusInvalidArg;
  const Net n = silNetFromAddress(address);
  return silNetFormatString(&n, out, flags | kSilFormatNoPrefix | kSilFormatNoPort);
}

Status silSockAddressFormat(const SilSockAddress* address, SecureString* out, uint32_t flags) {
  if (!address) return kStatusInvalidArg;
  const Net n = silNetFromSockAddress(address);
  return silNetFormatString(&n, out, flags | kSilFormatNoPrefix);
}

Status silFormatAddressRecord(const SilAddressParseRecord* record, SecureString* out, uint32_t flags) {
  if (!record || !out) return kStatusInvalidArg;
  const uint16_t firstPort = ntohs(record->firstPort);
  const uint16_t lastPort = ntohs(record->lastPort);
  if (record->kind == kSilParseKindHostName) {
    const size_t n = strnlen(record->name, sizeof record->name);
    if (!out->append(record->name, n)) return kStatusNoMemory;
    if (firstPort != 0 && (!out->append(':') || !appendDecimal(out, firstPort))) return kStatusNoMemory;
  } else if (record->kind == kSilParseKindAddress) {
    if (record->address.head.addr_family != 0) {
      const Net n = netOfRecord(*record);
      if (!silIsIpFamily(silFamily(n))) return kStatusInvalidArg;
      const Status s = silNetFormatString(&n, out, flags);
      if (failed(s)) return s;
    } else if (!out->append(':') || !appendDecimal(out, firstPort)) {
      return kStatusNoMemory;
    }
  } else {
    return kStatusInvalidArg;
  }
  if (firstPort != 0 && lastPort != firstPort) {
    if (!out->append('-') || !appendDecimal(out, lastPort)) return kStatusNoMemory;
  }
  return kStatusSuccess;
}

Status silFormatAddressEntry(const SilAddressEntry* entry, SecureString* out, uint32_t flags) {
  if (!entry || !out) return kStatusInvalidArg;
  Status s = silFormatAddressRecord(&entry->first, out, flags);
  if (failed(s)) return s;
  if (entry->second.address.head.addr_family != 0 || entry->second.firstPort != 0) {
    if (!out->append(',')) return kStatusNoMemory;
    s = silFormatAddressRecord(&entry->second, out, flags);
  }
  return s;
}

Status silFormatAddressEntries(const SilAddressEntryVector* entries, SecureString* out, uint32_t flags) {
  if (!entries || !out) return kStatusInvalidArg;
  for (uint64_t i = 0; i < entries->count; ++i) {
    if (i && !out->append(';')) return kStatusNoMemory;
    const Status s = silFormatAddressEntry(&entries->elements[i], out, flags);
    if (failed(s)) return s;
  }
  return kStatusSuccess;
}

Status silFormatAddressArray(const SilAddressArray* array, SecureString* out, uint32_t flags) {
  if (!array || !out) return kStatusInvalidArg;
  for (uint32_t i = 0; i < array->count; ++i) {
    if (i && !out->append(';')) return kStatusNoMemory;
    const Status s = silNetFormatString(&array->entries[i], out, flags);
    if (failed(s)) return s;
  }
  return kStatusSuccess;
}
