// The log collector over real archives (minizip, Python's zipfile) and the
// real event log, with the upload, the reply and the application's deletion
// captured: the extension's archive, the event-log files in reverse order
// with running line numbers, the replies of every path (exactly one each),
// the copy deleted on every way out, duplicate retries, and the archive
// names that are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "reporting/logs/collector/log_collector.h"
#include "session/rpc/rpc_messages.h"
#include "eventlog/event_call.h"
#include "platform/bundle/bundle.h"
#include "eventlog/event_catalogue.h"
#include "tests/fixtures/event_capture.h"
#include "eventlog/event_service.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_entry_text.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace krv::reporting {
namespace {

struct Reply {
  uint32_t status;
  uint32_t value;
  std::string message;
  bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Reply& r) {
  return out << "{" << std::hex << r.status << std::dec << ", " << r.value << ", " << r.message << "}";
}

struct Upload {
  std::string address, source, copy;
  uint64_t size;
  std::string bytes;  // of the copy when the upload started
  LogUploadCompletion completion;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogCollectorTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The message catalogue of the build renders the event log's lines.
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
    config_.profile->set("Work");
    configSetCurrentSubkey("GWS vpn.example.org");
    const std::u16string version = u"14.56";
    configSetWideString(version.data(), 5, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey);
    ::mkdir(logDir().c_str(), 0700);
    LogCollectorHooks h;
    h.logDirectory = [this] { return logDir(); };
    h.sendLogUploadStatus = [this](const uint8_t* request, uint32_t length, uint32_t status, uint32_t value,
                                   const char* message) {
      std::lock_guard<std::mutex> g(mu_);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(request), length), "request-92");
      replies_.push_back(Reply{status, value, message ? message : "<null>"});
      changed_.notify_all();
      return kStatusSuccess;
    };
    h.uploadLogFile = [this](const std::string& address, const std::string& source, const std::string& copy,
                             uint64_t size, LogUploadCompletion completion) {
      std::lock_guard<std::mutex> g(mu_);
      uploads_.push_back(Upload{address, source, copy, size, readFile(copy), std::move(completion)});
      changed_.notify_all();
      return true;
    };
    h.deleteApplicationArchive = [this](const std::string& source) {
      std::lock_guard<std::mutex> g(mu_);
      deletions_.push_back(source);
      return true;
    };
    hooks_ = h;
    setLogCollectorHooks(std::move(h));
  }
  void TearDown() override {
    setLogCollectorHooks({});
    setLogUploadInProgress(false);
    EngineTest::TearDown();
  }
  std::string logDir() const { return tmp_.file("LogCache"); }
  std::string uploadsDir() const { return logDir() + "/uploads"; }
  void setLogAddress(const std::u16string& url) {
    char name[9];
    settingValueName(24881, name, sizeof name);
    configSetWideString(url.data(), static_cast<uint32_t>(url.size()), name, "Settings",
                        ConfigScope::ProfileCurrentSubkey);
  }
  void serverRequest() {
    const std::string request = "request-92";
    setLogUploadInProgress(true);
    ASSERT_TRUE(storeLogUploadRequest(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  }
  // An application's archive, opened for reading.
  int applicationArchive(const std::string& name, const std::string& content) {
    const std::string path = tmp_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  std::vector<Reply> replies() {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }
  void waitForReplies(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    krv::testing::waitBounded(changed_, lock, [&] { return replies_.size() >= n; }, "the reply");
  }
  void waitForUploads(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    krv::testing::waitBounded(changed_, lock, [&] { return uploads_.size() >= n; }, "the upload");
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::TempDir tmp_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
  std::vector<Upload> uploads_;
  std::vector<std::string> deletions_;
  LogCollectorHooks hooks_;  // as installed
};

TEST_F(LogCollectorTest, TheExtensionsArchiveGoesOutAndIsAnswered) {
  addService(
      "event log", [this] { return evtStart(logDir().c_str(), false) == kStatusSuccess; }, [] { evtStop(); });
  for (uint32_t i = 0; i < 3; ++i) evtReport(169, 5001, kEvtLevelInfo, kEvtArgDec, i, kEvtArgEnd);
  evtFlush();
  setLogAddress(u"https://logs.corp.test/upload");
  serverRequest();
  LogCollector::createDiagnosticArchive();
  waitForUploads(1);
  Upload upload;
  {
    std::lock_guard<std::mutex> g(mu_);
    upload = uploads_[0];
  }
  EXPECT_EQ(upload.address, "https://logs.corp.test/upload");
  EXPECT_EQ(upload.source, upload.copy);  // its own archive
  EXPECT_EQ(upload.source.rfind(uploadsDir() + "/Strandway_linux_", 0), 0u) << upload.source;
  EXPECT_EQ(upload.source.size(), uploadsDir().size() + 1 + std::strlen(krv::kLogArchivePrefix) + 14 + 4);
  EXPECT_EQ(upload.size, upload.bytes.size());
  struct stat st {};
  ASSERT_EQ(::stat(uploadsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(upload.copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back with Python's zipfile: the comment, the dumps and the event log.
  const std::string kept = tmp_.file("kept.zip");
  std::ofstream(kept, std::ios::binary) << upload.bytes;
  const std::string command =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.comment.decode()); "
      "print(z.testzip()); print(' '.join(z.namelist()))\" " + kept;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out.rfind("Korvalis Diagnostic Archive\nNone\n", 0), 0u) << out;
  for (const char* entry : {"connectionTable.txt", "routeTable.txt", "eventLog.txt"}) {
    EXPECT_NE(out.find(entry), std::string::npos) << entry << " in " << out;
  }
  const std::string log = krv::testing::zipEntryText(kept, "eventLog.txt");
  EXPECT_EQ(log.rfind("1\t", 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find("event 5001"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");

  upload.completion(200, upload.address, upload.source, upload.copy);
  EXPECT_EQ(replies(), (std::vector<Reply>{{0, 30, "https://logs.corp.test/upload"}}));
  EXPECT_FALSE(isLogUploadInProgress());
  EXPECT_TRUE(filesIn(uploadsDir()).empty()) << "the archive goes after its upload";
}

TEST_F(LogCollectorTest, EventLogFilesGoInLastFirstWithRunningNumbers) {
  std::vector<std::string> files;
  for (const char* letter : {"a", "b", "c"}) {
    const std::string dir = tmp_.file(letter);
    ASSERT_EQ(evtStart(dir.c_str(), false), kStatusSuccess);
    evtReport(169, letter[0] == 'a' ? 5101 : letter[0] == 'b' ? 5102 : 5103, kEvtLevelInfo, kEvtArgEnd);
    evtStop();
    const auto names = filesIn(dir);
    ASSERT_EQ(names.size(), 1u) << letter;
    files.push_back(dir + "/" + names[0]);
  }
  const std::string archive = tmp_.file("order.zip");
  zipClose(zipOpen(archive.c_str(), APPEND_STATUS_CREATE), kLogArchiveComment);
  const char* paths[] = {files[0].c_str(), files[1].c_str(), files[2].c_str()};
  EXPECT_EQ(LogCollector::zipEventLogs(archive, paths, 3), ZIP_OK);
  const std::string log = krv::testing::zipEntryText(archive, "eventLog.txt");
  const size_t a = log.find("event 5101"), b = log.find("event 5102"), c = log.find("event 5103");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  // Every line: its number, counting on from file to file, a tab, CR LF.
  uint32_t expected = 1;
  for (size_t at = 0; at < log.size(); ++expected) {
    const size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(log.substr(at, log.find('\t', at) - at), std::to_string(expected));
    at = end + 2;
  }
  EXPECT_GT(expected, 4u);
}

TEST_F(LogCollectorTest, AnApplicationsArchiveAndTheRepliesOfEachPath) {
  // No log address: the copy goes, the server hears 12 with the source.
  serverRequest();
  int fd = applicationArchive("app1.zip", "PK-app-archive");
  std::string copy = LogCollector::copyLogFile(fd, tmp_.file("app1.zip"));
  ::close(fd);
  EXPECT_EQ(copy, uploadsDir() + "/app1.zip");
  EXPECT_EQ(readFile(copy), "PK-app-archive");
  LogCollector::uploadLogFile(0, tmp_.file("app1.zip"), copy);
  EXPECT_EQ(replies(), (std::vector<Reply>{{0, 12, tmp_.file("app1.zip")}}));
  EXPECT_TRUE(filesIn(uploadsDir()).empty());
  EXPECT_FALSE(isLogUploadInProgress());

  // With an address: 503 keeps the application's archive (28), 404 has it deleted (28).
  setLogAddress(u"https://logs.corp.test/upload");
  for (int64_t answer : {503, 404, 204}) {
    serverRequest();
    fd = applicationArchive("app2.zip", "PK-second");
    copy = LogCollector::copyLogFile(fd, tmp_.file("app2.zip"));
    ::close(fd);
    LogCollector::uploadLogFile(0, tmp_.file("app2.zip"), copy);
    waitForUploads(1);
    Upload u;
    {
      std::lock_guard<std::mutex> g(mu_);
      u = uploads_.back();
      uploads_.clear();
    }
    EXPECT_EQ(u.bytes, "PK-second");
    u.completion(answer, u.address, u.source, u.copy);
    EXPECT_TRUE(filesIn(uploadsDir()).empty()) << answer;
  }
  EXPECT_EQ(replies().size(), 4u);
  EXPECT_EQ(replies()[1], (Reply{0, 28, ""}));
  EXPECT_EQ(replies()[2], (Reply{0, 28, ""}));
  EXPECT_EQ(replies()[3], (Reply{0, 30, "https://logs.corp.test/upload"}));
  EXPECT_EQ(deletions_, (std::vector<std::string>{tmp_.file("app2.zip"), tmp_.file("app2.zip")}));
}

// A request the application was asked to serve while it then ends (crashes
// or quits) before its archive comes, or stays silent past the bound, is
// answered as failed, and the next request is served; an archive that came
// in time ends the wait.
TEST_F(LogCollectorTest, ARequestTheApplicationLeftUnansweredIsAnsweredAsFailed) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope clockScope(clock);
  krv::testing::ManualDispatch dispatch;
  logCollectorTimings().applicationArchiveWaitMs = 60000;
  int asked = 0;
  hooks_.requestApplicationLogs = [&asked] {
    ++asked;
    return true;
  };
  setLogCollectorHooks(hooks_);
  installLogCollector();
  const std::string request = "request-92";
  auto serverRequest92 = [&] {
    sessionOnLogUploadRequest(nullptr, reinterpret_cast<const uint8_t*>(request.data()),
                              static_cast<uint32_t>(request.size()));
  };
  const uint32_t failed = static_cast<uint32_t>(kLogStatusFailed);
  const uint32_t zipFailed = static_cast<uint32_t>(LogCollectionStatus::GeneratingZipFailed);

  // The application's connection ends after the request.
  serverRequest92();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(isLogUploadInProgress());
  applicationConnectionEnded();
  EXPECT_EQ(replies(), (std::vector<Reply>{{failed, zipFailed, "the application ended before it sent its logs"}}));
  EXPECT_FALSE(isLogUploadInProgress());

  // The next request is served; the application stays silent past the bound.
  serverRequest92();
  EXPECT_EQ(asked, 2);
  dispatch.advanceAndPump(clock, 59000);
  EXPECT_EQ(replies().size(), 1u);
  dispatch.advanceAndPump(clock, 1000);
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[1], (Reply{failed, zipFailed, "the application did not send its logs in time"}));
  EXPECT_FALSE(isLogUploadInProgress());
  applicationConnectionEnded();  // nothing waits: nothing more is said
  EXPECT_EQ(replies().size(), 2u);

  // An archive that comes in time ends the wait: its own answer is the one.
  serverRequest92();
  int fd = applicationArchive("app3.zip", "PK-in-time");
  const std::string copy = LogCollector::copyLogFile(fd, tmp_.file("app3.zip"));
  ::close(fd);
  dispatch.advanceAndPump(clock, 120000);
  applicationConnectionEnded();
  EXPECT_EQ(replies().size(), 2u);
  LogCollector::uploadLogFile(0, tmp_.file("app3.zip"), copy);
  ASSERT_EQ(replies().size(), 3u);
  EXPECT_EQ(replies()[2].value, 12u);
  removeLogCollector();
  logCollectorTimings() = LogCollectorTimings{};
}

TEST_F(LogCollectorTest, RefusedNamesAndAFolderThatCannotBeMade) {
  for (const char* name : {"..", "notes.txt", "evt00001.zip", ".zip", ""}) {
    serverRequest();
    int fd = applicationArchive("source.zip", "x");
    EXPECT_EQ(LogCollector::copyLogFile(fd, std::string("/somewhere/") + name), "") << name;
    ::close(fd);
    EXPECT_EQ(replies().back(), (Reply{0x80000016, 21, std::string("/somewhere/") + name})) << name;
    EXPECT_FALSE(isLogUploadInProgress());
  }
  // An archive the application sent without its handle: answered the same way.
  serverRequest();
  EXPECT_EQ(LogCollector::copyLogFile(-1, tmp_.file("app.zip")), "");
  EXPECT_EQ(replies().back(), (Reply{0x80000016, 21, tmp_.file("app.zip")}));
  EXPECT_FALSE(isLogUploadInProgress());
  EXPECT_TRUE(filesIn(uploadsDir()).empty());
  EXPECT_TRUE(LogCollector::isAcceptableArchiveName("Strandway_linux_20240101120000.zip"));

  // The uploads folder cannot be made (a file holds its name): one reply,
  // 21, and the request is over.
  replies_.clear();
  std::ofstream(uploadsDir()) << "in the way";
  serverRequest();
  LogCollector::createDiagnosticArchive();
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].value, 21u);
  EXPECT_FALSE(isLogUploadInProgress());
  int fd = applicationArchive("late.zip", "x");
  serverRequest();
  EXPECT_EQ(LogCollector::copyLogFile(fd, tmp_.file("late.zip")), "");
  ::close(fd);
  EXPECT_EQ(replies().size(), 2u);
}

TEST_F(LogCollectorTest, RetriesOfOnePathRunOneAtATime) {
  setLogAddress(u"https://logs.corp.test/upload");
  const std::string source = tmp_.file("old.zip");
  LogCollector::uploadPrevFailedLogs(applicationArchive("old.zip", "PK-old"), source);
  waitForUploads(1);
  EXPECT_EQ(LogCollector::retryingUploads(), std::vector<std::string>{source});
  LogCollector::uploadPrevFailedLogs(applicationArchive("old.zip", "PK-old"), source);  // already running
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(uploads_.size(), 1u);
  }
  // A server request has priority: a retry meanwhile only traces.
  serverRequest();
  LogCollector::uploadPrevFailedLogs(applicationArchive("other.zip", "PK"), tmp_.file("other.zip"));
  EXPECT_EQ(LogCollector::retryingUploads(), std::vector<std::string>{source});
  Upload u;
  {
    std::lock_guard<std::mutex> g(mu_);
    u = uploads_[0];
  }
  u.completion(500, u.address, u.source, u.copy);
  EXPECT_TRUE(LogCollector::retryingUploads().empty());
  EXPECT_TRUE(filesIn(uploadsDir()).empty());
  // The retry's result answers the request that arrived meanwhile.
  EXPECT_EQ(replies(), (std::vector<Reply>{{0, 28, ""}}));
  EXPECT_TRUE(deletions_.empty());
}

TEST(LogCollectionStatusTest, NamesAndRequestSize) {
  EXPECT_STREQ(logCollectionStatusName(0), "Undefined");
  EXPECT_STREQ(logCollectionStatusName(21), "GeneratingZipFailed");
  EXPECT_STREQ(logCollectionStatusName(30), "UploadSuccess");
  EXPECT_STREQ(logCollectionStatusName(31), "");
  std::vector<uint8_t> big(kLogUploadRequestMaxBytes + 1);
  EXPECT_FALSE(storeLogUploadRequest(big.data(), big.size()));
  EXPECT_TRUE(storeLogUploadRequest(big.data(), kLogUploadRequestMaxBytes));
  setLogUploadInProgress(false);
}

// Without an upload hook the extension's log dispatcher takes the upload:
// with no PID configured it cannot start (-2), so the server hears 28, the
// copy goes and the application's archive is kept.
TEST_F(LogCollectorTest, WithoutAnUploadHookTheLogDispatcherTakesTheUpload) {
  LogCollectorHooks h = hooks_;
  h.uploadLogFile = nullptr;
  setLogCollectorHooks(std::move(h));
  setLogAddress(u"https://logs.corp.test/upload");
  serverRequest();
  const int fd = applicationArchive("app3.zip", "PK-third");
  const std::string copy = LogCollector::copyLogFile(fd, tmp_.file("app3.zip"));
  ::close(fd);
  ASSERT_FALSE(copy.empty());
  LogCollector::uploadLogFile(0, tmp_.file("app3.zip"), copy);
  waitForReplies(1);
  EXPECT_EQ(replies(), (std::vector<Reply>{{0, 28, ""}}));
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(deletions_.empty());
  EXPECT_TRUE(filesIn(uploadsDir()).empty());
  EXPECT_FALSE(isLogUploadInProgress());
}

}  // namespace
}  // namespace krv::reporting
