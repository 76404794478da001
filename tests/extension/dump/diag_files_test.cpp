#include "extension/diag/diag_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "util/dump/dump_printf.h"
#include "policy/image/policy_parser.h"
#include "services/policy/policy_blob.h"
#include "base/ip/route_buffer.h"
#include "tests/fixtures/event_capture.h"
#include "util/diag/diag_events.h"

namespace diag_files_test {

namespace fs = std::filesystem;

const std::vector<std::string> kAllFiles = {
    "connectionTable.txt",      "policy.txt",          "routeTable.txt",   "interfaces.txt",
    "rpcSettings.txt",          "ipFragmentTableStats.txt", "qzPacketBridgeStats.txt", "silSockStats.txt",
    "vpnStatistics.txt",        "flowTable.txt",       "processTable.txt", "zanStats.txt"};

std::string readFd(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) out.append(buffer, n);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagFilesTest : public ::testing::Test {
 protected:
  DiagFilesTest() {
    char pattern[] = "/tmp/krv-diagfiles-XXXXXX";
    root_ = ::mkdtemp(pattern);
    directory_ = root_ + "/DiagnosticFiles";
    install();
  }
  ~DiagFilesTest() override {
    setDiagnosticSources({});
    fs::remove_all(root_);
  }

  void install() {
    DiagnosticSources s;
    s.sessionConnected = [this] { return connected_; };
    s.clientStarted = [this] { return started_; };
    s.directory = [this]() -> std::optional<std::string> {
      ::mkdir(directory_.c_str(), 0700);
      return directory_;
    };
    s.copyLoadedPolicies = [this](uint8_t* buffer, uint64_t size) -> uint64_t {
      if (buffer != nullptr) std::memcpy(buffer, images_.data(), std::min<uint64_t>(size, images_.size()));
      return images_.size();
    };
    s.storedPolicy = [this] { return stored_; };
    s.routes = [] {
      OsRoute r{};
      r.destination = silNetIpv4Prefix(htonl(0x0A000000), 8);
      r.ifIndex = 1;
      r.ifName = "eth0";
      r.flags = 1;
      return std::vector<OsRoute>{r};
    };
    s.interfaces = [this](void (*sink)(void*, const char*, ...), void* context) {
      for (const std::string& line : interfaceLines_) sink(context, "%s", line.c_str());
    };
    s.connectionTable = [](DumpTextWriter w, void* c) { dumpWriteText(w, c, "tcp table\r\n"); };
    s.settings = [](DumpTextWriter w, void* c) { dumpWriteText(w, c, "RPC_Setting->A: 0x00000001\r\n"); };
    for (int i = 0; i < 7; ++i) {
      s.connectedPrinters[i] = [i](DumpTextWriter w, void* c) { dumpPrintf(w, c, "row %d\n", i + 6); };
    }
    setDiagnosticSources(std::move(s));
  }

  // Writes the files; returns the listed names and each file's content read through its descriptor.
  std::vector<std::pair<std::string, std::string>> save() {
    std::vector<std::pair<std::string, std::string>> out;
    for (KRVDiagnosticFile& f : diagWriteDiagnosticFiles()) {
      EXPECT_GE(f.fileHandle, 0) << f.fileName;
      out.emplace_back(f.fileName, f.fileHandle >= 0 ? readFd(f.fileHandle) : "");
      if (f.fileHandle >= 0) ::close(f.fileHandle);
    }
    return out;
  }

  std::vector<std::string> failureTraces(const krv::testing::EventCapture& events) const {
    std::vector<std::string> out;
    for (const auto& e : events.withId(krv::diag::kDebugText.info().id)) {
      const std::string text = e.arguments.at(0).text();
      if (text.rfind("Could not create diagnostic information for ", 0) == 0) out.push_back(text.substr(44));
    }
    return out;
  }

  std::string root_;
  std::string directory_;
  bool connected_ = false;
  bool started_ = false;
  std::vector<uint8_t> images_;
  std::optional<std::vector<uint8_t>> stored_;
  std::vector<std::string> interfaceLines_;
};

TEST_F(DiagFilesTest, DisconnectedListsTheFirstFiveAndTracesTheOthers) {
  stored_ = std::vector<uint8_t>{'<', 'p', '/', '>'};
  krv::testing::EventCapture events;
  const auto files = save();
  ASSERT_EQ(files.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(files[i].first, kAllFiles[i]);
  EXPECT_EQ(files[0].second, "tcp table\r\n");
  EXPECT_EQ(files[1].second, "<p/>");
  EXPECT_EQ(files[3].second, "ROAM_IFACE table unavailable when Strandway is not running");
  EXPECT_EQ(files[4].second, "RPC_Setting->A: 0x00000001\r\n");
  EXPECT_EQ(failureTraces(events), std::vector<std::string>(kAllFiles.begin() + 5, kAllFiles.end()));
  for (size_t i = 0; i < kAllFiles.size(); ++i) {
    struct stat st {};
    const bool exists = ::stat((directory_ + "/" + kAllFiles[i]).c_str(), &st) == 0;
    EXPECT_EQ(exists, i < 5) << kAllFiles[i];
    if (exists) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << kAllFiles[i];
    }
  }
}

TEST_F(DiagFilesTest, ConnectedWritesTwelveAndLaterRunsRemoveStaleFiles) {
  connected_ = true;
  started_ = true;
  interfaceLines_ = {"iface one\r\n", "iface two\r\n"};
  images_ = PolicyParser::create("<policy name=\"p\"/>", 18, kPolicyTypeServerDocument, 0)->image();
  const auto files = save();
  ASSERT_EQ(files.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(files[i].first, kAllFiles[i]);
  EXPECT_EQ(files[1].second, "\r\n---Rulesets---\r\nRULESET TYPE=\"PUSHED\" NAME=\"p [empty]\"\r\n\r\n");
  EXPECT_NE(files[2].second.find("eth0"), std::string::npos);
  EXPECT_EQ(files[2].second.substr(files[2].second.size() - 2), "\r\n");
  EXPECT_EQ(files[3].second, "iface one\r\niface two\r\n");
  EXPECT_EQ(files[11].second, "row 12\n");
  // Disconnected again: the seven engine files of the earlier run are gone.
  connected_ = false;
  EXPECT_EQ(save().size(), 5u);
  for (size_t i = 5; i < 12; ++i) EXPECT_FALSE(fs::exists(directory_ + "/" + kAllFiles[i])) << kAllFiles[i];
}

// The engine files from their real producers (nothing running: empty tables and zero counters).
TEST_F(DiagFilesTest, ConnectedFilesFromTheRealPrinters) {
  DiagnosticSources s;
  s.sessionConnected = [] { return true; };
  s.clientStarted = [] { return false; };
  s.directory = [this]() -> std::optional<std::string> {
    ::mkdir(directory_.c_str(), 0700);
    return directory_;
  };
  s.copyLoadedPolicies = [](uint8_t*, uint64_t) -> uint64_t { return 0; };
  s.routes = [] { return std::vector<OsRoute>{}; };
  s.connectionTable = [](DumpTextWriter, void*) {};
  s.settings = [](DumpTextWriter, void*) {};
  setDiagnosticSources(std::move(s));
  const auto files = save();
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[5].second.rfind("discarded             = 0\n", 0), 0u) << files[5].second;
  EXPECT_EQ(files[6].second.rfind("SetVnic\n    discarded             = 0\n", 0), 0u) << files[6].second;
  EXPECT_NE(files[8].second, "");
  EXPECT_NE(files[11].second.find("zan->vpnMode: STANDARD\r\n"), std::string::npos) << files[11].second;
}

TEST_F(DiagFilesTest, ClearingRemovesTheFolderAndTheNextSaveRecreatesIt) {
  EXPECT_EQ(save().size(), 5u);
  ASSERT_TRUE(fs::exists(directory_));
  diagRemoveDiagnosticFiles();
  EXPECT_FALSE(fs::exists(directory_));
  EXPECT_EQ(save().size(), 5u);
  EXPECT_TRUE(fs::exists(directory_ + "/rpcSettings.txt"));
}

TEST_F(DiagFilesTest, ALinkInThePlaceOfAFileIsNotFollowed) {
  ::mkdir(directory_.c_str(), 0700);
  const std::string target = root_ + "/elsewhere";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), (directory_ + "/connectionTable.txt").c_str()), 0);
  krv::testing::EventCapture events;
  const auto files = save();
  EXPECT_EQ(readFile(target), "keep");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].first, "policy.txt");
  EXPECT_EQ(failureTraces(events).front(), "connectionTable.txt");
}

