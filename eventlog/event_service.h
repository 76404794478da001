// The event logging service: the running event log of the extension.
//
// It owns the configuration that the filters read, the in-memory ring into
// which reporting threads commit records (under the event log's lock, one
// copy per record), and the thread "logging", which moves the ring's records
// to the log files at the latest every 10 seconds or as soon as about 16 KiB
// wait, echoes them to the text sink while "EnableLogcat" is on, and runs the
// queued work items (flush, resize, purge, total size, snapshot). Reporting
// threads never touch the disk. Snapshot, purge and total size also work on
// a directory while the service is stopped.
//
// Asynchronous operations return kStatusPending (2) when their work is
// queued; the callback then runs on the logging thread and must not wait for
// it. A snapshot holds the files (and the logging thread) until it is
// released, at most for the hold limit: then it is released and event 14007
// is reported. The logging thread waits through the process clock. Owned by
// the event log; started once by the extension's entry point.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_store.h"

// Waits of the service, in milliseconds; tests may shorten them before start.
struct EventLogTimeouts {
  uint64_t drainIntervalMs = 10000;      // the logging thread drains at least this often
  uint64_t snapshotHoldLimitMs = 300000; // a snapshot not released by then is released
};
EventLogTimeouts& evtLogTimeouts();

using EvtDoneCallback = void (*)(void* context);
using EvtSizeCallback = void (*)(uint64_t totalBytes, void* context);
// status 0 with `count` paths (oldest first; the array is freed when the
// callback returns, the texts stay valid until evtReleaseSnapshot), or
// 0x80000000 with no paths.
using EvtSnapshotCallback = void (*)(Status status, const char* const* paths, uint32_t count, void* context);

// Installs the text sink in the catalogue, then starts.
Status evtStartWithTextSink(const char* directory, bool debugEnabled, EvtTextSink sink, void* sinkContext);
// 0; kStatusNoMemory; kStatusFail when the log store cannot be opened (every
// report is then dropped); the thread creation's status; kStatusAlreadyExists
// while the log runs.
Status evtStart(const char* directory, bool debugEnabled);
// Drains, stops the thread and frees everything (a pending snapshot is
// released first). Safe against threads that report meanwhile.
void evtStop();
bool evtIsRunning();

// Stamps the record's time and appends it to the ring; 0x80000000 without a ring.
Status evtCommitRecord(void* record);
// Returns once every record committed before the call is in the open file.
void evtFlush();
// Applies the file limits of the level mask (evtGetLogLimits); 2, or
// 0x80000000 while stopped.
Status evtResizeLog(EvtDoneCallback callback, void* context);
// 2 when queued; 0 when the callback has already been called; 0x80000000 for
// a null callback.
Status evtCaptureSnapshot(const char* directory, EvtSnapshotCallback callback, void* context);
void evtReleaseSnapshot();
// 2 when queued; 0 after a direct purge (callback called); 0x80000000 when
// the direct purge fails.
Status evtPurgeLogs(const char* directory, EvtDoneCallback callback, void* context);
// 2 when queued; 0 after a direct measurement; 0x80000006 for a null callback.
Status evtGetTotalSize(const char* directory, EvtSizeCallback callback, void* context);

// The replay callback of the log store: appends the valid records of a
// recovered file, stopping at the first damaged one.
void evtReplayRecordFile(EventLogStore* store, int fileDescriptor, uint32_t fileSize, void* context);

// Work for the logging thread.
class LogWork {
 public:
  virtual ~LogWork() = default;
  virtual void run(EventLogStore* store) = 0;
  PAL::DListEntry link;
};
