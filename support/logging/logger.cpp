// The installed blocks of the service logger. Each is held by a shared
// pointer under one short lock: a caller takes its own reference and calls
// the block outside the lock, so installing a block never waits for a call.
#include "support/logging/logger.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <memory>
#include <mutex>

namespace krv::support {
namespace {

struct InstalledBlocks {
  std::mutex lock;
  std::shared_ptr<const Logger::LogWithIdBlock> withId;
  std::shared_ptr<const Logger::LoggingBlock> text;
  std::atomic<bool> hasWithId{false};
  std::atomic<bool> hasText{false};
};

InstalledBlocks& installedBlocks() {
  static InstalledBlocks blocks;
  return blocks;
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

void Logger::setLogWithIdBlock(LogWithIdBlock block) {
  auto& blocks = installedBlocks();
  auto held = block ? std::make_shared<const LogWithIdBlock>(std::move(block)) : nullptr;
  std::lock_guard guard(blocks.lock);
  blocks.hasWithId = held != nullptr;
  blocks.withId = std::move(held);
}

void Logger::setLoggingBlock(LoggingBlock block) {
  auto& blocks = installedBlocks();
  auto held = block ? std::make_shared<const LoggingBlock>(std::move(block)) : nullptr;
  std::lock_guard guard(blocks.lock);
  blocks.hasText = held != nullptr;
  blocks.text = std::move(held);
}

bool Logger::hasLogWithIdBlock() { return installedBlocks().hasWithId.load(std::memory_order_relaxed); }

void Logger::logWithId(int32_t level, ErrorMessage message, std::vector<std::string> arguments) {
  const int32_t number = errorMessageNumber(message);
  if (!isServiceMessageNumber(number)) {
    assert(!"the service logger takes only identifiers of the reporting and diagnostics blocks");
    return;
  }
  auto& blocks = installedBlocks();
  std::shared_ptr<const LogWithIdBlock> block;
  {
    std::lock_guard guard(blocks.lock);
    block = blocks.withId;
  }
  if (block) (*block)(level, number, arguments);
}

void Logger::logText(int32_t level, std::string_view text) {
  auto& blocks = installedBlocks();
  if (!blocks.hasText.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const LoggingBlock> block;
  {
    std::lock_guard guard(blocks.lock);
    block = blocks.text;
  }
  if (block) (*block)(level, std::string(text));
}

}  // namespace krv::support
