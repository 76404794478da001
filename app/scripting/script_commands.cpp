#include "app/scripting/script_commands.h"

#include <condition_variable>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "app/status/display_status.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "core/process_slot.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {

using json = nlohmann::json;

std::mutex& lastDetailsMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<KRVLocalizedSessionDetails>& lastDetailsSlot() {
  static std::optional<KRVLocalizedSessionDetails> slot;
  return slot;
}

ProcessSlot<AppLaunchRequests>& launchSlot() {
  static ProcessSlot<AppLaunchRequests> slot;
  return slot;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return std::string();
  }
  return text;
}

std::shared_ptr<const json> makeResult(json value) { return std::make_shared<const json>(std::move(value)); }

// Connect and disconnect: the same checks around the model's operation.
template <typename Operation>
std::shared_ptr<const json> runGuarded(Operation operation,
                                       const std::function<void(AppControlFailure, const std::string&)>& fail) {
  const auto model = KRVVPNConnection::instance();
  if (!model->isConfigured()) {
    fail(AppControlFailure::kNotConfigured, Localizations::ScriptErrNotConfigured());
  } else if (!KRVAppSettings::allowApiControl()) {
    // Says which setting is missing and what gets it.
    fail(AppControlFailure::kNotAllowed, KRVAppSettings::apiControlSettingReceived()
                                             ? Localizations::ScriptErrNotAllowedByServer()
                                             : Localizations::ScriptErrNotAllowedYet());
  } else if (!operation(*model)) {
    if (!model->isServiceRunning()) {
      fail(AppControlFailure::kServiceNotRunning, Localizations::ErrorServiceNotRunning());
    } else {
      fail(AppControlFailure::kFailed, Localizations::ScriptErrCommandFailed());
    }
  }
  return nullptr;
}

std::unique_ptr<KRVScriptCommand> commandFor(AppControlCommand command) {
  switch (command) {
    case AppControlCommand::kConnect: return std::make_unique<KRVConnectCommand>();
    case AppControlCommand::kDisconnect: return std::make_unique<KRVDisconnectCommand>();
    case AppControlCommand::kState: return std::make_unique<KRVStateCommand>();
    case AppControlCommand::kRefresh: return std::make_unique<KRVStatusDetailsRefreshCommand>();
    case AppControlCommand::kDetails: return std::make_unique<KRVStatusDetailsCommand>();
    case AppControlCommand::kInfo: return std::make_unique<KRVClientInfoCommand>();
    default: return nullptr;
  }
}

AppControlAnswer failure(const std::string& text) {
  AppControlAnswer answer;
  answer.failed = true;
  answer.errorNumber = -1;
  answer.errorText = text;
  return answer;
}

struct StateToken {
  int32_t state;
  const char* token;
};

constexpr StateToken kStateTokens[] = {
    {KRVConnectionDisplayStateConnected, "connected"},
    {KRVConnectionDisplayStateConnecting, "connecting"},
    {KRVConnectionDisplayStateNotConnected, "disconnected"},
    {KRVConnectionDisplayStateDisconnectedBlocked, "blocked"},
    {KRVConnectionDisplayStateDisconnecting, "disconnecting"},
    {KRVConnectionDisplayStateRoaming, "roaming"},
    {KRVConnectionDisplayStateServerUnreachable, "unreachable"},
    {KRVConnectionDisplayStateNotConfigured, "not-configured"},
    {KRVConnectionDisplayStateInvalidConfiguration, "invalid-configuration"},
};

