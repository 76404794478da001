#include "tests/support/private_roots.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace krv::testing {
namespace {

std::string& privateRootsFolder() {
  static std::string folder;
  return folder;
}
pid_t g_owner = 0;

// At exit of the program that made the folder (a forked child that exits
// leaves it to its parent).
void removePrivateRoots() {
  std::error_code ignored;
  if (::getpid() == g_owner && !privateRootsFolder().empty()) {
    std::filesystem::remove_all(privateRootsFolder(), ignored);
  }
}

}  // namespace

void usePrivateMachineRoots() {
  char pattern[] = "/tmp/krv-test-roots-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  privateRootsFolder() = pattern;
  g_owner = ::getpid();
  std::atexit(removePrivateRoots);
  const struct {
    const char* variable;
    const char* folder;
  } roots[] = {{"KRV_KEYCHAIN_ROOT", "keychain"}, {"KRV_APP_GROUP_ROOT", "app-groups"}, {"KRV_LOGIND_ROOT", "logind"}};
  for (const auto& root : roots) {
    const char* set = std::getenv(root.variable);
    if (set && *set) continue;
    const std::string path = privateRootsFolder() + "/" + root.folder;
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    ::setenv(root.variable, path.c_str(), 1);
  }
}

}  // namespace krv::testing
