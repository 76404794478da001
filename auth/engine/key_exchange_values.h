// The key-exchange attributes several machines put into their messages and
// the engine's own RC4 (crypto/rc4.h; the NTLM method's sealing states). The
// key-exchange values themselves are KeyValues (bnd_ctx.h).
//
// The client's suite offer (attribute 45) holds eight entries in a fixed
// order: suites 10, 12, 18 and 11, each followed by its alias entry (24, 27,
// 25, 26). Alias entries belong to an implementation the client does not
// run, so a server that selects one is refused; they are offered because
// servers expect the offer as it stands. CBC message suites (class 1, mode 1)
// carry no integrity beyond the frame's Adler-32 checksum: a server that
// selects one gets confidentiality only.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/rc4.h"
#include "core/status.h"

class BndCtx;

constexpr uint32_t kKeyxOfferSuites[4] = {10, 12, 18, 11};

// Attribute 17: {17, 8, 11, 3, acceptable classes, 56}.
void keyExchangeAddCapabilityAttr(const BndCtx& context, uint8_t out[8]);
// Attribute 45 (the stored copy on later calls of the same binding); 0, or
// 0x80000000 without a connection.
Status keyExchangeAddSuiteAttr(BndCtx& context, std::vector<uint8_t>& attribute);
// The value of a suite entry: the provider's version text in UTF-16 without
// terminator, or one UTF-16 NUL when there is none.
std::vector<uint8_t> keyExchangeSuiteValueText();
