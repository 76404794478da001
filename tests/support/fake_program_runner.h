// A stand-in for the programs the platform layers run: every run is
// recorded (argument vector and standard input), and a handler the test sets
// answers it (by default: exit status 0, no output). FakeResolvconf plays
// resolvconf on top of it: the records by name, "-a" storing its input, "-d"
// deleting, and an exit status a test plants for one command.
// Header only, so that only the suites that use it link the netext layer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/netext/program_runner.h"

namespace krv::testing {

class FakeProgramRunner : public netext::ProgramRunner {
 public:
  struct Run {
    std::vector<std::string> argv;
    std::string input;
  };
  std::vector<Run> runs;
  std::function<netext::ProgramOutcome(const Run&)> handler;

  netext::ProgramOutcome run(const std::vector<std::string>& argv, const std::string& input) override {
    runs.push_back({argv, input});
    if (handler) return handler(runs.back());
    netext::ProgramOutcome done;
    done.started = true;
    done.exitCode = 0;
    return done;
  }
};

class FakeResolvconf final : public FakeProgramRunner {
 public:
  std::map<std::string, std::string> records;
  // The command ("-a" or "-d") that fails next (once), and its exit status and message.
  std::string failCommand;
  int failStatus = 1;
  std::string failOutput = "resolvconf: Error: update failed";
  // "-a" stores the record before its update fails, as resolvconf does.
  bool failAfterStoring = true;

  FakeResolvconf() {
    handler = [this](const Run& run) {
      netext::ProgramOutcome outcome;
      outcome.started = true;
      outcome.exitCode = 0;
      if (run.argv.size() != 3) {
        outcome.exitCode = 99;
        return outcome;
      }
      const std::string& command = run.argv[1];
      const std::string& name = run.argv[2];
      const bool failing = failCommand == command;
      if (failing) failCommand.clear();
      if (command == "-a" && (!failing || failAfterStoring)) records[name] = run.input;
      if (command == "-d" && !failing) records.erase(name);
      if (failing) {
        outcome.exitCode = failStatus;
        outcome.output = failOutput;
      }
      return outcome;
    };
  }
};

}  // namespace krv::testing
