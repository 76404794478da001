// The support archive's building blocks over real files, read back with
// minizip and with Python's zipfile: the archive's name, mode and comment,
// entries in order, chunked and descriptor copies, links refused, the text
// forms (settings limited to "krv" keys with raw bytes rendered, the shared
// keychain's data redacted, CR LF), the /proc memory figures, a command's
// output under its bound, and the extension's reply: plain names only,
// eventLog.txt numbered across files, every descriptor closed on every path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnostics_archive.h"
#include "tests/app/diagnostics/archive_reading.h"
#include "platform/bundle/bundle.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/fixtures/app_log_capture.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zip_entry_text.h"

namespace krv::app {
namespace {

namespace x = platform::xpc;
using nlohmann::json;
using platform::PlistValue;
using testing::zipEntryText;

using diagnostics_test::entryNames;
using diagnostics_test::openDescriptorCount;
using diagnostics_test::pythonListing;

class DiagnosticsArchiveTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
    // The log's file is open before any descriptor count is taken.
    KRVEventLog::instance().error("test start");
  }
  void TearDown() override {
    platform::Bundle::setMain(nullptr);
    EngineTest::TearDown();
  }
  std::string newArchive(const char* name = "a.zip") {
    const std::string path = tmp_.file(name);
    void* zip = createDiagnosticsArchive(path);
    EXPECT_NE(zip, nullptr);
    closeDiagnosticsArchive(zip);
    return path;
  }
  int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  krv::testing::TempDir tmp_;
  krv::testing::AppLogCapture log_;
};

TEST_F(DiagnosticsArchiveTest, NameIsThePrefixAndTheLocalTime) {
  krv::testing::ScopedTimeZone zone("<+0130>-1:30");
  EXPECT_EQ(diagnosticsArchiveName(1700000000), "Strandway_linux_20231114234320.zip");  // 22:13:20 UTC
}

TEST_F(DiagnosticsArchiveTest, EntriesInOrderWithTheCommentOnEveryClose) {
  const std::string path = tmp_.file("a.zip");
  void* zip = createDiagnosticsArchive(path);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zipDataToFile(zip, "deviceInfo.txt", "one\r\n"), 0);
  EXPECT_EQ(zipDataToFile(zip, "settings.txt", ""), 0);  // an empty entry is still written
  EXPECT_EQ(closeDiagnosticsArchive(zip), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  void* again = reopenDiagnosticsArchive(path);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(zipDataToFile(again, "appLog.txt", "later"), 0);
  EXPECT_EQ(closeDiagnosticsArchive(again), 0);

  std::string comment;
  EXPECT_EQ(entryNames(path, &comment), (std::vector<std::string>{"deviceInfo.txt", "settings.txt", "appLog.txt"}));
  EXPECT_EQ(comment, "Korvalis Diagnostic Archive");
  EXPECT_EQ(zipEntryText(path, "deviceInfo.txt"), "one\r\n");
  EXPECT_EQ(zipEntryText(path, "settings.txt"), "");
  EXPECT_EQ(pythonListing(path), "Korvalis Diagnostic Archive\nNone\ndeviceInfo.txt settings.txt appLog.txt\n");
}

TEST_F(DiagnosticsArchiveTest, LinksAndExistingFilesAreRefused) {
  const std::string target = tmp_.file("target");
  krv::testing::writeTextFile(target, "not mine");
  const std::string link = tmp_.file("link.zip");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(createDiagnosticsArchive(link), nullptr);
  EXPECT_EQ(createDiagnosticsArchive(target), nullptr);
  EXPECT_EQ(reopenDiagnosticsArchive(link), nullptr);
  EXPECT_EQ(reopenDiagnosticsArchive(tmp_.file("missing.zip")), nullptr);
  EXPECT_EQ(reopenDiagnosticsArchive(target), nullptr) << "not a zip archive";

  // A content-filter log that is a link is not followed.
  const std::string archive = newArchive();
  void* zip = reopenDiagnosticsArchive(archive);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zipDataToFileInChunks(zip, link, "contentFilterLog1.txt"), -1);
  closeDiagnosticsArchive(zip);
  EXPECT_EQ(entryNames(archive), std::vector<std::string>{});
  EXPECT_EQ(log_.count("Could not open file for reading: " + link), 1u);
}

