#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sysinfo/process_table.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using krv::platform::getProcessTable;
using krv::platform::parseProcStatusEffectiveUid;
using krv::platform::parseProcStatStartTime;
using krv::platform::processExecutablePath;
using krv::platform::processStartTime;
using krv::platform::ProcessRecord;
using krv::testing::TempDir;
using krv::testing::writeTextFile;

std::string statusText(const std::string& name, const std::string& uidLine) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\n" + uidLine +
         "\nGid:\t0\t0\t0\t0\n";
}

TEST(ProcessTableTest, FindsThisProcessWithItsCommandNameAndEffectiveUser) {
  char name[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
  const auto table = getProcessTable();
  const auto self = std::find_if(table.begin(), table.end(),
                                 [](const ProcessRecord& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->command, name);
  EXPECT_EQ(self->euid, ::geteuid());
  // One record per process: this program's other threads are not listed.
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const ProcessRecord& p) { return p.pid == ::getpid(); }),
            1);
}

TEST(ProcessTableTest, ProcessesThatEndDuringTheScanAreLeftOut) {
  TempDir proc;
  writeTextFile(proc.file("1/comm"), "systemd\n");
  writeTextFile(proc.file("1/status"), statusText("systemd", "Uid:\t0\t0\t0\t0"));
  writeTextFile(proc.file("4242/comm"), "gnome shell\n");  // command names may hold spaces
  writeTextFile(proc.file("4242/status"), statusText("gnome shell", "Uid:\t1000\t1001\t1001\t1001"));
  ASSERT_TRUE(std::filesystem::create_directories(proc.file("77")));  // ended: its files are gone
  writeTextFile(proc.file("78/comm"), "half\n");                      // ended between the two reads
  writeTextFile(proc.file("79/status"), statusText("nocomm", "Uid:\t5\t5\t5\t5"));
  writeTextFile(proc.file("80/comm"), "odd\n");
  writeTextFile(proc.file("80/status"), "Name:\todd\n");  // no user line
  writeTextFile(proc.file("self/comm"), "link\n");         // not a process number
  writeTextFile(proc.file("0042/comm"), "padded\n");
  writeTextFile(proc.file("0042/status"), statusText("padded", "Uid:\t0\t0\t0\t0"));
  writeTextFile(proc.file("net/dev"), "");

  auto table = getProcessTable(proc.path());
  std::sort(table.begin(), table.end(), [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
  EXPECT_EQ(table, (std::vector<ProcessRecord>{{1, 0, "systemd"}, {4242, 1001, "gnome shell"}}));
}

TEST(ProcessTableTest, AnUnreadableTableIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(getProcessTable(dir.file("no-proc")).empty());
}

TEST(ProcessTableTest, StatusUserLineGivesTheEffectiveUser) {
  const struct {
    const char* text;
    std::optional<uint32_t> euid;
  } cases[] = {
      {"Name:\tx\nUid:\t1000\t0\t1000\t1000\nGid:\t0\t0\t0\t0\n", 0u},
      {"Uid:\t0\t4294967295\t0\t0", 4294967295u},
      {"Uid: 1 2 3 4\n", 2u},
      {"Uid:\t1000\n", std::nullopt},
      {"Uid:\t1000\t\n", std::nullopt},
      {"Uid:\t1000\t12x\t0\t0\n", std::nullopt},
      {"Uid:\t1000\t-1\t0\t0\n", std::nullopt},
      {"Uid:\t1\t4294967296\t0\t0\n", std::nullopt},
      {"Gid:\t1\t2\t3\t4\n", std::nullopt},
      {"Name:\tUid:\t1\t2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcStatusEffectiveUid(c.text), c.euid) << c.text;
}

TEST(ProcessTableTest, ExecutablePathIsTheKernelsLinkText) {
  TempDir proc;
  ASSERT_TRUE(std::filesystem::create_directories(proc.file("12")));
  std::filesystem::create_symlink("/usr/bin/gnome-shell (deleted)", proc.file("12/exe"));
  EXPECT_EQ(processExecutablePath(12, proc.path()), "/usr/bin/gnome-shell (deleted)");
  EXPECT_EQ(processExecutablePath(13, proc.path()), std::nullopt);
  EXPECT_EQ(processExecutablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ProcessTableTest, StartTimeOfAStatText) {
  struct StatCase {
    const char* text;
    std::optional<uint64_t> start;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n";
  const std::string plain = "42 (curl)" + tail;
  const std::string tricky = "42 (a) (b c) d)" + tail;
  const StatCase cases[] = {
      {plain.c_str(), 987654},
      {tricky.c_str(), 987654},                          // the last ')' ends the command
      {"42 (curl) S 1 2 3", std::nullopt},               // cut short
      {"42 curl S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5", std::nullopt},  // no command
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12a4", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseProcStatStartTime(c.text), c.start);
  }
}

TEST(ProcessTableTest, StartTimeOfThisProcessAndOfNone) {
  const auto started = processStartTime(::getpid());
  ASSERT_TRUE(started);
  EXPECT_EQ(processStartTime(::getpid()), started) << "a process keeps its start time";
  EXPECT_EQ(processStartTime(0), std::nullopt);
  EXPECT_EQ(processStartTime(-1), std::nullopt);
  TempDir empty;
  EXPECT_EQ(processStartTime(::getpid(), empty.path()), std::nullopt) << "no such process under that root";
}

}  // namespace
