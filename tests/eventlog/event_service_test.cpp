// The logging service on a temporary directory: start and stop, records
// reaching the files, rotation, snapshots (held, refused, expired), lost
// records, purge, resize, total size, recovery and the direct operations.
#include "eventlog/event_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/event_call.h"
#include "eventlog/eventlog_events.h"
#include "tests/eventlog/test_records.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using evt_test::appendToFile;
using evt_test::makeRecord;
using evt_test::readFile;

struct Record {
  uint32_t category, eventId, level, firstArg;
};

// Every record of the log files, oldest first (closed files, then the open one).
std::vector<Record> recordsIn(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 23 && name.rfind("evt", 0) == 0) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  if (std::filesystem::exists(dir + "/evt.tmp")) files.push_back(dir + "/evt.tmp");
  std::vector<Record> out;
  for (const std::string& f : files) {
    const auto bytes = readFile(f);
    for (size_t pos = 0; pos + 44 <= bytes.size();) {
      const uint32_t n = evtLoad32(bytes.data() + pos);
      EXPECT_TRUE(evtValidateRecord(bytes.data() + pos, n)) << f << " at " << pos;
      if (n < 44 || pos + n > bytes.size()) break;
      const uint8_t* r = bytes.data() + pos;
      out.push_back({evtLoad32(r + 20), evtLoad32(r + 24), evtLoad32(r + 28), n > 44 ? evtLoad32(r + 40) : 0});
      pos += n;
    }
  }
  return out;
}

size_t countId(const std::vector<Record>& records, uint32_t id) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [id](const Record& r) { return r.eventId == id; }));
}

class ServiceTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
  }
  void start(bool debug = false) {
    addService(
        "event log", [&] { return evtStart(dir().c_str(), debug) == kStatusSuccess; }, [] { evtStop(); });
  }
  std::string dir() const { return tmp_.file("LogCache"); }
  void report(uint32_t id, uint32_t value) { evtReport(169, id, kEvtLevelInfo, kEvtArgDec, value, kEvtArgEnd); }
  // A report of about 2 KiB.
  void bigReport(uint32_t id) {
    static const std::string text(240, 'x');
    evtReport(169, id, kEvtLevelInfo, kEvtArgRaw, text.c_str(), kEvtArgRaw, text.c_str(), kEvtArgRaw,
              text.c_str(), kEvtArgRaw, text.c_str(), kEvtArgRaw, text.c_str(), kEvtArgRaw, text.c_str(), kEvtArgRaw,
              text.c_str(), kEvtArgEnd);
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::TempDir tmp_;
  krv::testing::VirtualClock* clock_ = nullptr;
};

TEST_F(ServiceTest, StartLogsItselfAndRecordsReachTheFiles) {
  EXPECT_FALSE(evtEnabled(169, kEvtLevelInfo));
  EXPECT_EQ(evtResizeLog(nullptr, nullptr), kStatusFail) << "not running";
  start();
  EXPECT_TRUE(evtIsRunning());
  EXPECT_EQ(evtStart(dir().c_str(), false), kStatusAlreadyExists);
  report(4001, 1);
  report(4002, 2);
  evtReport(169, 4003, kEvtLevelDebug, kEvtArgEnd);  // Debug is off
  evtFlush();
  const auto records = recordsIn(dir());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].eventId, 1000u) << "the start event";
  EXPECT_EQ(records[0].category, 1u);
  EXPECT_EQ(records[1].eventId, 4001u);
  EXPECT_EQ(records[2].firstArg, 2u);
  EXPECT_EQ(krv::testing::fileMode(dir()), 0700);
  EXPECT_EQ(krv::testing::fileMode(dir() + "/evt.tmp"), 0600);
}

// Without anyone asking for a flush, the periodic drain alone makes the
// records readable in the open file (not left in the stream's buffer).
TEST_F(ServiceTest, ThePeriodicDrainMakesRecordsReadableWithoutAFlush) {
  start();
  report(4001, 1);
  bool found = false;
  for (int round = 0; round < 500 && !found; ++round) {
    // Each round passes a whole interval, whenever the logging thread began its wait.
    clock_->advanceMs(evtLogTimeouts().drainIntervalMs);
    found = countId(recordsIn(dir()), 4001) == 1;
    if (!found) usleep(10000);
  }
  EXPECT_TRUE(found) << "the drained record is still in the stream's buffer";
}

