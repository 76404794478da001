// The application's service as the extension calls it over the socket: the
// location requests and reports, the Wi-Fi details, and the log archives'
// hand-over, retry and delete with the paths the extension names.
#include "app/services/client_protocol_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/location/location_provider.h"
#include "app/wifi/wifi_monitor.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "tests/fixtures/fake_diagnostics_archiver.h"
#include "tests/fixtures/fake_location_source.h"
#include "tests/fixtures/fake_wifi_event_source.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace client_services_test {

using krv::XpcLocation;
using krv::app::KRVMacLocationProvider;
using krv::app::KRVWifiMonitor;
using krv::platform::xpc::CallStatus;
using namespace krv::app_service_fixture;

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ClientServicesTest : public ::testing::Test {
 protected:
  ClientServicesTest() {
    std::filesystem::create_directories(uploads_);
    source_ = std::make_shared<krv::testing::FakeLocationSource>();
    location_ = KRVMacLocationProvider::create([source = source_] { return source; });
    krv::app::setXpcClientExportsFactory([this] {
      return std::make_shared<krv::app::KRVXPCClientProtocolImpl>(location_, wifi_, archiver_);
    });
    env_.presence->present = true;
  }
  // Connects the application and returns the service's side of the connection.
  std::shared_ptr<krv::platform::xpc::Connection> connect() {
    EXPECT_NE(krv::app::KRVXPCClient::sharedInstance().getRemoteClient(), nullptr);
    std::shared_ptr<krv::platform::xpc::Connection> side;
    EXPECT_TRUE(waitUntil([&] { return (side = service_.newest()) != nullptr; }));
    return side;
  }
  // Waits until the application has handled everything sent to it and the
  // service has recorded everything the application sent before answering.
  void barrier(const std::shared_ptr<krv::platform::xpc::Connection>& side) {
    ASSERT_EQ(side->callSync("getAuthorizationStatus:", Value::array(), 30s).status, CallStatus::Ok);
    auto recorded = std::make_shared<std::atomic<bool>>(false);
    side->callAsync("getAuthorizationStatus:", Value::array(),
                    [recorded](krv::platform::xpc::CallResult) { *recorded = true; });
    ASSERT_TRUE(waitUntil([&] { return recorded->load(); }));
  }
  std::string archive(const std::string& name) const { return uploads_ + "/" + name; }
  void setRetention(const char* value) {
    config_.profile->set("Work");
    krv::configSetCurrentSubkey("GW");
    const std::u16string version = u"14.56";
    krv::configSetWideString(version.data(), static_cast<uint32_t>(version.size()), "LastVersion", "Settings",
                             krv::ConfigScope::ProfileCurrentSubkey);
    char name[9];
    krv::settingValueName(1325, name, sizeof name);
    const std::u16string text(value, value + std::strlen(value));
    krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                             krv::ConfigScope::ProfileCurrentSubkey);
  }

  krv::testing::ConfigTestEnv config_;
  AppClientEnv env_;
  ScriptedExtensionService service_{env_.socketPath()};
  std::string uploads_ = env_.dir.file("uploads");
  std::shared_ptr<krv::testing::FakeDiagnosticsArchiver> archiver_ =
      std::make_shared<krv::testing::FakeDiagnosticsArchiver>(uploads_);
  std::shared_ptr<krv::testing::FakeWifiEventSource> wifiSource_ = std::make_shared<krv::testing::FakeWifiEventSource>();
  KRVWifiMonitor wifi_{wifiSource_};
  std::shared_ptr<krv::testing::FakeLocationSource> source_;
  std::shared_ptr<KRVMacLocationProvider> location_;
};

