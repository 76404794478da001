#include "testing/app_client/app_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

#include "app/ipc/app_ipc.h"
#include "app/xpc/extension_proxy.h"
#include "app/xpc/xpc_client.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/notify/notify.h"

namespace krv::testing {

using app::KRVAppIpc;
using app::KRVXPCClient;
using platform::xpc::Value;

namespace {

constexpr char kAuthRequestNotification[] = "com.korvalis.Tessaru.notification.authrequest";
constexpr char kStatusNotification[] = "com.korvalis.Tessaru.notification.status";
constexpr char kBalloonNotification[] = "com.korvalis.Tessaru.notification.balloon";
constexpr int kCredentialsDialog = 12;

// Overwrites a text that held a secret before it is released.
void wipeText(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// The tool has no extension launcher: the extension counts as present, and
// whether its service can be reached is what a poll finds out.
class ToolExtensionPresence final : public app::ExtensionPresence {
 public:
  bool extensionPresent() override { return true; }
};

// The application's service for the log exchange: the archive goes to the
// extension through a handle, and a deletion the extension asks for is done
// for that archive only.
class LogArchiveExports final : public app::XpcClientExports {
 public:
  LogArchiveExports(std::string archive, bool answerRetry, AppClientEvents events)
      : archive_(std::move(archive)), answerRetry_(answerRetry), events_(std::move(events)) {}
  void handle(platform::xpc::Incoming& call) override {
    if (call.selector == "serverRequestSaveApplogs") {
      const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (auto remote = KRVXPCClient::sharedInstance().getAsyncRemoteClient([](const app::XpcProxyError&) {})) {
        remote->initZiplogUploadRequest(0, fd, archive_);
        if (events_.logArchiveSent) events_.logArchiveSent(archive_);
      }
      ::close(fd);  // the extension has its own copy of the descriptor
    } else if (call.selector == "periodicFailedLogUploadRetry" && answerRetry_) {
      const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;  // nothing failed to upload
      if (auto remote = KRVXPCClient::sharedInstance().getAsyncRemoteClient([](const app::XpcProxyError&) {})) {
        remote->retryFailedUpload(fd, archive_);
        if (events_.logArchiveRetried) events_.logArchiveRetried(archive_);
      }
      ::close(fd);
    } else if (call.selector == "deleteZipLogFile:" && call.arguments.is_array() && !call.arguments.empty() &&
               call.arguments[0].is_string()) {
      const std::string path = call.arguments[0].get<std::string>();
      if (events_.logArchiveDeleteAsked) events_.logArchiveDeleteAsked(path);
      if (path == archive_) ::unlink(archive_.c_str());
    }
  }

 private:
  std::string archive_;
  bool answerRetry_;
  AppClientEvents events_;
};

}  // namespace

struct AppClient::Notifications {
  std::unique_ptr<platform::notify::Observer> observer;
  std::atomic<bool> promptPosted{true};  // look once at the start
  std::atomic<bool> balloonPosted{false};
};

// The main queue the replies come on: the process's dispatcher when one is
// installed, else a manual one of the client's own.
struct AppClient::Dispatch {
  std::unique_ptr<dispatch::DispatcherImpl> own;
  dispatch::Dispatcher* dispatcher = nullptr;
};

AppClient::AppClient(AppClientOptions options, AppClientEvents events)
    : options_(std::move(options)), events_(std::move(events)), notifications_(std::make_unique<Notifications>()) {
  dispatch_ = std::make_unique<Dispatch>();
  dispatch_->dispatcher = dispatch::processDispatcher();
  if (dispatch_->dispatcher == nullptr) {
    dispatch_->own = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kManual);
    dispatch_->dispatcher = dispatch_->own.get();
    dispatch::setProcessDispatcher(dispatch_->dispatcher);
  }
  ::setenv("KRV_SERVICE_ROOT", options_.serviceRoot.c_str(), 1);
  app::setExtensionPresence(std::make_shared<ToolExtensionPresence>());
  if (!options_.logArchive.empty()) {
    const std::string archive = options_.logArchive;
    const bool answerRetry = options_.answerUploadRetry;
    const AppClientEvents events = events_;
    app::setXpcClientExportsFactory(
        [archive, answerRetry, events] { return std::make_shared<LogArchiveExports>(archive, answerRetry, events); });
  }
  KRVXPCClient::sharedInstance().stop();  // a fresh connection for this client
  KRVXPCClient::sharedInstance().setTrustedExtensionUid(options_.extensionUid);
  notifications_->observer = platform::notify::Observer::start(options_.serviceRoot + "/notify", options_.extensionUid);
  if (notifications_->observer) {
    Notifications* n = notifications_.get();
    notifications_->observer->watch(kAuthRequestNotification, [n](const std::string&) { n->promptPosted = true; });
    notifications_->observer->watch(kStatusNotification, [](const std::string&) {});
    notifications_->observer->watch(kBalloonNotification, [n](const std::string&) { n->balloonPosted = true; });
  }
}

AppClient::~AppClient() {
  leave();
  if (!options_.logArchive.empty()) app::setXpcClientExportsFactory(nullptr);
  notifications_->observer.reset();
  wipeText(options_.password);
  app::setExtensionPresence(nullptr);
  if (dispatch_->own) {
    dispatch::setProcessDispatcher(nullptr);
    dispatch_->own->stop();
  }
}

bool AppClient::waitForReply(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + options_.callBound;
  for (;;) {
    dispatch_->dispatcher->pump();
    if (done()) return true;
    if (KRVXPCClient::sharedInstance().connection() != connection_ || std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool AppClient::connect() {
  auto& client = KRVXPCClient::sharedInstance();
  if (!client.getRemoteClient()) return false;
  const auto current = client.connection();
  if (current && current == connection_) return true;
  connection_ = current;
  // A present application gets the stored dialog posted again.
  // A late reply after a give-up lands in the shared flag, not on the stack.
  auto answered = std::make_shared<bool>(false);
  app::KRVIpcForwarder::sendMessage(Value{{"MessageType", app::kIpcAppPresent}, {"AppPresent", "true"}}, nullptr,
                                    [answered](const Value&) { *answered = true; });
  waitForReply([answered] { return *answered; });
  return client.connection() == connection_ && connection_ != nullptr;
}

Value AppClient::ipc(const Value& message) {
  if (!connection_) return Value::object();
  auto reply = std::make_shared<std::optional<Value>>();
  if (!app::KRVIpcForwarder::sendMessage(message, nullptr, [reply](const Value& r) { *reply = r; }))
    return Value::object();
  if (!waitForReply([reply] { return reply->has_value(); })) return Value::object();
  return (*reply)->is_object() ? **reply : Value::object();
}

void AppClient::answerDialog() {
  // Every poll asks as well: a post may have come before the observer listened.
  notifications_->promptPosted = false;
  const auto promptReply = std::make_shared<std::optional<Value>>();
  if (KRVAppIpc::requestAuthDialog(nullptr, [promptReply](const Value& reply) { *promptReply = reply; }))
    waitForReply([promptReply] { return promptReply->has_value(); });
  const std::optional<Value> prompt = *promptReply;
  if (!prompt || !prompt->is_object() || !prompt->contains("AuthPromptType") ||
      !(*prompt)["AuthPromptType"].is_number_integer()) {
    return;
  }
  const int type = (*prompt)["AuthPromptType"].get<int>();
  Value answer = Value::object();
  if (options_.cancelDialogs || type != kCredentialsDialog) {
    answer["AuthAction"] = "AuthActionCancel";
  } else {
    answer["AuthName"] = options_.user;
    answer["AuthDomain"] = options_.domain;
    answer["AuthPassword"] = options_.password;
  }
  KRVAppIpc::sendAuthResponseWithData(answer, nullptr);
  if (answer.contains("AuthPassword")) wipeText(answer["AuthPassword"].get_ref<std::string&>());
  ++dialogs_;
  if (events_.dialogAnswered) events_.dialogAnswered(type);
}

bool AppClient::poll() {
  if (!connect()) return false;
  answerDialog();
  if (notifications_->balloonPosted.exchange(false)) {
    const auto balloonReply = std::make_shared<std::optional<Value>>();
    if (KRVAppIpc::requestBalloon(nullptr, [balloonReply](const Value& reply) { *balloonReply = reply; }))
      waitForReply([balloonReply] { return balloonReply->has_value(); });
    const std::optional<Value> balloon = *balloonReply;
    if (balloon && balloon->is_object() && balloon->contains("BalloonMessage") &&
        (*balloon)["BalloonMessage"].is_string() && events_.balloon) {
      events_.balloon((*balloon)["BalloonMessage"].get<std::string>());
    }
  }
  const auto statusReply = std::make_shared<std::optional<Value>>();
  if (KRVAppIpc::requestStatus(nullptr, [statusReply](const Value& reply) { *statusReply = reply; }))
    waitForReply([statusReply] { return statusReply->has_value(); });
  const std::optional<Value> status = *statusReply;
  if (!status || !status->is_object() || !status->contains("ConnectionState") ||
      !(*status)["ConnectionState"].is_number_integer()) {
    return KRVXPCClient::sharedInstance().connection() == connection_ && connection_ != nullptr;
  }
  const int state = (*status)["ConnectionState"].get<int>();
  if (state != lastState_) {
    lastState_ = state;
    if (events_.stateChanged) events_.stateChanged(state);
    if (state == 3 && events_.details) {
      const auto details = std::make_shared<std::optional<Value>>();
      if (KRVAppIpc::requestSessionDetails(nullptr, [details](const Value& reply) { *details = reply; }))
        waitForReply([details] { return details->has_value(); });
      events_.details(*details && (*details)->is_object() ? **details : Value::object());
    }
  }
  return true;
}

void AppClient::leave() {
  if (!connection_) return;
  if (KRVXPCClient::sharedInstance().connection() == connection_) {
    // Waits for the answer, so the message is handled before the connection closes.
    auto answered = std::make_shared<bool>(false);
    app::KRVIpcForwarder::sendMessage(Value{{"MessageType", app::kIpcAppPresent}, {"AppPresent", "false"}}, nullptr,
                                      [answered](const Value&) { *answered = true; });
    waitForReply([answered] { return *answered; });
  }
  KRVXPCClient::sharedInstance().stop();
  connection_.reset();
}

}  // namespace krv::testing