TEST_F(DiagFilesTest, SnapshotReplies) {
  const std::string log = root_ + "/event.log";
  { std::ofstream(log) << "events"; }
  const char* paths[] = {log.c_str(), "/nonexistent/krv.log"};
  KRVLogFiles answered;
  int replies = 0;
  auto context = [&] {
    auto* c = new DiagSnapshotContext;
    c->files.fileList.push_back({"policy.txt", -1});
    c->reply = [&](KRVLogFiles& files) {
      ++replies;
      answered.fileList = files.fileList;
      answered.eventLogCache = files.eventLogCache;
    };
    return c;
  };
  diagOnEventLogSnapshot(0, paths, 2, context());
  ASSERT_EQ(replies, 1);
  ASSERT_EQ(answered.eventLogCache.size(), 1u);
  EXPECT_EQ(readFd(answered.eventLogCache[0]), "events");
  ::close(answered.eventLogCache[0]);
  EXPECT_EQ(answered.fileList.size(), 1u);
  // A failed snapshot still answers, without event-log copies.
  diagOnEventLogSnapshot(0x80000011, paths, 2, context());
  EXPECT_EQ(replies, 2);
  EXPECT_TRUE(answered.eventLogCache.empty());
  // Without a reply block nothing is sent (and the context is freed).
  auto* silent = new DiagSnapshotContext;
  diagOnEventLogSnapshot(0, paths, 2, silent);
  EXPECT_EQ(replies, 2);
}

// --- the archive --------------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned long method;
  unsigned long internalAttributes;
  unsigned long externalAttributes;
};

