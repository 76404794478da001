#include "testing/gateway/gateway_datagram.h"

#include <cstring>

namespace krv::gateway {

namespace {

constexpr uint16_t kGwDgDnsPort = 53;

uint16_t dg_rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void dg_wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t dg_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t dg_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t dg_sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

void dg_putTlv(std::vector<uint8_t>& out, uint16_t id, const void* value, size_t n) {
  out.push_back(static_cast<uint8_t>(id));
  out.push_back(static_cast<uint8_t>(id >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  const auto* b = static_cast<const uint8_t*>(value);
  out.insert(out.end(), b, b + n);
}
void dg_putTlv32(std::vector<uint8_t>& out, uint16_t id, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  dg_putTlv(out, id, b, 4);
}

// Calls fn(id, value, length) per field; false for a malformed list.
template <class Fn>
bool dg_eachTlv(const uint8_t* p, size_t n, Fn fn) {
  size_t at = 0;
  while (at < n) {
    if (n - at < 4) return false;
    const uint16_t id = dg_le16(p + at);
    const uint16_t len = dg_le16(p + at + 2);
    if (n - at - 4 < len) return false;
    fn(id, p + at + 4, len);
    at += 4 + size_t{len};
  }
  return true;
}

// Reads the name at `at` (pointers followed, at most 64 of them) as text
// and moves `at` behind it; false when malformed.
bool dg_readName(const uint8_t* msg, size_t n, size_t* at, std::string* text, std::vector<uint8_t>* wire) {
  size_t pos = *at;
  bool jumped = false;
  int hops = 0;
  text->clear();
  if (wire) wire->clear();
  for (;;) {
    if (pos >= n) return false;
    const uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= n || ++hops > 64) return false;
      if (!jumped) *at = pos + 2;
      jumped = true;
      pos = static_cast<size_t>(((len & 0x3F) << 8) | msg[pos + 1]);
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) *at = pos + 1;
      if (wire) wire->push_back(0);
      return text->size() <= 255;
    }
    if (pos + 1 + len > n) return false;
    if (!text->empty()) text->push_back('.');
    text->append(reinterpret_cast<const char*>(msg + pos + 1), len);
    if (wire) wire->insert(wire->end(), msg + pos, msg + pos + 1 + len);
    if (text->size() > 255) return false;
    pos += 1 + len;
  }
}

// The end of the question section of a DNS message with one question, or 0.
size_t dg_questionEnd(const uint8_t* msg, size_t n) {
  if (n < 12 || dg_rd16(msg + 4) == 0) return 0;
  size_t at = 12;
  std::string name;
  if (!dg_readName(msg, n, &at, &name, nullptr) || at + 4 > n) return 0;
  return at + 4;
}

}  // namespace

// --- IP and UDP -------------------------------------------------------------------------

Status gwDecodeUdpPacket(const uint8_t* p, size_t n, GwUdpPacket* out) {
  if (p == nullptr || n < 1) return kStatusCheckFailed;
  size_t header = 0, total = 0;
  if ((p[0] >> 4) == 4) {
    if (n < 20) return kStatusCheckFailed;
    header = (p[0] & 0x0F) * 4u;
    total = dg_rd16(p + 2);
    if (header < 20 || total < header || total > n) return kStatusCheckFailed;
    if (p[9] != 17) return kStatusNotSupported;
    if ((dg_rd16(p + 6) & 0x3FFF) != 0) return kStatusNotSupported;  // a fragment: put together before
    out->source.family = out->destination.family = 4;
    out->source.address = {};
    out->destination.address = {};
    std::memcpy(out->source.address.data(), p + 12, 4);
    std::memcpy(out->destination.address.data(), p + 16, 4);
  } else if ((p[0] >> 4) == 6) {
    if (n < 40) return kStatusCheckFailed;
    header = 40;
    total = 40 + size_t{dg_rd16(p + 4)};
    if (total > n) return kStatusCheckFailed;
    if (p[6] != 17) return kStatusNotSupported;
    out->source.family = out->destination.family = 6;
    std::memcpy(out->source.address.data(), p + 8, 16);
    std::memcpy(out->destination.address.data(), p + 24, 16);
  } else {
    return kStatusNotSupported;
  }
  if (total - header < 8) return kStatusCheckFailed;
  const uint8_t* udp = p + header;
  const size_t udpLength = dg_rd16(udp + 4);
  if (udpLength < 8 || udpLength > total - header) return kStatusCheckFailed;
  out->source.port = dg_rd16(udp);
  out->destination.port = dg_rd16(udp + 2);
  out->payload.assign(udp + 8, udp + udpLength);
  return kStatusSuccess;
}

