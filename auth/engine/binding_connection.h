// The secured connection of a binding: its link to the tunnel protocol and
// the holder of its protection state. It carries the binding id and the
// tunnel connection handle, keeps the binding's outgoing messages (one in
// flight, four waiting), holds the frames that wait for a signature or a
// signature check, owns the session-key material, the message encryption
// sessions (newest, receive, send, previous) and the real-time record
// protections (active and, during a re-key, pending), and turns the tunnel
// protocol's requests into authentication events.
//
// Made by authNewBinding on a tunnel thread, used and destroyed on the
// "auth" thread. The frame work items on "toss-crypto" read the sessions and
// protections they hold references to; the connection lock guards the
// exchange of activeRtSec and pendingRtSec, and switchToPending is the one
// field a work item writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/platform_core.h"
#include "core/status.h"

class Encrypt_Session;
class cRtSec;
class c_Cipher_Material;
struct AuthRxFrameDescriptor;
struct AuthTxFrameDescriptor;

// Binding ids: the counter starts at 0x4031967 and a new binding takes the
// value after it; after 0xFFFFFFFF comes 1 and after 0x4031965 comes
// 0x4031967, so no binding has id 0 or 0x4031966 (every binding).
constexpr uint32_t kAuthBindingIdStart = 0x4031967;
uint32_t authBindingIdAfter(uint32_t id);
// Takes the next binding id (atomic; bindings are made on tunnel threads).
uint32_t authNextBindingId();
// Sets the counter (tests of the wrap).
void authSetBindingIdCounter(uint32_t value);

// Delivery-report refusals (the reason the connection returns with 0x80070004).
constexpr uint32_t kAuthDeliveryBadStatus = 354;
constexpr uint32_t kAuthDeliveryOtherMessage = 365;
constexpr uint32_t kAuthDeliveryNoMessage = 376;
constexpr uint32_t kAuthDeliveryNotTaken = 387;
constexpr uint32_t kAuthDeliverySendFailed = 438;

constexpr uint32_t kAuthWaitingMessages = 4;
constexpr uint32_t kAuthKeyExchangeMessageId = 12;

class c_HvxConnection {
 public:
  c_HvxConnection(const c_HvxConnection&) = delete;
  c_HvxConnection& operator=(const c_HvxConnection&) = delete;
  virtual ~c_HvxConnection();

  // Posts RX_MESSAGE with the frame's message; 1.
  virtual int deliverMessage(AuthRxFrameDescriptor* frame, uint8_t deliveryByte) = 0;
  // A delivery report of the tunnel protocol: 0, or 0x80070004 with *reason
  // (354 status, 365 other message, 376 none recorded, 387 not yet taken by
  // its frame, 438 the next message could not be handed over).
  Status messageDelivered(uint32_t messageId, uint64_t value, Status status, uint32_t* reason);
  virtual Status makeSignature(AuthTxFrameDescriptor* request);
  virtual Status verifySignature(uint32_t kind, AuthRxFrameDescriptor* request);

  // Tunnel-protocol requests for the binding.
  Status setDisconnectReason(Status status, uint32_t reason);
  Status reportNegotiation(uint32_t value, uint32_t keyUpdateFlags);
  Status postText(uint32_t value, const char16_t* text);
  Status notifyValue(uint32_t value);
  Status indicate(uint32_t code, const void* data, uint32_t length);

  // Completes every queued frame (going away) and waits for the binding's
  // work items; a frame still held for a signature or a check completes
  // with 0x80000002.
  void flushPendingFrames();
  void setMessageFlag(uint32_t value) { keyMessageFlag = value; }

  // Message queue (the codec's authMsgSend and the delivery handling).
  bool messageWaitingPlacesFull() const;
  bool messageInFlight() const { return inFlight.id != 0 || inFlight.buffer != nullptr; }
  bool messagePending(uint32_t id) const;
  // Puts a message into flight and hands it over; 0 or the tunnel's status
  // (the message and every waiting one are freed on failure).
  Status sendInFlight(uint8_t* message, uint32_t id);
  // Queues a message behind the one in flight; false when all places are taken.
  bool queueWaiting(uint8_t* message, uint32_t id);
  void freeAllMessages();