TEST_F(DiagnosticsArchiveTest, ChunkedCopyIsByteExact) {
  std::string bytes;
  for (size_t i = 0; i < 3 * kDiagnosticsChunkBytes + 17; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string source = tmp_.file("contentFilterLog-big.txt");
  std::ofstream(source, std::ios::binary) << bytes;
  const std::string archive = newArchive();
  const size_t before = openDescriptorCount();
  void* zip = reopenDiagnosticsArchive(archive);
  EXPECT_EQ(zipDataToFileInChunks(zip, source, "contentFilterLog-big.txt"), 0);
  closeDiagnosticsArchive(zip);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(zipEntryText(archive, "contentFilterLog-big.txt"), bytes);
}

TEST_F(DiagnosticsArchiveTest, SettingsLinesKeepOnlyKrvKeysAndRenderRawBytes) {
  platform::DefaultsDictionary store;
  store["krvServer"] = std::string("vpn.example.org");
  store["krvDebug"] = true;
  store["krvPort"] = int64_t{443};
  store["krvBlob"] = platform::DefaultsData{'a', 0, 'b', 0x01, 0xff, '~'};
  store["otherKey"] = std::string("hidden");
  store["KRVUpper"] = std::string("hidden too");
  EXPECT_EQ(settingsLines(store),
            "krvBlob=ab..~\r\nkrvDebug=1\r\nkrvPort=443\r\nkrvServer=vpn.example.org\r\n");
  EXPECT_EQ(settingsLines({{"zzz", std::string("x")}}), "");
}

// The session cookie is a credential, and the pushed-settings blob holds the
// settings the store keeps encrypted (the diagnostics token) in clear: none
// of them reaches settings.txt; the blob's other settings still do.
TEST_F(DiagnosticsArchiveTest, SettingsLinesKeepTheCookieAndEncryptedSettingsOut) {
  const auto u32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // A blob of three entries: 24875 (the token, encrypted), 1053 (plain), and
  // one with a negative state that takes no room.
  const std::string token = "tok-diag-SECRET";
  const std::string plain = "keep-me";
  std::vector<uint8_t> blob;
  u32(blob, 0);
  u32(blob, 3);
  for (const auto& [id, state, length] : {std::tuple<uint32_t, uint32_t, size_t>{24875, 0, token.size()},
                                          {1, 0xFFFFFFFFu, 0},
                                          {1053, 0, plain.size()}}) {
    u32(blob, id);
    u32(blob, state);
    u32(blob, static_cast<uint32_t>(length));
  }
  blob.insert(blob.end(), token.begin(), token.end());
  blob.insert(blob.end(), plain.begin(), plain.end());
  const std::string cookie = "SESSION-COOKIE-4711";
  platform::DefaultsDictionary store;
  store["krv\\Profiles\\corp\\GWS 10.0.0.1\\Settings\\Cookie"] = platform::DefaultsData(cookie.begin(), cookie.end());
  store["krv\\Profiles\\corp\\GWS 10.0.0.1\\UserSettings\\cookie"] = platform::DefaultsData{'c', 'k'};
  store["krv\\Profiles\\corp\\GWS 10.0.0.1\\RpcSettings"] = blob;
  store["krv\\Profiles\\corp\\GWS 10.0.0.1\\RpcUserSettings"] = platform::DefaultsData{1, 2, 3};  // malformed
  const std::string text = settingsLines(store);
  EXPECT_EQ(text.find("SESSION-COOKIE"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("\\Settings\\Cookie=<redacted 19 bytes>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\UserSettings\\cookie=<redacted 2 bytes>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("keep-me"), std::string::npos) << text;
  EXPECT_NE(text.find("\\RpcUserSettings=<redacted 3 bytes>\r\n"), std::string::npos) << text;
}

TEST_F(DiagnosticsArchiveTest, KeychainLinesRedactEveryDataValue) {
  PlistValue::Dictionary keychain;
  keychain["settingsKey"] = PlistValue(PlistValue::Data{1, 2, 3, 4, 5, 6, 7, 8});
  keychain["account"] = PlistValue("alice");
  keychain["count"] = PlistValue(3);
  keychain["nested"] = PlistValue(PlistValue::Dictionary{{"inner", PlistValue(PlistValue::Data{9, 9})}});
  const std::string text = keychainLines(keychain);
  EXPECT_EQ(text.substr(0, text.find("nested=")), "account=alice\r\ncount=3\r\n");
  EXPECT_EQ(text.substr(text.size() - 32), "settingsKey=<redacted 8 bytes>\r\n") << "keys ascending";
  EXPECT_NE(text.find("<redacted 2 bytes>"), std::string::npos) << text;
  EXPECT_EQ(text.find("0102"), std::string::npos) << text;
  EXPECT_EQ(text.find("0909"), std::string::npos) << text;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text[at - 1], '\r') << "bare line feed at " << at;
  }
}

TEST_F(DiagnosticsArchiveTest, DictionaryDescriptionEndsLinesWithCrlf) {
  const std::string text = dictionaryDescription({{"name", PlistValue("host")}, {"systemName", PlistValue("macOS")}});
  EXPECT_EQ(text, "{\r\n    name = host;\r\n    systemName = macOS;\r\n}");
}

TEST_F(DiagnosticsArchiveTest, MemoryFiguresFromProcTexts) {
  const auto system = parseMeminfo(
      "MemTotal:       16000000 kB\nMemFree:          100 kB\nMemAvailable: 5 kB\nActive:            10 kB\n"
      "Inactive:          20 kB\nActive(anon):      999 kB\nUnevictable:        3 kB\n");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->used, 33u * 1024);
  EXPECT_EQ(system->free, 100u * 1024);
  EXPECT_EQ(system->physical, 16000000ull * 1024);
  EXPECT_FALSE(parseMeminfo("MemFree: 1 kB\nActive: 2 kB\nInactive: 3 kB\n")) << "no Unevictable";
  EXPECT_FALSE(parseMeminfo("MemFree: x kB\nActive: 2 kB\nInactive: 3 kB\nUnevictable: 0 kB\n"));

  const auto task = parseTaskStatus("Name:\tx\nVmHWM:\t  200 kB\nVmRSS:\t  150 kB\nVmSize:\t 9000 kB\n");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->residentMax, 200u * 1024);
  EXPECT_EQ(task->resident, 150u * 1024);
  EXPECT_EQ(task->virtualSize, 9000u * 1024);
  EXPECT_FALSE(parseTaskStatus("VmHWM: 1 kB\n"));

  // This machine's own files read.
  EXPECT_TRUE(parseMeminfo(readSmallFile("/proc/meminfo").value_or("")));
  EXPECT_TRUE(parseTaskStatus(readSmallFile("/proc/self/status").value_or("")));
}

