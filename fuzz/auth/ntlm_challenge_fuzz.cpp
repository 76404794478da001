// An NTLM CHALLENGE as the server's attribute 3 carries it ({u16 type,
// u16 total length, u16 NTLM length n, n bytes}) through the parser; an
// accepted challenge is answered with an AUTHENTICATE. The copied target
// info must be a range of the input, and the response must carry it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/ntlm_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 0xFFFF) return 0;
  const uint32_t ntlmLength = static_cast<uint32_t>(data[4] | (data[5] << 8));
  if (ntlmLength + 6u > size) return 0;  // refused before the parser (attribute overrun)
  std::vector<uint8_t> part(data + 6, data + 6 + ntlmLength);  // exact size: over-reads are caught
  NtlmChallenge challenge;
  if (ntlmParseChallenge(part.data(), ntlmLength, challenge) != kStatusSuccess) {
    if (!challenge.targetInfo.empty() || !challenge.computerName.empty()) __builtin_trap();
    return 0;
  }
  if (!challenge.hasComputerName && !challenge.hasDomainName && !challenge.hasDnsDomainName) __builtin_trap();
  if (!challenge.targetInfo.empty() &&
      std::search(part.begin(), part.end(), challenge.targetInfo.begin(), challenge.targetInfo.end()) == part.end())
    __builtin_trap();
  NtlmAuthenticateInput input;
  input.user = u"fuzz";
  NtlmKeyBlock keys;
  std::vector<uint8_t> message;
  if (ntlmBuildAuthenticate(challenge, input, keys, message) == kStatusSuccess) {
    if (message.size() < 64 + 8 + 24 + 44 + challenge.targetInfo.size()) __builtin_trap();
  }
  return 0;
}
