// The profile stores no password: the session asks the application with a
// credentials dialog, and the application (krv-testapp, the program the
// install manifest names) answers it over the local service, then follows
// the connection to state 3 and reads the session details, as the real
// application does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace app_client_e2e_test {

using krv::e2e::ChildProgram;
using krv::e2e::TunnelBedE2eTest;

class AppClientE2eTest : public TunnelBedE2eTest {};

TEST_F(AppClientE2eTest, TheApplicationAnswersTheDialogOfAProfileWithoutPassword) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startForApplication(&programs));
  const std::string passwordFile = applicationPasswordFile();
  ChildProgram app(bed_.dev().name(),
                   {KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice", "--password-file",
                    passwordFile, "--until-state", "3", "--wait", "60"},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("state 3\n", std::chrono::seconds(90)))
      << app.output() << app.errors() << "\n" << eventLogText();
  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  EXPECT_FALSE(krv::e2e::holdsSanitizerReport(app.errors())) << app.errors();

  // The application answered the dialog and saw the session's details.
  const std::string seen = app.output();
  EXPECT_NE(seen.find("dialog 12 answered"), std::string::npos) << seen;
  const size_t at = seen.find("details ");
  ASSERT_NE(at, std::string::npos) << seen;
  const auto details = krv::platform::xpc::Value::parse(seen.substr(at + 8, seen.find('\n', at) - at - 8));
  EXPECT_EQ(details.value("VirtualAddress", ""), "10.77.0.5") << details.dump();
  EXPECT_NE(details.value("ConnectedServerAddress", "").find(krv::testing::kBedServiceAddress), std::string::npos)
      << details.dump();
  std::string text;
  EXPECT_EQ(controlConnectionState(&text), 3) << text;

  // Only the named application is admitted: this test program is refused.
  EXPECT_EQ(ipcConnectionState(), -1);

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace app_client_e2e_test
