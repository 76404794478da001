// The two signers of a binding. Each holds one MAC key per direction (0
// client to server, any other value server to client) that the key-exchange
// and continuity messages are signed and checked with; the signatures
// themselves are computed by their users.
//
// c_LegacySigning (servers at SMR 5.15 or lower): 16-byte keys made from the
// built-in seed and direction texts, replaced from the LEAP session key or
// derived from EAP keying material. origin() tells which.
//
// c_CompoundMacSigning (servers above 5.15): keys derived with the scheme
// label, then updated by every completed authentication step so that later
// signatures depend on all of them. isCompounded() tells whether any method
// mixed its material in; until then the keys are the built-in initial ones.
//
// Keys live in utility-heap blocks (wipe-on-free), scrubbed before they are
// freed. Only the authentication thread uses the signers.
#pragma once

#include <cstdint>

#include "core/status.h"

class c_LegacySigning {
 public:
  static constexpr uint32_t kOriginBuiltIn = 0;
  static constexpr uint32_t kOriginSeed = 1;
  static constexpr uint32_t kOriginEap = 2;

  c_LegacySigning();
  ~c_LegacySigning();
  c_LegacySigning(const c_LegacySigning&) = delete;
  c_LegacySigning& operator=(const c_LegacySigning&) = delete;

  // Two 64-byte keys from EAP keying material. On failure the signer is left
  // without keys (later signatures fail) and the status returned.
  Status deriveFromEapKey(const uint8_t* material, uint32_t length);
  // Two 16-byte keys from the first 16 bytes of the seed; a seed shorter than
  // 16 bytes gives 0x80000000 and keeps the old keys.
  Status resetFromSeed(const uint8_t* seed, uint32_t length);
  uint32_t keyLength() const { return keyLength_; }
  const uint8_t* key(uint32_t direction) const { return direction == 0 ? clientToServer_ : serverToClient_; }
  uint32_t origin() const { return origin_; }

 private:
  void releaseKeys();

  uint32_t origin_ = kOriginBuiltIn;
  uint8_t* clientToServer_ = nullptr;
  uint8_t* serverToClient_ = nullptr;
  uint32_t keyLength_ = 16;
};

class c_CompoundMacSigning {
 public:
  c_CompoundMacSigning();  // init(3, 32): SHA-384 with 32-byte keys
  ~c_CompoundMacSigning();
  c_CompoundMacSigning(const c_CompoundMacSigning&) = delete;
  c_CompoundMacSigning& operator=(const c_CompoundMacSigning&) = delete;

  // Fresh initial keys; clears the update counts and the compounded mark.
  Status init(uint32_t digestAlgorithm, uint32_t keyLength);
  // Mixes the labelled data into the keys of the selector (0 both, 1 client
  // to server, 2 server to client; another selector changes nothing and
  // returns 0). 0x80000008 when the signer has no keys.
  Status update(const char* label, const uint8_t* data, uint32_t length, uint32_t selector);
  // update() for a completed authentication step; marks the keys compounded.
  // 0x80000006 for no data.
  Status compound(const char* label, const uint8_t* data, uint32_t length, uint32_t selector);
  // The key length, or 0 unless the algorithm, both keys and the length are set.
  uint32_t keyLength() const;
  const uint8_t* key(uint32_t direction) const;
  bool isCompounded() const { return compounded_; }
  uint32_t digestAlgorithm() const { return digestAlgorithm_; }

 private:
  void releaseKeys();
  Status updateKey(uint8_t* key, uint32_t& count, const char* label, const uint8_t* data, uint32_t length);

  uint8_t* serverToClient_ = nullptr;
  uint8_t* clientToServer_ = nullptr;
  uint32_t keyLength_ = 0;
  uint32_t serverToClientUpdates_ = 0;
  uint32_t clientToServerUpdates_ = 0;
  uint32_t digestAlgorithm_ = 0;
  bool compounded_ = false;
};
