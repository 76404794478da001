#include "net/devinfo/device_attributes.h"

#include <algorithm>
#include <cstring>

#include "util/os_version/os_version.h"
#include "net/devinfo/devinfo_events.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/timer.h"
#include "shared/device_info.h"
#include "config/config_store.h"

namespace {

using namespace krv::devinfo;

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kMaxValueLength = 0xFFFC;  // the largest padded length a record can carry
constexpr uint32_t kRequestBlockRoom = 192;
constexpr uint32_t kInventoryRequestSize = 1000;
constexpr uint32_t kInventoryResponseSize = 32000;
constexpr uint32_t kDeviceIdDigestBuffer = 32;
constexpr uint32_t kComputerNameBuffer = 512;
constexpr uint32_t kDhcpOptionsBuffer = 128;
constexpr uint32_t kDescriptionBuffer = 256;  // 255 ASCII bytes and a NUL

// Policy triggers.
constexpr uint32_t kTriggersNac = 0x70;
constexpr uint32_t kTriggersWmi = 0x80;
constexpr uint32_t kTriggersClass25 = 0x1000;
constexpr uint32_t kTriggerInventory = 0x400;
constexpr uint32_t kTriggerPower = 0x4000;

constexpr uint32_t kProductVersion[3] = {14, 56, 22794};
constexpr char kComputerNamePath[] = "System\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

// Ids that are reported while A_ZAN_VerboseDevcapReporting is off.
constexpr uint16_t kReportFilter[] = {1, 2, 4, 3, 5, 6, 7, 8, 30, 9, 10, 18, 19, 20, 31, 21, 26, 32, 27, 28, 14, 15};

constexpr uint32_t padded(uint32_t length) { return (length + 3) & ~3u; }

uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

DevInfoAttribute*& listHead() {
  static DevInfoAttribute* head = nullptr;
  return head;
}

uint32_t recordSize(const DevInfoAttribute& node) { return kHeaderSize + node.length; }

bool reportedWhenNotVerbose(uint16_t id) {
  return std::find(std::begin(kReportFilter), std::end(kReportFilter), id) != std::end(kReportFilter);
}

bool zeroBytes(const uint8_t* p, uint32_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// One record at `offset` when it fits; `offset` always advances.
Status writeRecord(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, const void* data, uint32_t length) {
  const uint32_t valueLength = padded(length);
  const uint32_t total = kHeaderSize + valueLength;
  Status s = kStatusMoreData;
  if (buffer && offset <= size && total <= size - offset) {
    uint8_t* p = buffer + offset;
    storeLe16(p, id);
    storeLe16(p + 2, static_cast<uint16_t>(valueLength));
    if (length) std::memcpy(p + kHeaderSize, data, length);
    std::memset(p + kHeaderSize + length, 0, valueLength - length);
    s = kStatusSuccess;
  }
  offset += total;
  return s;
}

// --- engine-thread requests ---------------------------------------------------------

// An attribute update handed to the engine thread; the poster waits for it.
struct SetAttributeRequest {
  RequestBlock head;
  uint16_t id;
  const void* data;
  uint32_t length;
  bool changed;
  RtAutoEvent done;
};

Status devInfoSetRequestRoutine(void* context, Status) {
  auto* request = static_cast<SetAttributeRequest*>(context);
  request->changed = devInfoSetAttribute(request->id, request->data, request->length, devInfoCurrentTick());
  clientScheduleDeviceInfoReport(0);
  rtAutoEventSignal(&request->done);  // the poster owns the block from here
  return kStatusSuccess;
}

// --- inventory ----------------------------------------------------------------------------

// The inventory request for `sequence`; returns its size (written where it fits).
uint32_t buildInventoryRequest(uint8_t* buffer, uint32_t size, uint32_t sequence, bool report) {
  const DevInfoState& st = devInfoState();
  uint32_t offset = 0;
  tlvWriteU32(buffer, size, offset, kDevInfoInventorySequence, sequence);
  if (!st.systemInfoRequested) tlvWriteEmpty(buffer, size, offset, kInventoryClassSystem);
  tlvWriteEmpty(buffer, size, offset, kInventoryClassPower);
  const bool verbosePolling = clientNacVerbosePolling();
  if (verbosePolling || policyTriggerMaskIncludes(kTriggersNac)) {
    if (report) krv::evt::report(EV_ZAN_SET_NAC_LEVEL, kEvtLevelDebug, sequence, policyGetUpdateState());
    tlvWriteEmpty(buffer, size, offset, kInventoryClassNac);
  }
  bool doWmi = true;
  krv::configGetBool(&doWmi, "DoWMI", krv::ConfigScope::ProfileSettings);
  if ((doWmi && verbosePolling) || policyTriggerMaskIncludes(kTriggersWmi)) {
    tlvWriteEmpty(buffer, size, offset, kInventoryClassWmi);
  }
  policyCollectFileNames(buffer, size, &offset);
  if (verbosePolling || policyTriggerMaskIncludes(kTriggersClass25)) tlvWriteEmpty(buffer, size, offset, kInventoryClass25);
  return offset;
}

bool systemClass(uint16_t id) {
  switch (id) {
    case 1: case 2: case 5: case 6: case 12: case 21: case 22: return true;
    default: return false;
  }
}

bool powerClass(uint16_t id) { return id == 3 || id == 4 || id == 13 || id == 23; }

}  // namespace

// --- state -------------------------------------------------------------------------------------

DevInfoState& devInfoState() {
  static DevInfoState s;
  return s;
}

void devInfoReset() {
  devInfoListFree();
  devInfoState() = DevInfoState{};
}

const char* devInfoPlatformName(uint32_t code) {
  switch (code) {
    case kPlatformUnknown: return "Unknown";
    case kPlatformWindows: return "Windows";
    case kPlatformWindowsMobile: return "Windows Mobile";
    case kPlatformAndroid: return "Android";
    case kPlatformUniversal: return "Universal";
    case kPlatformIos: return "iOS";
    case kPlatformMacOs: return "macOS";
    case kPlatformLinux: return "Linux";
    default: return "Undefined";
  }
}

uint32_t interfaceMediaType(uint32_t adapterFlags) {
  if (adapterFlags & 0x10) return kMediaTypeCellular;
  if (adapterFlags & 0x20) return kMediaTypeWifi;
  return kMediaTypeWired;
}

bool devInfoGetOsVersion(DevInfoOsVersion* record) {
  if (!record) return false;
  std::memset(record, 0, sizeof *record);
  record->kind = 1;
  OsVersionWords words{};
  if (!osVersionCached(&words)) return false;
  record->platform = kPlatformMacOs;
  record->major = words.major;
  record->minor = words.minor;
  record->build = words.build;
  record->zero = words.zero;
  return true;
}

// --- the list ------------------------------------------------------------------------------------

uint32_t devInfoCurrentTick() {
  uint32_t tick = 0;
  if (failed(tmrGetTickMs(&tick))) tick = 0;
  return tick == 0 ? 1 : tick;
}

bool devInfoSetAttribute(uint16_t id, const void* data, uint32_t length, uint32_t tick) {
  if (length > kMaxValueLength || (!data && length != 0)) return false;
  const DevInfoAttribute* node = devInfoFindAttribute(id);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (node && node->length == padded(length) && (length == 0 || std::memcmp(node->value, bytes, length) == 0) &&
      zeroBytes(node->value + length, node->length - length)) {
    return false;
  }
  devInfoRemoveAttribute(id);
  devInfoAppendAttribute(id, data, length, tick);
  return true;
}

bool devInfoSetFromTlv(const uint8_t* record, uint32_t tick) {
  if (!record) return false;
  return devInfoSetAttribute(loadLe16(record), record + kHeaderSize, loadLe16(record + 2), tick);
}

DevInfoAttribute* devInfoFindAttribute(uint16_t id) {
  for (DevInfoAttribute* node = listHead(); node; node = node->next) {
    if (node->id == id) return node;
  }
  return nullptr;
}

void devInfoRemoveAttribute(uint16_t id) {
  DevInfoAttribute** link = &listHead();
  while (*link) {
    DevInfoAttribute* node = *link;
    if (node->id == id) {
      *link = node->next;
      heapFree(node);
    } else {
      link = &node->next;
    }
  }
}

void devInfoAppendAttribute(uint16_t id, const void* data, uint32_t length, uint32_t tick) {
  if (length > kMaxValueLength || (!data && length != 0)) return;
  const uint32_t valueLength = padded(length);
  auto* node = static_cast<DevInfoAttribute*>(heapAlloc(utilityHeap(), sizeof(DevInfoAttribute) + valueLength, 0));
  if (!node) return;
  node->next = nullptr;
  node->changeTick = tick;
  node->id = id;
  node->length = static_cast<uint16_t>(valueLength);
  if (length) std::memcpy(node->value, data, length);
  DevInfoAttribute** link = &listHead();
  while (*link) link = &(*link)->next;
  *link = node;
}

const DevInfoAttribute* devInfoAttributeListHead() { return listHead(); }

void devInfoListFree() {
  DevInfoAttribute* node = listHead();
  listHead() = nullptr;
  while (node) {
    DevInfoAttribute* next = node->next;
    heapFree(node);
    node = next;
  }
}

void devInfoSerializeAll(uint8_t* buffer, uint32_t size, uint32_t& offset) {
  for (const DevInfoAttribute* node = listHead(); node; node = node->next) {
    writeRecord(buffer, size, offset, node->id, node->value, node->length);
  }
}

uint32_t devInfoLatestChangeTick() {
  uint32_t latest = 0;
  for (const DevInfoAttribute* node = listHead(); node; node = node->next) latest = std::max(latest, node->changeTick);
  return latest;
}

// --- from any thread ------------------------------------------------------------------------------

bool devInfoPostAttribute(uint16_t id, const void* data, uint32_t length) {
  if (rpcIsCurrentThread() || !rpcThreadRegistered()) {
    const bool changed = devInfoSetAttribute(id, data, length, devInfoCurrentTick());
    clientScheduleDeviceInfoReport(0);
    return changed;
  }
  auto* request = static_cast<SetAttributeRequest*>(heapAlloc(utilityHeap(), sizeof(SetAttributeRequest), 0));
  if (!request) return false;
  if (failed(rtAutoEventInit(&request->done))) {
    heapFree(request);
    return false;
  }
  request->head.requestCode = kRpcRequestCallRoutine;
  request->head.data = reinterpret_cast<uint8_t*>(&request->id);
  request->head.completion = devInfoSetRequestRoutine;
  request->head.completionContext = request;
  request->id = id;
  request->data = data;
  request->length = length;
  bool changed = false;
  if (succeeded(rpcQueueRequest(&request->head, 0))) {
    rtAutoEventWait(&request->done, nullptr);
    changed = request->changed;
  }
  rtEventDestroy(&request->done);
  heapFree(request);
  return changed;
}

bool devInfoSetStringAttribute(uint16_t id, const char16_t* text) {
  if (!text) return devInfoPostAttribute(id, nullptr, 0);
  size_t units = 0;
  while (text[units] != 0) ++units;
  const size_t bytes = (units + 1) * sizeof(char16_t);
  if (bytes > kMaxValueLength) return false;
  return devInfoPostAttribute(id, text, static_cast<uint32_t>(bytes));
}

// --- the report -------------------------------------------------------------------------------------

uint32_t devInfoBuildAttributes(uint8_t* buffer, bool changedOnly, uint32_t size) {
  if (!buffer) size = 0;
  if (size) std::memset(buffer, 0, size);
  DevInfoState& st = devInfoState();
  const uint32_t tick = devInfoCurrentTick();

  if (!st.deviceIdDigestRead) {
    uint8_t digest[kDeviceIdDigestBuffer] = {};
    uint32_t length = sizeof digest;
    if (succeeded(pidGetIdentifierDigest(digest, &length))) {
      st.deviceIdDigestRead = true;
      devInfoSetAttribute(kDevInfoDeviceIdDigest, digest, std::min<uint32_t>(length, sizeof digest), tick);
    }
  }
  char16_t* host = nullptr;
  uint32_t units = 0;
  if (succeeded(krv::getHostNameWide(&host, &units))) {
    devInfoSetAttribute(kDevInfoHostName, host, units * sizeof(char16_t), tick);
    heapFree(host);
  }
  uint8_t version[sizeof kProductVersion];
  for (size_t i = 0; i < std::size(kProductVersion); ++i) storeLe32(version + 4 * i, kProductVersion[i]);
  devInfoSetAttribute(kDevInfoProductVersion, version, sizeof version, tick);
  uint8_t one[4];
  storeLe32(one, 1);
  devInfoSetAttribute(kDevInfoOne, one, sizeof one, tick);

  if (!st.deviceIdDigestRead || !st.systemInfoReceived) return 0;

  if (!changedOnly) {
    uint8_t name[kComputerNameBuffer];
    uint32_t nameSize = sizeof name;
    if (succeeded(krv::configQueryRegistryValue(name, &nameSize, kComputerNamePath, "ComputerName"))) {
      devInfoSetAttribute(kDevInfoComputerName, name, std::min<uint32_t>(nameSize, sizeof name), tick);
    }
    uint8_t options[kDhcpOptionsBuffer];
    uint32_t optionsSize = sizeof options;
    if (failed(krv::configGetBinary(options, &optionsSize, "DhcpRequestOptions", nullptr,
                                    krv::ConfigScope::ProfileSettings))) {
      optionsSize = 0;
    }
    devInfoSetAttribute(kDevInfoDhcpRequestOptions, options, std::min<uint32_t>(optionsSize, sizeof options), tick);
  }

  const bool verbose = clientVerboseDevcapReporting();
  auto selected = [&](const DevInfoAttribute& node) {
    if (!verbose && !reportedWhenNotVerbose(node.id)) return false;
    return !changedOnly || node.changeTick != 0;
  };
  uint32_t total = 0;
  for (const DevInfoAttribute* node = listHead(); node; node = node->next) {
    if (!selected(*node)) continue;
    const uint32_t rec = recordSize(*node);
    if (total <= size && rec <= size - total) {
      storeLe16(buffer + total, node->id);
      storeLe16(buffer + total + 2, node->length);
      std::memcpy(buffer + total + kHeaderSize, node->value, node->length);
    }
    total += rec;
  }
  // The stamps are cleared only when the whole report fit, so that a caller
  // that asks again with a larger buffer still gets every pending change.
  if (total <= size) {
    for (DevInfoAttribute* node = listHead(); node; node = node->next) {
      if (selected(*node)) node->changeTick = 0;
    }
  }
  return total;
}

// --- inventory ---------------------------------------------------------------------------------------

void devInfoSendInventory(uint32_t requestedSequence) {
  DevInfoState& st = devInfoState();
  krv::evt::report(EV_ZAN_DC_POLL_DEVCAPS, kEvtLevelDebug, requestedSequence, st.inventorySequence);
  if (requestedSequence != 0 && st.inventorySequence > requestedSequence) return;
  const uint32_t sequence = st.inventorySequence;
  st.inventorySequence = (sequence == 0 || sequence == UINT32_MAX) ? 1 : sequence + 1;

  uint32_t capacity = kInventoryRequestSize;
  auto* block = static_cast<uint8_t*>(heapAlloc(fastHeap(), capacity, 0));
  if (!block) return;
  uint32_t length = buildInventoryRequest(block, capacity, sequence, true);
  if (length > capacity) {
    heapFree(block);
    capacity = length + kInventoryRequestSize;
    block = static_cast<uint8_t*>(heapAlloc(fastHeap(), capacity, 0));
    if (!block) return;
    length = buildInventoryRequest(block, capacity, sequence, false);
  }
  st.systemInfoRequested = true;
  krv::evt::report(EV_ZAN_POLL_DEVCAPS, kEvtLevelDebug, sequence);
  clientNotify(kClientNotifyInventoryRequest, std::min(length, capacity), block);
  heapFree(block);

  const uint32_t updateState = policyGetUpdateState();
  if (updateState == kPolicyUpdateApplied && sequence != 0 && st.policyAppliedInventorySequence == 0) {
    krv::evt::report(EV_ZAN_SET_NAC_LEVEL, kEvtLevelDebug, sequence, updateState);
    st.policyAppliedInventorySequence = sequence;
  }
  policyScheduleEvaluation(kTriggerInventory, 0);
}

Status devInfoCollectInventory(const uint8_t* request, uint32_t length) {
  if (!request || length < kHeaderSize) return devInfoPostInventoryResponse(nullptr, 0);
  auto* response = static_cast<uint8_t*>(heapAlloc(utilityHeap(), kInventoryResponseSize, 0));
  if (!response) return kStatusNoMemory;
  uint32_t offset = 0;
  for (uint64_t pos = 0; pos + kHeaderSize <= length;) {
    const uint16_t id = loadLe16(request + pos);
    const uint32_t valueLength = loadLe16(request + pos + 2);
    const uint32_t before = offset;
    if (systemClass(id)) {
      devInfoWriteSystemRecord(response, kInventoryResponseSize, offset);
    } else if (powerClass(id)) {
      devInfoWritePowerRecords(response, kInventoryResponseSize, offset);
    } else if (id == kDevInfoInventorySequence) {
      if (valueLength > length - pos - kHeaderSize) break;  // runs past the request
      tlvWriteBytes(response, kInventoryResponseSize, offset, id, request + pos + kHeaderSize, valueLength);
    }
    if (offset > kInventoryResponseSize) {  // the response is full: what fit is answered
      offset = before;
      break;
    }
    pos += kHeaderSize + valueLength;
  }
  devInfoPostInventoryResponse(response, offset);
  heapFree(response);
  return kStatusSuccess;
}

Status devInfoPostInventoryResponse(const uint8_t* response, uint32_t length) {
  if (!response) length = 0;
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), uint64_t{length} + kRequestBlockRoom, 0));
  if (!block) return kStatusSuccess;
  block->requestCode = kRpcRequestCallRoutine;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = length;
  if (length) std::memcpy(block->data, response, length);
  block->completion = devInfoApplyInventoryResponse;
  block->completionContext = block;
  if (failed(rpcQueueRequest(block, 0))) pktFreeChain(block);
  return kStatusSuccess;
}

