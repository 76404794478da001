// The control socket under threads: eight clients at once while a start is
// being handled. The start holds its handler until the others are through;
// six status clients are answered meanwhile, and one client that trickles
// its request is refused at the deadline without holding anyone up. Then
// the start is answered and the server stops with nothing left running.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "system_vpn/provider_control.h"
#include "tests/fixtures/temp_dir.h"

namespace provider_control_race_test {

using namespace krv::netext;

TEST(ProviderControlRace, EightClientsWhileAStartRuns) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("run/provider.sock");
  std::mutex mu;
  std::condition_variable changed;
  bool startEntered = false;
  bool releaseStart = false;
  std::atomic<int> statuses{0};
  auto server = ProviderControlServer::create(
      path,
      [&](const ProviderControlRequest& r) {
        ProviderControlResponse answer;
        if (r.command == ControlCommand::kStart) {
          std::unique_lock<std::mutex> lock(mu);
          startEntered = true;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(30), [&] { return releaseStart; });
          answer.providerState = "Started State";
        } else {
          ++statuses;
          answer.providerState = "Starting State";
        }
        return answer;
      },
      nullptr, 200);
  ASSERT_TRUE(server);

  std::thread starter([&] {
    ProviderControlRequest start;
    start.command = ControlCommand::kStart;
    start.profile = "Work";
    ProviderControlResponse response;
    EXPECT_EQ(sendProviderControlRequest(path, start, &response), kStatusSuccess);
    EXPECT_EQ(response.providerState, "Started State");
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return startEntered; }));
  }
  std::thread slow([&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char header[4] = {0, 0, 0, 20};
    for (char c : header) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    ::close(fd);
  });
  std::vector<std::thread> askers;
  for (int i = 0; i < 6; ++i) {
    askers.emplace_back([&] {
      ProviderControlResponse response;
      EXPECT_EQ(sendProviderControlRequest(path, ProviderControlRequest{}, &response), kStatusSuccess);
      EXPECT_EQ(response.providerState, "Starting State");
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(statuses.load(), 6);  // all answered while the start still runs
  slow.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    releaseStart = true;
  }
  changed.notify_all();
  starter.join();
  server.reset();
}

}  // namespace provider_control_race_test
