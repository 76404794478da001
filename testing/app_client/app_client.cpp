#include "testing/app_client/app_client.h"

#include <atomic>
#include <utility>

#include "platform/notify/notify.h"

namespace krv::testing {

using platform::xpc::CallStatus;
using platform::xpc::Value;

namespace {

constexpr char kAuthRequestNotification[] = "com.korvalis.Tessaru.notification.authrequest";
constexpr char kStatusNotification[] = "com.korvalis.Tessaru.notification.status";
constexpr char kBalloonNotification[] = "com.korvalis.Tessaru.notification.balloon";
constexpr int kFetchBalloon = 11;
constexpr int kCredentialsDialog = 12;

// Overwrites a text that held a secret before it is released.
void wipeText(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

struct AppClient::Notifications {
  std::unique_ptr<platform::notify::Observer> observer;
  std::atomic<bool> promptPosted{true};  // look once at the start
  std::atomic<bool> balloonPosted{false};
};

AppClient::AppClient(AppClientOptions options, AppClientEvents events)
    : options_(std::move(options)), events_(std::move(events)), notifications_(std::make_unique<Notifications>()) {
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
  notifications_->observer.reset();
  wipeText(options_.password);
}

bool AppClient::connect() {
  if (connection_ && connection_->valid()) return true;
  connection_ = platform::xpc::connectToService(options_.serviceRoot + "/xpc/extension.sock");
  if (!connection_) return false;
  connection_->resume();
  // A present application gets the stored dialog posted again.
  ipc(Value{{"MessageType", 0}, {"AppPresent", "true"}});
  return connection_ && connection_->valid();
}

Value AppClient::ipc(const Value& message) {
  if (!connection_) return Value::object();
  const auto result = connection_->callSync("SendIPC:withReply:", Value::array({message}), options_.callBound);
  if (result.status != CallStatus::Ok) return Value::object();
  const Value& reply = result.arguments;
  if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return Value::object();
  return reply[0];
}

void AppClient::answerDialog() {
  // Every poll asks as well: a post may have come before the observer listened.
  notifications_->promptPosted = false;
  const Value prompt = ipc(Value{{"MessageType", 1}});
  if (!prompt.contains("AuthPromptType") || !prompt["AuthPromptType"].is_number_integer()) return;
  const int type = prompt["AuthPromptType"].get<int>();
  Value answer{{"MessageType", 2}};
  if (options_.cancelDialogs || type != kCredentialsDialog) {
    answer["AuthAction"] = "AuthActionCancel";
  } else {
    answer["AuthName"] = options_.user;
    answer["AuthDomain"] = options_.domain;
    answer["AuthPassword"] = options_.password;
  }
  ipc(answer);
  if (answer.contains("AuthPassword")) wipeText(answer["AuthPassword"].get_ref<std::string&>());
  ++dialogs_;
  if (events_.dialogAnswered) events_.dialogAnswered(type);
}

bool AppClient::poll() {
  if (!connect()) return false;
  answerDialog();
  if (notifications_->balloonPosted.exchange(false)) {
    const Value balloon = ipc(Value{{"MessageType", kFetchBalloon}});
    if (balloon.contains("BalloonMessage") && balloon["BalloonMessage"].is_string() && events_.balloon) {
      events_.balloon(balloon["BalloonMessage"].get<std::string>());
    }
  }
  const Value status = ipc(Value{{"MessageType", 9}});
  if (!status.contains("ConnectionState") || !status["ConnectionState"].is_number_integer()) return connection_->valid();
  const int state = status["ConnectionState"].get<int>();
  if (state != lastState_) {
    lastState_ = state;
    if (events_.stateChanged) events_.stateChanged(state);
    if (state == 3 && events_.details) events_.details(ipc(Value{{"MessageType", 10}}));
  }
  return true;
}

void AppClient::leave() {
  if (!connection_) return;
  if (connection_->valid()) ipc(Value{{"MessageType", 0}, {"AppPresent", "false"}});
  connection_->invalidate();
  connection_.reset();
}

}  // namespace krv::testing