Status devInfoApplyInventoryResponse(void* context, Status) {
  auto* block = static_cast<RequestBlock*>(context);
  DevInfoState& st = devInfoState();
  const uint32_t tick = devInfoCurrentTick();
  uint32_t sequence = 0;
  const uint8_t* data = block->data;
  const uint32_t length = block->length;
  for (uint64_t pos = 0; pos + kHeaderSize <= length;) {
    const uint16_t id = loadLe16(data + pos);
    const uint32_t valueLength = loadLe16(data + pos + 2);
    if (valueLength > length - pos - kHeaderSize) break;
    if (id < 0x100) {
      if (id == kDevInfoSystem) st.systemInfoReceived = true;
      const bool changed = devInfoSetFromTlv(data + pos, tick);
      if (id == kDevInfoPower && changed) policyScheduleEvaluation(kTriggerPower, 0);
    } else if (id == kDevInfoInventorySequence && valueLength >= 4) {
      sequence = loadLe32(data + pos + kHeaderSize);
    }
    pos += kHeaderSize + valueLength;
  }
  pktFreeChain(block);
  krv::evt::report(EV_ZAN_POLL_DEVCAPS_COMPLETE, kEvtLevelDebug, sequence);
  if (st.systemInfoReceived) {
    devInfoInventoryComplete(sequence);
    pidDeviceInfoChanged();
  }
  clientScheduleDeviceInfoReport(0);
  return kStatusSuccess;
}

