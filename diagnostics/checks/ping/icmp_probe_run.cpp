#include "diagnostics/checks/ping/icmp_probe_run.h"

#include <cerrno>
#include <mutex>

#include "localization/localizations.h"
#include "system_vpn/tunnel_udp_session.h"
#include "reporting/model/tessaru_connection_state.h"
#include "shared/dispatch_group.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

namespace {

constexpr char kPosixDomain[] = "NSPOSIXErrorDomain";
constexpr char kCFNetworkDomain[] = "kCFErrorDomainCFNetwork";
constexpr int64_t kHostNotResolved = -1006;
constexpr uint32_t kCancelGraceSec = 1;

}  // namespace

struct IcmpProbeRun::State {
  bool finishLocked() {
    done = true;
    const bool leave = started;
    started = false;
    return leave;
  }

  std::mutex lock;
  bool done = false;
  bool started = false;
  std::shared_ptr<IcmpProbe> probe;
  std::shared_ptr<DiagnosticTestResult> result;
  std::optional<std::string> remoteHost;
  std::function<void(DiagnosticTestResult&)> markNameResolutionFailed;
  KRVDispatchGroup group;
};

IcmpProbeRun::IcmpProbeRun(std::shared_ptr<DiagnosticTestResult> result, std::optional<std::string> remoteHost,
                           std::function<void(DiagnosticTestResult&)> markNameResolutionFailed)
    : state_(std::make_shared<State>()) {
  state_->result = std::move(result);
  state_->remoteHost = std::move(remoteHost);
  state_->markNameResolutionFailed = std::move(markNameResolutionFailed);
}

void IcmpProbeRun::execute(TestConnectionState tessaruState, const Request& request) {
  DiagnosticTestResult& result = *state_->result;
  if (!request.target || request.target->empty()) {
    Logger::error(request.missingTarget);
    std::lock_guard g(state_->lock);
    result.executionError = Localizations::MissingRequiredSettingsForTest();
    return;
  }
  if (tessaruState && reporting::TessaruConnection::isConnectingOrUnreachable(*tessaruState) &&
      request.isTunneledOrBlocked && request.isTunneledOrBlocked(request.target, request.protocol)) {
    Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, request.summary);
    {
      std::lock_guard g(state_->lock);
      result.executionError = Localizations::CanceledDueToUnreachable();
    }
    cancel();
    return;
  }
  std::shared_ptr<IcmpProbe> probe;
  {
    std::lock_guard g(state_->lock);
    if (state_->done) return;
    probe = request.makeProbe ? request.makeProbe(result) : nullptr;
    if (!probe) {
      state_->done = true;
      result.executionError = netext::posixProviderError(ENOMEM).description;
      return;
    }
    state_->started = true;
    state_->group.enter();
    state_->probe = probe;
  }
  std::weak_ptr<State> weak = state_;
  probe->start([weak](const IcmpProbe::Fill* fill, const netext::OptionalError& error) {
    const auto state = weak.lock();
    if (!state) return;
    bool leave = false;
    {
      std::lock_guard g(state->lock);
      if (state->done) return;
      DiagnosticTestResult& r = *state->result;
      if (error) {
        r.executionError = error->description;
        if (error->domain == kPosixDomain) {
          if (error->code == ETIMEDOUT) {
            r.executionError = Localizations::TestTimedOut();
            r.didTimeOut = true;
          }
        } else if (error->domain == kCFNetworkDomain && error->code == kHostNotResolved) {
          if (state->markNameResolutionFailed) state->markNameResolutionFailed(r);
          r.executionError = state->remoteHost ? Localizations::CouldNotResolveHostName(*state->remoteHost)
                                               : Localizations::CouldNotResolveHost();
        }
      }
      if (fill) (*fill)(r);
      leave = state->finishLocked();
    }
    if (leave) state->group.leave();
  });
  if (state_->group.wait(static_cast<uint32_t>(request.timeoutSec))) return;
  {
    std::lock_guard g(state_->lock);
    if (state_->done || !state_->probe) return;
    probe = state_->probe;
  }
  probe->cancelWithTimeout(true);
  if (state_->group.wait(kCancelGraceSec)) return;
  std::lock_guard g(state_->lock);
  if (state_->done) return;
  state_->done = true;
  result.didTimeOut = true;
  result.executionError = Localizations::TestTimedOut();
  state_->probe.reset();
}

void IcmpProbeRun::cancel() {
  std::shared_ptr<IcmpProbe> probe;
  bool leave = false;
  {
    std::lock_guard g(state_->lock);
    if (state_->done) return;
    leave = state_->finishLocked();
    probe = state_->probe;
  }
  if (probe) probe->cancelWithTimeout(false);
  if (leave) state_->group.leave();
}

std::shared_ptr<DiagnosticTestResult> IcmpProbeRun::evaluatedResult() {
  std::lock_guard g(state_->lock);
  state_->result->evaluateStatus();
  return state_->result;
}

}  // namespace krv::diagnostics
