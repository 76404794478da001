// A fresh machine: /run/krv does not exist and nothing names the control
// socket (no KRV_PROVIDER_SOCKET). The daemon makes /run/krv (root, 0755)
// and serves krv-vpnctl at the default path /run/krv/provider.sock. Runs in
// a private mount namespace with its own /run, so the host's stays as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace fresh_machine_e2e_test {

using krv::e2e::ChildProgram;
using krv::e2e::TunnelBedE2eTest;

class FreshMachineE2eTest : public TunnelBedE2eTest {};

TEST_F(FreshMachineE2eTest, TheDaemonMakesRunKrvAndServesTheDefaultControlSocket) {
  struct stat hostBefore{};
  const bool hostHadRunKrv = stat("/run/krv", &hostBefore) == 0;
  krv::testing::writeTextFile(files_.file("install.manifest"), "ApplicationPath=" KRV_TESTAPP_PATH "\n");
  // In a mount namespace of its own: an empty /run, the daemon started with
  // the test's roots but no control socket path, krv-vpnctl asking it at
  // the default path, then the daemon stopped: only while its pid still has
  // the start time it had (field 22 of /proc/PID/stat), as the shell reaps a
  // daemon that ended and its pid may be another process's by then.
  const std::string env = "KRV_APP_GROUP_ROOT='" + root() + "' KRV_KEYCHAIN_ROOT='" + keychainRoot() +
                          "' KRV_INSTALL_MANIFEST='" + files_.file("install.manifest") + "'";
  const std::string script =
      "mount -t tmpfs -o mode=0755 tmpfs /run || exit 90\n"
      "test ! -e /run/krv || exit 91\n"
      "started() { sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -d' ' -f20; }\n"
      "env -u KRV_PROVIDER_SOCKET -u KRV_SERVICE_ROOT " + env + " " KRV_EXTENSIOND_PATH " & daemon=$!\n"
      "daemon_started=$(started $daemon)\n"
      "i=0; while [ ! -S /run/krv/provider.sock ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
      "echo \"folder $(stat -c '%U %a' /run/krv)\"\n"
      "env -u KRV_PROVIDER_SOCKET " + env + " " KRV_VPNCTL_PATH " status; echo \"status=$?\"\n"
      "env -u KRV_PROVIDER_SOCKET " + env + " " KRV_VPNCTL_PATH " list; echo \"list=$?\"\n"
      "[ \"$(started $daemon)\" = \"$daemon_started\" ] && kill -TERM $daemon; wait $daemon; echo \"daemon=$?\"\n";
  krv::testing::writeTextFile(files_.file("fresh.sh"), script);
  ChildProgram shell(bed_.dev().name(),
                     {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", files_.file("fresh.sh")},
                     {}, files_.file("fresh"));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (shell.running() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int status = shell.stop(SIGKILL);
  const std::string out = shell.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << shell.errors();
  EXPECT_NE(out.find("folder root 755\n"), std::string::npos) << out << shell.errors();
  EXPECT_NE(out.find("provider Stopped State"), std::string::npos) << out << shell.errors();
  EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon=0\n"), std::string::npos) << out << shell.errors();
  EXPECT_FALSE(krv::e2e::holdsSanitizerReport(shell.errors())) << shell.errors();
  // The host's /run/krv is as it was.
  struct stat hostAfter{};
  EXPECT_EQ(stat("/run/krv", &hostAfter) == 0, hostHadRunKrv);
  if (hostHadRunKrv) {
    EXPECT_EQ(hostAfter.st_ino, hostBefore.st_ino);
  }
}

}  // namespace fresh_machine_e2e_test
