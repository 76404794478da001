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

#include "core/status.h"
#include "base/ip/address.h"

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

// --- the redirect check (engine thread unless said) ------------------------------------------
// The query asks the settings provider for four attributes; its slots become
// the reply list that hvxRedirectCheckReply walks (total 48, count 4, each
// slot an identifier, a status and a value length).
struct HvxRedirectCheckSlot {
  uint32_t identifier;
  Status status;
  uint32_t valueLength;
};
// The query's data (a request block from the fast heap points at it).
struct HvxRedirectCheckQueryData {
  uint32_t handle;
  uint32_t total;
  uint32_t count;
  HvxRedirectCheckSlot slots[4];
};
// The provider's answer to a query (at least 96 bytes): the query it answers
// in its first data word; its status is the provider's answer.
struct HvxRedirectCheckAnswer {
  RequestBlock* query;
  uint8_t reserved[88];
};
static_assert(sizeof(HvxRedirectCheckAnswer) >= kHvxRedirectCheckAnswerMinimum);
// With the redirect check wanted by the connection and by the engine's
// options (0x400 both): the query goes to the settings provider and its
// status is returned (no memory ends the connection, reason 138, and gives
// 0x8003000C). Without: the check ends, and a binding that waited for it
// hears that no redirect follows (0).
Status hvxRedirectCheck(HvxConnection* c);
// Request 0x210F: the redirect check of one connection (u32 handle after the
// head). The engine queues it when an Established leaves the check pending
// (the server announced option 0x400), so that control items of the same
// frame, a redirect among them, are taken first. Engine thread.
Status hvxPostRedirectCheck(HvxConnection* c);
// Its handler: an unknown handle completes the request with 0x80030008; a
// connection still established with the check pending and not yet done runs
// hvxRedirectCheck; the request is completed with its status (0 when nothing
// was left to check).
void hvxProcessRedirectCheckRequest(RequestBlock* request);
// The provider's answer (any thread): the query comes back to the engine
// thread as 0x2110 with the answer's status; an answer too short or for no
// connection is logged and dropped.
void hvxRedirectCheckDone(RequestBlock* answer);
// 0x2110 on the engine thread: the reply reaches its connection
// (hvxRedirectCheckReply); the query is freed.
void hvxProcessRedirectCheckReply(RequestBlock* query);
// The configuration store's answer: each attribute found among the stored
// settings is status 0, the others 0x80100006; answered at once.
Status hvxStoreRedirectCheck(RequestBlock* query, void (*done)(RequestBlock* answer), const char16_t* text,
                             const char16_t* text2, uint32_t protectionWord, const uint8_t* peerIdentity);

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
