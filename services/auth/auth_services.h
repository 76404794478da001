// What other units ask of the authentication engine: the entry points of its
// authenticated-entity table and of its event queue (AuthEngineServices), and
// the bindings of the tunnel's connections with the frame protection every
// frame passes through (AuthBindingServices).
//
// The authentication engine provides these by installing its services. While
// none are installed the calls answer as a stopped engine: there is no entity
// table (no user has an entity, presence reports are refused), there is no
// event queue (posted events go nowhere), no binding can be made
// (authNewBinding refuses with 0x8007000C) and frame posts are refused.
// Tests install the one shared double of the entity side
// (tests/fixtures/fake_auth_engine.h); transport tests install the null
// binding (testing/null_binding), which protects nothing.
#pragma once

#include <cstdint>

#include "core/status.h"

struct RequestBlock;
// The event record of one frame: the tunnel reserves its memory with each
// frame (authTxFrameRecordSize bytes), so a frame post allocates nothing.
struct AuthEventRecord;

// Entity identifiers: 0 to 49 name the regular entities (the desktop users).
constexpr uint32_t kAuthEntityRegularCount = 50;
constexpr uint32_t kAuthEntityNone = 0xFFFFFFFFu;

// Entity event codes (1000 to 1031) posted to the engine's event queue.
enum class AuthEntityEventCode : uint32_t {
  DESKTOP_USER_LOGOFF = 1002,  // payload: the u32 user id
};

class AuthEngineServices {
 public:
  virtual ~AuthEngineServices() = default;

  virtual uint32_t authEntityFindByKey(uint32_t key) = 0;
  virtual Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) = 0;
  virtual Status authEntityOnUserAtTray(uint32_t key) = 0;
  virtual void authEntityMarkLoggedOff(uint32_t id) = 0;
  virtual void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength,
                                   const void* payload) = 0;
  virtual void authPostEvent(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload) = 0;
  virtual Status authClearCredentials() = 0;
  virtual Status authPostStatusNotice(uint32_t kind, uint32_t value, const char16_t* text) = 0;
};

class AuthBindingServices {
 public:
  virtual ~AuthBindingServices() = default;

  virtual Status authNewBinding(uint32_t tunnelHandle, const void* ignored, uint32_t* bindingId, uint32_t protocol,
                                uint8_t flagA, uint8_t flagB, uint32_t entityId, uint32_t sessionValue) = 0;
  virtual Status authPostRxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record,
                                 RequestBlock* frame, const uint8_t* header, uint32_t headerLength,
                                 uint32_t sequence, const uint8_t* associatedData, uint32_t associatedLength) = 0;
  virtual Status authPostTxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* message,
                                 uint8_t* headerArea, uint32_t sequence, void* frame, RequestBlock* chain,
                                 uint32_t reservedLength, uint32_t* checksumDestination, RequestBlock* checksumSource,
                                 uint32_t checksumLength, uint8_t typeByte, const uint8_t* associatedData,
                                 uint32_t associatedLength) = 0;
  virtual Status authPostRxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                                   uint8_t* recordBytes, uint32_t totalLength, uint32_t headerLength,
                                   uint32_t connectionValue, const uint64_t* sequence) = 0;
  virtual Status authPostTxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                                   RequestBlock* frameChain, uint32_t connectionValue, const uint64_t* sequence) = 0;
  virtual uint32_t authTxFrameRecordSize() = 0;
  virtual Status authVerifyFrameChecksum(uint32_t tunnelHandle, uint32_t bindingId, const RequestBlock* chain,
                                         uint32_t length, const uint32_t* expected) = 0;
  virtual void authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t value, uint32_t value2,
                                         uint32_t value3) = 0;
  virtual void authPostNoRedirection(uint32_t bindingId) = 0;
  virtual Status authPostSsiRelease(uint32_t ignored, uint32_t bindingId, uint32_t reason, uint32_t value2) = 0;
};

// Installs the engine's services (null: the stopped-engine answers). The
// caller keeps ownership and removes them before destroying them.
void setAuthEngineServices(AuthEngineServices* services);
void setAuthBindingServices(AuthBindingServices* services);

// --- authenticated-entity table -------------------------------------------------
// True for the identifiers of regular entities (below 50).
constexpr bool isValidEntityId(uint32_t id) { return id < kAuthEntityRegularCount; }
// The id of the regular entity made for the key (a desktop user's numeric
// user id), or kAuthEntityNone.
uint32_t authEntityFindByKey(uint32_t key);
// A console login of the user: the entity gets the name (UTF-16, at most 255
// units kept; null keeps the name it has) and is at the desktop, made when
// missing; the bindings hear USER_AT_DESKTOP. An entity already at the
// desktop or at the tray is left as it is. 0, or 0x80070027 when no entity
// could be made. kStatusNotInitialized while no engine runs.
Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name);
// The user's host application is up (reported right after each login): the
// entity is at the desktop with its tray, made when missing.
// kStatusNotInitialized while no engine runs.
Status authEntityOnUserAtTray(uint32_t key);
// Sets the logged-off mark of a regular entity; other ids are ignored.
void authEntityMarkLoggedOff(uint32_t id);

