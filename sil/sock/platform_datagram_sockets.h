// The datagram socket classes that the provider makes, and the ICMP packet
// handling of the two ICMP classes.
//
// COsxDatagramSocket is UDP. The ICMP classes present whole IP packets to
// their users, who build and parse them with the packet parser:
//
// - COsxIcmpv4Socket: a raw socket of protocol 1 with IP_HDRINCL. The caller
//   sends a whole IPv4 packet (header and echo request) and receives whole
//   IPv4 packets. The system takes and delivers the header in network byte
//   order with the total length including the header, so packets pass
//   unchanged in both directions. Only echo replies and the errors that
//   quote a packet (destination unreachable, source quench, redirect, time
//   exceeded, parameter problem) are let through (ICMP_FILTER): a raw socket
//   would otherwise see every ICMP message of the host.
// - COsxIcmpv6Socket: a raw socket of protocol 58. The caller sends a whole
//   IPv6 packet of which only the ICMPv6 message goes out (the hop limit and
//   traffic class of its header become socket options, the system builds the
//   header and the checksum); each received ICMPv6 message is delivered
//   behind a 40-byte IPv6 header built from the sender's address and the
//   packet information of the receive (hop limit, traffic class, local
//   address). Only echo replies and the error types 1 to 4 are let through
//   (ICMP6_FILTER).
//
// Only echo requests may be sent; other packets are refused
// (kStatusSilProtocolNotSupported), as are fragments, buffers of more than
// one segment and ICMPv6 packets whose headers claim more bytes than the
// buffer holds (kStatusSilInvalidArg). Raw sockets need root
// (CAP_NET_RAW).
//
// Both ICMP classes ask the system to stamp every datagram with its receive
// time (SO_TIMESTAMPNS), which reaches the receive callback with the
// datagram's buffer (CSGBuffer::getReceiveTime): the echo sessions time an
// answer from its arrival, not from when the receiving thread got to it.
// Without the option (an older system) datagrams come without the time. The
// system turns its stamping on only a moment after the first socket of the
// host asks for it (and off after the last one lets go), and stamps a
// datagram that arrives before then when it is read: the socket layer holds
// the stamping on from its start to its stop (holdReceiveStamping), so the
// ICMP sockets it opens find it on.
//
// The UDP class receives up to a pass's worth of datagrams with one
// recvmmsg, into room for the largest datagram (or the fixed receive size),
// so it never asks for sizes. For the ICMP classes the size of the next
// waiting datagram is the system's FIONREAD answer,
// which for a datagram socket is the size of the first queued datagram: the
// UDP payload, the whole IPv4 packet of the ICMPv4 socket, the ICMPv6
// message of the ICMPv6 socket (to which the class adds its 40 header
// bytes); 0 both for an empty datagram and for none.
//
// Owned by the socket interface layer; the provider's datagram factory
// (CUnixProvider::createDatagramSocket) makes them, the ICMP echo sessions
// use the ICMP classes through SILSock::socket with protocol 1 or 58.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "sil/sock/datagram_socket.h"

namespace SILSock {

class COsxDatagramSocket : public CUnixDatagramSocket {
 public:
  explicit COsxDatagramSocket(int32_t family) : CUnixDatagramSocket(family) {}

  int64_t getNextDatagramSize() override;
  // Asks the system to hand over a run of same-sized datagrams from one
  // sender as one message (receive offload); the receive pass cuts it back.
  Status prepareDescriptor(int32_t descriptor) override;
  // Several datagrams per call (recvmmsg).
  int receiveMessages(int32_t descriptor, mmsghdr* messages, uint32_t count, int flags) override;
  // A UDP payload is at most 65,535 bytes.
  uint32_t largestDatagram() const override { return 65535; }
};

class COsxIcmpSocket : public CUnixDatagramSocket {
 public:
  int64_t getNextDatagramSize() override;
  // Asks the system for the receive times.
  Status prepareDescriptor(int32_t descriptor) override;

 protected:
  explicit COsxIcmpSocket(int32_t family) : CUnixDatagramSocket(family) {}
  int socketType() const override { return SOCK_RAW; }
};

class COsxIcmpv4Socket final : public COsxIcmpSocket {
 public:
  explicit COsxIcmpv4Socket(int32_t family) : COsxIcmpSocket(family) {}

  Status prepareDescriptor(int32_t descriptor) override;
  ssize_t sendMessage(int32_t descriptor, const msghdr* message, int flags) override;
};

class COsxIcmpv6Socket final : public COsxIcmpSocket {
 public:
  explicit COsxIcmpv6Socket(int32_t family) : COsxIcmpSocket(family) {}

  int64_t getNextDatagramSize() override;
  Status prepareDescriptor(int32_t descriptor) override;
  ssize_t sendMessage(int32_t descriptor, const msghdr* message, int flags) override;
  ssize_t receiveMessage(int32_t descriptor, msghdr* message, int flags) override;
};

// --- ICMP packet handling ---------------------------------------------------------------------

constexpr uint32_t kIpv6HeaderBytes = 40;

// 0 when the packet may be sent through the ICMPv4 socket, else the error
// number that refuses it: EPROTONOSUPPORT for anything but an IPv4 ICMP echo
// request (a packet that does not parse included), EINVAL for a fragment.
int icmpv4CheckEchoRequest(const uint8_t* packet, size_t length);

// What the ICMPv6 socket sends of a packet.
struct Icmpv6SendPlan {
  uint32_t messageOffset = 0;  // where the ICMPv6 message starts
  uint32_t messageLength = 0;  // its length by the headers
  int hopLimit = 0;
  int trafficClass = 0;
};
// 0 with the plan, or EPROTONOSUPPORT for anything but an IPv6 ICMPv6 echo
// request (a packet that does not parse included), EINVAL when its headers
// claim more bytes than `length` holds.
int icmpv6PlanSend(const uint8_t* packet, size_t length, Icmpv6SendPlan* plan);

// Keeps the system stamping every arriving datagram of the host until
// released: a descriptor that asks for the stamps and never receives
// anything, or -1 when the system refuses.
int32_t holdReceiveStamping();
void releaseReceiveStamping(int32_t hold);

// Builds the IPv6 header in front of a received ICMPv6 message of
// `messageLength` bytes: version 6, payload length, next header 58, hop limit
// 64 and traffic class 0 unless the control data reports them, the source,
// and the local address of the packet information (all zeros without one).
void icmpv6BuildHeader(uint8_t* header, uint32_t messageLength, const in6_addr& source, const msghdr& received);

}  // namespace SILSock