TEST_F(ClientServicesTest, LocationRequestsAndReports) {
  const auto side = connect();
  ASSERT_NE(side, nullptr);
  // Before the main queue made the source: status 0 and no fix.
  auto status = side->callSync("getAuthorizationStatus:", Value::array(), 30s);
  EXPECT_EQ(status.arguments, Value::array({0}));
  EXPECT_EQ(side->callSync("getLastLocation:", Value::array(), 30s).arguments, Value::array({nullptr}));

  source_->status = krv::app::kLocationAuthorizedAlways;
  source_->last = XpcLocation{1, 2, 3, 4, 5, 6};
  env_.dispatch.pump();
  ASSERT_EQ(location_->locationManager(), source_);
  EXPECT_EQ(side->callSync("getAuthorizationStatus:", Value::array(), 30s).arguments, Value::array({3}));
  EXPECT_EQ(side->callSync("getLastLocation:", Value::array(), 30s).arguments,
            Value::array({krv::locationToXpcValue(XpcLocation{1, 2, 3, 4, 5, 6})}));

  // Requests reach the source on the main queue.
  ASSERT_TRUE(side->send("setDistanceFilter:", Value::array({25.0})));
  ASSERT_TRUE(side->send("requestAuthorization", Value::array()));
  ASSERT_TRUE(side->send("startUpdatingLocation", Value::array()));
  barrier(side);
  EXPECT_TRUE(source_->requests().empty());
  env_.dispatch.pump();
  EXPECT_EQ(source_->requests(), (std::vector<std::string>{"distance 25.000000", "authorize", "start"}));

  // Every location of an update goes to the extension; an empty update goes nowhere.
  const std::vector<XpcLocation> three = {{1, 1, 0, 5, 5, 100}, {2, 2, 0, 5, 5, 101}, {3, 3, 0, 5, 5, 102}};
  source_->delegate->didUpdateLocations({});
  source_->delegate->didUpdateLocations(three);
  source_->status = krv::app::kLocationDenied;
  source_->delegate->didChangeAuthorization();
  ASSERT_TRUE(waitUntil([&] { return service_.callsOf("OnAuthorizationStatusChange:").size() == 1; }));
  const auto updates = service_.callsOf("OnLocationUpdate:");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].arguments, Value::array({krv::locationsToXpcValue(three)}));
  EXPECT_EQ(service_.callsOf("OnAuthorizationStatusChange:")[0].arguments, Value::array({2}));
  EXPECT_EQ(location_->getLastLocation(), three.back());

  // Without the extension, reports are dropped without a line. The barrier
  // first lets the replies to the calls above reach the application: a reply
  // still on its way when the connection is stopped ends as a logged error.
  barrier(side);
  krv::app::KRVXPCClient::sharedInstance().stop();
  env_.presence->present = false;
  source_->delegate->didUpdateLocations(three);
  const auto lines = env_.log.lines();
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(ClientServicesTest, WifiDetailsOfAnInterface) {
  auto info = std::make_shared<krv::KRVWifiInfo>();
  info->setSsid("corp-wifi");
  info->setTransmitRate(866);
  wifiSource_->set("wlan0", info);
  const auto side = connect();
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->callSync("getWifiInfoForInterfaceName:withReply:", Value::array({"lo"}), 30s).arguments,
            Value::array({nullptr}));
  const auto reply = side->callSync("getWifiInfoForInterfaceName:withReply:", Value::array({"wlan0"}), 30s);
  ASSERT_EQ(reply.status, CallStatus::Ok);
  EXPECT_EQ(reply.arguments[0].value("ssid", ""), "corp-wifi");
  EXPECT_EQ(reply.arguments[0].value("transmitRate", 0), 866);
  ASSERT_TRUE(side->send("startWifiMonitor", Value::array()));
  barrier(side);
  EXPECT_EQ(wifiSource_->delegate(), &wifi_);
  ASSERT_TRUE(side->send("stopWifiMonitor", Value::array()));
  barrier(side);
  EXPECT_EQ(wifiSource_->delegate(), nullptr);
}

TEST_F(ClientServicesTest, AServerRequestPrunesThenHandsTheNewArchiveOver) {
  for (int i = 1; i <= 3; ++i) {
    krv::testing::writeTextFile(archive("Strandway_linux_2026010100000" + std::to_string(i) + ".zip"), "old");
    setAge(archive("Strandway_linux_2026010100000" + std::to_string(i) + ".zip"), std::chrono::hours(10 - i));
  }
  archiver_->nextArchive = "Strandway_linux_20260102000000.zip";
  const auto side = connect();
  ASSERT_NE(side, nullptr);
  const size_t descriptorsBefore = openDescriptors();
  ASSERT_TRUE(side->send("serverRequestSaveApplogs", Value::array()));
  ASSERT_TRUE(waitUntil([&] { return service_.callsOf("initZiplogUploadRequest:filehandle:filePath:").size() == 1; }));
  const auto handed = service_.callsOf("initZiplogUploadRequest:filehandle:filePath:")[0];
  const std::string path = archive("Strandway_linux_20260102000000.zip");
  EXPECT_EQ(handed.arguments[0], 0);
  EXPECT_EQ(handed.arguments[2], path);
  ASSERT_EQ(handed.descriptorInodes.size(), 1u);
  EXPECT_EQ(handed.descriptorInodes[0], inodeOf(path)) << "the archive's own descriptor reached the extension";
  EXPECT_FALSE(std::filesystem::exists(archive("Strandway_linux_20260101000001.zip"))) << "the oldest goes first";
  EXPECT_TRUE(std::filesystem::exists(archive("Strandway_linux_20260101000002.zip")));
  barrier(side);
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "no descriptor is left open";
}

