#include "platform/session/memory_console_user_source.h"

#include <algorithm>
#include <utility>

namespace krv::platform {

class MemoryConsoleUserSource::MemoryWatch final : public ConsoleUserWatch {
 public:
  MemoryWatch(MemoryConsoleUserSource& source, std::shared_ptr<ConsoleUserChangeSignal> signal)
      : source_(source), signal_(std::move(signal)) {}
  ~MemoryWatch() override {
    signal_->cancel();
    source_.closeWatch(signal_);
  }

 private:
  MemoryConsoleUserSource& source_;
  const std::shared_ptr<ConsoleUserChangeSignal> signal_;
};

void MemoryConsoleUserSource::setConsoleUsers(std::vector<uint32_t> users) {
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  {
    std::lock_guard<std::mutex> g(mu_);
    users_ = std::move(users);
  }
  signalAll();
}

void MemoryConsoleUserSource::signalChange() { signalAll(); }

void MemoryConsoleUserSource::signalAll() {
  std::vector<std::shared_ptr<ConsoleUserChangeSignal>> open;
  {
    std::lock_guard<std::mutex> g(mu_);
    open = open_;
  }
  for (const auto& signal : open) signal->post();
}

void MemoryConsoleUserSource::setMinimumUserId(uint32_t uid) {
  std::lock_guard<std::mutex> g(mu_);
  minimumUid_ = uid;
}

void MemoryConsoleUserSource::setAccountName(uint32_t uid, std::optional<std::string> name) {
  std::lock_guard<std::mutex> g(mu_);
  if (name) {
    names_[uid] = std::move(*name);
  } else {
    names_.erase(uid);
  }
}

size_t MemoryConsoleUserSource::openWatches() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_.size();
}

size_t MemoryConsoleUserSource::watchesOpened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

std::vector<uint32_t> MemoryConsoleUserSource::consoleUsers() {
  std::lock_guard<std::mutex> g(mu_);
  return users_;
}

Status MemoryConsoleUserSource::watch(dispatch::QueuePtr queue, dispatch::Work onChange,
                                      std::unique_ptr<ConsoleUserWatch>* out) {
  if (!queue || !onChange || !out) return kStatusInvalidArg;
  auto signal = ConsoleUserChangeSignal::create(std::move(queue), std::move(onChange));
  {
    std::lock_guard<std::mutex> g(mu_);
    open_.push_back(signal);
    ++opened_;
  }
  *out = std::make_unique<MemoryWatch>(*this, std::move(signal));
  return kStatusSuccess;
}

void MemoryConsoleUserSource::closeWatch(const std::shared_ptr<ConsoleUserChangeSignal>& signal) {
  std::lock_guard<std::mutex> g(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), signal), open_.end());
}

uint32_t MemoryConsoleUserSource::minimumUserId() {
  std::lock_guard<std::mutex> g(mu_);
  return minimumUid_;
}

std::optional<std::string> MemoryConsoleUserSource::accountName(uint32_t uid) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = names_.find(uid);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace krv::platform