TEST_F(DiagnosticsArchiveTest, CommandOutputIsReadWhileItRunsAndBounded) {
  EXPECT_EQ(runCommandOutput("/bin/echo", {"-n", "hello"}, std::chrono::seconds(30)), "hello");
  // Output far beyond a pipe's buffer does not stall the command.
  const auto big = runCommandOutput("/usr/bin/head", {"-c", "1000000", "/dev/zero"}, std::chrono::seconds(30));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1000000u);
  // A command that hangs is killed at the bound and keeps what it wrote.
  const size_t before = openDescriptorCount();
  const auto start = std::chrono::steady_clock::now();
  // A second is far more than a loaded machine needs to run the echo, and
  // far less than the sleep.
  const auto hung = runCommandOutput("/bin/sh", {"-c", "echo partial; exec sleep 60"}, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "watchdog, not a timing check";
  EXPECT_EQ(hung, "partial\n");
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(log_.count("did not end in time"), 1u);
  EXPECT_FALSE(runCommandOutput("/nonexistent/ifconfig", {"-a"}, std::chrono::seconds(30)));
}

TEST_F(DiagnosticsArchiveTest, OnlyPlainNamesAreEntryNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"connectionTable.txt", true}, {"a", true},          {"A-b_c.9", true},        {std::string(64, 'n'), true},
      {std::string(65, 'n'), false}, {"", false},          {"../evil.txt", false},   {"dir/file", false},
      {"..", false},                 {".", false},         {"name with space", false}, {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false}, {"back\\slash", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlainEntryName(c.name), c.plain) << c.name;
}