TEST_F(ServiceTest, DebugOptionOpensDebugReportsAndLargerLimits) {
  start(true);
  uint32_t count = 0, size = 0;
  evtGetLogLimits(&count, &size);
  EXPECT_EQ(count, 150u);
  evtReport(169, 4003, kEvtLevelDebug, kEvtArgEnd);
  evtFlush();
  EXPECT_EQ(countId(recordsIn(dir()), 4003), 1u);
}

TEST_F(ServiceTest, StopClosesTheOpenFileAndFreesEverything) {
  start();
  report(4001, 1);
  evtStop();
  EXPECT_FALSE(evtIsRunning());
  EXPECT_FALSE(evtEnabled(1, kEvtLevelError));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/evt0000000000000000.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/evt.tmp"));
  EXPECT_EQ(recordsIn(dir()).size(), 2u);
  EXPECT_EQ(evtReport(169, 1, kEvtLevelError, kEvtArgEnd), 0) << "reports after stop are dropped";
}

TEST_F(ServiceTest, UnusableDirectoryFailsTheStart) {
  krv::testing::writeTextFile(dir(), "a file, not a directory");
  EXPECT_EQ(evtStart(dir().c_str(), false), kStatusFail);
  EXPECT_FALSE(evtIsRunning());
  EXPECT_FALSE(evtEnabled(1, kEvtLevelError));
}

TEST_F(ServiceTest, RecordsRotateIntoNewFilesAtTheSizeLimit) {
  start();
  for (uint32_t i = 0; i < 600; ++i) {
    bigReport(5000 + i);
    if (i % 100 == 99) evtFlush();
  }
  evtFlush();
  EXPECT_TRUE(std::filesystem::exists(dir() + "/evt0000000000000000.bin"));
  EXPECT_LE(std::filesystem::file_size(dir() + "/evt0000000000000000.bin"), 1048576u);
  const auto records = recordsIn(dir());
  EXPECT_EQ(records.size(), 601u) << "nothing lost, nothing twice";
  EXPECT_EQ(records.back().eventId, 5599u);
}

struct SnapshotResult {
  std::atomic<int> calls{0};
  Status status = 1;
  std::vector<std::string> paths;
  bool releaseInCallback = false;
};
void onSnapshot(Status status, const char* const* paths, uint32_t count, void* context) {
  auto* r = static_cast<SnapshotResult*>(context);
  r->status = status;
  r->paths.clear();
  for (uint32_t i = 0; paths && i < count; ++i) r->paths.emplace_back(paths[i]);
  if (r->releaseInCallback) evtReleaseSnapshot();
  r->calls.fetch_add(1);
}

// Waits (in real time, at most the test wait bound) until the logging
// thread has called back.
bool calledBack(const SnapshotResult& r) {
  return krv::testing::pollUntil([&] { return r.calls.load() > 0; });
}

TEST_F(ServiceTest, HeldSnapshotLosesRecordsAndReportsThemAfterRelease) {
  start();
  report(4001, 1);
  SnapshotResult snap;
  ASSERT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &snap), kStatusPending);
  ASSERT_TRUE(calledBack(snap));  // the logging thread now holds the files
  ASSERT_EQ(snap.status, kStatusSuccess);
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.paths[0], dir() + "/evt0000000000000000.bin");

  SnapshotResult second;
  EXPECT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &second), kStatusSuccess);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.status, kStatusFail) << "a second snapshot is refused at once";

  // The logging thread is held: the 2 MiB ring fills and reports are lost.
  constexpr uint32_t kReports = 1300;  // about 2.3 MB: more than the ring holds
  for (uint32_t i = 0; i < kReports; ++i) bigReport(6000);
  evtReleaseSnapshot();
  evtFlush();  // the ring is drained
  report(7000, 42);
  evtFlush();
  const auto records = recordsIn(dir());
  const size_t kept = countId(records, 6000);
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, kReports);
  ASSERT_GE(records.size(), 2u);
  const Record& lost = records[records.size() - 2];
  EXPECT_EQ(lost.eventId, 14006u);
  EXPECT_EQ(lost.category, 1u);
  EXPECT_EQ(lost.level, kEvtLevelInfo);
  EXPECT_EQ(lost.firstArg, kReports - kept) << "the number of reports dropped while the ring was full";
  EXPECT_EQ(records.back().eventId, 7000u);
}

