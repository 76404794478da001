// Server redirect: a server may send an established connection to another
// server of its pool. The redirect message (in-band item 0x8007) names the
// pool, the target server's identity and a new address list; the connection
// then aborts the old server, forgets its security context and connects
// again to the first new address. Before that the engine may ask its
// settings provider whether a redirect is wanted (the redirect check) and
// accepts the connection locally when not.
//
// Everything received here comes from a server: the decoders check every
// count and length against the bytes that exist, allocate nothing from an
// unchecked count and take a pool identity only when it may become part of
// a key path (hvxPoolPidUsable). Engine thread. Owned by the tunnel engine.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/ip/address.h"

struct RequestBlock;

namespace krv::hvx {

struct HvxConnection;

constexpr Status kStatusHvxRedirected = hvxStatus(0x100B);
constexpr Status kStatusRedirectRefused = makeStatus(0x800803A1u);
constexpr uint32_t kHvxRedirectHeaderLength = 68;
constexpr uint32_t kHvxRedirectMinimumEntry = 10;
constexpr uint32_t kHvxReasonRedirected = 73;
constexpr uint32_t kHvxReasonRedirectRefused = 72;
constexpr uint32_t kHvxRedirectCheckAnswerMinimum = 96;
// The attribute identifiers a redirect check asks for.
constexpr uint32_t kHvxRedirectCheckAttributes[4] = {6167, 6168, 4129, 6173};

struct HvxRedirectMessage {
  uint8_t poolPid[32];
  uint8_t targetPid[32];
  std::vector<SilSockAddress> addresses;
};
// 0, or 0x80030008 for a message that does not hold together: shorter than
// 68 bytes, a count above (length - 68) / 10, an entry shorter than its
// family needs (10 IPv4, 22 IPv6) or running past the message, another
// family, or a pool identity the key rule refuses.
Status hvxDecodeRedirect(const uint8_t* message, uint32_t length, HvxRedirectMessage* out);

// The pool answer (item 0x8007 while a redirect check is pending).
struct HvxPoolAnswer {
  enum Kind { kSkip, kMember, kPool, kNoPool } kind = kSkip;
  uint8_t poolPid[32] = {};
};
HvxPoolAnswer hvxDecodePoolAnswer(const uint8_t* value, uint32_t length);

// A point-of-presence address (item 0x8008): a 28-byte socket address of
// IPv4 or IPv6; false otherwise.
bool hvxDecodePopAddress(const uint8_t* value, uint32_t length, SilSockAddress* out);

// The redirect-check reply list: u32 total length, u32 count, entries of
// (u32 identifier, u32 status, u32 value length) each followed by its value.
struct HvxRedirectCheckEntry {
  uint32_t identifier;
  Status status;
  uint32_t valueLength;
};
// The entries that lie inside the list (and inside `length`); the walk ends
// at the first that would run past either. *complete says whether all
// announced entries were read.
std::vector<HvxRedirectCheckEntry> hvxWalkRedirectCheckReply(const uint8_t* reply, uint32_t length,
                                                              bool* complete);

// --- on a connection (engine thread) ---------------------------------------------------------
// ulFlags: a point of presence was announced. ulFlags2: a redirect or pool
// answer came from the server; the server belongs to no pool.
constexpr uint32_t kHvxFlagPopReceived = 0x20000;
constexpr uint32_t kHvxFlag2RedirectReceived = 0x20000;
constexpr uint32_t kHvxFlag2NoPool = 0x40000;

// Item 0x8007 of a received control block. Taken only while a redirect check
// is pending (the mark is cleared); a binding that allows no redirects ends
// the connection (reason 58). A redirect message moves the connection to its
// target; a pool answer records the pool (or that there is none) and tells
// the binding that no redirect follows. False when the connection ended or
// was redirected: nothing more of the frame is for it.
bool hvxReceivePoolAnswer(HvxConnection* c, const uint8_t* value, uint32_t length);
// Item 0x8008: the server's point of presence becomes sPOPAddress; the first
// is logged as an update, later ones as local roaming. A value that is no IP
// socket address is ignored.
void hvxReceivePopAddress(HvxConnection* c, const uint8_t* value, uint32_t length);

// Decodes the message into the record (pool, target identity, redirect
// address list): 0x8003100B, or the connection ends (reason 2, 0x80030008;
// reason 25, 0x80030007 without memory) and that status is returned.
Status hvxParseRedirect(HvxConnection* c, const uint8_t* message, uint32_t length);
// The redirect itself after a successful parse: Abort 73 to the old server,
// security context released, identities moved, the new list as the
// connection's addresses, state 1 and the connect sequence again.
void hvxPerformRedirect(HvxConnection* c);
// The settings provider's answer to a redirect check: 0x800803A1 ends the
// connection with reason 72; otherwise the check is acknowledged to the
// server (item 0x8007 with value 0) and the connection is accepted locally
// (0xFFFFFFFF).
Status hvxRedirectCheckReply(HvxConnection* c, Status replyStatus, const uint8_t* reply, uint32_t length);
// Once per connection: counted, and the authentication engine hears that no
// redirect follows.
void hvxAcceptLocally(HvxConnection* c);
uint32_t hvxAcceptedLocallyCount();

}  // namespace krv::hvx
