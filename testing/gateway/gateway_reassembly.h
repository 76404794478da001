// The gateway's IP fragment handling, as a router at the tunnel's end does
// it: the fragments of a client's datagram (IPv4, and IPv6 with the fragment
// header right behind the fixed header) are put together before the packet
// is decoded, and a packet for the client above the tunnel's MTU leaves in
// IPv4 fragments.
//
// Reassembly is bounded: a datagram not complete within the timeout is
// dropped, at most `maxDatagrams` wait at once and at most `maxHeldBytes`
// bytes of fragments are held in all; a datagram whose fragments overlap
// (other than an exact repeat), run past 65535 bytes, or disagree on their
// end is dropped whole. The clock is the caller's, so that tests move it.
//
// Written from the wire formats (RFC 791, RFC 8200 section 4.5); it shares
// nothing with the client's packet code. Test infrastructure only; not
// thread-safe (the datagram server calls it under its lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace krv::gateway {

struct GwReassemblyLimits {
  std::chrono::milliseconds timeout{30000};
  size_t maxDatagrams = 64;
  size_t maxHeldBytes = 1 << 20;
};

class GwReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result : uint8_t {
    kWhole,        // not a fragment: the packet is used as it is
    kHeld,         // a fragment, kept until its datagram is complete
    kReassembled,  // the last missing fragment: `out` holds the whole packet
    kDropped,      // a fragment refused (malformed, overlapping, beyond a bound)
  };

  explicit GwReassembler(GwReassemblyLimits limits = {}) : limits_(limits) {}

  Result offer(const uint8_t* packet, size_t n, Clock::time_point now, std::vector<uint8_t>* out);

  size_t pending() const { return datagrams_.size(); }
  size_t heldBytes() const { return heldBytes_; }
  uint64_t reassembled() const { return reassembled_; }
  uint64_t dropped() const { return dropped_; }  // fragments refused, and datagrams dropped with theirs
  uint64_t expired() const { return expired_; }  // datagrams not complete in time

 private:
  // family, source, destination, protocol (IPv4; 0 for IPv6), identification
  using Key = std::tuple<uint8_t, std::array<uint8_t, 16>, std::array<uint8_t, 16>, uint8_t, uint32_t>;
  struct Datagram {
    Clock::time_point first;
    std::vector<uint8_t> header;              // of the fragment at offset 0 (IPv6: without the fragment header)
    uint8_t nextHeader = 0;                   // IPv6: the fragment header's
    std::map<uint32_t, std::vector<uint8_t>> pieces;  // by offset
    size_t bytes = 0;
    uint32_t end = 0;  // the payload's length, once the last fragment came; 0 until then
  };
  void expire(Clock::time_point now);
  void drop(std::map<Key, Datagram>::iterator it);
  Result add(const Key& key, const uint8_t* header, size_t headerLength, uint8_t nextHeader, uint32_t offset,
             bool more, const uint8_t* data, size_t length, Clock::time_point now, std::vector<uint8_t>* out);

  GwReassemblyLimits limits_;
  std::map<Key, Datagram> datagrams_;
  size_t heldBytes_ = 0;
  uint64_t reassembled_ = 0, dropped_ = 0, expired_ = 0;
};

// An IPv4 packet cut into fragments of at most `mtu` bytes each (the header
// repeated, options not copied beyond the first); the packet itself when it
// fits, when it is not IPv4, or when it says not to fragment.
std::vector<std::vector<uint8_t>> gwFragmentIpv4(const std::vector<uint8_t>& packet, size_t mtu);

}  // namespace krv::gateway
