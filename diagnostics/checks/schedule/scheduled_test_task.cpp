#include "diagnostics/checks/schedule/scheduled_test_task.h"

#include <sys/random.h>

#include <cmath>

#include "core/clock.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

namespace {

uint64_t systemRandomBits() {
  uint64_t bits = 0;
  size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&bits) + got, sizeof bits - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return bits;
}

}  // namespace

std::shared_ptr<ScheduledTestTask> ScheduledTestTask::create(ScheduleSettings settings, StartBlock onStartBlock,
                                                             RandomBits random) {
  return std::shared_ptr<ScheduledTestTask>(
      new ScheduledTestTask(std::move(settings), std::move(onStartBlock), std::move(random)));
}

ScheduledTestTask::ScheduledTestTask(ScheduleSettings settings, StartBlock onStartBlock, RandomBits random)
    : settings_(std::move(settings)),
      onStartBlock_(std::move(onStartBlock)),
      random_(random ? std::move(random) : RandomBits(systemRandomBits)) {}

ScheduledTestTask::~ScheduledTestTask() { stop(); }

void ScheduledTestTask::start() { update(settings(), true); }

void ScheduledTestTask::update(const ScheduleSettings& settings, bool force) {
  std::lock_guard g(lock_);
  if (settings.enable) {
    if (!force && settings == this->settings()) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_UNCHANGED);
    } else {
      if (timer_) timer_->cancel();
      timer_.reset();
      const uint64_t intervalMs = static_cast<uint64_t>(settings.intervalMinutes) * 60000u;
      // A 53-bit fraction in [0, 1) of the interval.
      const double fraction = static_cast<double>(random_() & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0;
      firstFireOffsetMs_ = static_cast<uint64_t>(std::floor(fraction * static_cast<double>(intervalMs)));
      if (firstFireOffsetMs_ >= intervalMs) firstFireOffsetMs_ = intervalMs - 1;
      Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_RESTART,
                    support::Date::now().addSeconds(static_cast<int64_t>(firstFireOffsetMs_ / 1000)));
      if (dispatch::Dispatcher* dispatcher = dispatch::processDispatcher()) {
        std::weak_ptr<ScheduledTestTask> weak = weak_from_this();
        timer_ = dispatcher->createTimer(dispatcher->mainQueue(), firstFireOffsetMs_, intervalMs, [weak] {
          if (auto self = weak.lock()) self->onTimer();
        });
      }
    }
  } else {
    Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_DISABLED);
    if (timer_) timer_->cancel();
    timer_.reset();
  }
  std::lock_guard s(settingsLock_);
  settings_ = settings;
}

void ScheduledTestTask::stop() {
  std::lock_guard g(lock_);
  if (timer_) timer_->cancel();
  timer_.reset();
}

ScheduleSettings ScheduledTestTask::settings() const {
  std::lock_guard s(settingsLock_);
  return settings_;
}

bool ScheduledTestTask::isArmed() const {
  std::lock_guard g(lock_);
  return timer_ != nullptr;
}

uint64_t ScheduledTestTask::firstFireOffsetMs() const {
  std::lock_guard g(lock_);
  return firstFireOffsetMs_;
}

void ScheduledTestTask::onTimer() {
  if (settings().dateIsInScheduledWindow(support::Date::now())) {
    if (onStartBlock_) onStartBlock_();
  } else {
    Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_START_SKIPPED);
  }
}

}  // namespace krv::diagnostics