TEST_F(ServiceTest, SnapshotNeverReleasedIsReleasedAfterTheHoldLimit) {
  start();
  SnapshotResult snap;
  ASSERT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &snap), kStatusPending);
  ASSERT_TRUE(calledBack(snap));
  report(4001, 1);
  clock_->advanceMs(evtLogTimeouts().snapshotHoldLimitMs);
  evtFlush();
  const auto records = recordsIn(dir());
  EXPECT_EQ(countId(records, 14007), 1u) << "the expired snapshot is reported";
  EXPECT_EQ(countId(records, 4001), 1u) << "logging resumed";
  SnapshotResult next;
  EXPECT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &next), kStatusPending) << "a new snapshot can be taken";
  evtReleaseSnapshot();
  evtReleaseSnapshot();  // nothing pending: no effect
  evtFlush();
  EXPECT_EQ(next.calls, 1);
}

TEST_F(ServiceTest, SnapshotReleasedFromItsOwnCallback) {
  start();
  SnapshotResult snap;
  snap.releaseInCallback = true;
  ASSERT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &snap), kStatusPending);
  report(4001, 1);
  evtFlush();
  EXPECT_EQ(snap.calls, 1);
  EXPECT_EQ(countId(recordsIn(dir()), 4001), 1u);
  EXPECT_EQ(evtCaptureSnapshot(dir().c_str(), nullptr, nullptr), kStatusFail);
}

struct Done {
  int calls = 0;
  uint64_t size = 0;
};
void onDone(void* context) { ++static_cast<Done*>(context)->calls; }
void onSize(uint64_t size, void* context) {
  static_cast<Done*>(context)->size = size;
  ++static_cast<Done*>(context)->calls;
}

TEST_F(ServiceTest, PurgeWhileRunningStartsAgainAtFileZero) {
  start();
  for (uint32_t i = 0; i < 600; ++i) bigReport(5000);
  evtFlush();
  Done purged;
  ASSERT_EQ(evtPurgeLogs(dir().c_str(), onDone, &purged), kStatusPending);
  evtFlush();
  EXPECT_EQ(purged.calls, 1);
  EXPECT_TRUE(recordsIn(dir()).empty());
  report(4001, 1);
  evtFlush();
  Done size;
  ASSERT_EQ(evtGetTotalSize(dir().c_str(), onSize, &size), kStatusPending);
  EXPECT_EQ(evtGetTotalSize(dir().c_str(), nullptr, nullptr), kStatusInvalidArg);
  evtStop();
  EXPECT_EQ(size.calls, 1);
  EXPECT_EQ(size.size, 52u) << "one record of one argument";
  EXPECT_EQ(std::filesystem::file_size(dir() + "/evt0000000000000000.bin"), 52u);
}

TEST_F(ServiceTest, TurningDebugOffTrimsTheFilesToTen) {
  std::filesystem::create_directories(dir());
  char name[32];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "/evt%016x.bin", i);
    appendToFile(dir() + name, makeRecord(100));
  }
  start(true);
  evtFlush();
  Done size;
  evtGetTotalSize(dir().c_str(), onSize, &size);
  evtFlush();
  constexpr uint64_t kStartRecord = 64;  // event 1000 with "Event Logging"
  EXPECT_EQ(size.size, 20u * 100 + kStartRecord) << "150 files allowed with Debug on";
  evtSetDebugEnabled(false);  // queues the resize
  evtGetTotalSize(dir().c_str(), onSize, &size);
  evtFlush();
  EXPECT_EQ(size.size, 10u * 100 + kStartRecord) << "the oldest beyond 10 are gone";
  EXPECT_FALSE(std::filesystem::exists(dir() + "/evt0000000000000000.bin"));
}

