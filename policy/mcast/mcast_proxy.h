// The multicast group membership proxy: while the server allows multicast,
// the membership reports the device's own stack sends into the tunnel (IGMP,
// MLD) are snooped, each group is admitted by the flow proxy's multicast
// check and the policy, joined groups are kept in a table and reported to
// the server in message 78 (joins and leaves), and general queries are sent
// to the device every two minutes so that it keeps reporting the groups it
// still wants; a group not reported for 5 minutes is left.
//
// Snooping runs on the flow proxy's thread and touches only the new batch;
// table changes and messages run on the engine thread "rpc" (or on the
// snooping thread when the batch cannot be posted). The table has 64
// buckets with their own locks. The query timer is a delayed callback.
// Owned by the policy engine.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

constexpr uint16_t kRpcMsgMulticastMembership = 78;
constexpr uint32_t kMcastJoin = 1;
constexpr uint32_t kMcastLeave = 2;
constexpr uint32_t kMcastMaxEntriesPerMessage = 40;

// Timing (tests may shorten nothing: the virtual clock runs them).
constexpr uint32_t kMcastQueryActiveMs = 120000;
constexpr uint32_t kMcastQueryIdleMs = 10000;
constexpr uint32_t kMcastGroupTimeoutMs = 300000;

// One snooped join or leave.
struct McastGroupRecord {
  uint32_t operation;  // 1 join, 2 leave
  uint16_t family;     // 2 or 23
  SilSockAddress group;
};

// Creates the joined-group table (idempotent); stop cancels the timer and
// frees everything without sending leaves.
Status mcastProxyStart();
void mcastProxyStop();

// --- the owner's entry points --------------------------------------------------------------
void mcastSnoopIgmpPacket(const PacketInfo& packet);
void mcastSnoopMldPacket(const PacketInfo& packet);
void mcastStartQueryTimerNow();
void mcastStopQueryTimerNow();

// --- parsers (outside input; also the fuzz target's) -------------------------------------
// The joins of an IGMP message (header and data) or an MLD message (ICMPv6
// header and data); records read before a malformed part are kept.
std::vector<McastGroupRecord> mcastParseIgmp(const uint8_t* message, uint32_t length);
std::vector<McastGroupRecord> mcastParseMld(const uint8_t* message, uint32_t length);

// Processes a batch of records from a device address (the engine thread's work).
void mcastProcessRecords(const std::vector<McastGroupRecord>& records, uint16_t family);
// Sends the leaves or joins as message-78 series of one family.
void mcastSendRecords(const std::vector<McastGroupRecord>& records, uint16_t family);
// The query run: leaves for groups silent too long, then the two general queries.
void mcastRunQuery();

// The two general queries toward the device (identification for IGMP).
std::vector<uint8_t> mcastBuildIgmpQuery(const SilAddress& source, uint16_t identification);
std::vector<uint8_t> mcastBuildMldQuery();

// Where queries go toward the device (proxyManagerSubmit by default; null
// restores it). Tests replace it.
using McastPacketSubmit = void (*)(const PacketInfo& packet);
void setMcastPacketSubmit(McastPacketSubmit submit);

// For tests: the joined groups, and whether the query timer is armed.
std::vector<SilSockAddress> mcastJoinedGroups();
bool mcastQueryTimerArmed();
