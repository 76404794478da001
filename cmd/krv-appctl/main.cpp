// krv-appctl: the scripting commands of the running application from the
// command line, over its control socket ($XDG_RUNTIME_DIR/krv-app/control.sock).
// It talks only to this user's own application: the socket's folder must be
// the user's and nobody else's to write, and the server must run as the user.
//
// Standard output carries the result: state as a stable token (with --text
// the display text, and on the next line the reason the application shows
// under it, when there is one), records as one line of JSON, nothing for the
// commands without a result. Errors go to standard error as "krv-appctl: <text>", and
// the exit status says what happened (the table is in --help).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control/app_control.h"

namespace {

using krv::app::AppControlFailure;

// The exit statuses; --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;
constexpr int kExitNotAllowed = 4;
constexpr int kExitNotConfigured = 5;

constexpr const char* kScriptCommands[] = {"connect", "disconnect", "state", "refresh", "details", "info"};

constexpr const char kUsage[] =
    "usage: krv-appctl [--text] connect|disconnect|state|refresh|details|info\n"
    "       krv-appctl --help\n"
    "\n"
    "Drives the Strandway application of this user over its control socket.\n"
    "\n"
    "  connect      connect the active profile\n"
    "  disconnect   disconnect it\n"
    "  state        the connection state: connected, connecting, awaiting-credentials\n"
    "               (a sign-in window waits for the user), disconnected, blocked,\n"
    "               disconnecting, roaming, unreachable, not-configured or\n"
    "               invalid-configuration (--text: the text the application shows,\n"
    "               and the reason it gives on the next line)\n"
    "  refresh      fetch the session details from the service\n"
    "  details      the session details last fetched, as JSON\n"
    "  info         the application's version and device identifier, as JSON\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the command failed\n"
    "  2  wrong command line\n"
    "  3  the application, or the Strandway service it needs, is not running\n"
    "  4  the command is not allowed by the server's settings\n"
    "  5  no configuration is set up\n";

int usage(FILE* to, int status) {
  std::fputs(kUsage, to);
  return status;
}

int failure(int status, const std::string& text) {
  std::fprintf(stderr, "krv-appctl: %s\n", text.c_str());
  return status;
}

int exitFor(AppControlFailure kind) {
  switch (kind) {
    case AppControlFailure::kNotConfigured: return kExitNotConfigured;
    case AppControlFailure::kNotAllowed: return kExitNotAllowed;
    case AppControlFailure::kServiceNotRunning: return kExitNotRunning;
    case AppControlFailure::kFailed: break;
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return usage(stdout, kExitOk);
    if (a == "--text") {
      text = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 1) return usage(stderr, kExitUsage);
  bool known = false;
  for (const char* name : kScriptCommands) known = known || words[0] == name;
  const auto command = krv::app::appControlCommandFromName(words[0]);
  if (!known || !command) return usage(stderr, kExitUsage);

  const std::optional<std::string> path = krv::app::appControlSocketPath();
  if (!path) {
    return failure(kExitNotRunning, "XDG_RUNTIME_DIR is not set; the application's control socket cannot be found.");
  }
  krv::app::AppControlRequest request;
  request.command = *command;
  krv::app::AppControlAnswer answer;
  const Status sent = krv::app::sendAppControlRequest(*path, request, &answer);
  if (sent == kStatusNotFound) return failure(kExitNotRunning, "The application is not running.");
  if (sent == kStatusAccessDenied) {
    return failure(kExitNotRunning, "The control socket " + *path + " is not this user's application; it is not used.");
  }
  if (failed(sent)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(sent));
    return failure(kExitFailed, std::string("The application did not answer (error ") + code + ").");
  }
  if (answer.failed) return failure(exitFor(answer.errorKind), answer.errorText);
  if (!answer.result) return kExitOk;
  const nlohmann::json& result = *answer.result;
  if (*command == krv::app::AppControlCommand::kState && result.is_object()) {
    const auto shown = result.find(text ? "text" : "state");
    if (shown != result.end() && shown->is_string()) std::printf("%s\n", shown->get_ref<const std::string&>().c_str());
    // People also read why (the line the application shows under the state).
    const auto detail = result.find("detail");
    if (text && detail != result.end() && detail->is_string()) {
      std::printf("%s\n", detail->get_ref<const std::string&>().c_str());
    }
    return kExitOk;
  }
  if (result.is_string()) {
    std::printf("%s\n", result.get_ref<const std::string&>().c_str());
  } else {
    std::printf("%s\n", result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return kExitOk;
}
