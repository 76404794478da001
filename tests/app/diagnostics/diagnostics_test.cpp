// The support archive end to end inside the application: the real models over
// the memory profile store, the real XPC client against a scripted extension
// on the real socket (its reply carrying real descriptors), the IPC sink's
// double, the manual main queue and the virtual clock for the reply's bound.
// The archive is read back with minizip and with Python's zipfile: entry
// names and order, CR LF, the comment, settings and keychain lines, the
// managed configuration's blank password, the extension's files and
// eventLog.txt, IPC 6 after the reply, each path's handler result exactly
// once, and the descriptor count before and after.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostics.h"
#include "app/diagnostics/diagnostics_archive.h"
#include "tests/app/diagnostics/archive_reading.h"
#include "platform/bundle/bundle.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/app/diagnostics/diagnostics_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/zip_entry_text.h"
#include "config/shared_keychain_dictionary.h"
#include "shared/device_info.h"

namespace krv::app {
namespace {

using diagnostics_fixture::DiagnosticsTest;
using diagnostics_fixture::Result;

namespace x = platform::xpc;
using model_fixture::Value;
using platform::PlistValue;
using testing::zipEntryText;

using diagnostics_test::entryNames;
using diagnostics_test::openDescriptorCount;
using diagnostics_test::pythonListing;

TEST_F(DiagnosticsTest, TheWholeArchiveWithTheExtensionsFiles) {
  activeProfile();
  startXpcClient();
  const std::string managed = dir_.file("managed.json");
  krv::testing::writeTextFile(managed, R"({"password":"s3cret","server":"vpn.example.org"})");
  ::setenv("KRV_MANAGED_CONFIG", managed.c_str(), 1);
  KeychainErrorText keychainError;
  const PlistValue key(PlistValue::Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  sharedKeychainSetValue("settingsKey", &key, &keychainError);
  answerWithFiles();

  const size_t before = openDescriptorCount();
  const size_t connections = service_.accepted();
  const auto results = run();
  // The daemon takes a new connection as the application's and drops the
  // live one: the report asks the live connection instead.
  EXPECT_EQ(service_.accepted(), connections) << "Save Logs opened a connection of its own";
  // The scripted extension closes its own copies on its thread after the reply.
  EXPECT_TRUE(app_service_fixture::waitUntil([&] { return openDescriptorCount() == before; }))
      << openDescriptorCount() << " descriptors open, " << before << " before";
  ASSERT_EQ(results.size(), 1u) << "the handler runs exactly once";
  ASSERT_TRUE(results[0].path);
  EXPECT_FALSE(results[0].error) << results[0].error->localizedDescription;
  const std::string archive = *results[0].path;
  EXPECT_EQ(archive.rfind(dir_.file("groups"), 0), 0u) << archive;
  EXPECT_NE(archive.find("/diagnostics/Strandway_linux_"), std::string::npos) << archive;

  const std::vector<std::string> expected = {
      "deviceInfo.txt", "appInfo.txt",  "settings.txt",    "appConfig.txt",   "settingsGroup.txt",
      "contentFilter.txt", "ifconfig.txt", "netstat.txt", "systemextensionsctl.txt", "configurations.txt",
      "routeTable.txt", "eventLog.txt",  "appLog.txt"};
  EXPECT_EQ(entryNames(archive), expected);
  std::string listing = "Korvalis Diagnostic Archive\nNone\n";
  for (size_t i = 0; i < expected.size(); ++i) listing += (i ? " " : "") + expected[i];
  EXPECT_EQ(pythonListing(archive), listing + "\n");

  const std::string device = zipEntryText(archive, "deviceInfo.txt");
  // The machine's own system, not a fixed name.
  const size_t systemName = device.find("    systemName = ");
  ASSERT_NE(systemName, std::string::npos) << device;
  EXPECT_NE(device.substr(systemName, device.find('\n', systemName) - systemName).find(krv::osName()),
            std::string::npos)
      << device;
  EXPECT_NE(device.find("taskMemoryResident = "), std::string::npos) << device;
  for (size_t at = device.find('\n'); at != std::string::npos; at = device.find('\n', at + 1)) {
    EXPECT_EQ(device[at - 1], '\r');
  }
  EXPECT_EQ(zipEntryText(archive, "appInfo.txt").rfind("Strandway ", 0), 0u);
  const std::string settings = zipEntryText(archive, "settings.txt");
  for (size_t at = 0; at < settings.size(); at = settings.find("\r\n", at) + 2) {
    EXPECT_EQ(settings.compare(at, 3, "krv"), 0) << settings.substr(at, 40);
  }
  const std::string config = zipEntryText(archive, "appConfig.txt");
  EXPECT_NE(config.find("password = \"\";"), std::string::npos) << config;
  EXPECT_EQ(config.find("s3cret"), std::string::npos);
  const std::string group = zipEntryText(archive, "settingsGroup.txt");
  EXPECT_NE(group.find("settingsKey=<redacted 16 bytes>\r\n"), std::string::npos) << group;
  EXPECT_NE(zipEntryText(archive, "ifconfig.txt").find("lo"), std::string::npos);
  const std::string report = zipEntryText(archive, "systemextensionsctl.txt");
  EXPECT_NE(report.find("accepting: yes"), std::string::npos) << report;
  EXPECT_NE(report.find("uid: " + std::to_string(::getuid())), std::string::npos) << report;
  EXPECT_NE(zipEntryText(archive, "configurations.txt").find("vpn.example.org"), std::string::npos);
  EXPECT_EQ(zipEntryText(archive, "routeTable.txt"), "default via 10.0.0.1\n");
  const std::string events = zipEntryText(archive, "eventLog.txt");
  EXPECT_EQ(events.rfind("1\t", 0), 0u) << events.substr(0, 80);
  EXPECT_NE(events.find("\r\n4\t"), std::string::npos) << "numbered on across both files";
  EXPECT_LT(events.find("event 5101"), events.find("event 5102"));
  EXPECT_EQ(env_.log.count("not a plain file name"), 1u);

  // IPC 6 went after the reply, once.
  const auto types = ipc_->types();
  ASSERT_GE(types.size(), replyTypesBefore_);
  EXPECT_EQ(std::count(types.begin() + static_cast<long>(replyTypesBefore_), types.end(), kIpcResumeLogging), 1);
}

TEST_F(DiagnosticsTest, WithoutAnActiveProfileTheExtensionIsNotAsked) {
  const auto results = run();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].path);
  EXPECT_FALSE(results[0].error);
  const auto names = entryNames(*results[0].path);
  EXPECT_EQ(std::count(names.begin(), names.end(), "eventLog.txt"), 0);
  EXPECT_EQ(names.back(), "appLog.txt");
  EXPECT_EQ(zipEntryText(*results[0].path, "configurations.txt"), "No configurations");
  EXPECT_TRUE(service_.callsOf("SaveDiagnosticsToZipWithReply:").empty());
  EXPECT_EQ(std::count(ipc_->types().begin(), ipc_->types().end(), kIpcResumeLogging), 0);
}

TEST_F(DiagnosticsTest, EachFailurePathAnswersOnce) {
  activeProfile();
  // No extension: "some log files may be missing", the archive still has the app's part.
  env_.presence->present = false;
  KRVXPCClient::sharedInstance().stop();
  auto results = run();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(results[0].error->localizedDescription, Localizations::DiagIpcError());
  EXPECT_EQ(entryNames(*results[0].path).back(), "appLog.txt");

  // The extension never answers: the bound ends the wait as "no reply".
  env_.presence->present = true;
  startXpcClient();
  diagnosticsBounds().replyBound = std::chrono::milliseconds(5000);
  results = run(false, 1000);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_EQ(results[0].error->localizedDescription, Localizations::DiagIpcError());
  EXPECT_EQ(env_.log.count("No response data in diagnostics IPC response."), 1u);
  EXPECT_EQ(entryNames(*results[0].path).back(), "appLog.txt");

  // The call fails (the connection drops before a reply): the path and no error.
  service_.handleWith("SaveDiagnosticsToZipWithReply:", [this](x::Incoming&) { service_.invalidateAll(); });
  results = run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(env_.log.count("Error saving extension diagnostics (some files may be missing)"), 2u);
  EXPECT_EQ(entryNames(*results[0].path).back(), "appLog.txt");
  startXpcClient();

  // IPC 6 cannot be handed over: the archive is complete but the result says so.
  answerWithFiles();
  ipc_->refuse = true;
  results = run();
  ipc_->refuse = false;
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  const auto names = entryNames(*results[0].path);
  EXPECT_EQ(std::count(names.begin(), names.end(), "eventLog.txt"), 1);
}

TEST_F(DiagnosticsTest, ASavedArchiveReplacesTheLastAndAnUploadIsCopiedToDocuments) {
  const auto first = run();
  ASSERT_EQ(first.size(), 1u);
  clock_.advanceMs(2000);  // the name's wall time moves on
  const auto second = run();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*first[0].path, *second[0].path);
  EXPECT_NE(::access(first[0].path->c_str(), F_OK), 0) << "the folder was emptied";
  EXPECT_EQ(first[0].path->substr(0, first[0].path->rfind('/')), second[0].path->substr(0, second[0].path->rfind('/')));
  struct stat st {};
  ASSERT_EQ(::stat(second[0].path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string documents = dir_.file("Documents");
  ::mkdir(documents.c_str(), 0700);
  ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
  auto uploads = std::make_shared<std::vector<std::pair<int32_t, std::optional<std::string>>>>();
  KRVDiagnostics::invokeCreateDiagnosticZipWithCompletionHandler(
      [uploads](int32_t status, const std::optional<std::string>& path) { uploads->push_back({status, path}); });
  ASSERT_TRUE(app_service_fixture::waitUntil([&] {
    pump();
    return !uploads->empty();
  }));
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].first, 0);
  ASSERT_TRUE((*uploads)[0].second);
  EXPECT_NE((*uploads)[0].second->find("/uploads/Strandway_linux_"), std::string::npos);
  const std::string copy = documents + "/" + (*uploads)[0].second->substr((*uploads)[0].second->rfind('/') + 1);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(KRVDiagnostics::copyFileToDocumentsDir(*(*uploads)[0].second)) << "an existing copy is kept";
  EXPECT_EQ(env_.log.count("already exist - skipping copy"), 1u);
}

}  // namespace
}  // namespace krv::app
