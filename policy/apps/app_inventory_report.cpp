// The application inventory's reports to the server (messages 51, 52, 53),
// the walks over the reported sets (process end, forgotten device, clear),
// and the snapshot records.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "policy/apps/app_events.h"
#include "policy/apps/app_inventory.h"
#include "policy/apps/app_inventory_tables.h"
#include "services/diags/diags_notifications.h"
#include "services/session/session_services.h"
#include "base/text/secure_string.h"

namespace krv::policy {

namespace {

void appPut16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void appPut32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appPut64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appNumberAttribute(std::vector<uint8_t>& out, uint16_t type, uint64_t value) {
  if (value == 0) return;
  appPut16(out, type);
  appPut16(out, 8);
  appPut64(out, value);
}

// UTF-16LE with its NUL, zero-padded to a multiple of 4.
void appTextAttribute(std::vector<uint8_t>& out, uint16_t type, const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  if (n == 0) return;
  const uint16_t padded = static_cast<uint16_t>((2 * n + 2 + 3) & ~size_t{3});
  appPut16(out, type);
  appPut16(out, padded);
  for (size_t i = 0; i < n; ++i) appPut16(out, text[i]);
  for (size_t i = 2 * n; i < padded; ++i) out.push_back(0);
}

// Builds and sends one message; 0, or 0x80000001 when it cannot be
// allocated or sent (the request is freed).
Status appSendMessage(ClientDevice* device, uint16_t type, const std::vector<uint8_t>& payload) {
  uint8_t* body = nullptr;
  RequestBlock* request = rpcAllocMessage(device, &body, static_cast<uint32_t>(payload.size()), 0, 0, type, 0,
                                          rpcNextSequence(), 0);
  if (request == nullptr || body == nullptr) {
    if (request) pktFreeChain(request);
    return kStatusNoMemory;
  }
  std::memcpy(body, payload.data(), payload.size());
  if (rpcSendMessage(request, 0) != kStatusSuccess) {
    pktFreeChain(request);
    return kStatusNoMemory;
  }
  return kStatusSuccess;
}

uint64_t appDeviceWord(ClientDevice* device) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(device)); }

}  // namespace

// Message 51: the application id, then the attributes present in their order.
std::vector<uint8_t> appDefinitionPayload(uint32_t applicationId, const AppProcessImage& image) {
  std::vector<uint8_t> out;
  out.reserve(64 + sizeof image);
  appPut32(out, applicationId);
  appNumberAttribute(out, 1, image.reserved);
  appNumberAttribute(out, 3, image.versionLow);
  appNumberAttribute(out, 4, image.versionHigh);
  appTextAttribute(out, 9, image.version, 64);
  appTextAttribute(out, 5, image.identifier, 256);
  appTextAttribute(out, 7, image.name, 256);
  appNumberAttribute(out, 10, image.kind);
  appTextAttribute(out, 8, image.path, 384);
  appTextAttribute(out, 11, image.extra, 256);
  return out;
}

Status AppInventory::reportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) {
  sweepCheck();
  if (!asynchronous) return reportNow(device, pid);
  const AppWorkPayload payload{appDeviceWord(device), pid, 0, 0};
  return appInventoryPost(fastHeap(), 208, appInventoryReportWork, payload) ? kStatusSuccess : kStatusNoMemory;
}