void devInfoInventoryComplete(uint32_t sequence) {
  DevInfoState& st = devInfoState();
  const uint32_t awaited = clientAwaitedInventorySequence();
  const uint32_t applied = st.policyAppliedInventorySequence;
  const bool reached = applied != 0 && sequence >= applied;
  krv::evt::report(EV_ZAN_DEVCAPS_VALID, kEvtLevelDebug, sequence, policyGetUpdateState(), applied, reached);
  if (awaited != 0 && sequence >= awaited) {
    krv::evt::report(EV_ZAN_DEVCAPS_REFRESH, kEvtLevelDebug);
    clientClearAwaitedInventorySequence();
    st.inventoryEvaluatedLatch = false;
    if (reached) policySetConnectionState(1);
  } else {
    if (awaited == 0 && reached) policySetConnectionState(1);
    if (st.inventoryEvaluatedLatch) return;
  }
  const bool triggersChanged = rpcUpdateTriggersOnRPCThread(1);
  const bool sessionsChanged = clientSessionsChanged();
  st.inventoryEvaluatedLatch = true;
  if (triggersChanged || sessionsChanged) sessionRecomputeState();
}

// --- record writers -----------------------------------------------------------------------------------

Status tlvWriteEmpty(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id) {
  return writeRecord(buffer, size, offset, id, nullptr, 0);
}

