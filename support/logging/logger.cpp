// The installed blocks of the service logger. Each is held by a shared
// pointer under a short lock of its own: a caller takes its own reference and
// calls the block outside the lock, so installing a block never waits for a
// call.
#include "support/logging/logger.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <memory>
#include <mutex>

namespace krv::support {
namespace {

// One installed block: the block under a short lock, and whether there is
// one, readable without the lock.
template <class Block>
class InstalledBlock {
 public:
  void install(Block block) {
    auto held = block ? std::make_shared<const Block>(std::move(block)) : nullptr;
    std::lock_guard guard(lock_);
    present_ = held != nullptr;
    block_ = std::move(held);
  }
  bool present() const { return present_.load(std::memory_order_relaxed); }
  std::shared_ptr<const Block> current() const {
    std::lock_guard guard(lock_);
    return block_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Block> block_;
  std::atomic<bool> present_{false};
};

InstalledBlock<Logger::LogWithIdBlock>& withIdBlock() {
  static InstalledBlock<Logger::LogWithIdBlock> block;
  return block;
}

InstalledBlock<Logger::LoggingBlock>& textBlock() {
  static InstalledBlock<Logger::LoggingBlock> block;
  return block;
}

}  // namespace

std::string describing(double value) {
  // Shortest round-trip digits: plain notation from 1e-4 up to 2^53, the
  // exponent form outside that range, as the service code's platform prints.
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool plain = value == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, plain ? std::chars_format::fixed : std::chars_format::scientific)
          .ptr;
  std::string text(buffer, end);
  if (plain && text.find('.') == std::string::npos) text += ".0";  // 60 -> "60.0"
  return text;
}

void Logger::setLogWithIdBlock(LogWithIdBlock block) { withIdBlock().install(std::move(block)); }

void Logger::setLoggingBlock(LoggingBlock block) { textBlock().install(std::move(block)); }

bool Logger::hasLogWithIdBlock() { return withIdBlock().present(); }

void Logger::logWithId(int32_t level, ErrorMessage message, std::vector<std::string> arguments) {
  const int32_t number = errorMessageNumber(message);
  if (!isServiceMessageNumber(number)) {
    assert(!"the service logger takes only identifiers of the reporting and diagnostics blocks");
    return;
  }
  if (const auto block = withIdBlock().current()) (*block)(level, number, arguments);
}

void Logger::logText(int32_t level, std::string_view text) {
  if (!textBlock().present()) return;
  if (const auto block = textBlock().current()) (*block)(level, std::string(text));
}

}  // namespace krv::support
