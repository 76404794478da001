// The extension's reply against the archive's reply bound: the reply arrives
// on the connection's thread while the test's thread runs the bound's timer
// in virtual time. Whichever wins, the handler runs exactly once, every
// descriptor of the reply is closed (also a reply that came too late), and
// the extension's snapshot is ended with IPC 6 whenever a reply came.
#include <chrono>
#include <thread>

#include "tests/app/diagnostics/diagnostics_fixture.h"

namespace krv::app {
namespace {

using diagnostics_fixture::DiagnosticsTest;
using diagnostics_fixture::Value;
namespace x = platform::xpc;
using diagnostics_test::openDescriptorsOf;

TEST_F(DiagnosticsTest, TheReplyAndTheBoundRaceToOneAnswer) {
  activeProfile();
  startXpcClient();
  const std::string dump = dir_.file("dump");
  krv::testing::writeTextFile(dump, "x");
  std::atomic<int> replies{0};
  service_.handleWith("SaveDiagnosticsToZipWithReply:", [&](x::Incoming& call) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (replies.load() % 5)));
    const int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    const Value files = {{"fileList", Value::array({{{"fileName", "dump.txt"}, {"fileHandle", x::fileHandleValue(0)}}})}};
    call.reply(Value::array({files}), {fd});
    ::close(fd);
    ++replies;
  });
  int timedOut = 0;
  for (int round = 0; round < 10; ++round) {
    const int repliesBefore = replies.load();
    // 1, 21 or 41 ms of virtual time, a millisecond per turn of the wait: the
    // reply comes sometimes before the bound and sometimes after it.
    diagnosticsBounds().replyBound = std::chrono::milliseconds((round % 3) * 20 + 1);
    const auto results = run(false, 1);
    ASSERT_EQ(results.size(), 1u) << "round " << round;
    if (results[0].error) ++timedOut;
    // Let a late reply land and be closed before the next round.
    ASSERT_TRUE(app_service_fixture::waitUntil([&] {
      pump();
      return replies.load() > repliesBefore;
    }));
    for (int i = 0; i < 50; ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RecordProperty("timed_out_rounds", timedOut);
  // Every reply, in time or late, ends the snapshot; a late one is handled on
  // the connection's thread, so wait for it (the bound is a watchdog).
  const auto resumes = [&] {
    int n = 0;
    for (const int type : ipc_->types()) n += type == kIpcResumeLogging;
    return n;
  };
  EXPECT_TRUE(app_service_fixture::waitUntil([&] {
    pump();
    return resumes() == replies.load();
  })) << resumes() << " of " << replies.load() << " replies ended the snapshot (" << timedOut << " rounds timed out)";
  // And every descriptor they carried is closed. Counted by the file they
  // name: the process's other descriptors come and go on their own (the
  // service's check of a new peer reads /proc), so a count of all of them
  // taken before the rounds is no baseline.
  EXPECT_TRUE(app_service_fixture::waitUntil([&] {
    pump();
    return openDescriptorsOf(dump) == 0;
  })) << openDescriptorsOf(dump) << " descriptors of the dump still open";
}

}  // namespace
}  // namespace krv::app
