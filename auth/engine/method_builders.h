// The method message builders: the byte layouts of the messages the
// authentication methods send (NTLM response and password change, LEAP and
// SecurID blobs, EAP logoff and release notices). The layout functions are
// pure; the senders add the SMR version attribute when it is still due,
// build the message and hand it to the codec under the message id.
//
// The key-exchange message is authKeyxSendKeyMessage (keyx_machine.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

class BndCtx;

// --- layouts ---
// Attribute 4 {4, length + 6, u16 length, data}.
std::vector<uint8_t> authNtlmResponseAttr(const uint8_t* data, uint16_t length);
// The common blob behind a length word: {type, blob + 8, u32 blob length,
// blob {u32 length, u16 kind, u16 header length, u16 name length, name,
// padding to even, segment}}. Kind 3 LEAP, 1 SecurID.
std::vector<uint8_t> authCommonBlobAttr(uint16_t type, uint16_t kind, const std::string& userUtf8,
                                        const std::vector<uint8_t>& segment);
// The LEAP EAP segment (type 2): code 1 request or 2 response, the server
// packet's identifier, `count` challenge or response bytes, the user name.
std::vector<uint8_t> authLeapSegment(uint8_t code, uint8_t identifier, const uint8_t* bytes, uint8_t count,
                                     const std::string& userUtf8);
// The LEAP offer of the user hello (0x402): the common blob of kind 2 with
// the user name inline and one segment (type 2) carrying an EAP
// Response/Identity {2, 0, BE n + 5, 1, the n name bytes}, padded to even.
std::vector<uint8_t> authLeapHelloAttr(const std::string& userUtf8);
// The PAP segment (type 1) carrying a UTF-8 text (may be empty).
std::vector<uint8_t> authPapSegment(const std::string& text);
// EAP logoff (0x1014) or release (0x1015): 0x8014/0x8015 with the EAP kind
// for servers above SMR 5.10, else the old form with value 0.
std::vector<uint8_t> authEapNoticeAttr(const BndCtx& context, bool logoff);
// Attribute 23 of the NTLM password change: names UTF-16 with terminators,
// two 516-byte and two 16-byte blocks.
std::vector<uint8_t> authNtlmChangePasswordAttr(const std::u16string& user, const std::u16string& domain,
                                                const uint8_t first516[516], const uint8_t first16[16],
                                                const uint8_t second516[516], const uint8_t second16[16]);

// --- senders ---
Status authNtlmSendResponse(BndCtx& context, uint16_t length, const uint8_t* data);
Status authEapSendLogoff(BndCtx& context);
Status authEapSendRelease(BndCtx& context);
Status authSecurIdSendPromptResponse(BndCtx& context, const char16_t* text, uint32_t length);
Status authNtlmSendChangePassword(BndCtx& context, const std::u16string& user, const std::u16string& domain,
                                  const uint8_t first516[516], const uint8_t first16[16], const uint8_t second516[516],
                                  const uint8_t second16[16]);

// --- LEAP and SecurID PAP (leap_securid_builders.cpp). `serverAttribute` is
// the server's LEAP attribute (0x403 or 0x414) whose blob the caller has
// checked. The server's EAP packet must carry the whole challenge or
// response its count announces; otherwise nothing is sent. ---
// The EAP packet of the blob's first segment (code at 0), its length from
// its own big-endian field, or null when the segment is no LEAP packet of
// `count` bytes. Reads stay inside the attribute's length word and the
// blob's own length.
const uint8_t* authLeapServerPacket(const uint8_t* serverAttribute, uint8_t count);
Status authLeapSendResponse(BndCtx& context, const uint8_t* serverAttribute);
Status authLeapSendChallenge(BndCtx& context, const uint8_t* serverAttribute);
// True when the server's response matches (0x414 sent, session key made);
// false after the 0x415 reject, or with nothing sent for a bad packet.
bool authLeapCheckServerResponse(BndCtx& context, const uint8_t* serverAttribute);
Status authLeapSendReject(BndCtx& context);
Status authSecurIdSendResponse(BndCtx& context);