// Runs on the main queue.
AppControlAnswer perform(const AppControlRequest& request) {
  if (request.command == AppControlCommand::kReopen || request.command == AppControlCommand::kOpenUrl) {
    const std::shared_ptr<AppLaunchRequests> launch = launchSlot().get();
    if (!launch) return failure("The application does not take this request yet.");
    if (request.command == AppControlCommand::kReopen) {
      launch->reopen();
    } else {
      launch->openURL(request.url);
    }
    return AppControlAnswer{};
  }
  const std::unique_ptr<KRVScriptCommand> command = commandFor(request.command);
  AppControlAnswer answer;
  answer.result = command->performDefaultImplementation();
  if (command->scriptErrorNumber() != 0) {
    answer.failed = true;
    answer.errorNumber = command->scriptErrorNumber();
    answer.errorText = command->scriptErrorString().value_or(std::string());
    answer.errorKind = command->scriptErrorKind();
  } else if (request.command == AppControlCommand::kState) {
    // Scripts read the token; people read the text.
    const auto* state = static_cast<const KRVStateCommand*>(command.get());
    const KRVDisplayStatus shown = KRVDisplayStatus::currentDisplayStatus();
    // A connect that waits for the user's sign-in has a token of its own.
    const bool awaiting = state->displayState() == KRVConnectionDisplayStateConnecting && shown.awaitingCredentials;
    json record{{"state", awaiting ? kAwaitingCredentialsToken : connectionStateToken(state->displayState())},
                {"text", answer.result ? *answer.result : json("")}};
    // The line the popover shows under the state (why it is not connected).
    if (shown.statusDetail && !shown.statusDetail->empty()) record["detail"] = *shown.statusDetail;
    if (shown.disconnectReason) record["reason"] = *shown.disconnectReason;
    answer.result = makeResult(std::move(record));
  }
  return answer;
}

}  // namespace

const char* connectionStateToken(int32_t displayState) {
  for (const StateToken& t : kStateTokens) {
    if (t.state == displayState) return t.token;
  }
  return "unknown";
}

void KRVScriptCommand::fail(AppControlFailure kind, const std::string& text) {
  setScriptErrorNumber(-1);
  setScriptErrorString(text);
  errorKind_ = kind;
}

std::shared_ptr<const json> KRVConnectCommand::performDefaultImplementation() {
  return runGuarded([](KRVVPNConnection& model) { return model.connect(); },
                    [this](AppControlFailure kind, const std::string& text) { fail(kind, text); });
}

std::shared_ptr<const json> KRVDisconnectCommand::performDefaultImplementation() {
  return runGuarded([](KRVVPNConnection& model) { return model.disconnect(); },
                    [this](AppControlFailure kind, const std::string& text) { fail(kind, text); });
}

std::shared_ptr<const json> KRVStateCommand::performDefaultImplementation() {
  displayState_ = KRVVPNConnection::instance()->connectionDisplayState();
  return makeResult(KRVDisplayStatus::displayStringForConnectionState(displayState_).value_or(std::string()));
}

std::shared_ptr<const json> KRVStatusDetailsRefreshCommand::performDefaultImplementation() {
  const auto model = KRVVPNConnection::instance();
  if (!model->isConfigured()) {
    fail(AppControlFailure::kNotConfigured, Localizations::ScriptErrNotConfigured());
    return nullptr;
  }
  if (!model->isConnectionActive()) {
    KRVStatusDetailsCommand::setLastSessionDetails(std::nullopt);
    return nullptr;
  }
  KRVError error;
  const bool sent = KRVAppIpc::requestSessionDetails(&error, [](const json& reply) {
    if (reply.is_object()) {
      KRVStatusDetailsCommand::setLastSessionDetails(KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(reply));
    }
  });
  if (!sent) fail(AppControlFailure::kFailed, Localizations::ScriptErrCommandFailed());
  return nullptr;
}

std::shared_ptr<const json> KRVStatusDetailsCommand::performDefaultImplementation() {
  const auto model = KRVVPNConnection::instance();
  if (!model->isConfigured()) {
    fail(AppControlFailure::kNotConfigured, Localizations::ScriptErrNotConfigured());
    return nullptr;
  }
  // The details of a session whose service went away are nobody's.
  if (!model->isServiceRunning()) setLastSessionDetails(std::nullopt);
  const std::optional<KRVLocalizedSessionDetails> details = lastSessionDetails();
  if (!model->isConnectionActive() || !details) return nullptr;
  json record = json::object();
  record["timestamp"] = rfc3339(details->timestamp);
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"server", &details->serverAddress},     {"vip", &details->virtualAddress},
      {"interface", &details->networkType},    {"network", &details->networkName},
      {"speed", &details->interfaceSpeed},     {"pop", &details->localAddress},
      {"policy", &details->policy},            {"encryption", &details->encryptionType},
      {"compression", &details->compressionState},
  };
  for (const auto& [key, value] : fields) {
    if (*value) record[key] = **value;
  }
  return makeResult(std::move(record));
}

std::optional<KRVLocalizedSessionDetails> KRVStatusDetailsCommand::lastSessionDetails() {
  std::lock_guard<std::mutex> g(lastDetailsMutex());
  return lastDetailsSlot();
}