std::vector<uint8_t> gwEncodeUdpPacket(const GwUdpEndpoint& source, const GwUdpEndpoint& destination,
                                       const uint8_t* payload, size_t n) {
  const bool v4 = source.family == 4;
  const size_t header = v4 ? 20 : 40;
  std::vector<uint8_t> b(header + 8 + n, 0);
  const size_t udpLength = 8 + n;
  uint32_t pseudo = 0;
  if (v4) {
    b[0] = 0x45;
    dg_wr16(&b[2], static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = 17;
    std::memcpy(&b[12], source.address.data(), 4);
    std::memcpy(&b[16], destination.address.data(), 4);
    dg_wr16(&b[10], static_cast<uint16_t>(~dg_sum16(b.data(), 20) & 0xFFFF));
    pseudo = dg_sum16(&b[12], 8);
  } else {
    b[0] = 0x60;
    dg_wr16(&b[4], static_cast<uint16_t>(udpLength));
    b[6] = 17;
    b[7] = 64;
    std::memcpy(&b[8], source.address.data(), 16);
    std::memcpy(&b[24], destination.address.data(), 16);
    pseudo = dg_sum16(&b[8], 32);
  }
  pseudo += 17 + static_cast<uint32_t>(udpLength);
  uint8_t* udp = &b[header];
  dg_wr16(udp, source.port);
  dg_wr16(udp + 2, destination.port);
  dg_wr16(udp + 4, static_cast<uint16_t>(udpLength));
  if (n) std::memcpy(udp + 8, payload, n);
  uint16_t c = static_cast<uint16_t>(~dg_sum16(udp, udpLength, pseudo) & 0xFFFF);
  dg_wr16(udp + 6, c == 0 ? 0xFFFF : c);
  return b;
}

// --- messages 87 and 88 -----------------------------------------------------------------

Status gwDecodeDnsQuery(const uint8_t* p, size_t n, GwDnsQuestion* out) {
  bool key = false, name = false;
  const bool ok = dg_eachTlv(p, n, [&](uint16_t id, const uint8_t* v, uint16_t len) {
    if (id == 15 && len == 8) {
      std::memcpy(&out->key, v, 8);
      key = true;
    } else if (id == 19 && len == 16) {
      std::memcpy(out->firstId.data(), v, 16);
    } else if (id == 6 && len == 16) {
      std::memcpy(out->secondId.data(), v, 16);
    } else if (id == 18 && len == 4) {
      out->groupIndex = dg_le32(v);
    } else if (id == 16 && len > 0 && v[len - 1] == 0) {
      out->name.assign(reinterpret_cast<const char*>(v));
      name = true;
    } else if (id == 17 && len == 4) {
      out->type = dg_le32(v);
    }
  });
  return ok && key && name ? kStatusSuccess : kStatusCheckFailed;
}

std::vector<uint8_t> gwEncodeDnsAnswer(uint64_t key, uint8_t rcode, const std::vector<GwDnsRecord>& records) {
  std::vector<uint8_t> out;
  dg_putTlv(out, 15, &key, 8);
  dg_putTlv(out, 29, &rcode, 1);
  for (const GwDnsRecord& r : records) {
    std::vector<uint8_t> inner;
    dg_putTlv(inner, 22, r.name.c_str(), r.name.size() + 1);
    dg_putTlv32(inner, 23, r.type);
    dg_putTlv32(inner, 25, r.ttl);
    dg_putTlv(inner, 26, r.address.data(), r.address.size());
    dg_putTlv(inner, 27, r.data.data(), r.data.size());
    dg_putTlv(out, 21, inner.data(), inner.size());
  }
  return out;
}

// --- DNS messages -----------------------------------------------------------------------

std::vector<uint8_t> gwBuildDnsQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> m(12, 0);
  dg_wr16(&m[0], id);
  dg_wr16(&m[2], 0x0100);
  dg_wr16(&m[4], 1);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = std::min<size_t>(dot - start, 63);
    if (len > 0) {
      m.push_back(static_cast<uint8_t>(len));
      m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(start + len));
    }
    start = dot + 1;
  }
  m.push_back(0);
  m.push_back(static_cast<uint8_t>(type >> 8));
  m.push_back(static_cast<uint8_t>(type));
  m.push_back(0);
  m.push_back(1);
  return m;
}

