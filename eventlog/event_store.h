// The event log file store: a rolling set of files of whole event records in
// one directory, for one name prefix ("evt" for the event log).
//
//   evt0000000000000000.bin ...  closed files, numbered in lowercase hex
//   evt.tmp                      the open file (the newest file's records)
//   evt.rec                      a file left open by a crash, while it is
//                                replayed into the regular files at opening
//
// Files are closed and renamed when they reach the size limit, and the oldest
// are deleted beyond the count limit. The directory is created 0700 and the
// files 0600: the log holds user names and addresses.
//
// The logging thread owns the one open store; the direct operations work on
// a directory while no store is open on it. A process-wide registry keeps a
// directory and prefix from being used by two stores, or by a store and a
// direct operation, at once, and holds the snapshots: frozen lists of file
// paths that stay valid until released. Owned by the event log.
#pragma once

#include <cstdint>

struct EventLogStore;

// Called while a store opens with a recovered file of records (its size
// clamped to 32 bits); the replay appends them through evtStoreAppend.
using EvtReplayFunction = void (*)(EventLogStore* store, int fileDescriptor, uint32_t fileSize, void* context);

constexpr uint32_t kEvtSnapshotRefused = 0xFFFFFFFFu;

// --- the open store (one thread at a time) ---------------------------------------
// Null when a store is already open for the pair, the directory cannot be
// listed or created, or no current file can be opened. The count limit is
// raised to at least 2 and the size limit to at least 1.
EventLogStore* evtStoreOpen(const char* directory, const char* prefix, uint32_t fileCount, uint32_t fileSize,
                            EvtReplayFunction replay, void* replayContext);
void evtStoreClose(EventLogStore* store);
// 1 when written, 0 when not (too large, no file, or a failed write, which
// discards the open file).
uint32_t evtStoreAppend(EventLogStore* store, const void* record, uint32_t length);
void evtStoreFlush(EventLogStore* store);
uint32_t evtStorePurge(EventLogStore* store);
uint32_t evtStoreResize(EventLogStore* store, uint32_t fileCount, uint32_t fileSize);
uint64_t evtStoreTotalSize(const EventLogStore* store);
uint32_t evtStoreFileCount(const EventLogStore* store);
// Closes the open file and returns the paths of all files, oldest first: 0,
// or kEvtSnapshotRefused while a snapshot of the pair is held. The array is
// the caller's (evtFreePathArray); the texts stay valid until release.
uint32_t evtStoreSnapshot(EventLogStore* store, const char*** paths, uint32_t* count);
void evtStoreReleaseSnapshot(EventLogStore* store);
bool evtStoreIsOpen(const char* directory, const char* prefix);

void evtFreePathArray(const char** paths);

// --- direct operations (no store open on the pair) ----------------------------------
// 1 when the directory could be listed (its log files are then deleted), else 0.
uint32_t evtPurgeDirectory(const char* directory, const char* prefix);
// Total size of the log files; 0 while a store is open or when unlistable.
uint64_t evtDirectorySize(const char* directory, const char* prefix);
uint32_t evtSnapshotDirectory(const char* directory, const char* prefix, const char*** paths, uint32_t* count);
void evtReleaseDirectorySnapshot(const char* directory, const char* prefix);
// Opens and at once closes a store, turning an interrupted open file into
// regular files; nothing while a store is open on the pair.
void evtRecoverDirectory(const char* directory, const char* prefix, uint32_t fileCount, uint32_t fileSize,
                         EvtReplayFunction replay, void* replayContext);
