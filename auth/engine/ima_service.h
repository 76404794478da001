// The certificate work of implicit authentication on the "eap r3 service"
// thread, and the request and result messages that carry it between the
// ImplicitAuth machine ("auth") and that thread. Offsets inside a message
// count from its head {kind, size, context}; numbers are u32 little-endian.
//
//   56 verify  {digest algorithm, padding, certificate off/len, signature
//              off/len, digest off/len, data}  -> 57 {status, self-signed
//              byte, 8 reserved, name off/len, name UTF-16 with terminator}
//   58 sign    {digest algorithm, padding, digest length, digest}
//                                              -> 59 {status, length, signature}
//   60 prepare {}                              -> 61 (64 bytes) {status}
//   62 get     {force byte}                    -> 63 {status, in-use off/len,
//              replacement off (0 none)/len, certificates}
//   64 replace {}                              -> 65 (64 bytes) {status}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

struct RequestBlock;

constexpr uint32_t kImaServiceVerify = 56;
constexpr uint32_t kImaServiceVerifyResult = 57;
constexpr uint32_t kImaServiceSign = 58;
constexpr uint32_t kImaServiceSignResult = 59;
constexpr uint32_t kImaServicePrepare = 60;
constexpr uint32_t kImaServicePrepareResult = 61;
constexpr uint32_t kImaServiceGet = 62;
constexpr uint32_t kImaServiceGetResult = 63;
constexpr uint32_t kImaServiceReplace = 64;
constexpr uint32_t kImaServiceReplaceResult = 65;

// Requests (posted to the service queue): 0, 0x80000006 for a digest that is
// not 48 bytes (SHA-384), 0x80000001 without memory, or the queue's failure.
Status imaPostVerifyRequest(uint32_t bindingId, const uint8_t* certificate, uint32_t certificateLength,
                            const uint8_t* signature, uint32_t signatureLength, const uint8_t* digest,
                            uint32_t digestLength, uint32_t digestAlgorithm);
Status imaPostSignRequest(uint32_t bindingId, const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm);
Status imaPostGetCertificatesRequest(uint32_t bindingId, uint8_t force);
Status imaPostReplaceRequest(uint32_t bindingId);
Status imaPostPrepareRequest(uint32_t bindingId);

// Handles kinds 56 to 64 on the service thread; the result goes to the
// binding of the message's context. Other kinds: false.
bool imaServiceDispatch(RequestBlock* message);

// Results as the machine reads them (the event payload); false for a
// message whose fields do not lie within it.
struct ImaVerifyResult {
  Status status = 0;
  uint8_t selfSigned = 0;
  std::u16string commonName;
};
struct ImaSignResult {
  Status status = 0;
  std::vector<uint8_t> signature;
};
struct ImaGetResult {
  Status status = 0;
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> replacement;
};
bool imaReadVerifyResult(const uint8_t* message, uint32_t length, ImaVerifyResult& out);
bool imaReadSignResult(const uint8_t* message, uint32_t length, ImaSignResult& out);
bool imaReadGetResult(const uint8_t* message, uint32_t length, ImaGetResult& out);
bool imaReadStatusResult(const uint8_t* message, uint32_t length, Status& out);

// The result messages themselves (the service's halves, shared with tests).
std::vector<uint8_t> imaBuildVerifyResult(uint32_t bindingId, Status status, bool selfSigned,
                                          const std::u16string& commonName);
std::vector<uint8_t> imaBuildSignResult(uint32_t bindingId, Status status, const std::vector<uint8_t>& signature);
std::vector<uint8_t> imaBuildGetResult(uint32_t bindingId, Status status, const std::vector<uint8_t>& certificate,
                                       const std::vector<uint8_t>& replacement);