// --- event queue ------------------------------------------------------------------
// Appends an entity event for entity `id` to the engine's event queue, with
// a copy of the payload (4 bytes for DESKTOP_USER_LOGOFF). Nothing happens
// while the queue does not exist.
void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength, const void* payload);
// Posts an authentication event (code, binding or entity id, payload) to the
// engine's event queue; the length follows from the code. Nothing happens
// while the queue does not exist.
void authPostEvent(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload);

// --- session core and extension services ----------------------------------------
// Forgets the stored credentials of the one regular entity: 0, or
// 0xFFFFFFFF (changing nothing) unless exactly one regular entity exists.
Status authClearCredentials();
// The session core's status text for the authentication dialog: kind 0
// always, 5, 13 and 14 only while dialogs are allowed; other kinds dropped.
// 0.
Status authPostStatusNotice(uint32_t kind, uint32_t value, const char16_t* text);

// --- bindings of tunnel connections ---------------------------------------------
// Called by the tunnel protocol on its own threads. Every frame handed to a
// binding completes exactly once, through the tunnel's completions
// (hvxTxFrameComplete, hvxRxFrameComplete, hvxTxRtFrameComplete,
// hvxRxRtFrameComplete), possibly before the post returns.

constexpr uint32_t kAuthBindingProtocolHvx = 0x30002;  // the protocol value the tunnel passes
constexpr uint32_t kAuthBindingNoEntity = 0xFFFFFFFFu;  // entity id of a binding made without one

// Makes the binding of a new tunnel connection; its id goes to *bindingId.
// 0x8007000C while the engine is stopping or not started, or out of ids.
Status authNewBinding(uint32_t tunnelHandle, const void* ignored, uint32_t* bindingId, uint32_t protocol,
                      uint8_t flagA, uint8_t flagB, uint32_t entityId, uint32_t sessionValue);
// A received frame (its payload: the block's data and length) for
// verification and decryption, with its security header (the binding-message
// block), the receive counter and the associated data; completion
// hvxRxFrameComplete with the payload length, the checksum's address, the
// type byte (compression marker) and the status (0x80070007 when cancelled).
// A negative status is a refusal: no completion follows.
Status authPostRxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, RequestBlock* frame,
                       const uint8_t* header, uint32_t headerLength, uint32_t sequence,
                       const uint8_t* associatedData, uint32_t associatedLength);
// An outgoing frame for protection: the binding message it carries (or
// null), the header area for the security header, the send counter, the
// tunnel's frame (handed back), the chain to protect and its bytes that are
// not payload, the checksum's destination, source and length, the type byte
// (compression marker) and the associated data; completion
// hvxTxFrameComplete. A negative status is a refusal.
Status authPostTxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* message,
                       uint8_t* headerArea, uint32_t sequence, void* frame, RequestBlock* chain,
                       uint32_t reservedLength, uint32_t* checksumDestination, RequestBlock* checksumSource,
                       uint32_t checksumLength, uint8_t typeByte, const uint8_t* associatedData,
                       uint32_t associatedLength);
// A received real-time record (contiguous) for opening; completion
// hvxRxRtFrameComplete with the tag length to strip.
Status authPostRxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                         uint8_t* recordBytes, uint32_t totalLength, uint32_t headerLength, uint32_t connectionValue,
                         const uint64_t* sequence);
// An outgoing real-time record (header block and payload block) for sealing;
// completion hvxTxRtFrameComplete, with 0x80070024 while the binding has no
// real-time keys.
Status authPostTxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                         RequestBlock* frameChain, uint32_t connectionValue, const uint64_t* sequence);
// Bytes of frame record the tunnel reserves with each outgoing frame; 0
// while no engine runs.
uint32_t authTxFrameRecordSize();
// The binding block check: 0 when the binding's checksum over the chain's
// first `length` bytes equals *expected, 0x80000000 when not (and while no
// engine runs), 0x80000006 without `expected`.
Status authVerifyFrameChecksum(uint32_t tunnelHandle, uint32_t bindingId, const RequestBlock* chain, uint32_t length,
                               const uint32_t* expected);
// A binding message the binding sent was acknowledged by the peer.
void authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t value, uint32_t value2,
                               uint32_t value3);
// The connection was not redirected and may go on (NO_REDIRECTION).
void authPostNoRedirection(uint32_t bindingId);
// The binding's session ends, with the termination reason and the flag
// word the connection passes through. 0.
Status authPostSsiRelease(uint32_t ignored, uint32_t bindingId, uint32_t reason, uint32_t value2);