TEST_F(ClientServicesTest, RetentionZeroAndOldArchives) {
  krv::testing::writeTextFile(archive("Strandway_linux_old.zip"), "old");
  setAge(archive("Strandway_linux_old.zip"), std::chrono::hours(24 * 31));
  krv::testing::writeTextFile(archive("Strandway_linux_recent.zip"), "recent");
  setAge(archive("Strandway_linux_recent.zip"), std::chrono::hours(24 * 30));
  const auto side = connect();
  ASSERT_NE(side, nullptr);
  // Nothing built: the pruning still runs; a 31-day-old archive goes.
  ASSERT_TRUE(side->send("serverRequestSaveApplogs", Value::array()));
  barrier(side);
  EXPECT_FALSE(std::filesystem::exists(archive("Strandway_linux_old.zip")));
  EXPECT_TRUE(std::filesystem::exists(archive("Strandway_linux_recent.zip")));

  setRetention("0");
  archiver_->nextArchive = "Strandway_linux_new.zip";
  ASSERT_TRUE(side->send("serverRequestSaveApplogs", Value::array()));
  barrier(side);
  EXPECT_EQ(archiver_->builds, 2);
  EXPECT_TRUE(std::filesystem::is_empty(uploads_)) << "retention 0 removes every archive, the new one too";
  EXPECT_TRUE(service_.callsOf("initZiplogUploadRequest:filehandle:filePath:").empty());
}

TEST_F(ClientServicesTest, RetryAndDeleteTakeOnlyArchivesOfTheUploadsFolder) {
  krv::testing::writeTextFile(archive("Strandway_linux_good.zip"), "good");
  krv::testing::writeTextFile(env_.dir.file("Strandway_linux_outside.zip"), "outside");
  std::filesystem::create_symlink(env_.dir.file("Strandway_linux_outside.zip"), archive("Strandway_linux_link.zip"));
  krv::testing::writeTextFile(archive("notes.txt"), "not an archive");
  std::filesystem::create_directory(archive("Strandway_linux_folder.zip"));
  const auto side = connect();
  ASSERT_NE(side, nullptr);
  ASSERT_TRUE(side->send("periodicFailedLogUploadRetry", Value::array()));
  barrier(side);
  const auto retries = service_.callsOf("retryFailedUpload:filePath:");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].arguments[1], archive("Strandway_linux_good.zip"));
  EXPECT_EQ(retries[0].descriptorInodes, std::vector<ino_t>{inodeOf(archive("Strandway_linux_good.zip"))});

  for (const std::string& refused : {archive("Strandway_linux_link.zip"), uploads_ + "/../Strandway_linux_outside.zip",
                                     archive("notes.txt"), archive("Strandway_linux_folder.zip")}) {
    ASSERT_TRUE(side->send("deleteZipLogFile:", Value::array({refused})));
  }
  ASSERT_TRUE(side->send("deleteZipLogFile:", Value::array({archive("Strandway_linux_good.zip")})));
  barrier(side);
  EXPECT_EQ(env_.log.count("Error getting directory contents: "), 4u);
  EXPECT_TRUE(std::filesystem::exists(env_.dir.file("Strandway_linux_outside.zip")));
  EXPECT_TRUE(std::filesystem::is_symlink(archive("Strandway_linux_link.zip")));
  EXPECT_FALSE(std::filesystem::exists(archive("Strandway_linux_good.zip")));

  // A missing uploads folder is the one line of the retry.
  std::filesystem::remove_all(uploads_);
  ASSERT_TRUE(side->send("periodicFailedLogUploadRetry", Value::array()));
  barrier(side);
  const auto lines = env_.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error Error getting directory contents: " + uploads_), 1);
}

TEST(LogArchiveNameTest, Names) {
  const std::pair<const char*, bool> names[] = {{"Strandway_linux_20260101000000.zip", true},
                                                {"Strandway_linux_x.zip", true},
                                                {"Strandway_linux_.zip", false},
                                                {"Strandway_linux_x.zip.txt", false},
                                                {"strandway_mac_x.zip", false},
                                                {"Strandway_linux_a/b.zip", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(krv::app::isLogArchiveName(name), ok) << name;
}

}  // namespace client_services_test