Status tlvWriteU32(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, uint32_t value) {
  uint8_t bytes[4];
  storeLe32(bytes, value);
  return writeRecord(buffer, size, offset, id, bytes, sizeof bytes);
}

Status tlvWriteWideString(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, const char16_t* text) {
  static constexpr char16_t kEmpty[1] = {0};
  if (!text) text = kEmpty;
  size_t units = 0;
  while (text[units] != 0 && units < kMaxValueLength / 2 - 1) ++units;
  uint8_t* bytes = nullptr;
  const uint32_t length = static_cast<uint32_t>((units + 1) * 2);
  // Little-endian units, the terminator included.
  uint8_t inlineBytes[512];
  if (length <= sizeof inlineBytes) {
    bytes = inlineBytes;
  } else {
    bytes = static_cast<uint8_t*>(heapAlloc(utilityHeap(), length, kHeapNoZero));
    if (!bytes) {
      offset += kHeaderSize + padded(length);
      return kStatusNoMemory;
    }
  }
  for (size_t i = 0; i < units; ++i) storeLe16(bytes + 2 * i, static_cast<uint16_t>(text[i]));
  storeLe16(bytes + 2 * units, 0);
  const Status s = writeRecord(buffer, size, offset, id, bytes, length);
  if (bytes != inlineBytes) heapFree(bytes);
  return s;
}