Status gwReadDnsResponse(const uint8_t* p, size_t n, uint8_t* rcode, std::vector<GwDnsRecord>* records) {
  if (n < 12) return kStatusCheckFailed;
  *rcode = p[3] & 0x0F;
  const uint16_t qd = dg_rd16(p + 4), an = dg_rd16(p + 6);
  size_t at = 12;
  std::string name;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!dg_readName(p, n, &at, &name, nullptr) || at + 4 > n) return kStatusCheckFailed;
    at += 4;
  }
  for (uint16_t i = 0; i < an; ++i) {
    GwDnsRecord r;
    if (!dg_readName(p, n, &at, &r.name, nullptr) || at + 10 > n) return kStatusCheckFailed;
    r.type = dg_rd16(p + at);
    r.ttl = (static_cast<uint32_t>(dg_rd16(p + at + 4)) << 16) | dg_rd16(p + at + 6);
    const size_t len = dg_rd16(p + at + 8);
    at += 10;
    if (at + len > n) return kStatusCheckFailed;
    if (r.type == 5) {
      size_t target = at;
      std::string text;
      if (!dg_readName(p, n, &target, &text, &r.data)) return kStatusCheckFailed;
    } else {
      r.data.assign(p + at, p + at + len);
      if ((r.type == 1 && len == 4) || (r.type == 28 && len == 16)) r.address = r.data;
    }
    at += len;
    records->push_back(std::move(r));
  }
  return kStatusSuccess;
}

// --- the server -------------------------------------------------------------------------

GatewayDatagramServer::GatewayDatagramServer(GatewayUdpOrigin& origin, GatewayDnsResolver* resolver, Sink sink,
                                             GatewayDatagramOptions options)
    : origin_(origin),
      resolver_(resolver),
      sink_(std::move(sink)),
      options_(std::move(options)),
      reassembler_(options_.reassembly) {}

bool GatewayDatagramServer::listed(const std::vector<std::array<uint8_t, 16>>& list, const GwUdpEndpoint& e) const {
  for (const auto& a : list) {
    if (std::memcmp(a.data(), e.address.data(), e.family == 4 ? 4 : 16) == 0) return true;
  }
  return false;
}

void GatewayDatagramServer::emit(uint16_t type, std::vector<uint8_t> payload) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (options_.holdAnswers) {
      held_.emplace_back(type, std::move(payload));
      return;
    }
  }
  sink_(type, std::move(payload));
}

void GatewayDatagramServer::releaseHeld() {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> held;
  {
    std::lock_guard<std::mutex> g(mu_);
    held.swap(held_);
    options_.holdAnswers = false;
  }
  for (auto& [type, payload] : held) sink_(type, std::move(payload));
}

void GatewayDatagramServer::emitPacket(std::vector<uint8_t> packet, const uint8_t* ztnaPrefix) {
  std::vector<std::vector<uint8_t>> pieces;
  if (options_.tunnelMtu != 0) {
    pieces = gwFragmentIpv4(packet, options_.tunnelMtu);
  } else {
    pieces.push_back(std::move(packet));
  }
  for (std::vector<uint8_t>& piece : pieces) {
    if (ztnaPrefix == nullptr) {
      emit(kGwDatagram, std::move(piece));
      continue;
    }
    std::vector<uint8_t> body(ztnaPrefix, ztnaPrefix + 8);
    body.insert(body.end(), piece.begin(), piece.end());
    emit(kGwZtnaDatagram, std::move(body));
  }
}

