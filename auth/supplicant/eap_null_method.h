// The null method with which every EAP session starts: it answers Identity
// and Notification requests, drops types 0 and 3, and for the first request
// of a real method type finds a descriptor in the method list, opens it,
// runs the request through it and leaves it to the session as its pending
// method; an unwanted or unknown type is answered with a Nak listing the
// desired types. Also: the texts listing the accepted EAP types, the Nak
// layout, and the callbacks through which methods answer the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/supplicant/eap_method.h"
#include "auth/supplicant/eap_peer.h"

constexpr Status kStatusEapBufferTooSmall = makeStatus(0xD0000008);
constexpr uint32_t kEapTypeTextUnits = 300;

// --- method list -------------------------------------------------------------------
// The null-terminated list of method descriptors the null method chooses
// from. The shipped list is installed by the method module; a test installs
// its own. Null restores the shipped list.
void eapSetMethodList(const EapMethodDescriptor* const* list);
const EapMethodDescriptor* const* eapMethodList();
// The method module installs the shipped list (its one descriptor).
void eapSetShippedMethodList(const EapMethodDescriptor* const* list);

// --- EAP type lists --------------------------------------------------------------
// One entry: "type" or "type-vendorId-vendorType"; spaces may stand before
// each number. False for anything else.
bool eapParseTypeSpec(std::u16string_view entry, EapMethodId& out);
// The valid entries of a comma-separated list, in order.
std::vector<EapMethodId> eapParseTypeList(std::u16string_view text);
std::vector<EapMethodId> eapTypeListExclude(const std::vector<EapMethodId>& list,
                                            const std::vector<EapMethodId>& excluded);
bool eapTypeListContains(const std::vector<EapMethodId>& list, const EapMethodId& id);
// The method id of a request: false when malformed (below 5 bytes, or an
// expanded type below 12 bytes). An expanded id with vendor id 0 and a
// vendor type below 254 is that legacy type.
bool eapGetMethodId(const uint8_t* packet, EapMethodId& out);
// The type data (after 5 header bytes, or 12 for types 254 and 255).
bool eapGetTypeData(const uint8_t* packet, const uint8_t** data, size_t* length);

// The desired types of a session of `kind` (1 user, 2 device) from the
// settings: "SupportedEapTypes"/"SupportedEapTypesDA" (default "25,13"),
// for users minus server setting 939 and minus 13 when "AllowCertAuth" is
// false.
std::vector<EapMethodId> eapDesiredTypes(uint32_t kind);
// The text of the hello segment ("SupportedEapTypes", default "25,13"): the
// text and its byte count including the terminator; 0x80000007 when the
// store keeps asking for more room.
Status eapGetSupportedTypes(std::u16string& text, uint32_t& byteCount);

// --- Nak ---------------------------------------------------------------------------
// Writes the Nak answering `request` into `buffer`; kStatusEapBufferTooSmall
// with the needed length written to `size` when it does not fit.
Status eapBuildNakPacket(const uint8_t* request, uint8_t* buffer, uint32_t& size,
                         const std::vector<EapMethodId>& desired);
std::vector<uint8_t> eapBuildNak(const uint8_t* request, const std::vector<EapMethodId>& desired);

// --- callbacks for methods ---------------------------------------------------------
Status eapMethodSendResponse(uint32_t handle, uint8_t* packet, EapDataRelease release);
Status eapMethodDone(uint32_t handle);
Status eapMethodGetConfig(uint32_t handle, void* unused, const uint8_t** record);
Status eapMethodRequestUserInput(uint32_t handle, uint8_t* record, EapDataRelease release);
Status eapMethodShowNotification(uint32_t handle, const uint8_t* request);
// Writes the Response head for `request` with length `size`; the address
// after it, or null when `size` is below the head (5, or 12 for expanded).
uint8_t* eapMethodBuildResponseHeader(const uint8_t* request, uint8_t* buffer, uint32_t size);
// The three strings of an EapSessionConfig record of format 1.
const char16_t* eapConfigGetUserName(const uint8_t* record, uint32_t* units);
const char16_t* eapConfigGetDomain(const uint8_t* record, uint32_t* units);
const char16_t* eapConfigGetPassword(const uint8_t* record, uint32_t* units);