Status tlvWriteBytes(uint8_t* buffer, uint32_t size, uint32_t& offset, uint16_t id, const void* data, uint32_t length) {
  if (length > kMaxValueLength || (!data && length != 0)) return kStatusInvalidArg;
  return writeRecord(buffer, size, offset, id, data, length);
}

Status devInfoWriteSystemRecord(uint8_t* buffer, uint32_t size, uint32_t& offset) {
  uint32_t architecture = 0, platform = 0, major = 0, minor = 0, patch = 0;
  char description[kDescriptionBuffer] = {};
  if (failed(krv::getDeviceInfo(&architecture, &platform, &major, &minor, &patch, nullptr, description,
                                sizeof description))) {
    return kStatusFail;
  }
  uint8_t system[24];
  const uint32_t words[6] = {platform, major, minor, patch, architecture, 0};
  for (size_t i = 0; i < 6; ++i) storeLe32(system + 4 * i, words[i]);
  const Status first = writeRecord(buffer, size, offset, kDevInfoSystem, system, sizeof system);
  char16_t wide[kDescriptionBuffer] = {};
  for (size_t i = 0; i < sizeof description && description[i]; ++i) wide[i] = static_cast<unsigned char>(description[i]);
  tlvWriteWideString(buffer, size, offset, kDevInfoSystemDescription, wide);
  return first;
}

Status devInfoWritePowerRecords(uint8_t* buffer, uint32_t size, uint32_t& offset) {
  int32_t flags = 0;
  int32_t percent = 255;
  int32_t seconds = -1;
  int32_t line = 255;
  if (failed(krv::getPowerSourceInfo(&flags, &percent, &seconds, nullptr, nullptr, &line))) return kStatusFail;
  tlvWriteU32(buffer, size, offset, kDevInfoPowerPresent, 0);
  // Line status: 1 off line or on battery, 2 on AC power, 0 unknown.
  const uint32_t lineStatus = line == 0 ? 1 : line == 1 ? 2 : 0;
  const uint32_t batteryFlags = (static_cast<uint32_t>(flags) & 15) + ((flags & 128) ? 16 : 0);
  uint8_t power[20];
  const uint32_t words[5] = {lineStatus, batteryFlags, static_cast<uint32_t>(percent), static_cast<uint32_t>(seconds),
                             0xFFFFFFFFu};
  for (size_t i = 0; i < 5; ++i) storeLe32(power + 4 * i, words[i]);
  return writeRecord(buffer, size, offset, kDevInfoPower, power, sizeof power);
}
