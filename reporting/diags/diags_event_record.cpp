#include "reporting/diags/diags_event_record.h"

#include <cstring>
#include <new>

#include "core/heap.h"
#include "base/text/utf.h"

namespace diags {
namespace {

uint32_t loadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint32_t diagsFixedLength(uint32_t type) {
  switch (static_cast<DiagsEventType>(type)) {
    case DiagsEventType::Identity: return sizeof(DiagsIdentityEvent);
    case DiagsEventType::ConnectionStateChange: return sizeof(DiagsConnectionStateEvent);
    case DiagsEventType::SleepState:
    case DiagsEventType::Code10:
    case DiagsEventType::SettingChanged:
    case DiagsEventType::Code12: return sizeof(DiagsValueEvent);
    case DiagsEventType::SessionStatistics: return sizeof(DiagsSessionStatisticsEvent);
    case DiagsEventType::LocalAddress: return sizeof(DiagsLocalAddressEvent);
    case DiagsEventType::DeviceInfo:
    case DiagsEventType::UserCleared:
    case DiagsEventType::PolicyRuleset: return sizeof(DiagsEventHeader);
    case DiagsEventType::ApplicationSeen:
    case DiagsEventType::ApplicationUpdated: return sizeof(DiagsApplicationEvent);
    case DiagsEventType::ProcessExit: return sizeof(DiagsProcessExitEvent);
    case DiagsEventType::Flow: return kDiagsFlowEventFixedLength;
    case DiagsEventType::ConnectorGroup: return sizeof(DiagsConnectorGroupEvent);
  }
  return 0;
}

void diagsFreeRecord(DiagsEventRecord* record) {
  if (record) heapFree(record);
}

uint8_t* allocZeroedBytes(size_t size) { return new (std::nothrow) uint8_t[size](); }

DiagsEventBuilder::DiagsEventBuilder(DiagsEventType type, uint32_t fixedLength)
    : type_(static_cast<uint32_t>(type)), fixedLength_(fixedLength) {}

DiagsEventBuilder::~DiagsEventBuilder() {
  for (uint32_t i = 0; i < used_; ++i) delete[] slots_[i].owned;
}

bool DiagsEventBuilder::addSlot(const uint8_t* data, uint32_t length, uint8_t* owned) {
  if (used_ >= kDiagsEventMaxStrings) return false;
  slots_[used_++] = Slot{length ? data : nullptr, length, owned};
  return true;
}

void DiagsEventBuilder::addText(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  addSlot(reinterpret_cast<const uint8_t*>(text), n ? static_cast<uint32_t>(n + 1) : 0, nullptr);
}

void DiagsEventBuilder::addText(const char16_t* text) {
  if (used_ >= kDiagsEventMaxStrings) return;
  size_t units = 0;
  while (text && text[units]) ++units;
  if (units == 0) {
    addSlot(nullptr, 0, nullptr);
    return;
  }
  size_t needed = 0;
  const Status measured = utf16ToUtf8(text, units, nullptr, 0, &needed, true);
  if ((measured != kStatusSuccess && measured != kStatusMoreData) || needed == 0 || needed > UINT32_MAX) {
    addSlot(nullptr, 0, nullptr);
    return;
  }
  uint8_t* buffer = allocZeroedBytes(needed);
  size_t written = 0;
  if (!buffer || failed(utf16ToUtf8(text, units, reinterpret_cast<char*>(buffer), needed, &written, true))) {
    delete[] buffer;
    addSlot(nullptr, 0, nullptr);
    return;
  }
  addSlot(buffer, static_cast<uint32_t>(needed), buffer);
}

void DiagsEventBuilder::addBlob(const void* data, uint32_t length) {
  addSlot(static_cast<const uint8_t*>(data), data ? length : 0, nullptr);
}

DiagsEventRecord* DiagsEventBuilder::build() {
  uint64_t total = fixedLength_;
  for (uint32_t i = 0; i < used_; ++i) total += 4 + uint64_t{slots_[i].length};
  if (total > UINT32_MAX - sizeof(DiagsEventRecord)) return nullptr;
  auto* record = static_cast<DiagsEventRecord*>(heapAlloc(utilityHeap(), sizeof(DiagsEventRecord) + total, 0));
  if (!record) return nullptr;
  record->next = record;
  record->prev = record;
  record->self = record;
  DiagsEventHeader* header = diagsEventHeader(record);
  header->type = type_;
  header->totalLength = static_cast<uint32_t>(total);
  header->fixedLength = fixedLength_;
  uint8_t* at = diagsEventBytes(record) + fixedLength_;
  for (uint32_t i = 0; i < used_; ++i) {
    std::memcpy(at, &slots_[i].length, 4);
    at += 4;
    if (slots_[i].length) std::memcpy(at, slots_[i].data, slots_[i].length);
    at += slots_[i].length;
  }
  return record;
}

bool diagsEventValid(const uint8_t* event, size_t available) {
  if (!event || available < sizeof(DiagsEventHeader)) return false;
  const uint32_t type = loadWord(event);
  const uint32_t total = loadWord(event + 4);
  const uint32_t fixed = loadWord(event + 8);
  const uint32_t expected = diagsFixedLength(type);
  return expected != 0 && fixed == expected && total >= fixed && total <= available;
}

DiagsStringReader::DiagsStringReader(const uint8_t* event) {
  const uint32_t total = loadWord(event + 4);
  const uint32_t fixed = loadWord(event + 8);
  at_ = event + fixed;
  remaining_ = total >= fixed ? total - fixed : 0;
}

std::string DiagsStringReader::next() {
  if (remaining_ < 4) {
    remaining_ = 0;
    return {};
  }
  const uint32_t n = loadWord(at_);
  at_ += 4;
  remaining_ -= 4;
  if (n == 0 || n > remaining_) return {};
  const char* text = reinterpret_cast<const char*>(at_);
  at_ += n;
  remaining_ -= n;
  const size_t length = text[n - 1] == '\0' ? n - 1 : n;
  return std::string(text, length);
}

}  // namespace diags