void KRVStatusDetailsCommand::setLastSessionDetails(std::optional<KRVLocalizedSessionDetails> details) {
  std::lock_guard<std::mutex> g(lastDetailsMutex());
  lastDetailsSlot() = std::move(details);
}

std::shared_ptr<const json> KRVClientInfoCommand::performDefaultImplementation() {
  json record = {{"version", kProductVersion}};
  if (const auto pid = KRVDatapipeSettings::getPid()) record["pid"] = *pid;
  return makeResult(std::move(record));
}

void setAppLaunchRequests(std::shared_ptr<AppLaunchRequests> requests) { launchSlot().set(std::move(requests)); }

namespace {

// Runs the request on the main queue and waits for its answer until
// `giveUp`; a request the main queue has not reached by then (or when the
// server stops) is withdrawn and answered as failed. `fetchDetails` (may be
// null) is set when the details were asked for while connected but none have
// been fetched yet.
AppControlAnswer runOnMainQueue(const AppControlRequest& request, std::chrono::steady_clock::time_point giveUp,
                                const std::atomic<bool>& stopping, bool* fetchDetails) {
  // Who has the request: still queued, taken by the main queue, or
  // withdrawn by this handler (then the main queue must not run it).
  enum class Turn { kQueued, kRunning, kWithdrawn };
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    Turn turn = Turn::kQueued;
    std::optional<AppControlAnswer> answer;
    bool fetchDetails = false;
  };
  const auto pending = std::make_shared<Pending>();
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  const Status queued = dispatcher ? dispatcher->mainQueue()->async([pending, request] {
    {
      std::lock_guard<std::mutex> g(pending->mu);
      if (pending->turn == Turn::kWithdrawn) return;
      pending->turn = Turn::kRunning;
    }
    AppControlAnswer answer = perform(request);
    // Only a connected session has details to fetch (as the Status tab asks).
    const bool fetch = request.command == AppControlCommand::kDetails && !answer.failed && !answer.result &&
                       KRVVPNConnection::instance()->connectionDisplayState() == KRVConnectionDisplayStateConnected;
    std::lock_guard<std::mutex> g(pending->mu);
    pending->answer = std::move(answer);
    pending->fetchDetails = fetch;
    pending->cv.notify_all();
  })
                                   : kStatusNotActive;
  if (failed(queued)) return failure(Localizations::ScriptErrCommandFailed());
  std::unique_lock<std::mutex> lock(pending->mu);
  while (!pending->answer) {
    // A command the main queue has begun finishes and is answered as it
    // went; one it has not reached yet is withdrawn.
    if (pending->turn == Turn::kQueued && (stopping.load() || std::chrono::steady_clock::now() > giveUp)) {
      pending->turn = Turn::kWithdrawn;
      KRVEventLog::instance().warning(std::string("Scripting command not run (the application is busy): ") +
                                      appControlCommandName(request.command));
      return failure(Localizations::ScriptErrCommandFailed());
    }
    if (stopping.load()) return failure(Localizations::ScriptErrCommandFailed());
    pending->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (fetchDetails) *fetchDetails = pending->fetchDetails;
  return *pending->answer;
}

}  // namespace

AppControlServer::Handler appControlHandler(std::chrono::milliseconds watchdog) {
  return [watchdog](const AppControlRequest& request, const std::atomic<bool>& stopping) -> AppControlAnswer {
    const auto giveUp = std::chrono::steady_clock::now() + watchdog;
    bool fetchDetails = false;
    AppControlAnswer answer = runOnMainQueue(request, giveUp, stopping, &fetchDetails);
    if (!fetchDetails) return answer;
    // Details asked for before any were fetched: they are fetched now, and
    // the answer waits for the service's reply (nothing when none comes in
    // the watchdog's time, as before a fetch).
    AppControlRequest refresh = request;
    refresh.command = AppControlCommand::kRefresh;
    const AppControlAnswer fetched = runOnMainQueue(refresh, giveUp, stopping, nullptr);
    if (fetched.failed) return fetched;
    while (!KRVStatusDetailsCommand::lastSessionDetails()) {
      if (stopping.load() || std::chrono::steady_clock::now() > giveUp) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return runOnMainQueue(request, giveUp, stopping, nullptr);
  };
}

}  // namespace krv::app
