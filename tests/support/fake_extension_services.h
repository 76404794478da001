// The one test double of the extension services (ExtensionServices): records
// the IPC messages it is handed (answering each with the empty dictionary)
// and the Darwin notifications posted; the log directory is what the test
// set. Installs itself for its lifetime. Header only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/extension/extension_services.h"

namespace krv::testing {

class FakeExtensionServices final : public ExtensionServices {
 public:
  FakeExtensionServices() { setExtensionServices(this); }
  ~FakeExtensionServices() override { setExtensionServices(nullptr); }
  FakeExtensionServices(const FakeExtensionServices&) = delete;
  FakeExtensionServices& operator=(const FakeExtensionServices&) = delete;

  void ipcDispatchMessage(const nlohmann::json& message, const IpcReply& reply) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back(message);
    }
    ipcReplyEmpty(reply);
  }
  void postDarwinNotification(const char* name) override {
    std::lock_guard<std::mutex> g(mu_);
    notifications_.emplace_back(name ? name : "");
  }
  std::optional<std::string> getLogDirectory() override {
    std::lock_guard<std::mutex> g(mu_);
    return logDirectory_;
  }
  void krPluginFinishStartup() override { ++startsFinished; }

  void setLogDirectory(std::optional<std::string> directory) {
    std::lock_guard<std::mutex> g(mu_);
    logDirectory_ = std::move(directory);
  }
  std::vector<nlohmann::json> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard<std::mutex> g(mu_);
    return notifications_;
  }
  int startsFinished = 0;

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> messages_;
  std::vector<std::string> notifications_;
  std::optional<std::string> logDirectory_;
};

}  // namespace krv::testing
