// Entry point of every test program.
#include <gmock/gmock.h>

#include <csignal>

#include "platform/stream/tls_library.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/private_roots.h"

int main(int argc, char** argv) {
  // Connection threads of a test may still be finishing when the program ends.
  krv::platform::keepTlsLibraryForProcessLifetime();
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // No test reads or writes the machine's own state folders.
  krv::testing::usePrivateMachineRoots();
  ::testing::InitGoogleMock(&argc, argv);
  krv::testing::installTestCaseBound();
  return RUN_ALL_TESTS();
}
