#include "core/orchestrator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orchestra {
namespace {

constexpr uint32_t kGrowStep = 8;
const Instrument kNoInstrument{};

// Grows a malloc'd record array by kGrowStep when full; false when out of memory.
bool reserveOne(Instrument*& items, uint32_t count, uint32_t& capacity) {
  if (count < capacity) return true;
  const uint64_t wanted = uint64_t{capacity} + kGrowStep;
  void* p = std::realloc(items, wanted * sizeof(Instrument));
  if (!p) return false;
  items = static_cast<Instrument*>(p);
  capacity = static_cast<uint32_t>(wanted);
  return true;
}

// A working list of records for ordering.
struct RecordArray {
  Instrument* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  RecordArray() = default;
  RecordArray(const RecordArray&) = delete;
  RecordArray& operator=(const RecordArray&) = delete;
  ~RecordArray() { std::free(items); }

  bool push(const Instrument& r) {
    if (!reserveOne(items, count, capacity)) return false;
    items[count++] = r;
    return true;
  }
};

// Codes order as big-endian numbers of their bytes in memory order: three-
// character codes (leading zero byte) before four-character ones.
uint32_t sortKey(uint32_t code) {
  uint8_t b[4];
  std::memcpy(b, &code, sizeof b);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint32_t codeCount(uint64_t n) { return n > kMaxCodes ? kMaxCodes : static_cast<uint32_t>(n); }

void appendRequirement(Instrument& r, uint32_t code) {
  if (r.requiredCount < kMaxCodes) r.requiredCodes[r.requiredCount++] = code;
}

bool hasStatusPhase(const StatusPhase& p) { return p.withContext || p.plain || p.noResult; }
bool hasIgnoredPhase(const IgnoredPhase& p) { return p.withContext || p.plain; }

Status invoke(const StatusPhase& p) {
  if (p.withContext) return p.withContext(p.context);
  if (p.plain) return p.plain();
  if (p.noResult) p.noResult();
  return kStatusSuccess;
}

void invoke(const IgnoredPhase& p) {
  if (p.withContext) {
    p.withContext(p.context);
  } else if (p.plain) {
    p.plain();
  }
}

bool isGroupRecord(const Instrument& r) { return r.groupCode != 0 && r.groupCode == r.code; }

}  // namespace

const char* stateName(uint32_t state) {
  static const char* const kNames[] = {
      "unknown",         "error",           "stopped",          "initializing",
      "instrumentConfigure", "instrumentStart", "instrumentError", "instrumentRunning",
      "running",         "instrumentShutdown", "instrumentCleanup", "instrumentStopped",
  };
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "unknown";
}

conductor::conductor(uint32_t code, Registry* registry)
    : code_(code), registry_(registry ? registry : &processRegistry()) {}

conductor::~conductor() {
  if (state_ == kStateRunning) stop(nullptr, nullptr);
  std::free(list_);
}

bool conductor::append(const Instrument& record) {
  if (!reserveOne(list_, count_, capacity_)) return false;
  list_[count_++] = record;
  listValid_ = true;
  return true;
}

void conductor::clearFailure() {
  stateAtFailure_ = kStateUnknown;
  failing_ = Instrument{};
  missingCode_ = 0;
  failureStatus_ = kStatusSuccess;
}

void conductor::fail(uint32_t atState, const Instrument& instrument, Status status) {
  stateAtFailure_ = atState;
  failing_ = instrument;
  failureStatus_ = status;
  report(kStateInstrumentError, status, &failing_);
}

void conductor::report(uint32_t state, Status status, const Instrument* instrument) {
  if (callback_) callback_(state, status, instrument ? instrument : &kNoInstrument, context_);
}

Status conductor::buildOrder() {
  count_ = 0;
  listValid_ = false;

  // 1. Collect this conductor's records (newest registration first).
  RecordArray collected;
  bool outOfMemory = false;
  registry_->freezeAndVisit([&](const Registration& node) {
    if (outOfMemory || node.conductorCode != code_ || !node.instrument) return;
    if (!collected.push(*node.instrument)) {
      outOfMemory = true;
      failing_ = *node.instrument;
    }
  });
  if (outOfMemory) return kStatusNoMemory;

  // 2. A synthetic record for every group that has none of its own.
  const uint32_t registered = collected.count;
  for (uint32_t i = 0; i < registered; ++i) {
    const uint32_t group = collected.items[i].groupCode;
    if (group == 0) continue;
    bool present = false;
    for (uint32_t j = 0; j < collected.count && !present; ++j) {
      present = isGroupRecord(collected.items[j]) && collected.items[j].code == group;
    }
    if (present) continue;
    Instrument synthetic{};
    synthetic.conductorCode = code_;
    synthetic.code = group;
    synthetic.groupCode = group;
    char text[5];
    fourCcText(text, group, true);
    std::snprintf(synthetic.displayName, sizeof synthetic.displayName, "Group %s", text);
    if (!collected.push(synthetic)) {
      failing_ = synthetic;
      return kStatusNoMemory;
    }
  }

  // 3. Members need their group's record.
  for (uint32_t i = 0; i < collected.count; ++i) {
    Instrument& r = collected.items[i];
    if (r.groupCode != 0 && r.groupCode != r.code) appendRequirement(r, r.groupCode);
  }

  // 4. "X is required by Y" becomes "Y requires X".
  for (uint32_t i = 0; i < collected.count; ++i) {
    const Instrument& x = collected.items[i];
    for (uint32_t k = 0; k < codeCount(x.requiredByCount); ++k) {
      for (uint32_t j = 0; j < collected.count; ++j) {
        if (collected.items[j].code == x.requiredByCodes[k]) appendRequirement(collected.items[j], x.code);
      }
    }
  }

  // 5. Stable insertion sort by code.
  for (uint32_t i = 1; i < collected.count; ++i) {
    const Instrument r = collected.items[i];
    uint32_t j = i;
    for (; j > 0 && sortKey(collected.items[j - 1].code) > sortKey(r.code); --j) {
      collected.items[j] = collected.items[j - 1];
    }
    collected.items[j] = r;
  }

  // 6. Place in passes.
  auto placed = [&](uint32_t code) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (list_[i].code == code) return true;
    }
    return false;
  };
  uint8_t* placedNow = static_cast<uint8_t*>(std::malloc(collected.count ? collected.count : 1));
  if (!placedNow) return kStatusNoMemory;
  uint32_t remaining = collected.count;
  Instrument* pass = collected.items;  // the records this pass walks, in order
  Status result = kStatusSuccess;
  while (remaining > 0 && result == kStatusSuccess) {
    auto passHasGroup = [&](uint32_t group) {
      for (uint32_t i = 0; i < remaining; ++i) {
        if (pass[i].groupCode == group) return true;
      }
      return false;
    };
    bool placedAny = false;
    for (uint32_t i = 0; i < remaining && result == kStatusSuccess; ++i) {
      const Instrument& r = pass[i];
      placedNow[i] = 0;
      bool waits = false;
      for (uint32_t k = 0; k < codeCount(r.requiredCount) && !waits; ++k) {
        const uint32_t c = r.requiredCodes[k];
        if (placed(c) && (r.groupCode == c || !passHasGroup(c))) continue;
        waits = true;
        missingCode_ = c;
        failing_ = r;
      }
      if (waits) continue;
      if (!append(r)) {
        failing_ = r;
        result = kStatusNoMemory;
      }
      placedNow[i] = 1;
      placedAny = true;
    }
    if (result != kStatusSuccess) break;
    if (!placedAny) {
      result = kStatusCheckFailed;
      break;
    }
    // The records that wait keep their order for the next pass.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < remaining; ++i) {
      if (!placedNow[i]) pass[kept++] = pass[i];
    }
    remaining = kept;
  }
  std::free(placedNow);
  if (result != kStatusSuccess) return result;
  clearFailure();
  return kStatusSuccess;
}