  uint32_t bindingId = 0;
  uint32_t tunnelHandle = 0;
  uint32_t workItemId = 0;
  uint32_t value = 0;
  PAL::DList outgoingFrames;  // AuthTxFrameDescriptor::queueLink
  PAL::DList incomingFrames;  // AuthRxFrameDescriptor::queueLink
  AuthTxFrameDescriptor* signRequest = nullptr;
  AuthRxFrameDescriptor* verifyFrame = nullptr;
  struct Message {
    uint8_t* buffer = nullptr;
    uint32_t id = 0;
  };
  Message inFlight;
  uint8_t bufferHeld = 0;
  Message waiting[kAuthWaitingMessages];
  uint32_t keyMessageFlag = 0;

 protected:
  c_HvxConnection(uint32_t tunnelHandle, uint32_t* bindingIdOut, uint32_t value);
};

class c_SecHvxConnection : public c_HvxConnection {
 public:
  ~c_SecHvxConnection() override;

  Status makeSignature(AuthTxFrameDescriptor* request) override;
  Status verifySignature(uint32_t kind, AuthRxFrameDescriptor* request) override;

  // A ready session for the encryption id and message suite over the
  // material, or null.
  Encrypt_Session* createEncryptSession(uint32_t encryptionId, uint32_t messageSuite,
                                        const c_Cipher_Material* material);
  // Record protection for the real-time suite from the material's RTQOR keys;
  // pending while one is active. 0x80000001 for a suite that is not CTR or
  // GCM of implementation 4, without material or memory (and then the binding
  // has no real-time protection).
  Status createRtSec(uint32_t realTimeSuite);
  // Installs a protection made elsewhere (the reference passes to the
  // connection): pending while one is active, else active.
  void installRtSec(cRtSec* protection);
  // The newest session becomes the previous one and `session` (its reference
  // passes to the connection) the newest.
  void installNewestSession(Encrypt_Session* session);
  void keepPreviousSession();
  void activateRxSession();
  void activateTxSession();
  void releaseSessions();
  // The material of the key exchange (owned).
  void setMaterial(std::unique_ptr<c_Cipher_Material> m);
  c_Cipher_Material* cipherMaterial() const { return material.get(); }

  // Counted references for the work items (null when none).
  cRtSec* referenceActiveRtSec();
  cRtSec* referencePendingRtSec();
  // The protection for an outgoing real-time frame: pending when set, else active.
  cRtSec* referenceSendRtSec();
  // Makes the pending protection active (auth thread, after the earlier
  // work items of the connection have run).
  void promotePendingRtSec();
  bool hasActiveRtSec();
  bool hasPendingRtSec();

  uint32_t offerVersionAndCount = 0;
  uint16_t offerLength = 0;
  std::vector<uint8_t> offerEntries;  // the binding's suite offer, as sent (and marked by the selection)
  std::unique_ptr<c_Cipher_Material> material;
  uint32_t keyExchangeKind = 4;
  uint32_t keyExchangeVersion = 0;
  uint32_t encryptionId = 7;
  uint8_t messageTrailerLength = 0;
  uint32_t realTimeCipher = 3;
  uint8_t realTimeMacLength = 0;
  Encrypt_Session* newestSession = nullptr;
  Encrypt_Session* receiveSession = nullptr;  // points at newest or previous
  Encrypt_Session* sendSession = nullptr;     // points at newest or previous
  Encrypt_Session* previousSession = nullptr;
  std::atomic<uint8_t> switchToPending{0};
  // Key-use warnings already given (auth thread).
  std::atomic<bool> keyUseWarned{false};
  // The send session reached its record limit (reported once).
  std::atomic<bool> keyUsedUp{false};

 protected:
  c_SecHvxConnection(uint32_t tunnelHandle, uint32_t* bindingIdOut, uint32_t value);

 private:
  RtLock lock_;  // activeRtSec_, pendingRtSec_
  cRtSec* activeRtSec_ = nullptr;
  cRtSec* pendingRtSec_ = nullptr;
};

class c_SecHvxConnectionClnt final : public c_SecHvxConnection {
 public:
  c_SecHvxConnectionClnt(uint32_t tunnelHandle, uint32_t* bindingIdOut, uint32_t value);
  ~c_SecHvxConnectionClnt() override;

  int deliverMessage(AuthRxFrameDescriptor* frame, uint8_t deliveryByte) override;

  uint32_t connectValue = 0;
  uint8_t waitForUser = 0;  // tunnel flag 0x2000
  uint8_t userOnly = 0;     // tunnel flag 0x1000
  uint32_t sessionValue = 0;
};
