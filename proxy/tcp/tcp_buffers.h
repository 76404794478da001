// The buffers of the user-space TCP endpoint.
//
// A send buffer carries one outgoing segment: the owner allocates it with
// room for the IP and TCP headers in front of the payload, the flow writes
// the headers there without moving the payload, keeps the buffer in its send
// queue and then its retransmission queue until the peer acknowledges it, and
// frees it. Control segments (SYN, ACK, FIN, RST) are built into send buffers
// too. A receive buffer carries one arriving segment: the TCP proxy copies
// the TCP header and payload into it (once) behind the headroom the owner
// asked for, the flow keeps it in its reassembly queue until it is in order,
// and the owner receives the buffer itself and frees it with delete.
//
// Each buffer is one block of the fast data heap, sized by class: the object
// and then its byte area. Allocation and free may happen on any thread.
#pragma once

#include <cstdint>

#include "net/packet/packet_parser.h"
#include "base/ip/klist.h"

namespace kr {

// A byte range inside a buffer: valid bytes are data[offset, offset + length).
struct IoSpan {
  uint8_t* data = nullptr;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t capacity = 0;

  uint8_t* begin() const { return data + offset; }
};

}  // namespace kr

namespace vpn::proxy {

class TcpFlow;

// --- send buffers ---------------------------------------------------------------------

// The bytes each send-buffer class keeps for itself: capacity = class - 216.
constexpr uint32_t kSendBufferOverhead = 216;
constexpr uint32_t kSendBufferLargestClass = 2048;

class TcpSendBuffer : public kr::IoSpan {
 public:
  virtual ~TcpSendBuffer() = default;
  TcpSendBuffer() = default;
  TcpSendBuffer(const TcpSendBuffer&) = delete;
  TcpSendBuffer& operator=(const TcpSendBuffer&) = delete;
  // The block goes back to its heap.
  static void operator delete(void* block);
};

class TcpSendBufferImpl : public TcpSendBuffer {
 public:
  explicit TcpSendBufferImpl(uint32_t blockSize);

  uint32_t blockSize() const { return blockSize_; }

  PacketInfo packet;          // the built packet (status 0x80000012 until built)
  KListLink m_link{};         // send queue or retransmission queue
  uint32_t sequenceStart = 0;
  uint32_t sequenceEnd = 0;   // start + payload + SYN + FIN
  uint32_t firstTransmission = 0;  // ms tick of the first send
  uint64_t deadline = 0;           // next retransmission (0: not scheduled)
  uint32_t transmissions = 0;      // times scheduled
  uint32_t payloadLength = 0;      // payload of the built segment

 private:
  uint32_t blockSize_;
};

template <uint32_t Size>
class TcpSendBufferSized final : public TcpSendBufferImpl {
 public:
  TcpSendBufferSized() : TcpSendBufferImpl(Size) {}
};

// A send buffer with `headerSpace` bytes of room in front and room for
// `payloadLength` bytes behind it (offset = headerSpace, length 0). Null when
// payload + header space + 216 exceeds 2048 or memory is short.
TcpSendBufferImpl* tcpAllocSendBuffer(uint32_t payloadLength, uint32_t headerSpace);

// --- receive buffers --------------------------------------------------------------------

constexpr uint32_t kRecvBufferOverhead = 88;
constexpr uint32_t kRecvBufferLargestClass = 2048;

class TcpRecvBuffer : public kr::IoSpan {
 public:
  virtual ~TcpRecvBuffer() = default;
  TcpRecvBuffer() = default;
  TcpRecvBuffer(const TcpRecvBuffer&) = delete;
  TcpRecvBuffer& operator=(const TcpRecvBuffer&) = delete;
  virtual uint32_t sequenceStart() const = 0;
  virtual uint32_t sequenceEnd() const = 0;
  static void operator delete(void* block);
};

class TcpRecvBufferImpl : public TcpRecvBuffer {
 public:
  explicit TcpRecvBufferImpl(uint32_t blockSize);

  uint32_t sequenceStart() const override { return seqStart; }
  uint32_t sequenceEnd() const override { return seqEnd; }
  uint32_t blockSize() const { return blockSize_; }
  // Payload, SYN and FIN.
  uint32_t sequenceLength() const { return seqEnd - seqStart; }

  KListLink m_link{};               // a run of the reassembly queue, or the held queue
  TcpFlow* flow = nullptr;          // the flow the segment is for
  const uint8_t* tcpHeader = nullptr;
  uint32_t seqStart = 0;
  uint32_t seqEnd = 0;
  uint32_t ack = 0;                 // host order
  uint16_t window = 0;              // host order, unscaled
  uint16_t urgent = 0;
  uint8_t flags = 0;                // FIN is cleared when trimming cuts it off
  uint8_t synInSequence = 0;        // the SYN still takes the first sequence number
  uint8_t traced = 0;
  uint16_t tcpHeaderLength = 0;

 private:
  uint32_t blockSize_;
};

template <uint32_t Size>
class TcpRecvBufferSized final : public TcpRecvBufferImpl {
 public:
  TcpRecvBufferSized() : TcpRecvBufferImpl(Size) {}
};

// A receive buffer holding the packet's TCP header and payload behind
// `headroom` bytes; offset and length then cover the payload. Null for a
// packet without a complete TCP header and payload, when headroom + header +
// payload + 88 exceeds 2048, or without memory.
TcpRecvBufferImpl* tcpMakeRecvBuffer(const PacketInfo& packet, uint32_t headroom);

// TCP flag bits.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;

}  // namespace vpn::proxy
