// The fixtures of the application's client tests: the client's environment
// (a service root in a temporary folder, a manifest that trusts this test's
// uid, a manual main queue, the presence double, the captured log), the real
// extension service of this process (XpcServiceListener with the real IPC
// dispatcher over an in-memory store and keychain), and a scripted stand-in
// of the extension's service with the extension's schema that records what
// reaches it and answers from a script.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/xpc/xpc_client.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/xpc_service.h"
#include "platform/defaults/app_group.h"
#include "platform/xpc/xpc_listener.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/extension/extension_services.h"
#include "tests/fixtures/app_log_capture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_extension_presence.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::app_service_fixture {

using platform::xpc::Value;
using namespace std::chrono_literals;

// Waits (sleeping a millisecond at a time) until `done` holds; the bound is a
// watchdog, far beyond what a loaded machine needs.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds watchdog = 30s) {
  const auto giveUp = std::chrono::steady_clock::now() + watchdog;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AppClientEnv {
 public:
  AppClientEnv() {
    ::setenv("KRV_SERVICE_ROOT", dir.path().c_str(), 1);
    manifest = dir.file("install.manifest");
    testing::writeTextFile(manifest, "ApplicationPath=" + selfPath() + "\nExtensionUid=" + std::to_string(::getuid()) + "\n");
    ::setenv("KRV_INSTALL_MANIFEST", manifest.c_str(), 1);
    app::setExtensionPresence(presence);
    app::KRVXPCClient::sharedInstance().stop();
  }
  ~AppClientEnv() {
    app::KRVXPCClient::sharedInstance().stop();
    app::setExtensionPresence(nullptr);
    app::setXpcClientExportsFactory(nullptr);
    app::xpcClientConstants() = app::XpcClientConstants{};
    ::unsetenv("KRV_SERVICE_ROOT");
    ::unsetenv("KRV_INSTALL_MANIFEST");
  }
  static std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
  std::string socketPath() const { return dir.path() + "/xpc/extension.sock"; }

  testing::TempDir dir;
  std::string manifest;
  std::shared_ptr<testing::FakeExtensionPresence> presence = std::make_shared<testing::FakeExtensionPresence>();
  testing::ManualDispatch dispatch;
  testing::AppLogCapture log;
};

// The extension's own service, in this process.
class RealExtensionService {
 public:
  explicit RealExtensionService(const std::string& root) : services_([](const char*) {}, "") {
    VpnExtensionInfo::resetForTesting();
    setExtensionServices(&services_);
    platform::setAppGroupRoot(root + "/groups");
    options_.socketPath = root + "/xpc/extension.sock";
    options_.peerUid = ::getuid();
    options_.applicationPath = AppClientEnv::selfPath();
  }
  ~RealExtensionService() {
    listener_.stop();
    setExtensionServices(nullptr);
    platform::setAppGroupRoot("");
    VpnExtensionInfo::resetForTesting();
  }
  bool start() { return listener_.start(options_); }
  void stop() { listener_.stop(); }
  XpcServiceListener& listener() { return listener_; }

  testing::ConfigTestEnv env;

 private:
  IpcExtensionServices services_;
  platform::xpc::ListenerOptions options_;
  XpcServiceListener& listener_ = xpcServiceListener();
};

// One call or message that reached the stand-in.
struct ScriptedCall {
  std::string selector;
  Value arguments;
  std::vector<ino_t> descriptorInodes;  // what each descriptor that came along refers to
};

class ScriptedExtensionService {
 public:
  explicit ScriptedExtensionService(const std::string& socketPath) {
    options_.socketPath = socketPath;
    options_.peerUid = ::getuid();
    options_.applicationPath = AppClientEnv::selfPath();
    listenAgain();
  }
  // The daemon's exit: the listener closes and every connection ends.
  void stopListening() {
    listener_.reset();
    invalidateAll();
  }
  // The daemon started again (a new listener on the same path).
  bool listenAgain() {
    listener_ = platform::xpc::Listener::start(options_, [this](std::shared_ptr<platform::xpc::Connection> c) {
      c->setExportedSchema(xpcExtensionSchema());
      c->setHandler([this](platform::xpc::Incoming& call) { answer(call); });
      c->resume();
      std::lock_guard<std::mutex> g(mu_);
      connections_.push_back(std::move(c));
    });
    return listener_ != nullptr;
  }
  ~ScriptedExtensionService() {
    listener_.reset();
    std::vector<std::shared_ptr<platform::xpc::Connection>> open;
    {
      std::lock_guard<std::mutex> g(mu_);
      open.swap(connections_);
    }
    for (auto& c : open) c->invalidate();
  }
  bool listening() const { return listener_ != nullptr; }

  // The reply arguments of a selector; a selector without one is not answered.
  void script(const std::string& selector, Value replyArguments) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[selector] = std::move(replyArguments);
  }
  // A selector answered by the test's own code (a reply with descriptors),
  // on the connection's queue.
  void handleWith(const std::string& selector, std::function<void(platform::xpc::Incoming&)> handler) {
    std::lock_guard<std::mutex> g(mu_);
    handlers_[selector] = std::move(handler);
  }
  std::vector<ScriptedCall> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<ScriptedCall> callsOf(const std::string& selector) {
    std::vector<ScriptedCall> out;
    for (auto& c : calls()) {
      if (c.selector == selector) out.push_back(std::move(c));
    }
    return out;
  }
  // Hangs up every connection accepted so far.
  void invalidateAll() {
    std::vector<std::shared_ptr<platform::xpc::Connection>> open;
    {
      std::lock_guard<std::mutex> g(mu_);
      open = connections_;
    }
    for (auto& c : open) c->invalidate();
  }
  // How many connections were accepted so far.
  size_t accepted() {
    std::lock_guard<std::mutex> g(mu_);
    return connections_.size();
  }
  // The application's side of the newest connection (for calls to the application).
  std::shared_ptr<platform::xpc::Connection> newest() {
    std::lock_guard<std::mutex> g(mu_);
    return connections_.empty() ? nullptr : connections_.back();
  }

 private:
  void answer(platform::xpc::Incoming& call) {
    ScriptedCall seen{call.selector, call.arguments, {}};
    for (const auto& d : call.descriptors) {
      struct stat st{};
      seen.descriptorInodes.push_back(::fstat(d.get(), &st) == 0 ? st.st_ino : 0);
    }
    std::optional<Value> reply;
    std::function<void(platform::xpc::Incoming&)> handler;
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(std::move(seen));
      const auto it = replies_.find(call.selector);
      if (it != replies_.end()) reply = it->second;
      const auto own = handlers_.find(call.selector);
      if (own != handlers_.end()) handler = own->second;
    }
    if (handler) return handler(call);
    if (reply && call.expectsReply) call.reply(*reply);
  }

  std::mutex mu_;
  std::map<std::string, Value> replies_;
  std::map<std::string, std::function<void(platform::xpc::Incoming&)>> handlers_;
  std::vector<ScriptedCall> calls_;
  std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
  platform::xpc::ListenerOptions options_;
  std::unique_ptr<platform::xpc::Listener> listener_;
};

}  // namespace krv::app_service_fixture
