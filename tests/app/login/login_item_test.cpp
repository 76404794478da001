// The autostart entry appears and goes in a temporary XDG_CONFIG_HOME, and
// each outcome is logged.
#include "app/login/login_item.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fixtures/app_log_capture.h"

namespace login_item_test {

using krv::app::KRVLoginItemHelper;

class LoginItemTest : public ::testing::Test {
 protected:
  LoginItemTest() { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }
  ~LoginItemTest() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::string entryPath() const { return config_.path() + "/autostart/krv-app.desktop"; }

  krv::testing::TempDir config_;
  krv::testing::AppLogCapture log_;
};

TEST_F(LoginItemTest, TheEntryAppearsAndGoes) {
  KRVLoginItemHelper::enable(true);
  std::ifstream file(entryPath());
  std::stringstream text;
  text << file.rdbuf();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(text.str(), KRVLoginItemHelper::desktopEntry(self));
  EXPECT_NE(text.str().find("Exec=\"" + self + "\"\n"), std::string::npos) << text.str();
  KRVLoginItemHelper::enable(false);
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
  KRVLoginItemHelper::enable(false);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"Info Successfully registered login item. enabled: true",
                                                    "Info Successfully registered login item. enabled: false",
                                                    "Info Successfully registered login item. enabled: false"}));
}

TEST_F(LoginItemTest, AFailedRegistrationWritesBothErrorLines) {
  krv::testing::writeTextFile(config_.path() + "/autostart", "a file where the folder belongs");
  KRVLoginItemHelper::enable(true);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error Error registering SMAppService ")) << lines[0];
  EXPECT_EQ(lines[1], "Error Error registering login item. enabled: true");
}

TEST(LoginItemEntryTest, ReservedCharactersOfThePathAreEscaped) {
  EXPECT_NE(KRVLoginItemHelper::desktopEntry("/opt/my \"app\"/$bin").find("Exec=\"/opt/my \\\\\"app\\\\\"/\\\\$bin\"\n"),
            std::string::npos);
}

}  // namespace login_item_test