void GatewayDatagramServer::replyToClient(const Mapping& m, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> packet = gwEncodeUdpPacket(m.server, m.client, payload, n);
  if (!m.ztna) {
    emitPacket(std::move(packet));
    return;
  }
  uint8_t prefix[8] = {};
  std::memcpy(&prefix[0], &m.flowId, 4);
  std::memcpy(&prefix[4], &m.groupIndex, 2);
  emitPacket(std::move(packet), prefix);
}

void GatewayDatagramServer::datagram(const uint8_t* fragment, size_t length, bool ztna, uint32_t flowId,
                                     uint16_t groupIndex) {
  // A fragment waits for the rest of its datagram.
  const uint8_t* packet = fragment;
  size_t n = length;
  std::vector<uint8_t> whole;
  {
    std::lock_guard<std::mutex> g(mu_);
    switch (reassembler_.offer(fragment, length, GwReassembler::Clock::now(), &whole)) {
      case GwReassembler::Result::kWhole:
        break;
      case GwReassembler::Result::kReassembled:
        packet = whole.data();
        n = whole.size();
        break;
      case GwReassembler::Result::kHeld:
      case GwReassembler::Result::kDropped:
        return;
    }
  }
  GwUdpPacket udp;
  const Status decoded = gwDecodeUdpPacket(packet, n, &udp);
  if (decoded == kStatusNotSupported && !ztna && icmpEcho(packet, n)) return;
  if (decoded != kStatusSuccess) {
    std::lock_guard<std::mutex> g(mu_);
    ++malformed_;
    return;
  }
  const bool dns = udp.destination.port == kGwDgDnsPort;
  if (dns && listed(options_.dropServers, udp.destination)) {
    std::lock_guard<std::mutex> g(mu_);
    ++dropped_;
    return;
  }
  Mapping m{udp.source, udp.destination, ztna, flowId, groupIndex};
  if (dns && listed(options_.refuseServers, udp.destination)) {
    const size_t end = dg_questionEnd(udp.payload.data(), udp.payload.size());
    if (end == 0) return;
    std::vector<uint8_t> refused(udp.payload.begin(), udp.payload.begin() + static_cast<long>(end));
    refused[2] = static_cast<uint8_t>((refused[2] | 0x80) & ~0x04);
    refused[3] = static_cast<uint8_t>((refused[3] & 0xF0) | 0x80 | 5);
    std::memset(&refused[6], 0, 6);
    replyToClient(m, refused.data(), refused.size());
    return;
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto key = std::make_pair(udp.source, udp.destination);
    auto it = byPair_.find(key);
    if (it == byPair_.end()) {
      id = nextMapping_++;
      byPair_.emplace(key, id);
      mappings_.emplace(id, m);
    } else {
      id = it->second;
    }
  }
  origin_.send(id, udp.destination, udp.payload.data(), udp.payload.size());
}

bool GatewayDatagramServer::icmpEcho(const uint8_t* packet, size_t n) {
  GwIcmpEcho echo;
  if (icmpOrigin_ == nullptr || gwDecodeIcmpEcho(packet, n, &echo) != kStatusSuccess) return false;
  if (echo.hopLimit <= 1) {
    GwIpAddress self{};
    if (!icmpOrigin_->localAddressToward(echo.family, echo.destination, &self)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++icmpExpired_;
    }
    emitPacket(gwEncodeIcmpPacket(echo.family, self, echo.source, gwTimeExceededMessage(echo.family, packet, n)));
    return true;
  }
  uint16_t identifier = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto key = std::make_tuple(echo.family, echo.source, echo.identifier);
    const auto it = icmpByClient_.find(key);
    if (it != icmpByClient_.end()) {
      identifier = it->second;
    } else {
      identifier = gwNextIcmpIdentifier();
      icmpByClient_.emplace(key, identifier);
      icmpMappings_[identifier] = IcmpMapping{echo.family, echo.source, echo.identifier};
    }
    ++icmpForwarded_;
  }
  icmpOrigin_->sendEcho(echo.family, echo.destination, static_cast<uint8_t>(echo.hopLimit - 1), identifier,
                        echo.sequence, echo.data);
  return true;
}

