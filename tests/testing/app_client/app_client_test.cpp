// The application's side against a stand-in extension service: the client
// says it is present, answers a credentials dialog with its user and
// password (or cancels it, and cancels any other kind of prompt), and
// reports each new connection state with the session details at state 3.
#include "testing/app_client/app_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/xpc_listener.h"

namespace app_client_test {

using krv::platform::xpc::Connection;
using krv::platform::xpc::Incoming;
using krv::platform::xpc::Value;

// The extension's side: a stored prompt handed out once, the answers it
// got, and a connection state the test sets.
class StandInService {
 public:
  explicit StandInService(const std::string& root) {
    krv::platform::xpc::ListenerOptions options;
    options.socketPath = root + "/xpc/extension.sock";
    options.peerUid = getuid();
    options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
    listener_ = krv::platform::xpc::Listener::start(options, [this](std::shared_ptr<Connection> c) {
      krv::platform::xpc::SchemaTable schema;
      schema["SendIPC:withReply:"] = {{krv::platform::xpc::kClassDictionary | krv::platform::xpc::kClassString |
                                       krv::platform::xpc::kClassNumber},
                                      true,
                                      {}};
      c->setExportedSchema(schema);
      c->setHandler([this](Incoming& call) { answer(call); });
      c->resume();
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
    });
  }
  bool listening() const { return listener_ != nullptr; }
  void storePrompt(Value prompt) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(prompt);
  }
  void setState(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  std::vector<Value> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void answer(Incoming& call) {
    const Value message = call.arguments[0];
    Value reply = Value::object();
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
      switch (message.value("MessageType", -1)) {
        case 1:
          reply = prompt_;
          prompt_ = Value::object();
          break;
        case 9: reply = Value{{"ConnectionState", state_}}; break;
        case 10: reply = Value{{"VirtualAddress", "10.77.0.5"}}; break;
        default: break;
      }
    }
    call.reply(Value::array({reply}));
  }

  std::mutex mutex_;
  Value prompt_ = Value::object();
  int state_ = 2;
  std::vector<Value> messages_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<krv::platform::xpc::Listener> listener_;
};

class AppClientTest : public ::testing::Test {
 protected:
  AppClientTest() {
    char pattern[] = "/tmp/krv-appclient-XXXXXX";
    root_ = mkdtemp(pattern);
    service_ = std::make_unique<StandInService>(root_);
  }
  ~AppClientTest() override {
    service_.reset();
    std::filesystem::remove_all(root_);
  }
  krv::testing::AppClientOptions options(bool cancel) const {
    krv::testing::AppClientOptions o;
    o.serviceRoot = root_;
    o.extensionUid = getuid();
    o.user = "alice";
    o.domain = "CORP";
    o.password = "Secret-42";
    o.cancelDialogs = cancel;
    return o;
  }
  // The answers (IPC 2) the service received.
  std::vector<Value> answers() {
    std::vector<Value> out;
    for (const Value& m : service_->messages()) {
      if (m.value("MessageType", -1) == 2) out.push_back(m);
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<StandInService> service_;
};

TEST_F(AppClientTest, AnswersOrCancelsTheDialogs) {
  ASSERT_TRUE(service_->listening());
  struct Case {
    const char* name;
    int promptType;
    bool cancel;
    Value expected;
  } cases[] = {
      {"a credentials dialog is answered", 12, false,
       Value{{"MessageType", 2}, {"AuthName", "alice"}, {"AuthDomain", "CORP"}, {"AuthPassword", "Secret-42"}}},
      {"a credentials dialog is cancelled", 12, true, Value{{"MessageType", 2}, {"AuthAction", "AuthActionCancel"}}},
      {"another prompt is cancelled", 25, false, Value{{"MessageType", 2}, {"AuthAction", "AuthActionCancel"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    service_.reset();  // its socket goes before the next one is made
    service_ = std::make_unique<StandInService>(root_);
    std::vector<int> answered;
    krv::testing::AppClientEvents events;
    events.dialogAnswered = [&](int type) { answered.push_back(type); };
    krv::testing::AppClient client(options(k.cancel), events);
    ASSERT_TRUE(client.poll());
    EXPECT_TRUE(answers().empty()) << "no prompt, no answer";
    service_->storePrompt(Value{{"AuthPromptType", k.promptType}, {"AuthName", "alice"}});
    ASSERT_TRUE(client.poll());
    ASSERT_TRUE(client.poll());  // the prompt was handed out once
    EXPECT_EQ(answers(), std::vector<Value>{k.expected});
    EXPECT_EQ(answered, std::vector<int>{k.promptType});
    const std::vector<Value> all = service_->messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), (Value{{"MessageType", 0}, {"AppPresent", "true"}})) << "present before anything else";
    client.leave();
    EXPECT_EQ(service_->messages().back(), (Value{{"MessageType", 0}, {"AppPresent", "false"}}));
  }
}

TEST_F(AppClientTest, ReportsNewStatesAndTheDetailsAtStateThree) {
  ASSERT_TRUE(service_->listening());
  std::vector<int> states;
  std::vector<Value> details;
  krv::testing::AppClientEvents events;
  events.stateChanged = [&](int s) { states.push_back(s); };
  events.details = [&](const Value& d) { details.push_back(d); };
  krv::testing::AppClient client(options(false), events);
  ASSERT_TRUE(client.poll());
  ASSERT_TRUE(client.poll());  // the same state: no report
  service_->setState(3);
  ASSERT_TRUE(client.poll());
  EXPECT_EQ(states, (std::vector<int>{2, 3}));
  const std::vector<Value> expectedDetails{Value{{"VirtualAddress", "10.77.0.5"}}};
  EXPECT_EQ(details, expectedDetails);
  EXPECT_EQ(client.lastState(), 3);
}

TEST_F(AppClientTest, WithoutTheServiceAPollFails) {
  service_.reset();
  krv::testing::AppClient client(options(false), {});
  EXPECT_FALSE(client.poll());
}

}  // namespace app_client_test
