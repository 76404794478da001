// Inventory requests and responses of arbitrary bytes. The collection answers
// with whole records inside its response block and never reads past the
// request; applying a response (the collection's own, then the input itself)
// never reads past it and never stores the inventory sequence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_system_info.h"

namespace {

void installFacts() {
  auto info = std::make_shared<krv::testing::FakeSystemInfo>();
  info->name = "macOS";
  info->version = krv::platform::OsVersion{14, 5, 1};
  info->build = "23F79";
  info->cpu = krv::platform::kCpuTypeArm64;
  info->sysctl["machdep.cpu.brand_string"] = "Apple M2";
  info->productId = "Mac14,2";
  info->power = krv::platform::PlistValue::Dictionary{{krv::platform::kPowerSourceCurrentCapacity, 80},
                                                      {krv::platform::kPowerSourceMaxCapacity, 100},
                                                      {krv::platform::kPowerSourceIsCharging, true},
                                                      {krv::platform::kPowerSourceState, "AC Power"}};
  krv::platform::setProcessSystemInfo(info);
}

void checkList() {
  for (const DevInfoAttribute* a = devInfoAttributeListHead(); a; a = a->next) {
    if (a->id == kDevInfoInventorySequence || a->id >= 0x100 || a->length % 4 != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (installFacts(), true);
  (void)ready;
  static krv::testing::FakeSessionCore engine(krv::testing::FakeSessionCore::Rpc::Inline);
  if (size > 0xFFFF) return 0;
  const std::vector<uint8_t> input(data, data + size);  // exact size: reads past it are caught

  devInfoReset();
  devInfoCollectInventory(input.data(), static_cast<uint32_t>(input.size()));  // answered and applied inline
  checkList();

  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock), 0));
  auto* response = static_cast<uint8_t*>(heapAlloc(utilityHeap(), size ? size : 1, kHeapNoZero));
  if (!block || !response) abort();
  if (size) std::memcpy(response, data, size);
  block->data = response;
  block->length = static_cast<uint32_t>(size);
  block->attachedBuffer = response;  // freed with the block
  devInfoApplyInventoryResponse(block, 0);
  checkList();
  devInfoReset();
  return 0;
}
