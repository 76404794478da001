#include "tests/support/event_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "platform/plist/property_list.h"
#include "runtime/core/time_functions.h"
#include "util/text/utf.h"

namespace krv::testing {

uint32_t CapturedArgument::u32() const { return payload.size() >= 4 ? evtLoad32(payload.data()) : 0; }
uint64_t CapturedArgument::u64() const { return payload.size() >= 8 ? evtLoad64(payload.data()) : 0; }

std::string CapturedArgument::text() const {
  switch (code) {
    case kEvtArgAnsi:
    case kEvtArgUtf8:
    case kEvtArgRaw:
      return payload.empty() ? std::string() : std::string(reinterpret_cast<const char*>(payload.data()));
    case kEvtArgWide: {
      std::u16string units(payload.size() / 2, u'\0');
      std::memcpy(units.data(), payload.data(), units.size() * 2);
      units.resize(std::char_traits<char16_t>::length(units.c_str()));
      std::string out(units.size() * 3 + 1, '\0');
      size_t n = 0;
      if (failed(utf16ToUtf8(units.data(), units.size(), out.data(), out.size(), &n, false))) return "<bad UTF-16>";
      out.resize(n);
      return out;
    }
    default:
      return std::string();
  }
}

std::string CapturedEvent::describe() const {
  std::ostringstream s;
  s << "cat " << category << " id " << eventId << " level " << level << " (";
  for (size_t i = 0; i < arguments.size(); ++i) {
    const CapturedArgument& a = arguments[i];
    if (i) s << ", ";
    s << a.code << ':';
    const std::string t = a.text();
    if (!t.empty() || a.code == kEvtArgAnsi || a.code == kEvtArgUtf8 || a.code == kEvtArgRaw ||
        a.code == kEvtArgWide) {
      s << '"' << t << '"';
    } else if (a.payload.size() == 4) {
      s << a.u32();
    } else if (a.payload.size() == 8) {
      s << a.u64();
    } else {
      s << a.payload.size() << " bytes";
    }
  }
  s << ')';
  return s.str();
}

::testing::AssertionResult eventTableWellFormed(std::span<const evt::EventInfo> table) {
  std::set<uint32_t> ids;
  for (const evt::EventInfo& e : table) {
    const char* name = e.name ? e.name : "(unnamed)";
    if (!ids.insert(e.id).second) return ::testing::AssertionFailure() << name << ": identifier " << e.id << " twice";
    if (e.category >= kEvtCategoryLimit) return ::testing::AssertionFailure() << name << ": category " << e.category;
    if (!evt::templateFits(e.text, e.arity)) {
      return ::testing::AssertionFailure() << name << ": template \"" << (e.text ? e.text : "")
                                           << "\" does not fit " << e.arity << " arguments";
    }
  }
  return ::testing::AssertionSuccess();
}

std::string buildResourceDirectory() { return KRV_BUILD_RESOURCE_DIR; }

::testing::AssertionResult eventTableInCatalogue(std::span<const evt::EventInfo> table) {
  const std::string path = buildResourceDirectory() + "/Messages.plist";
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  platform::PlistValue value;
  if (bytes.empty() || failed(platform::plistFromBytes(bytes, &value))) {
    return ::testing::AssertionFailure() << "cannot read " << path;
  }
  const auto* dict = value.as<platform::PlistValue::Dictionary>();
  if (!dict) return ::testing::AssertionFailure() << path << " is not a dictionary";
  for (const evt::EventInfo& e : table) {
    const auto it = dict->find(std::to_string(static_cast<int32_t>(e.id)));
    const std::string* text = it == dict->end() ? nullptr : it->second.as<std::string>();
    if (!text) return ::testing::AssertionFailure() << e.name << " (" << e.id << ") has no template in " << path;
    if (*text != e.text) {
      return ::testing::AssertionFailure() << e.name << ": the catalogue holds \"" << *text << "\", declared \""
                                           << e.text << "\" (build the krv_resources target)";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<CapturedArgument> decodeEventArguments(const void* record, uint32_t length) {
  std::vector<CapturedArgument> out;
  if (!evtValidateRecord(record, length)) return out;
  const auto* r = static_cast<const uint8_t*>(record);
  uint32_t pos = kEvtRecordHeaderSize;
  uint32_t remaining = length - kEvtRecordHeaderSize;
  for (;;) {
    const uint16_t code = static_cast<uint16_t>(evtLoad32(r + pos));
    pos += 4;
    remaining -= 4;
    if (code == kEvtArgEnd) break;
    const int64_t size = evtStoredPayloadSize(code, r + pos, remaining);
    CapturedArgument a;
    a.code = code;
    a.payload.assign(r + pos, r + pos + size);
    out.push_back(std::move(a));
    const uint32_t padded = static_cast<uint32_t>((size + 3) & ~int64_t{3});
    pos += padded;
    remaining -= padded;
  }
  return out;
}

EventCapture::EventCapture(uint32_t levelMask) {
  config_.ringSize = kEvtRingSize;
  config_.levelMask = levelMask;
  for (uint32_t& word : config_.categories) word = 0xFFFFFFFFu;
  RtLockGuard guard(*evtLogLock());
  if (!evtAttachLocked(&config_, this)) {
    ADD_FAILURE() << "EventCapture: the event log is already running or another capture is installed";
  }
}

EventCapture::~EventCapture() {
  {
    RtLockGuard guard(*evtLogLock());
    if (evtPublishedConfigLocked() == &config_) evtDetachLocked();
  }
  while (committing_.load() != 0) std::this_thread::yield();
}

void EventCapture::setConfig(const EventLogConfig& config) {
  RtLockGuard guard(*evtLogLock());
  if (evtPublishedConfigLocked() != &config_) return;
  evtDetachLocked();
  config_ = config;
  evtAttachLocked(&config_, this);
}

void EventCapture::commit(void* record) {
  committing_.fetch_add(1);
  struct Done {
    std::atomic<uint32_t>& count;
    ~Done() { count.fetch_sub(1); }
  } done{committing_};
  uint64_t now = 0;
  getSystemTimeFileTime(&now);
  std::memcpy(static_cast<uint8_t*>(record) + offsetof(EventRecordHeader, time), &now, sizeof now);
  const uint32_t length = evtLoad32(record);
  if (!evtValidateRecord(record, length)) {
    ADD_FAILURE() << "a committed event record does not validate (length " << length << ")";
    std::lock_guard<std::mutex> lock(mu_);
    ++invalid_;
    return;
  }
  EventRecordHeader h;
  std::memcpy(&h, record, sizeof h);
  CapturedEvent e;
  e.category = h.category;
  e.eventId = h.eventId;
  e.level = h.level;
  e.arguments = decodeEventArguments(record, length);
  e.record.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> EventCapture::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<CapturedEvent> EventCapture::withId(uint32_t eventId) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& e : events_) {
    if (e.eventId == eventId) out.push_back(e);
  }
  return out;
}

size_t EventCapture::count(uint32_t eventId) const { return withId(eventId).size(); }

bool EventCapture::matches(uint32_t category, uint32_t eventId,
                           const std::vector<CapturedArgument>& expected) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const CapturedEvent& e : events_) {
    if (e.category == category && e.eventId == eventId && e.arguments == expected) return true;
  }
  return false;
}

size_t EventCapture::invalidRecords() const {
  std::lock_guard<std::mutex> lock(mu_);
  return invalid_;
}

void EventCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  invalid_ = 0;
}

std::string EventCapture::dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "reported events:\n";
  for (const CapturedEvent& e : events_) out += "  " + e.describe() + "\n";
  return out;
}

}  // namespace krv::testing
