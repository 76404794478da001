#include "shared/settings/logging_hook.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace krv {

namespace {

std::mutex& slotMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const KRVLoggingBlock>& slot() {
  static std::shared_ptr<const KRVLoggingBlock> block;
  return block;
}

std::shared_ptr<const KRVLoggingBlock> currentBlock() {
  std::lock_guard<std::mutex> g(slotMutex());
  return slot();
}

}  // namespace

KRVLogging& KRVLogging::sharedInstance() {
  static KRVLogging instance;
  return instance;
}

void KRVLogging::setLoggingBlock(KRVLoggingBlock block) {
  auto copy = block ? std::make_shared<const KRVLoggingBlock>(std::move(block)) : nullptr;
  std::lock_guard<std::mutex> g(slotMutex());
  slot() = std::move(copy);
}

void KRVLog(int level, const char* format, ...) {
  const auto block = currentBlock();
  if (!block || !format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<size_t>(n));
    std::vsnprintf(message.data(), message.size() + 1, format, args);
  }
  va_end(args);
  (*block)(level, message);
}

}  // namespace krv
