// The disconnect reasons: the built-in table of 163 reasons with the flags
// that decide what a disconnect does (hard, reopen, clear credentials, quiet,
// inventory gate, immediate reconnect, back-off) and, for reasons newer than
// a peer's protocol, the older reason sent in their place.
//
// Owned by the session core; read by the session connect code, the
// authentication machines and the tunnel protocol (when it sends a reason).
#pragma once

#include <cstdint>
#include <span>

struct DisconnectReasonRow {
  uint32_t code;
  uint32_t flags;
  uint32_t minimumPeerVersion;  // major << 16 | minor; 0: any peer
  uint32_t fallback;            // the reason sent to an older peer
};

constexpr uint32_t kReasonFlagHard = 0x1;
constexpr uint32_t kReasonFlagReopen = 0x2;
constexpr uint32_t kReasonFlagClearCredentials = 0x4;
constexpr uint32_t kReasonFlagQuiet = 0x8;
constexpr uint32_t kReasonFlagInventoryGate = 0x10;
constexpr uint32_t kReasonFlagReconnectAtOnce = 0x20;
constexpr uint32_t kReasonFlagBackoff = 0x100;
constexpr uint32_t kReasonFlagAlwaysHard = 0x200;

constexpr uint32_t kDisconnectReasonOpenFailed = 3;
// The configuration failed: the tunnel's network settings could not be put
// on the tunnel interface (hard, whatever A_ZAN_IgnoreFatalDisconnect says).
constexpr uint32_t kDisconnectReasonConfigurationFailed = 34;
constexpr uint32_t kDisconnectReasonNewDevice = 40;
constexpr uint32_t kDisconnectReasonManual = 50;
constexpr uint32_t kDisconnectReasonNoConnectRef = 55;
constexpr uint32_t kDisconnectReasonReconnectSoon = 68;
constexpr uint32_t kDisconnectReasonLatch = 97;
constexpr uint32_t kDisconnectReasonStopping = 112;

// The table in ascending code order (codes 0 to 163 without 77).
std::span<const DisconnectReasonRow> disconnectReasonTable();
// The row's flags; 0 for an unknown code.
uint32_t lookupDisconnectReasonFlags(uint32_t reason);
// The flags as the session core applies them: with A_ZAN_IgnoreFatalDisconnect
// on, a hard reason without 0x200 becomes soft with back-off.
uint32_t getDisconnectReasonFlags(uint32_t reason, bool ignoreFatalDisconnect);
// The session core's copy of A_ZAN_IgnoreFatalDisconnect (1202), set by the
// settings code; the session core's getDisconnectReasonFlags(reason) service
// (session_services.h) applies it.
void setIgnoreFatalDisconnect(bool on);
bool ignoreFatalDisconnect();
// The reason as a peer of the version understands it: while a row with the
// current code asks a newer peer, its fallback replaces the code and the
// walk starts again. A cycle ends after as many restarts as the table has
// rows, with the last code. The session core answers the tunnel's
// mapDisconnectReasonForPeer (session_services.h) with it.
uint32_t mapDisconnectReasonInTable(uint32_t reason, uint32_t peerVersion);
// The catalogue entry of the reason's text (34000 + code, 68000 above 163).
uint32_t disconnectReasonTextId(uint32_t reason);

// The table a walk uses (tests put a cyclic one in place; null restores the
// built-in table).
void setDisconnectReasonTableForTesting(std::span<const DisconnectReasonRow> table);
