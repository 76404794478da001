// ProgramRunner: runs a program of the machine with a fixed argument vector
// (never through a shell), text on its standard input, and its output
// collected. SpawnProgramRunner is the real one; tests drive their own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace krv::netext {

struct ProgramOutcome {
  bool started = false;
  int exitCode = -1;   // -1 when it ended by a signal (or was killed at the time limit)
  std::string output;  // standard output and error together, at most 16 KiB
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // argv[0] is the program's absolute path.
  virtual ProgramOutcome run(const std::vector<std::string>& argv, const std::string& input) = 0;
};

// posix_spawn with the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin and
// LC_ALL=C, working folder "/", no descriptors but the three pipes, no
// blocked or ignored signals, in a process group of its own; a program still
// running after `limit` is killed with its group.
class SpawnProgramRunner final : public ProgramRunner {
 public:
  explicit SpawnProgramRunner(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}
  ProgramOutcome run(const std::vector<std::string>& argv, const std::string& input) override;

 private:
  const std::chrono::milliseconds limit_;
};

}  // namespace krv::netext