TEST_F(ServiceTest, ResizeCallbackRuns) {
  start();
  Done resized;
  EXPECT_EQ(evtResizeLog(onDone, &resized), kStatusPending);
  evtFlush();
  EXPECT_EQ(resized.calls, 1);
}

TEST_F(ServiceTest, InterruptedFileIsRecoveredUpToItsFirstDamagedRecord) {
  std::filesystem::create_directories(dir());
  auto third = makeRecord(60, 0, 0x33, 4003);
  evtStore32(third.data() + 56, 64);  // wrong trailing length
  appendToFile(dir() + "/evt.tmp", makeRecord(60, 0, 0x11, 4001));
  appendToFile(dir() + "/evt.tmp", makeRecord(64, 0, 0x22, 4002));
  appendToFile(dir() + "/evt.tmp", third);
  appendToFile(dir() + "/evt.tmp", makeRecord(60, 0, 0x44, 4004));
  start();
  evtFlush();
  const auto records = recordsIn(dir());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].eventId, 4001u);
  EXPECT_EQ(records[1].eventId, 4002u);
  EXPECT_EQ(records[2].eventId, 1000u);
}

TEST_F(ServiceTest, DirectOperationsWhileStopped) {
  std::filesystem::create_directories(dir());
  appendToFile(dir() + "/evt0000000000000003.bin", makeRecord(100));
  appendToFile(dir() + "/evt.tmp", makeRecord(60));
  Done size;
  EXPECT_EQ(evtGetTotalSize(dir().c_str(), onSize, &size), kStatusSuccess);
  EXPECT_EQ(size.size, 100u) << "the open file is not counted";
  EXPECT_EQ(evtGetTotalSize(dir().c_str(), nullptr, nullptr), kStatusInvalidArg);

  SnapshotResult snap;
  EXPECT_EQ(evtCaptureSnapshot(dir().c_str(), onSnapshot, &snap), kStatusSuccess);
  ASSERT_EQ(snap.status, kStatusSuccess);
  EXPECT_EQ(snap.paths, (std::vector<std::string>{dir() + "/evt0000000000000003.bin"}))
      << "the interrupted file was recovered into the newest file first";
  EXPECT_EQ(std::filesystem::file_size(dir() + "/evt0000000000000003.bin"), 160u);
  SnapshotResult second;
  evtCaptureSnapshot(dir().c_str(), onSnapshot, &second);
  EXPECT_EQ(second.status, kStatusFail);
  evtReleaseSnapshot();
  evtCaptureSnapshot(dir().c_str(), onSnapshot, &second);
  EXPECT_EQ(second.status, kStatusSuccess);
  evtReleaseSnapshot();

  Done purged;
  EXPECT_EQ(evtPurgeLogs(dir().c_str(), onDone, &purged), kStatusSuccess);
  EXPECT_EQ(purged.calls, 1);
  EXPECT_TRUE(recordsIn(dir()).empty());
  EXPECT_EQ(evtPurgeLogs(tmp_.file("missing").c_str(), onDone, &purged), kStatusFail);
  EXPECT_EQ(purged.calls, 1);
}

struct Echoed {
  std::vector<std::string> lines;
};
Status echoSink(void* context, uint32_t, const char* text) {
  static_cast<Echoed*>(context)->lines.emplace_back(text);
  return kStatusSuccess;
}

TEST_F(ServiceTest, EchoSendsStoredRecordsToTheTextSink) {
  config_.bundle.writeStrings("EventCategories.plist", {{"20001", "EventLog"}, {"20169", "Auth"}});
  config_.bundle.writeStrings("Messages.plist", {{"1000", "%1$s started"}, {"4001", "value %1$s"}});
  Echoed echoed;
  addService(
      "event log", [&] { return evtStartWithTextSink(dir().c_str(), false, echoSink, &echoed) == kStatusSuccess; },
      [] { evtStop(); });
  report(4001, 7);
  evtFlush();
  EXPECT_TRUE(echoed.lines.empty()) << "echo is off";
  evtSetLogcat(true);
  report(4001, 8);
  evtFlush();
  ASSERT_EQ(echoed.lines.size(), 1u);
  EXPECT_NE(echoed.lines[0].find("Auth value 8"), std::string::npos) << echoed.lines[0];
}

}  // namespace
