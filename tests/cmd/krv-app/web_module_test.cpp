// krv-app and its SAML window's module (krv-app-web.so): the program starts
// without QtWebEngine mapped; the module lies where the program looks for it
// (<program folder>/../lib/krv); and every symbol of the application's
// namespace that the module leaves to the program is one krv-app offers, so
// the module loads at the first SAML prompt (a symbol the program does not
// link would make every SAML prompt unusable).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// The symbols `nm -D <options> <file>` lists (the last column).
std::set<std::string> dynamicSymbols(const std::string& options, const std::string& file) {
  std::set<std::string> symbols;
  const std::string command = "nm -D " + options + " '" + file + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::istringstream fields(line);
    std::string field, last;
    while (fields >> field) last = field;
    if (!last.empty()) symbols.insert(last);
  }
  ::pclose(out);
  return symbols;
}

TEST(KrvAppWebModule, LiesWhereTheProgramLooksAndFindsEverySymbolItNeedsInIt) {
  namespace fs = std::filesystem;
  const fs::path expected = fs::path(KRV_APP_PATH).parent_path() / ".." / "lib" / "krv" / "krv-app-web.so";
  ASSERT_TRUE(fs::exists(expected)) << expected;
  EXPECT_TRUE(fs::equivalent(expected, KRV_APP_WEB_MODULE_PATH));

  const std::set<std::string> needed = dynamicSymbols("--undefined-only", KRV_APP_WEB_MODULE_PATH);
  const std::set<std::string> offered = dynamicSymbols("--defined-only", KRV_APP_PATH);
  ASSERT_FALSE(needed.empty());
  size_t fromTheApplication = 0;
  for (const std::string& symbol : needed) {
    if (symbol.find("3krv") == std::string::npos) continue;  // Qt's and the system's
    ++fromTheApplication;
    EXPECT_TRUE(offered.count(symbol)) << symbol << " is not offered by krv-app";
  }
  EXPECT_GT(fromTheApplication, 0u);
}

TEST(KrvAppWebModule, TheProgramStartsWithoutTheWebEngine) {
  krv::testing::TempDir dir;
  const std::string run = dir.file("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  std::vector<std::string> env = {"HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + run,
                                  "XDG_DATA_HOME=" + dir.file("data"), "XDG_CONFIG_HOME=" + dir.file("config"),
                                  "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KRV_APP_PATH), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, KRV_APP_PATH, nullptr, nullptr, argv, envp.data()), 0);
  // Linked libraries are mapped before main runs; the maps are read once the
  // program serves its control socket.
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  bool ended = false;
  while (!std::filesystem::exists(run + "/krv-app/control.sock") && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, nullptr, WNOHANG) != 0;
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream mapsFile("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream maps;
  maps << mapsFile.rdbuf();
  if (!ended) {  // once reaped, its pid may be another process's
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(std::filesystem::exists(run + "/krv-app/control.sock")) << "krv-app did not start";
  EXPECT_NE(maps.str().find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(maps.str().find("libQt6WebEngine"), std::string::npos);
}

}  // namespace
