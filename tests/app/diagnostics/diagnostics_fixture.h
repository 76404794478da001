// The support archive's test world: the model suites' world (memory profile
// store, scripted extension on the real socket, IPC sink, virtual clock,
// manual main queue) with the app group in a temporary folder, the build's
// bundle, and helpers that run an archive to its handler and script the
// extension's reply with real descriptors. Header only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostics.h"
#include "app/diagnostics/diagnostics_archive.h"
#include "platform/bundle/bundle.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/app/diagnostics/archive_reading.h"
#include "tests/app/model/model_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace krv::app::diagnostics_fixture {

namespace x = platform::xpc;
using model_fixture::Value;

struct Result {
  std::optional<std::string> path;
  std::optional<KRVError> error;
};

class DiagnosticsTest : public model_fixture::ModelTest {
 protected:
  DiagnosticsTest() {
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(krv::testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
    platform::setAppGroupRoot(dir_.file("groups"));
    service_.script("CheckPersistentConfigOption:withReply:", Value::array({0}));
    ipc_->script(kIpcResumeLogging, Value::object());
    diagnosticsBounds() = DiagnosticsBounds{};
    KRVEventLog::instance().error("test start");  // the log's file is open before any count
  }
  ~DiagnosticsTest() override {
    diagnosticsBounds() = DiagnosticsBounds{};
    platform::setAppGroupRoot("");
    platform::Bundle::setMain(nullptr);
    ::unsetenv("KRV_MANAGED_CONFIG");
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }

  void activeProfile() {
    store(record("Work", "vpn.example.org"));
    select();
    ASSERT_TRUE(model()->activeConfiguration());
  }

  // Starts an archive and pumps the main queue until its handler ran; the
  // handler's results, each call recorded.
  std::vector<Result> run(bool remote = false, uint64_t advanceMs = 0) {
    auto results = std::make_shared<std::vector<Result>>();
    KRVDiagnostics::createDiagnosticsZipWithCompletionHandler(
        [results](const std::optional<std::string>& path, const std::optional<KRVError>& error) {
          results->push_back({path, error});
        },
        remote);
    const bool done = app_service_fixture::waitUntil([&] {
      pump();
      if (advanceMs && results->empty()) advance(advanceMs);
      return !results->empty();
    });
    EXPECT_TRUE(done) << "watchdog";
    // Anything late (a second call) would show up after more turns.
    for (int i = 0; i < 20; ++i) pump();
    return *results;
  }


  // The extension answers with a dump file, a planted name and two event-log files.
  void answerWithFiles() {
    const std::string dump = dir_.file("routeTable");
    krv::testing::writeTextFile(dump, "default via 10.0.0.1\n");
    const std::string first = diagnostics_test::eventLogFile(dir_.file("logA"), 5101, 2);
    const std::string second = diagnostics_test::eventLogFile(dir_.file("logB"), 5102, 1);
    service_.handleWith("SaveDiagnosticsToZipWithReply:", [this, dump, first, second](x::Incoming& call) {
      const int fds[] = {::open(dump.c_str(), O_RDONLY | O_CLOEXEC), ::open(dump.c_str(), O_RDONLY | O_CLOEXEC),
                         ::open(first.c_str(), O_RDONLY | O_CLOEXEC), ::open(second.c_str(), O_RDONLY | O_CLOEXEC)};
      const Value files = {
          {"fileList", Value::array({{{"fileName", "routeTable.txt"}, {"fileHandle", x::fileHandleValue(0)}},
                                     {{"fileName", "../planted.txt"}, {"fileHandle", x::fileHandleValue(1)}}})},
          {"eventLog", Value::array({x::fileHandleValue(2), x::fileHandleValue(3)})}};
      replyTypesBefore_ = ipc_->types().size();
      call.reply(Value::array({files}), {fds[0], fds[1], fds[2], fds[3]});
      for (const int fd : fds) ::close(fd);
    });
  }

  krv::testing::TempDir dir_;
  size_t replyTypesBefore_ = 0;
};

}  // namespace krv::app::diagnostics_fixture
