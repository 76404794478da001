// The records of a DNS answer as the DNS service delivers them: the answer
// section's records in order, each with its owner name as full text (ending
// in a dot), type, class, TTL and data, where names inside the data of NS,
// CNAME, PTR, MX, SRV and SOA records are written out in full wire
// form (compression pointers expanded). Messages are read with the engine's
// DNS message parser (net/packet). Owned by the DNS platform layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sil/dnssd/dns_service.h"
#include "core/status.h"

namespace krv::platform {

// Appends one reply per answer record (flags 0). kStatusCheckFailed when the
// message or one of its answers is malformed (nothing is appended then).
Status dnsAnswerReplies(std::span<const uint8_t> message, std::vector<DnsRecordReply>& out);

}  // namespace krv::platform
