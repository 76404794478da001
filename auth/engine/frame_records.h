// The frame records of the authentication engine: the descriptors that the
// four frame events (RX_FRAME, TX_FRAME, RX_RTFRAME, TX_RTFRAME) carry as
// their payload. The tunnel protocol supplies the record memory with every
// frame (authTxFrameRecordSize bytes: enough for any of the four), the post
// fills the poster's fields and zeroes the rest, which the frame handlers
// use as their work area. Nothing is allocated per frame.
#pragma once

#include <cstdint>

#include "auth/engine/auth_events.h"
#include "core/worker_pools.h"

struct RequestBlock;
class Encrypt_Session;
class cRtSec;
class c_SecHvxConnectionClnt;

struct AuthRxFrameDescriptor {
  // poster
  uint32_t tunnelHandle;
  uint32_t bindingId;
  RequestBlock* frame;
  const uint8_t* header;
  uint32_t headerLength;
  uint32_t sequence;
  const uint8_t* associatedData;
  uint32_t associatedLength;
  uint32_t keyExchangeKind;  // handler: the connection's, when submitted
  // handler
  PAL::DListEntry queueLink;
  const uint8_t* signature;
  uint32_t signatureLength;  // K
  uint32_t messageLength;
  const uint8_t* message;
  TossItem workItem;
  c_SecHvxConnectionClnt* connection;
  Encrypt_Session* session;
};
static_assert(sizeof(AuthRxFrameDescriptor) == 144);

struct AuthTxFrameDescriptor {
  // poster
  uint32_t tunnelHandle;
  uint32_t bindingId;
  uint8_t* messageBuffer;
  uint8_t* headerArea;
  void* frame;
  RequestBlock* chain;
  uint32_t sequence;
  uint32_t reservedLength;
  uint32_t* checksumDestination;
  RequestBlock* checksumSource;
  uint32_t checksumLength;
  uint8_t typeByte;
  uint8_t signatureFlag;    // handler: byte 5 of the message buffer
  uint8_t keyExchangeKind;  // handler: the connection's, when submitted
  uint8_t reserved0;
  const uint8_t* associatedData;
  uint32_t associatedLength;
  // handler
  uint32_t messageId;
  PAL::DListEntry queueLink;
  uint8_t* signature;
  uint8_t* messagePosition;
  uint32_t signatureLength;  // K
  uint32_t messageLength;
  TossItem workItem;
  c_SecHvxConnectionClnt* connection;
  Encrypt_Session* session;
};
static_assert(sizeof(AuthTxFrameDescriptor) == 184);

struct AuthRxRtFrameDescriptor {
  uint32_t tunnelHandle;
  uint32_t bindingId;
  void* frame;
  uint8_t* recordBytes;
  uint32_t totalLength;
  uint32_t headerLength;
  uint32_t connectionValue;
  uint32_t reserved0;
  const uint64_t* sequence;
  // handler
  TossItem workItem;
  c_SecHvxConnectionClnt* connection;
  cRtSec* active;
  cRtSec* pending;
};
static_assert(sizeof(AuthRxRtFrameDescriptor) == 112);

struct AuthTxRtFrameDescriptor {
  uint32_t tunnelHandle;
  uint32_t bindingId;
  void* frame;
  RequestBlock* frameChain;
  uint32_t connectionValue;
  uint32_t reserved0;
  const uint64_t* sequence;
  // handler
  TossItem workItem;
  c_SecHvxConnectionClnt* connection;
  cRtSec* protection;
};
static_assert(sizeof(AuthTxRtFrameDescriptor) == 96);

// The record memory a frame needs: header and the largest descriptor.
constexpr uint32_t kAuthFrameRecordSize = kAuthEventHeaderSize + sizeof(AuthTxFrameDescriptor);

template <class Descriptor>
Descriptor* authFrameDescriptor(AuthEventRecord* record) {
  return reinterpret_cast<Descriptor*>(record->payload());
}