void conductor::shutdownOne(uint32_t i) {
  if (!hasIgnoredPhase(list_[i].shutdown)) return;
  report(kStateInstrumentShutdown, kStatusSuccess, &list_[i]);
  invoke(list_[i].shutdown);
}

void conductor::cleanupOne(uint32_t i) {
  if (hasIgnoredPhase(list_[i].cleanup)) {
    report(kStateInstrumentCleanup, kStatusSuccess, &list_[i]);
    invoke(list_[i].cleanup);
  }
  report(kStateInstrumentStopped, kStatusSuccess, &list_[i]);
}

Status conductor::finish(uint32_t state, Status status) {
  state_ = state;
  report(state, status, nullptr);
  callback_ = nullptr;
  context_ = nullptr;
  return status;
}

Status conductor::start(ProgressCallback callback, void* context) {
  if (state_ != kStateError && state_ != kStateStopped) return kStatusWrongState;
  callback_ = callback;
  context_ = context;
  clearFailure();
  state_ = kStateInitializing;
  report(kStateInitializing, kStatusSuccess, nullptr);

  Status s = buildOrder();
  if (failed(s)) {
    stateAtFailure_ = kStateInitializing;
    failureStatus_ = s;
    if (failing_.code != 0) report(kStateInstrumentError, s, &failing_);
    return finish(kStateError, s);
  }

  state_ = kStateInstrumentConfigure;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!hasStatusPhase(list_[i].configure)) continue;
    report(kStateInstrumentConfigure, kStatusSuccess, &list_[i]);
    s = invoke(list_[i].configure);
    if (s != kStatusSuccess) {
      fail(kStateInstrumentConfigure, list_[i], s);
      for (uint32_t j = i; j-- > 0;) cleanupOne(j);
      return finish(kStateError, s);
    }
  }

  state_ = kStateInstrumentStart;
  for (uint32_t i = 0; i < count_; ++i) {
    if (hasStatusPhase(list_[i].start)) {
      report(kStateInstrumentStart, kStatusSuccess, &list_[i]);
      s = invoke(list_[i].start);
      if (s != kStatusSuccess) {
        fail(kStateInstrumentStart, list_[i], s);
        for (uint32_t j = i; j-- > 0;) shutdownOne(j);
        for (uint32_t j = count_; j-- > 0;) cleanupOne(j);
        return finish(kStateError, s);
      }
    }
    report(kStateInstrumentRunning, kStatusSuccess, &list_[i]);
  }
  return finish(kStateRunning, kStatusSuccess);
}

Status conductor::stop(ProgressCallback callback, void* context) {
  if (state_ != kStateRunning) return kStatusNotInitialized;
  callback_ = callback;
  context_ = context;
  state_ = kStateInstrumentShutdown;
  for (uint32_t i = count_; i-- > 0;) shutdownOne(i);
  state_ = kStateInstrumentCleanup;
  for (uint32_t i = count_; i-- > 0;) cleanupOne(i);
  return finish(kStateStopped, kStatusSuccess);
}

}  // namespace orchestra
