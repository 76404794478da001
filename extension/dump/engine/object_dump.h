// The engine object dump ("zanStats.txt"): the session core's snapshot of
// live objects (client record, device records, tunnel connections with
// their server lists, identifier records, alert channels, authenticated
// entities, processes, applications, device information) walked record by
// record, each printed by the printer of its type. The walk reads only what
// the buffer holds: a record shorter than its type's layout, or one running
// past the buffer, ends it. Owned by the extension services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/dump/dump_printf.h"

// Record types of the snapshot.
constexpr uint32_t kObjectRecordEnd = 0;
constexpr uint32_t kObjectRecordClient = 1;
constexpr uint32_t kObjectRecordDevice = 2;
constexpr uint32_t kObjectRecordProcess = 5;
constexpr uint32_t kObjectRecordApplication = 6;
constexpr uint32_t kObjectRecordConnection = 7;
constexpr uint32_t kObjectRecordDeviceInformation = 8;
constexpr uint32_t kObjectRecordIdentifier = 9;
constexpr uint32_t kObjectRecordAlertChannel = 10;
constexpr uint32_t kObjectRecordEntity = 11;

// An alert channel's record (type 10); nothing produces one yet.
struct __attribute__((packed)) AlertChannelRecord {
  uint32_t type;  // 10
  uint32_t size;
  uint32_t supportedMessages;
  uint32_t winstation;
  uint8_t tag[12];
  uint32_t control;
  uint32_t queueFull;
  uint32_t id;
};
static_assert(sizeof(AlertChannelRecord) == 40);

// The client record's statistics block (the 288 bytes after vpnMode).
struct __attribute__((packed)) ClientRecordStats {
  uint32_t roamRenew;
  uint32_t roamRenewError;
  uint32_t roamInterfaceChangeSignal;
  uint64_t rta[30];  // RtaStatistics in its record order
  uint32_t reputation[8];  // cacheHits ... noRepForFlow
};
static_assert(sizeof(ClientRecordStats) == 284);

// Prints every record; the type word of each printed record is set to 0.
// Returns 0.
int dumpObjectRecords(DumpTextWriter writer, void* context, uint8_t* buffer, size_t length);

// The snapshot source: fills what fits, returns the bytes the whole snapshot
// needs (sessionSnapshot with the full selector by default).
using ObjectSnapshotFunction = std::function<uint32_t(uint8_t* buffer, uint32_t capacity)>;
// 1 when written, 0 when no buffer could be allocated. Starts with 32764
// bytes, then needed + 512 while the snapshot grows, at most 8 retries.
int dumpObjectTable(DumpTextWriter writer, void* context);
int dumpObjectTableFrom(const ObjectSnapshotFunction& snapshot, DumpTextWriter writer, void* context);
