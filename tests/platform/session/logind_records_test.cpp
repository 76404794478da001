#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/session/logind_records.h"

namespace {

using krv::platform::isConsoleSession;
using krv::platform::parseLogindSessionRecord;
using krv::platform::parseLoginDefsUidMin;

struct SessionCase {
  const char* what;
  std::string text;
  std::optional<uint32_t> consoleUser;  // the user the record puts at the console
};

const std::string kGraphicalTail = "ACTIVE=1\nSTATE=active\nTYPE=wayland\nSEAT=seat0\n";

TEST(LogindSessionRecordTest, DecidesWhichSessionsPutTheirUserAtTheConsole) {
  const SessionCase cases[] = {
      {"wayland in the foreground of a seat",
       "# This is private data. Do not parse.\nUID=1000\nUSER=alice\n" + kGraphicalTail, 1000},
      {"x11", "UID=1001\nACTIVE=1\nSTATE=active\nTYPE=x11\nSEAT=seat1\n", 1001},
      {"text console", "UID=1000\nACTIVE=1\nSTATE=active\nTYPE=tty\nSEAT=seat0\n", std::nullopt},
      {"background session of a switched-away user", "UID=1000\nACTIVE=0\nSTATE=online\nTYPE=x11\nSEAT=seat0\n",
       std::nullopt},
      {"no seat (remote)", "UID=1000\nACTIVE=1\nSTATE=active\nTYPE=x11\n", std::nullopt},
      {"empty seat", "UID=1000\nACTIVE=1\nSTATE=active\nTYPE=x11\nSEAT=\n", std::nullopt},
      {"closing", "UID=1000\nACTIVE=1\nSTATE=closing\nTYPE=x11\nSEAT=seat0\n", std::nullopt},
      {"no user", kGraphicalTail, std::nullopt},
      {"user id with a letter", "UID=10a0\n" + kGraphicalTail, std::nullopt},
      {"negative user id", "UID=-1\n" + kGraphicalTail, std::nullopt},
      {"reserved user id", "UID=4294967295\n" + kGraphicalTail, std::nullopt},
      {"largest user id", "UID=4294967294\n" + kGraphicalTail, 4294967294u},
      {"user id beyond 32 bits", "UID=99999999999\n" + kGraphicalTail, std::nullopt},
      {"spaces around the value", "UID= 1000\n" + kGraphicalTail, std::nullopt},
      {"carriage returns", "UID=1000\r\nACTIVE=1\r\nSTATE=active\r\nTYPE=x11\r\nSEAT=seat0\r\n", 1000},
      {"later line replaces earlier", "UID=1000\n" + kGraphicalTail + "ACTIVE=0\n", std::nullopt},
      {"no final newline", "UID=1000\nACTIVE=1\nTYPE=x11\nSEAT=seat0", 1000},
      {"empty", "", std::nullopt},
      {"key without value", "UID\nACTIVE\n=1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto session = parseLogindSessionRecord(c.text);
    const bool console = isConsoleSession(session);
    EXPECT_EQ(console, c.consoleUser.has_value()) << c.what;
    if (console && c.consoleUser) {
      EXPECT_EQ(session.uid, c.consoleUser) << c.what;
    }
  }
}

TEST(LoginDefsTest, ReadsUidMinAsTheUserDatabaseToolsDo) {
  const struct {
    const char* text;
    std::optional<uint32_t> uidMin;
  } cases[] = {
      {"UID_MIN 1000\n", 1000},
      {"MAIL_DIR /var/mail\nUID_MIN\t\t\t  500\nUID_MAX 60000\n", 500},
      {"  UID_MIN 1001", 1001},
      {"#UID_MIN 10\n", std::nullopt},
      {"SYS_UID_MIN 101\n", std::nullopt},
      {"UID_MINIMUM 5\n", std::nullopt},
      {"UID_MIN 0x3E8\n", 1000},
      {"UID_MIN 0750\n", 488},
      {"UID_MIN 0\n", 0},
      {"UID_MIN \"1002\"\n", 1002},
      {"UID_MIN\n", std::nullopt},
      {"UID_MIN abc\n", std::nullopt},
      {"UID_MIN 08\n", std::nullopt},
      {"UID_MIN 99999999999\n", std::nullopt},
      {"UID_MIN 1000\nUID_MIN 2000\n", 2000},
      {"UID_MIN 1000\nUID_MIN junk\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLoginDefsUidMin(c.text), c.uidMin) << c.text;
}

}  // namespace
