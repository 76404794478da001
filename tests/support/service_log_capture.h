// Test capture of the service logger (support/logging/logger.h): while a
// ServiceLogCapture lives, both logger blocks are installed and every call is
// kept in memory, so tests assert on what the service code logged:
//
//   krv::testing::ServiceLogCapture log;
//   codeUnderTest();
//   EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH), 1u);
//   EXPECT_THAT(log.texts(), Contains(HasSubstr("Redirect detected to: ")));
//
// Reporting installs the real blocks (category-199 events); until then this
// is the one stand-in. Header-only: a test links the library it tests, which
// brings krv_support_logging.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/logging/logger.h"

namespace krv::testing {

class ServiceLogCapture {
 public:
  struct IdEntry {
    int32_t level = 0;
    int32_t number = 0;
    std::vector<std::string> arguments;
  };
  struct TextEntry {
    int32_t level = 0;
    std::string text;
  };

  // The blocks hold the entries, not the capture: a call already under way
  // on another thread (a task still finishing) may outlive the capture.
  ServiceLogCapture() {
    support::Logger::setLogWithIdBlock(
        [entries = entries_](int32_t level, int32_t number, const std::vector<std::string>& args) {
          std::lock_guard guard(entries->lock);
          entries->ids.push_back({level, number, args});
        });
    support::Logger::setLoggingBlock([entries = entries_](int32_t level, const std::string& text) {
      std::lock_guard guard(entries->lock);
      entries->texts.push_back({level, text});
    });
  }
  ~ServiceLogCapture() {
    support::Logger::setLogWithIdBlock(nullptr);
    support::Logger::setLoggingBlock(nullptr);
  }
  ServiceLogCapture(const ServiceLogCapture&) = delete;
  ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

  std::vector<IdEntry> identifiers() const {
    std::lock_guard guard(entries_->lock);
    return entries_->ids;
  }
  // The texts of the text block, in order.
  std::vector<std::string> texts() const {
    std::lock_guard guard(entries_->lock);
    std::vector<std::string> out;
    for (const auto& entry : entries_->texts) out.push_back(entry.text);
    return out;
  }
  // Calls with `message`, whatever their level and arguments.
  size_t count(support::ErrorMessage message) const {
    std::lock_guard guard(entries_->lock);
    size_t n = 0;
    for (const auto& entry : entries_->ids) n += entry.number == support::errorMessageNumber(message);
    return n;
  }
  // Whether `message` was logged at `level` with exactly `arguments`.
  bool logged(support::ErrorMessage message, int32_t level, const std::vector<std::string>& arguments = {}) const {
    std::lock_guard guard(entries_->lock);
    for (const auto& entry : entries_->ids) {
      if (entry.number == support::errorMessageNumber(message) && entry.level == level && entry.arguments == arguments) {
        return true;
      }
    }
    return false;
  }
  // Every text and every identifier call, one a line, for failure messages.
  std::string dump() const {
    std::lock_guard guard(entries_->lock);
    std::string out;
    for (const auto& entry : entries_->ids) {
      out += "id " + std::to_string(entry.number) + " level " + std::to_string(entry.level);
      for (const auto& a : entry.arguments) out += " [" + a + "]";
      out += "\n";
    }
    for (const auto& entry : entries_->texts) out += "text level " + std::to_string(entry.level) + ": " + entry.text + "\n";
    return out;
  }

 private:
  struct Entries {
    std::mutex lock;
    std::vector<IdEntry> ids;
    std::vector<TextEntry> texts;
  };
  const std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

}  // namespace krv::testing
