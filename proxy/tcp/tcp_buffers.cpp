#include "proxy/tcp/tcp_buffers.h"

#include <cstring>
#include <new>

#include "core/heap.h"

namespace vpn::proxy {

namespace {

// The object part of a block: at least the class overhead, so that the byte
// area's capacity is what the class promises whatever the object's size.
template <class T>
constexpr uint32_t objectSpace(uint32_t overhead) {
  const uint32_t size = (static_cast<uint32_t>(sizeof(T)) + 15u) & ~15u;
  return size > overhead ? size : overhead;
}

constexpr uint32_t kSendObjectSpace = objectSpace<TcpSendBufferSized<512>>(kSendBufferOverhead);
constexpr uint32_t kRecvObjectSpace = objectSpace<TcpRecvBufferSized<256>>(kRecvBufferOverhead);

template <class Buffer>
Buffer* placeSendBuffer(uint32_t classSize) {
  const uint32_t capacity = classSize - kSendBufferOverhead;
  void* block = heapAlloc(fastHeap(), kSendObjectSpace + capacity, kHeapNoZero);
  if (block == nullptr) return nullptr;
  auto* b = new (block) Buffer();
  b->data = static_cast<uint8_t*>(block) + kSendObjectSpace;
  b->capacity = capacity;
  return b;
}

template <class Buffer>
Buffer* placeRecvBuffer(uint32_t classSize) {
  const uint32_t capacity = classSize - kRecvBufferOverhead;
  void* block = heapAlloc(fastHeap(), kRecvObjectSpace + capacity, kHeapNoZero);
  if (block == nullptr) return nullptr;
  auto* b = new (block) Buffer();
  b->data = static_cast<uint8_t*>(block) + kRecvObjectSpace;
  b->capacity = capacity;
  return b;
}

}  // namespace

void TcpSendBuffer::operator delete(void* block) { heapFree(block); }
void TcpRecvBuffer::operator delete(void* block) { heapFree(block); }

TcpSendBufferImpl::TcpSendBufferImpl(uint32_t blockSize) : blockSize_(blockSize) {
  packet.m_status = kStatusNotInitialized;
}

TcpRecvBufferImpl::TcpRecvBufferImpl(uint32_t blockSize) : blockSize_(blockSize) {}

TcpSendBufferImpl* tcpAllocSendBuffer(uint32_t payloadLength, uint32_t headerSpace) {
  const uint64_t n = uint64_t{payloadLength} + headerSpace + kSendBufferOverhead;
  TcpSendBufferImpl* b = nullptr;
  if (n <= 512) {
    b = placeSendBuffer<TcpSendBufferSized<512>>(512);
  } else if (n <= 1024) {
    b = placeSendBuffer<TcpSendBufferSized<1024>>(1024);
  } else if (n <= kSendBufferLargestClass) {
    b = placeSendBuffer<TcpSendBufferSized<2048>>(2048);
  }
  if (b != nullptr) {
    b->offset = headerSpace;
    b->length = 0;
  }
  return b;
}

TcpRecvBufferImpl* tcpMakeRecvBuffer(const PacketInfo& packet, uint32_t headroom) {
  const TransportLayer& t = packet.m_transport;
  if (t.m_protocol != kIpProtoTcp || t.m_tcp == nullptr || t.m_headerSize < sizeof(TcpHeader)) return nullptr;
  const uint32_t headerLength = t.m_headerSize;
  const uint32_t payload = t.m_dataSize;
  // The header and every payload byte the headers claim must be present.
  const auto* tcpStart = reinterpret_cast<const uint8_t*>(t.m_tcp);
  const uint8_t* end = packet.m_pktBuf.data + packet.m_pktBuf.totalSize;
  if (tcpStart < packet.m_pktBuf.data || tcpStart > end) return nullptr;
  const uint64_t present = static_cast<uint64_t>(end - tcpStart);
  if (uint64_t{headerLength} + payload > present) return nullptr;
  const uint64_t n = uint64_t{headroom} + headerLength + payload + kRecvBufferOverhead;
  TcpRecvBufferImpl* b = nullptr;
  if (n <= 256) {
    b = placeRecvBuffer<TcpRecvBufferSized<256>>(256);
  } else if (n <= 512) {
    b = placeRecvBuffer<TcpRecvBufferSized<512>>(512);
  } else if (n <= 1024) {
    b = placeRecvBuffer<TcpRecvBufferSized<1024>>(1024);
  } else if (n <= kRecvBufferLargestClass) {
    b = placeRecvBuffer<TcpRecvBufferSized<2048>>(2048);
  }
  if (b == nullptr) return nullptr;
  std::memcpy(b->data + headroom, tcpStart, headerLength + payload);
  const uint8_t* h = b->data + headroom;
  b->tcpHeader = h;
  b->tcpHeaderLength = static_cast<uint16_t>(headerLength);
  b->seqStart = packetRead32(h + 4);
  b->ack = packetRead32(h + 8);
  b->flags = h[13];
  b->window = packetRead16(h + 14);
  b->urgent = packetRead16(h + 18);
  b->offset = headroom + headerLength;
  b->length = payload;
  b->synInSequence = (b->flags & kTcpSyn) ? 1 : 0;
  b->seqEnd = b->seqStart + payload + ((b->flags & kTcpSyn) ? 1u : 0u) + ((b->flags & kTcpFin) ? 1u : 0u);
  return b;
}

}  // namespace vpn::proxy
