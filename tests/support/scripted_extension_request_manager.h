// The one test double of the system-extension request manager: it records
// every submitted request and lets the test play the system's side of the
// latest one (ask to replace an installed extension, fail, finish, ask for
// the user's approval). Each callback is queued on the request's queue, as
// the system does; the test pumps that queue. Header only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/sysext/extension_request_manager.h"

namespace krv::testing {

class ScriptedExtensionRequestManager final : public app::ExtensionRequestManager {
 public:
  struct Submitted {
    app::SystemExtensionRequest request;
    std::weak_ptr<app::ExtensionRequestDelegate> delegate;
    dispatch::QueuePtr queue;
  };

  void submitRequest(const app::SystemExtensionRequest& request, std::weak_ptr<app::ExtensionRequestDelegate> delegate,
                     dispatch::QueuePtr queue) override {
    std::lock_guard<std::mutex> g(mu_);
    submitted_.push_back({request, std::move(delegate), std::move(queue)});
  }

  std::vector<app::SystemExtensionRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<app::SystemExtensionRequest> out;
    for (const auto& s : submitted_) out.push_back(s.request);
    return out;
  }

  // The system asks the latest request's delegate whether an installed
  // extension of `installed` may be replaced by one of `offered`; the
  // answer lands in replacementAnswers().
  void askReplacement(std::optional<std::string> installed, std::optional<std::string> offered) {
    withLatest([this, installed, offered](const Submitted& s, app::ExtensionRequestDelegate& d) {
      const app::ReplacementAction action =
          d.actionForReplacingExtension(s.request, {s.request.identifier, installed}, {s.request.identifier, offered});
      std::lock_guard<std::mutex> g(mu_);
      answers_.push_back(action);
    });
  }
  void fail(int64_t code, std::string description) {
    withLatest([code, description](const Submitted& s, app::ExtensionRequestDelegate& d) {
      d.didFailWithError(s.request, app::ExtensionRequestError{code, description});
    });
  }
  void finish(int64_t result = app::kOSSystemExtensionRequestCompleted) {
    withLatest([result](const Submitted& s, app::ExtensionRequestDelegate& d) { d.didFinishWithResult(s.request, result); });
  }
  void needsApproval() {
    withLatest([](const Submitted& s, app::ExtensionRequestDelegate& d) { d.requestNeedsUserApproval(s.request); });
  }

  std::vector<app::ReplacementAction> replacementAnswers() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }

 private:
  template <typename Call>
  void withLatest(Call call) {
    Submitted latest;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (submitted_.empty()) return;
      latest = submitted_.back();
    }
    if (!latest.queue) return;
    (void)latest.queue->async([latest, call] {
      if (const auto d = latest.delegate.lock()) call(latest, *d);
    });
  }

  std::mutex mu_;
  std::vector<Submitted> submitted_;
  std::vector<app::ReplacementAction> answers_;
};

}  // namespace krv::testing
