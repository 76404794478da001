#include "testing/gateway/gateway_reassembly.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace krv::gateway {
namespace {

constexpr size_t kMaxDatagram = 65535;
constexpr uint8_t kIpv6FragmentHeader = 44;

uint16_t ra_rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ra_rd32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void ra_wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void ra_ipv4Checksum(uint8_t* header, size_t length) {
  header[10] = header[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((header[i] << 8) | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ra_wr16(header + 10, static_cast<uint16_t>(~sum & 0xFFFF));
}

}  // namespace

void GwReassembler::drop(std::map<Key, Datagram>::iterator it) {
  heldBytes_ -= it->second.bytes;
  datagrams_.erase(it);
}

void GwReassembler::expire(Clock::time_point now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    if (now - it->second.first >= limits_.timeout) {
      ++expired_;
      auto gone = it++;
      drop(gone);
    } else {
      ++it;
    }
  }
}

GwReassembler::Result GwReassembler::offer(const uint8_t* p, size_t n, Clock::time_point now,
                                           std::vector<uint8_t>* out) {
  expire(now);
  if (p == nullptr || n < 1) return Result::kWhole;
  if ((p[0] >> 4) == 4) {
    if (n < 20) return Result::kWhole;
    const size_t header = (p[0] & 0x0F) * 4u;
    const size_t total = ra_rd16(p + 2);
    if (header < 20 || total < header || total > n) return Result::kWhole;  // the decoder refuses it
    const uint16_t flags = ra_rd16(p + 6);
    const bool more = (flags & 0x2000) != 0;
    const uint32_t offset = (flags & 0x1FFFu) * 8u;
    if (!more && offset == 0) return Result::kWhole;
    Key key{4, {}, {}, p[9], ra_rd16(p + 4)};
    std::memcpy(std::get<1>(key).data(), p + 12, 4);
    std::memcpy(std::get<2>(key).data(), p + 16, 4);
    return add(key, p, header, 0, offset, more, p + header, total - header, now, out);
  }
  if ((p[0] >> 4) == 6) {
    if (n < 40 || p[6] != kIpv6FragmentHeader) return Result::kWhole;
    const size_t total = 40 + size_t{ra_rd16(p + 4)};
    if (total > n) return Result::kWhole;
    if (total < 48) {
      ++dropped_;
      return Result::kDropped;
    }
    const uint8_t* fragment = p + 40;
    const uint16_t word = ra_rd16(fragment + 2);
    const bool more = (word & 1) != 0;
    const uint32_t offset = word & 0xFFF8u;
    Key key{6, {}, {}, 0, ra_rd32(fragment + 4)};
    std::memcpy(std::get<1>(key).data(), p + 8, 16);
    std::memcpy(std::get<2>(key).data(), p + 24, 16);
    // An atomic fragment (offset 0, no more) is a whole packet of its own.
    return add(key, p, 40, fragment[0], offset, more, p + 48, total - 48, now, out);
  }
  return Result::kWhole;
}

GwReassembler::Result GwReassembler::add(const Key& key, const uint8_t* header, size_t headerLength,
                                         uint8_t nextHeader, uint32_t offset, bool more, const uint8_t* data,
                                         size_t length, Clock::time_point now, std::vector<uint8_t>* out) {
  auto it = datagrams_.find(key);
  auto refuse = [&] {
    ++dropped_;
    if (it != datagrams_.end()) drop(it);
    return Result::kDropped;
  };
  // Every piece but the last holds a multiple of 8 bytes, and none ends
  // beyond the largest datagram.
  if ((more && (length == 0 || length % 8 != 0)) || headerLength + offset + length > kMaxDatagram) return refuse();
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= limits_.maxDatagrams) return refuse();
    it = datagrams_.emplace(key, Datagram{}).first;
    it->second.first = now;
  }
  Datagram& d = it->second;
  const uint32_t stop = offset + static_cast<uint32_t>(length);
  if (!more) {
    if ((d.end != 0 && d.end != stop) || (!d.pieces.empty() && std::prev(d.pieces.end())->first +
                                                                       d.pieces.rbegin()->second.size() > stop)) {
      return refuse();
    }
  } else if (d.end != 0 && stop > d.end) {
    return refuse();
  }
  // An exact repeat changes nothing; any other overlap drops the datagram.
  const auto same = d.pieces.find(offset);
  if (same != d.pieces.end() && same->second.size() == length &&
      std::equal(same->second.begin(), same->second.end(), data)) {
    return Result::kHeld;
  }
  const auto after = d.pieces.lower_bound(offset);
  if (after != d.pieces.end() && after->first < stop) return refuse();
  if (after != d.pieces.begin()) {
    const auto before = std::prev(after);
    if (before->first + before->second.size() > offset) return refuse();
  }
  if (heldBytes_ + length > limits_.maxHeldBytes) return refuse();
  d.pieces.emplace(offset, std::vector<uint8_t>(data, data + length));
  d.bytes += length;
  heldBytes_ += length;
  if (!more) d.end = stop;
  if (offset == 0) {
    d.header.assign(header, header + headerLength);
    d.nextHeader = nextHeader;
  }
  if (d.end == 0 || d.header.empty() || d.bytes != d.end) return Result::kHeld;

  // Whole: the first fragment's header with the length mended, then the
  // pieces in order (they cover [0, end) without gaps: no overlaps and the
  // bytes add up).
  std::vector<uint8_t> whole = d.header;
  whole.reserve(whole.size() + d.end);
  for (const auto& [at, bytes] : d.pieces) whole.insert(whole.end(), bytes.begin(), bytes.end());
  if (std::get<0>(key) == 4) {
    ra_wr16(&whole[2], static_cast<uint16_t>(whole.size()));
    ra_wr16(&whole[6], 0);
    ra_ipv4Checksum(whole.data(), d.header.size());
  } else {
    whole[6] = d.nextHeader;
    ra_wr16(&whole[4], static_cast<uint16_t>(whole.size() - 40));
  }
  drop(it);
  ++reassembled_;
  *out = std::move(whole);
  return Result::kReassembled;
}

