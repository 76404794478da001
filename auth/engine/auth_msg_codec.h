// The authentication message codec. A message is a u32 body length, a
// 4-byte head (the key marker) and up to 18 attributes {u16 type, u16 total
// length, value}, little-endian. This file parses received bodies into an
// attribute table (pointers into the buffer, no copies), builds outgoing
// messages from a table, hands them to the binding's connection (one in
// flight, four waiting), validates parameter blocks, and turns a received
// message into at most one event of the binding (the reception rules).
//
// Runs on the "auth" thread with the binding's BndCtx.
#pragma once

#include <cstdint>

#include "auth/engine/auth_events.h"

class BndCtx;

constexpr uint32_t kAuthMsgMaxAttributes = 18;

// Pointers to attributes (in a message buffer or built by a caller), in
// order of appearance; a null slot ends the list.
struct AuthMsgAttrTable {
  uint8_t* slots[kAuthMsgMaxAttributes] = {};
};

uint16_t authAttrType(const uint8_t* attribute);
uint16_t authAttrLength(const uint8_t* attribute);
// Minimum total length of an attribute type (4 for every type not listed).
uint32_t authAttrMinLength(uint32_t type);
// The event-log string id naming an attribute type in traces.
uint32_t authAttrTraceId(uint32_t type);
uint32_t authUserAuthTypeTraceId(uint32_t mask);

// 0 or 0x8007000E; the table holds what was parsed so far.
Status authMsgParseBody(uint32_t bindingId, uint8_t* body, uint32_t bodyLength, AuthMsgAttrTable& table,
                        bool traced);
// A whole incoming message (body length at 0, body at 10), `available`
// bytes of it readable.
Status authMsgParse(uint32_t bindingId, uint8_t* message, uint32_t available, AuthMsgAttrTable& table, bool traced);

uint8_t* authMsgFindAttribute(const AuthMsgAttrTable& table, uint32_t type, uint32_t minimumLength);
uint8_t* authMsgFindHelloRefused(const AuthMsgAttrTable& table);
uint8_t* authMsgFindChallenge(const AuthMsgAttrTable& table);
uint8_t* authMsgFindAccept(const AuthMsgAttrTable& table);
// Into the first empty slot (a nonzero type is first written into the
// attribute); a full table drops it (traced).
void authMsgAddAttribute(AuthMsgAttrTable& table, uint8_t* attribute, uint16_t type);

// The SMR version attribute {16, 8, 5, 19}: once per binding; always; only written.
bool authMsgAddSmrVersion(BndCtx& context, uint8_t buffer[8], AuthMsgAttrTable& table);
void authMsgAddSmrVersionAlways(BndCtx& context, uint8_t buffer[8], AuthMsgAttrTable& table);
void authMsgWriteSmrVersion(uint8_t buffer[8]);

// A message buffer from the table (utility heap, zero-filled, wiped when
// freed); 0 or 0x80000001.
Status authMsgBuild(BndCtx& context, const AuthMsgAttrTable& table, uint8_t** message, uint32_t contextValue);
// Hands a built message over (the codec owns it from now on in every
// outcome); the tunnel protocol's status or 0.
Status authMsgSend(BndCtx& context, uint8_t* message, uint32_t messageId);
bool authMsgIsPending(BndCtx& context, uint32_t messageId);
// Message 35: the SMR version (when still due), attribute 35 with the data
// and, with second data, attribute 54.
Status authMsgSendWithPayload(BndCtx& context, const uint8_t* data, uint16_t length, const uint8_t* second,
                              uint16_t secondLength);

// 0, 0x80000006 (no attribute) or 0x80000017 (malformed).
Status authParseParamBlock(const uint8_t* attribute);

// What the reception rules make of a parsed message.
struct AuthMsgVerdict {
  enum class Payload : uint8_t { None, Message, Status };
  uint32_t event = 0;  // 0: nothing
  Payload payload = Payload::None;
  AuthStatusRecord status{};
};
// Rules b to p over a parsed table for a binding whose effective behaviour
// is `behaviour` (rule a, the EAP packet, is the caller's).
AuthMsgVerdict authMsgSelectEvent(const AuthMsgAttrTable& table, uint32_t behaviour, uint32_t bindingId);

// The default RX_MESSAGE handling of every machine.
void authMsgReceive(BndCtx& context, AuthEventRecord& record);
