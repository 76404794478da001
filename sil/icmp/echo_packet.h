// ICMP and ICMPv6 echo requests as whole IP packets, and the matching of
// what comes back.
//
// The echo sessions (packet_session.h, echo_session.h) send complete IP
// packets, network header included, and pick the answers to their requests
// out of every ICMP message their socket receives. Shared here:
//   - the request builders (IPv4 and IPv6): headers, payload room and the
//     checksums, in one buffer that the packet owns;
//   - the numbering of requests: one identifier per process (the low 16 bits
//     of the process id) and one process-wide sequence counter;
//   - the echo key (family, identifier, sequence number) read back from an
//     echo reply or from the request quoted in an ICMP error;
//   - the echo reply report handed to the caller of a request.
// The identifier and sequence number are kept as the two 16-bit fields lie in
// the echo header, so a request's key and the key read from its answer
// compare equal without byte-order conversion.
//
// Owned by the socket interface layer; used by the echo sessions, the probe
// tests and the local proxy's ICMP flows. Packets are built on one thread and
// then only read; the counter is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace sil::icmp {

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;
constexpr uint32_t kEchoHeaderSize = 8;

class EchoRequestPacket : public krvco::noncopyable {
 public:
  virtual ~EchoRequestPacket();

  // Lays out the headers for `dataLength` bytes of data; false for a
  // destination of the wrong family or a packet above 65535 bytes.
  // `reserved` is not used.
  virtual bool build(const SilAddress& destination, uint8_t typeOfService, uint8_t hopLimit, uint8_t reserved,
                     uint16_t identifier, uint16_t sequenceNumber, uint16_t dataLength) = 0;
  // Bytes before the data: 28 for IPv4, 48 for IPv6.
  virtual uint32_t headerSize() = 0;
  // Stores the ICMP checksum once the data is in place and returns it.
  virtual uint16_t computeChecksum() = 0;

  // A built packet for a destination of family 2 or 23; empty for another
  // family or when the build fails.
  static std::shared_ptr<EchoRequestPacket> create(const SilAddress& destination, uint8_t typeOfService,
                                                   uint8_t hopLimit, uint8_t reserved, uint16_t identifier,
                                                   uint16_t sequenceNumber, uint16_t dataLength);

  // The packet bytes (null before a successful build) and their count.
  uint8_t* buffer() const { return buffer_.get(); }
  uint16_t totalLength() const { return totalLength_; }

 protected:
  EchoRequestPacket() = default;
  // A zero-filled buffer of headerSize() + dataLength bytes; false above 65535.
  bool allocate(uint16_t dataLength);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint16_t totalLength_ = 0;
};

class Ipv4EchoRequestPacket final : public EchoRequestPacket {
 public:
  bool build(const SilAddress& destination, uint8_t typeOfService, uint8_t hopLimit, uint8_t reserved,
             uint16_t identifier, uint16_t sequenceNumber, uint16_t dataLength) override;
  uint32_t headerSize() override { return 28; }
  uint16_t computeChecksum() override;
};

class Ipv6EchoRequestPacket final : public EchoRequestPacket {
 public:
  bool build(const SilAddress& destination, uint8_t typeOfService, uint8_t hopLimit, uint8_t reserved,
             uint16_t identifier, uint16_t sequenceNumber, uint16_t dataLength) override;
  uint32_t headerSize() override { return 48; }
  uint16_t computeChecksum() override;
};

// --- numbering --------------------------------------------------------------------------

// The identifier of every request of this process: the low 16 bits of the
// process id, read once, written into packets as it lies in memory.
uint16_t echoIdentifier();
// The next value of the process-wide sequence counter (from 0, wrapping after
// 65535), in network byte order.
uint16_t nextEchoSequenceNumber();

struct EchoKey {
  uint16_t family = 0;  // 2 ICMP, 23 ICMPv6
  uint16_t identifier = 0;
  uint16_t sequenceNumber = 0;

  friend bool operator==(const EchoKey&, const EchoKey&) = default;
  friend bool operator<(const EchoKey& a, const EchoKey& b) {
    if (a.family != b.family) return a.family < b.family;
    if (a.identifier != b.identifier) return a.identifier < b.identifier;
    return a.sequenceNumber < b.sequenceNumber;
  }
};
static_assert(sizeof(EchoKey) == 6);

// The key of the request that a received packet answers: an echo reply, or
// an ICMP or ICMPv6 error that quotes an echo request whose whole echo header
// lies within the quote. 0 with the key filled, else kStatusInvalidArg with
// the key zeroed. Reads only bytes inside the packet's buffer.
Status echoKeyFromPacket(EchoKey& key, const PacketInfo& packet);

// What the caller of an echo request is told: status, the responding address,
// ICMP type and code, for echo replies the echo data (valid during the call
// only) and its length, and the answer's round trip in nanoseconds (-1 when
// unknown, and with a negative status).
using EchoReplyCallback = std::function<void(int status, const SilAddress& from, uint8_t type, uint8_t code,
                                             void* data, uint16_t length, int64_t roundTripNs)>;

// A negative status is reported with a zero address, no round trip and
// nothing else; a delivered packet (status not negative) as its source, type
// and code, with the echo data of a reply and the round trip given. Nothing
// is reported without a packet, or for a packet that is neither ICMP nor
// ICMPv6.
void reportEchoReply(int status, PacketInfo* packet, int64_t roundTripNs, const EchoReplyCallback& callback);

}  // namespace sil::icmp