TEST_F(DiagnosticsArchiveTest, TheExtensionsReplyGoesInAndEveryDescriptorIsClosed) {
  const std::string archive = newArchive();
  const std::string first = diagnostics_test::eventLogFile(tmp_.file("logA"), 5101, 2);
  const std::string second = diagnostics_test::eventLogFile(tmp_.file("logB"), 5102, 1);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string dump = tmp_.file("dump");
  krv::testing::writeTextFile(dump, "route table\n");
  const std::string evil = tmp_.file("evil");
  krv::testing::writeTextFile(evil, "planted");

  const size_t before = openDescriptorCount();
  std::vector<x::Descriptor> descriptors;
  descriptors.emplace_back(openRead(dump));
  descriptors.emplace_back(openRead(evil));
  descriptors.emplace_back(openRead(first));
  descriptors.emplace_back(openRead(second));
  descriptors.emplace_back(openRead(dump));  // named by nothing
  const json reply = {
      {"fileList", json::array({{{"fileName", "routeTable.txt"}, {"fileHandle", x::fileHandleValue(0)}},
                                {{"fileName", "../evil.txt"}, {"fileHandle", x::fileHandleValue(1)}},
                                {{"fileName", "missing.txt"}, {"fileHandle", nullptr}},
                                {{"fileName", "beyond.txt"}, {"fileHandle", x::fileHandleValue(9)}}})},
      {"eventLog", json::array({x::fileHandleValue(2), x::fileHandleValue(3)})}};
  const ExtensionReplyOutcome outcome = writeExtensionReply(archive, reply, descriptors);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_TRUE(descriptors.empty());
  EXPECT_EQ(outcome.filesWritten, 1u);
  EXPECT_EQ(outcome.filesSkipped, 3u);
  EXPECT_EQ(outcome.eventLogFiles, 2u);
  EXPECT_EQ(log_.count("not a plain file name"), 1u);

  EXPECT_EQ(entryNames(archive), (std::vector<std::string>{"routeTable.txt", "eventLog.txt"}));
  EXPECT_EQ(zipEntryText(archive, "routeTable.txt"), "route table\n");
  const std::string events = zipEntryText(archive, "eventLog.txt");
  ASSERT_NE(events.find("event 5101"), std::string::npos) << events;
  EXPECT_LT(events.find("event 5101"), events.find("event 5102")) << "files in the reply's order";
  uint32_t expected = 1;
  for (size_t at = 0; at < events.size(); ++expected) {
    const size_t end = events.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(events.substr(at, events.find('\t', at) - at), std::to_string(expected));
    at = end + 2;
  }
  EXPECT_GE(expected, 4u) << "numbers run on from the first file into the second";
  EXPECT_EQ(pythonListing(archive), "Korvalis Diagnostic Archive\nNone\nrouteTable.txt eventLog.txt\n");
}

TEST_F(DiagnosticsArchiveTest, DescriptorsAreClosedWhenTheArchiveCannotBeReopened) {
  const std::string dump = tmp_.file("dump");
  krv::testing::writeTextFile(dump, "x");
  struct Case {
    const char* what;
    json reply;
  } cases[] = {
      {"no archive", {{"fileList", json::array({{{"fileName", "a.txt"}, {"fileHandle", x::fileHandleValue(0)}}})},
                      {"eventLog", json::array({x::fileHandleValue(1)})}}},
      {"a reply that is not a record", json::array({1, 2})},
      {"fields of the wrong kind", {{"fileList", "text"}, {"eventLog", 7}}},
  };
  for (const auto& c : cases) {
    const size_t before = openDescriptorCount();
    std::vector<x::Descriptor> descriptors;
    descriptors.emplace_back(openRead(dump));
    descriptors.emplace_back(openRead(dump));
    const auto outcome = writeExtensionReply(tmp_.file("missing.zip"), c.reply, descriptors);
    EXPECT_EQ(openDescriptorCount(), before) << c.what;
    EXPECT_EQ(outcome.filesWritten, 0u) << c.what;
  }
}

}  // namespace
}  // namespace krv::app
