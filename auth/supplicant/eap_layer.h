// The EAP layer: joins the EAP peer to the authentication engine's bindings.
//
// Inbound, a binding's EAP machine hands every SMR_ID_EAP_PACKET attribute
// to eapDeliverServerPacket, which checks the blob, opens the binding's EAP
// session on the first Request and passes the packet on through the layer
// table; the table's entries post service messages (kinds 40 to 43) to the
// engine's "eap r3 service" thread, whose handler runs the peer's session
// operations. Outbound, the peer's answers become authentication events for
// the binding that owns the session's handle: SEND_EAP_PACKET (14),
// CLNT_SIDE_ACCEPTED (75) or CLNT_SIDE_REJECTED (74), PASSTHRU_PROMPT_REQUEST
// (84).
//
// Also the component "EAP R3" (code eap3, needs auth) and its thread
// "eap r3", which runs every peer event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auth/supplicant/eap_method.h"

struct RequestBlock;

constexpr uint32_t kEapFirstHandle = 0x5E551D;
constexpr uint32_t kEapNoHandle = 0xFFFFFFFFu;
constexpr Status kStatusEapLayerMalformed = makeStatus(0x80070005);
constexpr Status kStatusEapLayerRefused = makeStatus(0x80070019);
constexpr uint32_t kEapRejectSource = 892;

// What the layer needs of a binding: its id, the entity whose credentials the
// session uses, the user's credential type, and the binding's EAP session
// state (0 none, 1 open) and handle, which the layer keeps up to date.
struct EapBinding {
  uint32_t bindingId = 0;
  uint32_t entityId = 0xFFFFFFFFu;
  uint32_t userCredentialType = 1;
  uint32_t sessionState = 0;
  uint32_t sessionHandle = kEapNoHandle;
};

// The entity's stored user name, domain and password (UTF-16, terminated
// within the sizes given; a null buffer is skipped), as the entity table
// answers them. Installed by the EAP registration (tests: a double).
using EapCredentialReader = Status (*)(uint32_t entityId, uint32_t bindingId, char16_t* user, uint32_t userUnits,
                                       char16_t* domain, uint32_t domainUnits, char16_t* password,
                                       uint32_t passwordUnits);
void eapLayerSetCredentialReader(EapCredentialReader reader);

// --- binding side (the binding's "auth" thread) ---
Status eapDeliverServerPacket(EapBinding& binding, const uint8_t* attribute, size_t available, uint32_t kind);
Status eapCloseBindingSession(EapBinding& binding);
// An answer to a PASSTHRU_PROMPT_REQUEST: the record (28-byte head and its
// data length of data) goes to the session's method.
Status eapLayerUserInput(EapBinding& binding, const uint8_t* record, size_t available);
// The EapSessionConfig record of the binding's entity (format 32 for a
// user-name-only user without password); empty on failure. The caller wipes it.
std::vector<uint8_t> eapBuildSessionConfig(const EapBinding& binding);

// --- layer table ---
struct EapLayerTable {
  Status (*openSession)(uint32_t handle, uint32_t kind, const uint8_t* config, uint32_t configBytes);
  Status (*packetIn)(uint32_t handle, const uint8_t* packet);
  Status (*closeSession)(uint32_t handle);
};
Status eapLayerInstallTable();
void eapLayerRemoveTable();
Status eapLayerOpenSession(uint32_t handle, uint32_t kind, const uint8_t* config, uint32_t configBytes);
Status eapLayerPacketIn(uint32_t handle, const uint8_t* packet);
Status eapLayerCloseSession(uint32_t handle);

// --- handles ---
// The next handle (stepping over 0 and 0xFFFFFFFF).
uint32_t eapTakeHandle();
void eapSetNextHandle(uint32_t value);  // tests
// The binding of a handle: 0x80000009 when it is not mapped.
Status eapHandleBinding(uint32_t handle, uint32_t* bindingId);
size_t eapHandleMapSize();

// --- outbound (the "eap r3" thread) ---
bool eapLayerR3SendPacket(uint32_t handle, const uint8_t* packet);
Status eapLayerR3SessionComplete(uint32_t handle, Status status, const EapKeyMaterial* keys);
Status eapLayerR3RequestUserInput(uint32_t handle, uint8_t* promptRecord);
// The disconnect reason of a rejected session's status.
uint32_t eapRejectReason(Status status);
// The payloads of events 74 and 75.
std::vector<uint8_t> eapRejectedPayload(Status status);
std::vector<uint8_t> eapAcceptedPayload(const EapKeyMaterial* keys);

// --- the service messages (run on "eap r3 service") ---
void eapLayerServiceMessage(RequestBlock* message);

// --- component "EAP R3" and its thread ---
Status eapPeerInitialize();  // configure: start "eap r3", wait, Setup
Status eapR3Start();
Status eapR3Shutdown();
Status eapR3Cleanup();
// The explicit EAP registration: the component, the service handler, the
// layer's outbound calls and the credential reader.
void registerEapComponents(EapCredentialReader reader);