std::vector<std::vector<uint8_t>> gwFragmentIpv4(const std::vector<uint8_t>& packet, size_t mtu) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet.size() <= mtu) return {packet};
  const size_t header = (packet[0] & 0x0F) * 4u;
  const uint16_t flags = ra_rd16(&packet[6]);
  if (header < 20 || header > packet.size() || (flags & 0x4000) != 0 || mtu < 28) return {packet};
  const size_t firstHeader = header;
  const size_t laterHeader = 20;  // options are not copied
  std::vector<std::vector<uint8_t>> out;
  const size_t payload = packet.size() - header;
  const uint32_t baseOffset = (flags & 0x1FFFu) * 8u;
  const bool moreAfter = (flags & 0x2000) != 0;
  size_t at = 0;
  while (at < payload) {
    const size_t h = at == 0 ? firstHeader : laterHeader;
    size_t room = (mtu - h) & ~size_t{7};
    if (room == 0) return {packet};
    const size_t n = std::min(room, payload - at);
    const bool last = at + n == payload;
    std::vector<uint8_t> f(h + n);
    std::memcpy(f.data(), packet.data(), 20);
    if (h > 20) std::memcpy(f.data() + 20, packet.data() + 20, h - 20);
    f[0] = static_cast<uint8_t>(0x40 | (h / 4));
    ra_wr16(&f[2], static_cast<uint16_t>(f.size()));
    const uint32_t offset = baseOffset + static_cast<uint32_t>(at);
    ra_wr16(&f[6], static_cast<uint16_t>((offset / 8) | (!last || moreAfter ? 0x2000 : 0)));
    std::memcpy(f.data() + h, packet.data() + header + at, n);
    ra_ipv4Checksum(f.data(), h);
    out.push_back(std::move(f));
    at += n;
  }
  return out;
}

}  // namespace krv::gateway
