#include "base/packet/handshake.h"

#include <cstring>

namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kTlsSessionIdOffset = 43;   // record 5 + handshake 4 + version 2 + random 32
constexpr size_t kDtlsSessionIdOffset = 59;  // record 13 + handshake 12 + version 2 + random 32
constexpr uint16_t kExtensionServerName = 0;
constexpr uint8_t kNameTypeHostName = 0;
constexpr uint32_t kQuicVersion1 = 0x00000001;
constexpr uint32_t kQuicVersion2 = 0x6b3343cf;
constexpr size_t kQuicMinDatagram = 1200;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

bool tlsRecordHello(const uint8_t* d, size_t length) {
  if (length < 43 || d[0] != kContentHandshake || d[1] != 3 || d[2] > 3) return false;
  const uint32_t recordLength = be16(d + 3);
  return recordLength >= 38 && d[5] == kHandshakeClientHello && be24(d + 6) + 4 == recordLength;
}

bool sslv2Hello(const uint8_t* d, size_t length) {
  if (length < 11 || d[0] < 0x80 || d[0] > 0xBF || d[2] != 1) return false;
  const bool version = (d[3] == 0 && d[4] == 2) || (d[3] == 3 && d[4] <= 3);
  const uint32_t cipherSpecLength = be16(d + 5);
  return version && cipherSpecLength != 0 && cipherSpecLength % 3 == 0;
}

