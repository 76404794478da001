// The frame protection handlers: every frame the tunnel protocol sends or
// receives on a binding passes through them as RX_FRAME, TX_FRAME,
// RX_RTFRAME or TX_RTFRAME. They split the security header, hold frames
// back while a signature is made or checked, hand received messages to the
// binding's machines and run the cryptography as a work item of the
// connection in "toss-crypto" (at once on the posting thread while that pool
// has no threads). Each frame completes to the tunnel protocol exactly once.
//
// Handlers, checks and releases run on the "auth" thread and alone touch the
// connection's frame queues and held frames; the work items read only the
// descriptor and the session or protections they hold references to.
#pragma once

#include <cstdint>

#include "core/status.h"

struct RequestBlock;
struct AuthRxFrameDescriptor;
struct AuthTxFrameDescriptor;
struct AuthRxRtFrameDescriptor;
struct AuthTxRtFrameDescriptor;
class c_SecHvxConnectionClnt;

// The security header of a received frame {K, flag, K signature bytes,
// message}: true when it carries a message (at least 2 bytes and
// K + 6 < length), with the signature (null when K is 0) and the message.
bool authRxSecurityHeaderSplit(const uint8_t* header, uint32_t length, uint32_t* signatureLength,
                               const uint8_t** signature, const uint8_t** message, uint32_t* messageLength);

// Handlers (the "auth" thread).
void authRxFrameHandle(c_SecHvxConnectionClnt* connection, AuthRxFrameDescriptor* frame);
void authTxFrameHandle(c_SecHvxConnectionClnt* connection, AuthTxFrameDescriptor* frame);
void authRxRtFrameHandle(c_SecHvxConnectionClnt* connection, AuthRxRtFrameDescriptor* frame);
void authTxRtFrameHandle(c_SecHvxConnectionClnt* connection, AuthTxRtFrameDescriptor* frame);

// Releases after the key exchange answered a check or a signing request.
void authRxFrameDrainAfterKeys(c_SecHvxConnectionClnt* connection, Status status);
void authDrainConnectionRequests(c_SecHvxConnectionClnt* connection, Status status, const uint8_t* signature,
                                 uint32_t signatureLength);
void authRxFrameDrain(c_SecHvxConnectionClnt* connection, bool goingAway);
void authTxFrameDrain(c_SecHvxConnectionClnt* connection, bool goingAway);

// Inner steps: 1 when the frame went on, 0 when it is now held.
int authRxFrameCheck(c_SecHvxConnectionClnt* connection, AuthRxFrameDescriptor* frame, bool released, Status status);
int authTxFrameCheck(c_SecHvxConnectionClnt* connection, AuthTxFrameDescriptor* frame, bool released);
void authRxFrameSubmit(c_SecHvxConnectionClnt* connection, AuthRxFrameDescriptor* frame);
void authTxFrameSubmit(c_SecHvxConnectionClnt* connection, AuthTxFrameDescriptor* frame);

// Adler-32 with the starting value 0 over the chain's first n bytes,
// following next-segment links and, at the end of a run, the next frame of
// the run's first block. 0 without a chain or for n 0.
uint32_t authFrameChecksum(const RequestBlock* chain, uint32_t n);

// Frame-overhead descriptor of the tunnel protocol: words 2 (pad block), 3
// (header length) and 4 (trailer length) are read. Unsigned 32-bit
// arithmetic; the capacity is 0 when the frame cannot hold the overhead.
uint32_t rtSecMaxOverhead(const uint32_t* descriptor);
uint32_t rtSecPaddedOverhead(const uint32_t* descriptor, uint32_t payloadLength);
uint32_t rtSecPayloadCapacity(const uint32_t* descriptor, uint32_t frameSize);
