// The EAP method interface: the descriptor through which a peer session
// drives its method, the key material a method exports, and the EAP family
// of statuses between the peer and its methods.
#pragma once

#include <cstdint>

#include "core/status.h"

// --- EAP family ----------------------------------------------------------------
constexpr Status kStatusEapUnknownSession = makeStatus(0x80130000);  // unknown handle or method context
constexpr Status kStatusEapMethodFailed = makeStatus(0x80130002);    // failed without a more precise status
constexpr Status kStatusEapMalformed = makeStatus(0x80130004);       // malformed EAP packet or response
constexpr Status kStatusEapNoMethod = makeStatus(0x80130006);        // no method for the type, or unwanted
constexpr Status kStatusEapDropped = makeStatus(0x80130007);         // request dropped without an answer
constexpr Status kStatusEapNoCertificate = makeStatus(0x8013000B);   // a certificate is needed, none configured
constexpr Status kStatusEapNoCredential = makeStatus(0x8013000C);    // a password or token cannot be asked for
constexpr Status kStatusEapBadPacketCode = makeStatus(0x80070005);
constexpr Status kStatusEapGeneric = makeStatus(0x80070001);
constexpr Status kStatusEapNoMethodObject = makeStatus(0x80070004);

constexpr uint8_t kEapCodeRequest = 1;
constexpr uint8_t kEapCodeResponse = 2;
constexpr uint8_t kEapCodeSuccess = 3;
constexpr uint8_t kEapCodeFailure = 4;
constexpr uint8_t kEapTypeIdentity = 1;
constexpr uint8_t kEapTypeNotification = 2;
constexpr uint8_t kEapTypeNak = 3;
constexpr uint8_t kEapTypeExpanded = 254;

// Method progress.
constexpr uint32_t kEapProgressRunning = 0;
constexpr uint32_t kEapProgressFailed = 1;
constexpr uint32_t kEapProgressConditional = 2;
constexpr uint32_t kEapProgressSuccess = 3;

struct EapMethodId {
  uint32_t type = 0;
  uint32_t vendorId = 0;  // 24 bits
  uint32_t vendorType = 0;
  bool operator==(const EapMethodId&) const = default;
};

// {u32 length, bytes}: the master session key a method exports.
struct EapKeyMaterial {
  uint32_t length;
  uint8_t bytes[1];
};

struct EapMethodDescriptor {
  uint32_t type;
  uint32_t vendorId;
  uint32_t vendorType;
  const char* name;
  Status (*open)(uint32_t handle, const EapMethodId& id, const char* identityUtf8, uint32_t kind, void** context);
  void (*close)(void* context);
  Status (*process)(void* context, const uint8_t* request);
  uint32_t (*progress)(void* context);
  void (*lastStatus)(void* context, uint32_t* status);
  Status (*getKeyMaterial)(void* context, EapKeyMaterial** keys);
  void (*setUserInput)(void* context, const uint8_t* record);
  const char* (*getMethodName)(void* context);
};

// The name a trace shows for a running method: its get-method-name answer,
// else the descriptor's name.
const char* eapMethodDisplayName(const EapMethodDescriptor* method, void* context);

// The EAP length (big-endian at 2) of a packet.
inline uint16_t eapPacketLength(const uint8_t* packet) {
  return static_cast<uint16_t>((packet[2] << 8) | packet[3]);
}