// Reads forward through the hello; every step checks the end first.
class Reader {
 public:
  Reader(const uint8_t* data, size_t end, size_t pos) : d_(data), end_(end), pos_(pos) {}
  bool skip8() {  // an 8-bit length and that many bytes
    if (end_ - pos_ < 1) return false;
    return advance(1 + size_t{d_[pos_]});
  }
  bool skip16() {  // a 16-bit length and that many bytes
    if (end_ - pos_ < 2) return false;
    return advance(2 + size_t{be16(d_ + pos_)});
  }
  bool read16(uint32_t* v) {
    if (end_ - pos_ < 2) return false;
    *v = be16(d_ + pos_);
    pos_ += 2;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  bool advance(size_t n) {
    if (n > end_ - pos_) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* d_;
  size_t end_;
  size_t pos_;
};

// Walks the extensions of a hello whose fixed part ends at `reader`.
Status serverNameFromExtensions(const uint8_t* d, size_t end, Reader reader, char* out, size_t size) {
  uint32_t extensionsLength = 0;
  if (!reader.read16(&extensionsLength)) return kStatusNotFound;
  size_t p = reader.pos();
  // The block as far as the data holds it; an extension that does not fit
  // in what is there counts as running past the data.
  const size_t blockEnd = extensionsLength > end - p ? end : p + extensionsLength;
  while (blockEnd - p >= 4) {
    const uint32_t type = be16(d + p);
    const size_t length = be16(d + p + 2);
    const size_t body = p + 4;
    if (length > blockEnd - body) return kStatusNotFound;
    // Server name list: u16 list length, u8 name type, u16 name length, name.
    if (type == kExtensionServerName && length >= 3 && d[body + 2] == kNameTypeHostName) {
      if (blockEnd - body < 5) return kStatusNotFound;
      const size_t nameLength = be16(d + body + 3);
      const size_t name = body + 5;
      if (nameLength > blockEnd - name) return kStatusNotFound;
      if (nameLength == 0) return kStatusNotFound;
      if (size - 1 < nameLength) {
        out[0] = '\0';
        return kStatusMoreData;
      }
      std::memcpy(out, d + name, nameLength);
      out[nameLength] = '\0';
      return kStatusSuccess;
    }
    p = body + length;
  }
  return kStatusNotFound;
}

}  // namespace

bool tlsIsClientHello(const void* data, size_t length) {
  if (!data) return false;
  const auto* d = static_cast<const uint8_t*>(data);
  return tlsRecordHello(d, length) || sslv2Hello(d, length);
}

bool dtlsIsClientHello(const void* data, size_t length) {
  if (!data || length < 59) return false;
  const auto* d = static_cast<const uint8_t*>(data);
  if (d[0] != kContentHandshake || d[1] != 0xFE || (d[2] != 0xFD && d[2] != 0xFF)) return false;
  for (int i = 5; i < 11; ++i) {
    if (d[i] != 0) return false;  // record sequence number 0; the epoch is not looked at
  }
  const uint32_t recordLength = be16(d + 11);
  if (d[13] != kHandshakeClientHello) return false;
  const uint32_t handshakeLength = be24(d + 14);
  const uint32_t fragmentOffset = be24(d + 19);
  const uint32_t fragmentLength = be24(d + 22);
  return fragmentOffset == 0 && fragmentLength >= 34 && fragmentLength <= handshakeLength &&
         fragmentLength + 12 == recordLength;
}

Status tlsClientHelloServerName(const void* data, size_t length, char* out, size_t size) {
  if (!data || !out || size == 0) return kStatusInvalidArg;
  const auto* d = static_cast<const uint8_t*>(data);
  if (!tlsIsClientHello(d, length)) return kStatusInvalidArg;
  out[0] = '\0';
  if (!tlsRecordHello(d, length)) return kStatusNotFound;  // an SSL 2.0 hello carries no extensions
  const size_t recordEnd = 5 + size_t{be16(d + 3)};
  const size_t end = recordEnd < length ? recordEnd : length;
  Reader reader(d, end, kTlsSessionIdOffset);
  if (!reader.skip8() || !reader.skip16() || !reader.skip8()) return kStatusNotFound;
  return serverNameFromExtensions(d, end, reader, out, size);
}

Status dtlsClientHelloServerName(const void* data, size_t length, char* out, size_t size) {
  if (!data || !out || size == 0) return kStatusInvalidArg;
  const auto* d = static_cast<const uint8_t*>(data);
  if (!dtlsIsClientHello(d, length)) return kStatusInvalidArg;
  out[0] = '\0';
  const size_t recordEnd = 13 + size_t{be16(d + 11)};
  const size_t end = recordEnd < length ? recordEnd : length;
  Reader reader(d, end, kDtlsSessionIdOffset);
  // Session id, cookie, cipher suites, compression methods.
  if (!reader.skip8() || !reader.skip8() || !reader.skip16() || !reader.skip8()) return kStatusNotFound;
  return serverNameFromExtensions(d, end, reader, out, size);
}

namespace {

// A QUIC variable-length integer at *pos (1, 2, 4 or 8 bytes by its top bits).
bool readVarint(const uint8_t* d, size_t length, size_t* pos, uint64_t* value) {
  if (*pos >= length) return false;
  const size_t n = size_t{1} << (d[*pos] >> 6);
  if (n > length - *pos) return false;
  uint64_t v = d[*pos] & 0x3F;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | d[*pos + i];
  *pos += n;
  *value = v;
  return true;
}

}  // namespace

bool quicIsInitial(const void* data, size_t length) {
  if (!data || length < kQuicMinDatagram) return false;
  const auto* d = static_cast<const uint8_t*>(data);
  if (d[0] < 0xC0) return false;  // long header with the fixed bit
  const uint32_t version = be32(d + 1);
  const uint32_t type = (d[0] >> 4) & 3;
  if (version == kQuicVersion1 && type != 0) return false;
  if (version == kQuicVersion2 && type != 1) return false;

  size_t pos = 5;
  const size_t dcidLength = d[pos];
  if (dcidLength < 8 || (version == kQuicVersion1 && dcidLength > 20)) return false;
  pos += 1 + dcidLength;
  const size_t scidLength = d[pos];  // pos < 262 < length
  if (version == kQuicVersion1 && scidLength > 20) return false;
  pos += 1 + scidLength;

  uint64_t tokenLength = 0;
  if (!readVarint(d, length, &pos, &tokenLength) || tokenLength > length - pos) return false;
  pos += tokenLength;
  uint64_t packetLength = 0;
  if (!readVarint(d, length, &pos, &packetLength)) return false;
  return packetLength > 38 && packetLength <= length - pos;
}