Status AppInventory::reportNow(ClientDevice* device, uint64_t pid) {
  if (device == nullptr) device = clientCurrentDevice();
  std::shared_ptr<ProcessEntry> process;
  if (auto* e = tables_->processes.find(pid)) {
    process = e->value;
    tables_->processes.releaseEntry(e);
  }
  if (!process) return kStatusNotFound;
  if (!process->keyValid.load(std::memory_order_acquire) || !process->application) return kStatusNotFound;
  AppProcessImage image;
  uint32_t applicationId = 0;
  {
    AppEntryLock lock(*process->application);
    AppTableRecord* r = process->application->findLocked(process->imageKey);
    if (r == nullptr) return kStatusNotFound;
    image = r->image;
    applicationId = r->id;
  }
  process.reset();

  const AppReportKey appKey{appDeviceWord(device), 0, applicationId};
  Status s = tables_->reportedApps.insert(appKey, 0);
  if (s == kStatusSuccess) {
    std::vector<uint8_t> payload;
    try {
      payload = appDefinitionPayload(applicationId, image);
    } catch (const std::bad_alloc&) {
      tables_->reportedApps.remove(appKey);
      return kStatusNoMemory;
    }
    const Status sent = appSendMessage(device, kRpcMessageAppDefinition, payload);
    krv::evt::report(EV_APP_INFO_APP_MAP_CLIENT, kEvtLevelDebug, applicationId, appKey.device, image.identifier, sent);
    if (sent != kStatusSuccess) {
      tables_->reportedApps.remove(appKey);
      return kStatusNoMemory;
    }
  } else if (s != kStatusAlreadyExists) {
    return s;
  }

  const ProcessReportKey processKey{appKey.device, pid, 0, applicationId};
  s = tables_->reportedProcesses.insert(processKey, 0);
  if (s == kStatusAlreadyExists) return kStatusSuccess;
  if (s != kStatusSuccess) return s;
  std::vector<uint8_t> payload;
  try {
    payload.reserve(12);
    appPut32(payload, static_cast<uint32_t>(pid));
    appPut32(payload, applicationId);
    appPut32(payload, 0xFFFFFFFFu);
  } catch (const std::bad_alloc&) {
    tables_->reportedProcesses.remove(processKey);
    return kStatusNoMemory;
  }
  const Status sent = appSendMessage(device, kRpcMessageProcessStart, payload);
  krv::evt::report(EV_APP_INFO_PROCESS_MAP_CLIENT, kEvtLevelDebug, pid, applicationId, appKey.device, sent);
  if (sent != kStatusSuccess) {
    tables_->reportedProcesses.remove(processKey);
    return kStatusNoMemory;
  }
  return kStatusSuccess;
}

// --- walks over the reported sets ---------------------------------------------------------

namespace {

// Removes the reported processes that match (pid 0: any, device 0: any),
// sending message 53 to each entry's device when asked. Only the remover
// that takes an entry out of the table sends for it.
void appWalkReportedProcesses(AppInventory::Tables& t, uint64_t pid, uint64_t device, bool send) {
  t.reportedProcesses.forEach([&](auto& e) {
    if ((pid != 0 && e.key.pid != pid) || (device != 0 && e.key.device != device)) return true;
    if (!t.reportedProcesses.removeEntry(&e)) return true;
    if (send) {
      std::vector<uint8_t> payload;
      Status sent = kStatusNoMemory;
      try {
        appPut32(payload, static_cast<uint32_t>(e.key.pid));
        sent = appSendMessage(reinterpret_cast<ClientDevice*>(static_cast<uintptr_t>(e.key.device)),
                              kRpcMessageProcessEnd, payload);
      } catch (const std::bad_alloc&) {
      }
      krv::evt::report(EV_APP_INFO_PROCESS_UNMAP_CLIENT, kEvtLevelDebug, e.key.pid, e.key.device, sent);
    }
    return true;
  });
}

void appWalkReportedApps(AppInventory::Tables& t, uint64_t device, uint32_t applicationId) {
  t.reportedApps.forEach([&](auto& e) {
    if ((device != 0 && e.key.device != device) || (applicationId != 0 && e.key.applicationId != applicationId)) {
      return true;
    }
    t.reportedApps.removeEntry(&e);
    return true;
  });
}

AppWorkPayload appPayloadOf(void* context) {
  AppWorkPayload payload{};
  std::memcpy(&payload, static_cast<RequestBlock*>(context)->data, sizeof payload);
  return payload;
}

}  // namespace

Status appInventoryReportWork(void* context, Status) {
  const AppWorkPayload p = appPayloadOf(context);
  pktFreeChain(static_cast<RequestBlock*>(context));
  if (AppInventory* inventory = AppInventory::instance()) {
    inventory->reportProcess(reinterpret_cast<ClientDevice*>(static_cast<uintptr_t>(p.device)), p.pid, false);
  }
  return kStatusSuccess;
}

Status appInventoryProcessEndWork(void* context, Status) {
  const AppWorkPayload p = appPayloadOf(context);
  pktFreeChain(static_cast<RequestBlock*>(context));
  if (AppInventory* inventory = AppInventory::instance()) {
    AppInventory::Tables& t = *inventory->tables();
    appWalkReportedProcesses(t, p.pid, 0, true);
  }
  return kStatusSuccess;
}

