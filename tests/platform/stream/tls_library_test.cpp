// A program that ends while threads are still inside OpenSSL: with the
// library kept for the process's lifetime it exits cleanly, without a crash
// in the library's exit clean-up or per-thread state reported as leaked
// (the sanitizers' leak check runs at exit and turns a leak into a failing
// exit status).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/stream/tls_library.h"

namespace krv::platform {
namespace {

[[noreturn]] void exitWhileThreadsUseTls() {
  alarm(30);  // a child stuck in a crashed exit ends by the signal, failing the round
  if (!keepTlsLibraryForProcessLifetime()) std::_Exit(3);
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([&started] {
      started.fetch_add(1);
      for (;;) {
        // Contexts, their random generators and the thread's error queue:
        // the per-thread state the library's exit clean-up takes away.
        SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        ERR_clear_error();
      }
    }).detach();
  }
  while (started.load() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::exit(0);
}

TEST(TlsLibraryTest, AProgramEndingWhileThreadsAreInsideTheLibraryExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(exitWhileThreadsUseTls(), ::testing::ExitedWithCode(0), "") << "round " << round;
  }
}

}  // namespace
}  // namespace krv::platform