void GatewayDatagramServer::originIcmp(uint8_t family, const GwIpAddress& from, const uint8_t* icmp, size_t n) {
  const GwIcmpAnswer answer = gwReadIcmpAnswer(family, icmp, n);
  if (answer.kind == GwIcmpAnswer::Kind::kNone) return;
  IcmpMapping m;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = icmpMappings_.find(answer.identifier);
    if (it == icmpMappings_.end() || it->second.family != family) return;
    m = it->second;
  }
  std::vector<uint8_t> message(icmp, icmp + n);
  if (gwRestoreIcmpAnswer(family, message, m.clientIdentifier, m.client) != kStatusSuccess) return;
  emitPacket(gwEncodeIcmpPacket(family, from, m.client, std::move(message)));
}

uint64_t GatewayDatagramServer::icmpForwarded() const {
  std::lock_guard<std::mutex> g(mu_);
  return icmpForwarded_;
}
uint64_t GatewayDatagramServer::icmpExpired() const {
  std::lock_guard<std::mutex> g(mu_);
  return icmpExpired_;
}

void GatewayDatagramServer::originReply(uint64_t mapping, const uint8_t* payload, size_t n) {
  Mapping m;
  bool truncate = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = mappings_.find(mapping);
    if (it == mappings_.end()) return;
    m = it->second;
    if (m.server.port == kGwDgDnsPort && options_.truncateFirstDnsReply && !truncatedOnce_) {
      truncatedOnce_ = true;
      truncate = true;
    }
  }
  if (truncate) {
    const size_t end = dg_questionEnd(payload, n);
    if (end != 0) {
      std::vector<uint8_t> cut(payload, payload + end);
      cut[2] |= 0x02;
      std::memset(&cut[6], 0, 6);
      replyToClient(m, cut.data(), cut.size());
      return;
    }
  }
  replyToClient(m, payload, n);
}

void GatewayDatagramServer::onClientMessage(uint16_t type, const uint8_t* payload, size_t n) {
  switch (type) {
    case kGwDatagram:
      datagram(payload, n, false, 0, 0);
      return;
    case kGwZtnaDatagram:
      if (n < 8) break;
      datagram(payload + 8, n - 8, true, dg_le32(payload), dg_le16(payload + 4));
      return;
    case kGwDatagramFlowEnd: {
      if (n != 8) break;
      const uint32_t flowId = dg_le32(payload);
      std::vector<uint64_t> ended;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = mappings_.begin(); it != mappings_.end();) {
          if (it->second.ztna && it->second.flowId == flowId) {
            byPair_.erase(std::make_pair(it->second.client, it->second.server));
            ended.push_back(it->first);
            it = mappings_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (uint64_t id : ended) origin_.close(id);
      return;
    }
    case kGwDnsQuery: {
      GwDnsQuestion q;
      if (gwDecodeDnsQuery(payload, n, &q) != kStatusSuccess || resolver_ == nullptr) break;
      const uint64_t key = q.key;
      resolver_->resolve(q.name, static_cast<uint16_t>(q.type), [this, key](uint8_t rcode, std::vector<GwDnsRecord> r) {
        emit(kGwDnsAnswer, gwEncodeDnsAnswer(key, rcode, r));
      });
      return;
    }
    default:
      return;
  }
  std::lock_guard<std::mutex> g(mu_);
  ++malformed_;
}

size_t GatewayDatagramServer::mappings() const {
  std::lock_guard<std::mutex> g(mu_);
  return mappings_.size();
}
uint64_t GatewayDatagramServer::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}
uint64_t GatewayDatagramServer::dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}
uint64_t GatewayDatagramServer::reassembled() const {
  std::lock_guard<std::mutex> g(mu_);
  return reassembler_.reassembled();
}
uint64_t GatewayDatagramServer::fragmentsDropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return reassembler_.dropped();
}

}  // namespace krv::gateway