Status appInventoryForgetWork(void* context, Status) {
  const AppWorkPayload p = appPayloadOf(context);
  pktFreeChain(static_cast<RequestBlock*>(context));
  if (AppInventory* inventory = AppInventory::instance()) {
    AppInventory::Tables& t = *inventory->tables();
    if (p.kind == 0) {
      appWalkReportedProcesses(t, 0, p.device, false);
    } else {
      appWalkReportedApps(t, p.device, 0);
    }
  }
  return kStatusSuccess;
}

void AppInventory::forgetDevice(ClientDevice* device) {
  if (device == nullptr) return;
  appInventoryPost(fastHeap(), 216, appInventoryForgetWork, AppWorkPayload{appDeviceWord(device), 0, 0, 0});
  appInventoryPost(fastHeap(), 216, appInventoryForgetWork, AppWorkPayload{appDeviceWord(device), 0, 1, 0});
}

void AppInventory::clear() {
  appWalkReportedProcesses(*tables_, 0, 0, false);
  appWalkReportedApps(*tables_, 0, 0);
  tables_->processes.forEach([&](auto& e) {
    krv::evt::report(EV_APP_INFO_PROCESS_DELETE, kEvtLevelDebug, e.key);
    tables_->processes.removeEntry(&e);
    return true;
  });
  tables_->apps.forEach([&](auto& e) {
    tables_->apps.removeEntry(&e);
    return true;
  });
}

void AppInventory::announceAll() {
  std::vector<uint64_t> pids;
  tables_->processes.forEach([&](auto& e) {
    try {
      pids.push_back(e.key);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  });
  for (uint64_t pid : pids) {
    AppProcessImage* image = copyProcessImage(pid);
    if (image == nullptr) continue;
    if (diags::Notifications* n = diags::notifications()) {
      std::string texts[5];
      const char16_t* sources[5] = {image->identifier, image->name, image->path, image->extra, image->version};
      for (int i = 0; i < 5; ++i) {
        size_t len = 0;
        while (sources[i][len]) ++len;
        texts[i] = utf16ToStdString(sources[i], len);
      }
      n->processImage(6, pid, image->key, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str(),
                      texts[4].c_str());
    }
    heapFree(image);
  }
}

// --- snapshot ----------------------------------------------------------------------------------

int64_t AppInventory::snapshot(uint8_t* buffer, int64_t size) {
  const bool writing = buffer != nullptr && size > 0;
  int64_t left = writing ? size : 0;
  int64_t total = 0;
  uint8_t* at = buffer;
  tables_->apps.forEach([&](auto& e) {
    std::vector<uint8_t> records;
    {
      AppEntryLock lock(*e.value);
      try {
        records.resize(e.value->records.size() * kAppSnapshotImageSize);
      } catch (const std::bad_alloc&) {
        return true;
      }
      uint8_t* p = records.data();
      for (const auto& r : e.value->records) {
        const uint32_t head[4] = {kAppSnapshotImageType, kAppSnapshotImageSize, r->processCount, r->id};
        std::memcpy(p, head, sizeof head);
        std::memcpy(p + sizeof head, &r->image, sizeof r->image);
        p += kAppSnapshotImageSize;
      }
    }
    // The images go while their running total still fits.
    for (size_t offset = 0; writing && offset < records.size() && left >= kAppSnapshotImageSize;
         offset += kAppSnapshotImageSize) {
      std::memcpy(at, records.data() + offset, kAppSnapshotImageSize);
      at += kAppSnapshotImageSize;
      left -= kAppSnapshotImageSize;
    }
    total += static_cast<int64_t>(records.size());
    return true;
  });
  tables_->processes.forEach([&](auto& e) {
    if (writing && left >= kAppSnapshotProcessSize) {
      const uint32_t head[3] = {kAppSnapshotProcessType, kAppSnapshotProcessSize, static_cast<uint32_t>(e.key)};
      std::memcpy(at, head, sizeof head);
      if (e.value->keyValid.load(std::memory_order_acquire)) {
        std::memcpy(at + sizeof head, e.value->imageKey, 16);
      } else {
        std::memset(at + sizeof head, 0, 16);
      }
      at += kAppSnapshotProcessSize;
      left -= kAppSnapshotProcessSize;
    }
    total += kAppSnapshotProcessSize;
    return true;
  });
  return total;
}

}  // namespace krv::policy
