// krv-appctl: the scripting commands of the running application from the
// command line, over its control socket ($XDG_RUNTIME_DIR/krv-app/control.sock).
//
//   krv-appctl connect|disconnect|state|refresh|details|info
//
// Exit 0 with the result on standard output: the state as text, records as
// one line of JSON, nothing for the commands without a result. Exit 1 with
// "<error number> <text>" on standard error when the command failed or the
// application cannot be reached; 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "client/qz/osx/TessaruClient/control/app_control.h"

namespace {

constexpr const char* kScriptCommands[] = {"connect", "disconnect", "state", "refresh", "details", "info"};

int usage() {
  std::fprintf(stderr, "usage: krv-appctl connect|disconnect|state|refresh|details|info\n");
  return 2;
}

int failure(int number, const std::string& text) {
  std::fprintf(stderr, "%d %s\n", number, text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  bool known = false;
  for (const char* name : kScriptCommands) known = known || std::strcmp(argv[1], name) == 0;
  const auto command = krv::app::appControlCommandFromName(argv[1]);
  if (!known || !command) return usage();

  const std::optional<std::string> path = krv::app::appControlSocketPath();
  if (!path) return failure(-1, "XDG_RUNTIME_DIR is not set; the application's control socket cannot be found.");
  krv::app::AppControlRequest request;
  request.command = *command;
  krv::app::AppControlAnswer answer;
  const Status sent = krv::app::sendAppControlRequest(*path, request, &answer);
  if (sent == kStatusNotFound) return failure(-1, "The application is not running.");
  if (failed(sent)) return failure(-1, std::string("The application did not answer: ") + statusName(sent));
  if (answer.failed) return failure(answer.errorNumber, answer.errorText);
  if (answer.result) {
    if (answer.result->is_string()) {
      std::printf("%s\n", answer.result->get<std::string>().c_str());
    } else {
      std::printf("%s\n", answer.result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
  }
  return 0;
}