std::vector<ZipEntry> readArchive(const std::string& path, std::string* comment) {
  std::vector<ZipEntry> entries;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr);
  if (zip == nullptr) return entries;
  char text[256] = {};
  if (comment) {
    const int n = unzGetGlobalComment(zip, text, sizeof text);
    *comment = n >= 0 ? std::string(text, static_cast<size_t>(n)) : "";
  }
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[256] = {};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ZipEntry e{name, "", info.compression_method, info.internal_fa, info.external_fa};
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    char buffer[4096];
    int n;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) e.content.append(buffer, n);
    unzCloseCurrentFile(zip);
    entries.push_back(e);
  }
  unzClose(zip);
  return entries;
}

class DiagArchiveTest : public DiagFilesTest {
 protected:
  // An empty archive with the comment, as the log collector makes it.
  std::string createArchive() {
    const std::string path = root_ + "/support.zip";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    EXPECT_EQ(zipClose(zip, "Korvalis Diagnostic Archive"), ZIP_OK);
    return path;
  }
};

TEST_F(DiagArchiveTest, DisconnectedArchiveHoldsTheFirstFiveEntries) {
  const std::string path = createArchive();
  krv::testing::EventCapture events;
  EXPECT_EQ(diagAddDumpsToZip(path.c_str()), 0);
  EXPECT_TRUE(failureTraces(events).empty());
  std::string comment;
  const std::vector<ZipEntry> entries = readArchive(path, &comment);
  EXPECT_EQ(comment, "Korvalis Diagnostic Archive");
  ASSERT_EQ(entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].name, kAllFiles[i]);
    EXPECT_EQ(entries[i].method, 8u);
    // Opened with attributes 0; the zip library itself marks deflated text (bit 0).
    EXPECT_EQ(entries[i].internalAttributes & ~1ul, 0u);
    EXPECT_EQ(entries[i].externalAttributes, 0u);
  }
  EXPECT_EQ(entries[3].content, "ROAM_IFACE table unavailable when Strandway is not running");
  EXPECT_EQ(entries[1].content, "");

  // An independent reader agrees.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string command =
      "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; "
      "print(z.comment.decode(), ','.join(i.filename + ':' + str(i.compress_type) for i in z.infolist()))\" " +
      path;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  EXPECT_EQ(::pclose(p), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(line),
            "Korvalis Diagnostic Archive connectionTable.txt:8,policy.txt:8,routeTable.txt:8,interfaces.txt:8,"
            "rpcSettings.txt:8\n");
}

TEST_F(DiagArchiveTest, ConnectedArchiveAndLongInterfaceLines) {
  connected_ = true;
  started_ = true;
  stored_ = std::vector<uint8_t>{'x'};
  interfaceLines_ = {std::string(1024, 'a'), std::string(1022, 'b') + "\r\n", std::string(2047, 'c'), "end"};
  const std::string path = createArchive();
  EXPECT_EQ(diagAddDumpsToZip(path.c_str()), 0);
  const std::vector<ZipEntry> entries = readArchive(path, nullptr);
  ASSERT_EQ(entries.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(entries[i].name, kAllFiles[i]);
  // 1024 characters become 1022 and CR LF; 2047 and more are dropped.
  EXPECT_EQ(entries[3].content, std::string(1022, 'a') + "\r\n" + std::string(1022, 'b') + "\r\nend");
  EXPECT_EQ(entries[6].content, "row 7\n");
  EXPECT_EQ(entries[1].content, "");  // connected: the loaded rulesets (none here)
}

TEST_F(DiagArchiveTest, AnArchiveThatCannotBeOpenedIsLeftAlone) {
  EXPECT_EQ(diagAddDumpsToZip((root_ + "/missing/dir/x.zip").c_str()), 0);
  EXPECT_EQ(diagAddDumpsToZip(nullptr), 0);
}

TEST(DiagZipPrintfTest, LinesAreCutOrDroppedByTheirLength) {
  char pattern[] = "/tmp/krv-zipprintf-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string path = root + "/p.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zipOpenDumpEntry(zip, "e.txt"), 0);
  EXPECT_EQ(zipPrintf(zip, "%s", ""), 0xFFFFFFFFu);
  EXPECT_EQ(zipPrintf(zip, "%s", std::string(1023, 'x').c_str()), 1023u);
  EXPECT_EQ(zipPrintf(zip, "%s", std::string(3000, 'y').c_str()), 1024u);
  EXPECT_EQ(zipPrintfLong(zip, "%s", std::string(2046, 'z').c_str()), 1024u);
  EXPECT_EQ(zipPrintfLong(zip, "%s", std::string(2047, 'z').c_str()), 0xFFFFFFFFu);
  EXPECT_TRUE(zipWriteText("%s", zip));
  EXPECT_FALSE(zipWriteText(nullptr, zip));
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);
  const std::vector<ZipEntry> entries = readArchive(path, nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, std::string(1023, 'x') + std::string(1022, 'y') + "\r\n" + std::string(1022, 'z') +
                                    "\r\n%s");
  fs::remove_all(root);
}

}  // namespace diag_files_test
