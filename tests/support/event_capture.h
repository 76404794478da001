// Test capture of reported events: no thread, no files.
//
// While an EventCapture lives, the event call's filters are open (every
// category, every level unless told otherwise) and every committed record is
// validated and kept in memory instead of reaching the event logging service.
// Tests then assert on what was reported:
//
//   krv::testing::EventCapture events;
//   codeUnderTest();
//   EXPECT_TRUE(events.reported(kSocketOpened, 7u, "eth0")) << events.dump();
//   EXPECT_EQ(events.count(kSocketClosed), 0u);
//
// reported() encodes the expected arguments with the same encoder and compares
// the stored arguments byte for byte, so it checks types as well as values.
// Create it only while the event logging service is stopped, and destroy it
// only after every thread that reports has finished. A record that does not
// validate fails the test that made it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/eventlog/event_call.h"
#include "runtime/eventlog/event_config.h"
#include "runtime/eventlog/typed_event.h"

namespace krv::testing {

struct CapturedArgument {
  uint16_t code = 0;             // the stored type code
  std::vector<uint8_t> payload;  // stored payload, without padding

  uint32_t u32() const;    // first four bytes (0 when shorter)
  uint64_t u64() const;    // first eight bytes (0 when shorter)
  std::string text() const;  // strings (codes 3, 37, 39; UTF-16 as UTF-8); else ""
  bool operator==(const CapturedArgument&) const = default;
};

struct CapturedEvent {
  uint32_t category = 0;
  uint32_t eventId = 0;
  uint32_t level = 0;
  std::vector<CapturedArgument> arguments;
  std::vector<uint8_t> record;  // the committed record as stored

  std::string describe() const;  // "cat 1 id 14000 level 1 (5:235, 5:3)"
};

// Checks a subsystem's table of declared events (KRV_DECLARE_EVENTS): each
// identifier once, categories below 235, every template fitting its
// arguments. Each subsystem's tests run it on its own table:
//   EXPECT_TRUE(krv::testing::eventTableWellFormed(kSilEvents));
::testing::AssertionResult eventTableWellFormed(std::span<const evt::EventInfo> table);

// Checks that the message catalogue resource of the build ("Messages",
// generated from the registered tables) holds each event's template:
//   EXPECT_TRUE(krv::testing::eventTableInCatalogue(kSilEvents));
// (the folder registers its table with krv_event_table in its CMakeLists.txt).
::testing::AssertionResult eventTableInCatalogue(std::span<const evt::EventInfo> table);
// The resource folder of the build.
std::string buildResourceDirectory();

// The arguments of a record that validates (empty for one that does not).
std::vector<CapturedArgument> decodeEventArguments(const void* record, uint32_t length);

class EventCapture : public EventRecordConsumer {
 public:
  // Opens every category and the levels of `levelMask`.
  explicit EventCapture(uint32_t levelMask = 0xFFFFFFFFu);
  ~EventCapture() override;
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // Replaces the configuration the filters read (for filter tests).
  void setConfig(const EventLogConfig& config);

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> withId(uint32_t eventId) const;
  size_t count(uint32_t eventId) const;
  template <uint32_t Id, class... Kinds>
  size_t count(const evt::Event<Id, Kinds...>&) const {
    return count(Id);
  }

  // Whether the event was reported in its declared category with exactly
  // these arguments (any level).
  template <uint32_t Id, class... Kinds, class... Ts>
  bool reported(const evt::Event<Id, Kinds...>& event, const Ts&... args) const {
    return reportedIn(event.category, event, args...);
  }
  template <uint32_t Id, class... Kinds, class... Ts>
  bool reportedIn(uint32_t category, const evt::Event<Id, Kinds...>& event, const Ts&... args) const {
    alignas(8) uint8_t expected[kEvtRecordBufferSize] = {};
    if (evt::encode(category, event, 0, expected, sizeof expected, args...) != kEvtEncodeOk) return false;
    return matches(category, Id, decodeEventArguments(expected, evtLoad32(expected)));
  }
  // The same for a report made through the variadic call: `expected` holds
  // the arguments as decodeEventArguments gives them.
  bool matches(uint32_t category, uint32_t eventId, const std::vector<CapturedArgument>& expected) const;

  // Records that did not validate (each also fails the current test).
  size_t invalidRecords() const;
  void clear();
  std::string dump() const;  // one describe() line per event, for failure messages

  void commit(void* record) override;

 private:
  mutable std::mutex mu_;
  EventLogConfig config_{};
  std::vector<CapturedEvent> events_;
  size_t invalid_ = 0;
  // Commits running on other threads (an engine thread that read this sink
  // just before the capture went away): the destructor waits for them.
  std::atomic<uint32_t> committing_{0};
};

}  // namespace krv::testing
