#include "platform/session/console_user_source.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/session/logind_console_user_source.h"

namespace krv::platform {
namespace {

std::atomic<ConsoleUserSource*> g_installedConsoleUserSource{nullptr};

// logind's root: $KRV_LOGIND_ROOT when set (a test's own records), else the
// running system's.
std::string logindRoot() {
  const char* root = std::getenv("KRV_LOGIND_ROOT");
  return root && *root ? std::string(root) : std::string("/run/systemd");
}

}  // namespace

ConsoleUserSource& consoleUserSource() {
  if (ConsoleUserSource* s = g_installedConsoleUserSource.load(std::memory_order_acquire)) return *s;
  static LogindConsoleUserSource system(logindRoot());
  return system;
}

void setConsoleUserSource(ConsoleUserSource* source) {
  g_installedConsoleUserSource.store(source, std::memory_order_release);
}

std::shared_ptr<ConsoleUserChangeSignal> ConsoleUserChangeSignal::create(dispatch::QueuePtr queue,
                                                                         dispatch::Work onChange) {
  return std::shared_ptr<ConsoleUserChangeSignal>(new ConsoleUserChangeSignal(std::move(queue), std::move(onChange)));
}

ConsoleUserChangeSignal::ConsoleUserChangeSignal(dispatch::QueuePtr queue, dispatch::Work onChange)
    : queue_(std::move(queue)), onChange_(std::move(onChange)) {}

void ConsoleUserChangeSignal::post() {
  if (cancelled_.load(std::memory_order_acquire)) return;
  if (queued_.exchange(true, std::memory_order_acq_rel)) return;
  auto self = shared_from_this();
  const Status status = queue_->async([self] {
    // Cleared before the run: a change during the run queues the next one.
    self->queued_.store(false, std::memory_order_release);
    if (!self->cancelled_.load(std::memory_order_acquire)) self->onChange_();
  });
  if (failed(status)) queued_.store(false, std::memory_order_release);
}

void ConsoleUserChangeSignal::cancel() { cancelled_.store(true, std::memory_order_release); }

}  // namespace krv::platform
