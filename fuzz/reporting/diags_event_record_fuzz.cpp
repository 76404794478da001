// Diagnostic event records as the manager's copy hands them out and the
// bridge consumes them: the record check, the string reader and the bridge
// (with entry points that take every argument) never read past the bytes
// given, however the type, the lengths and the string fields lie.
#include <cstdlib>
#include <cstring>
#include <string>

#include "reporting/diags/diags_event_record.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "core/heap.h"

namespace {

size_t g_sink = 0;
void take(const char* text) {
  if (text) g_sink += std::strlen(text);
}

const diags::ReportingEntryPoints kTaking{
    [](const char* identity, bool) { take(identity); },
    [](int32_t, uint32_t, const char* vip) { take(vip); },
    [] {},
    [] {},
    [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
       uint64_t, uint64_t, uint64_t) {},
    [](const char* address) { take(address); },
    [](uint32_t, const uint8_t* key, const char* a, const char* b, const char* c, const char* d, const char* e) {
      if (key) g_sink += key[15];
      for (const char* t : {a, b, c, d, e}) take(t);
    },
    [](const char* event, uint32_t, uint32_t, const char* local, uint16_t, const char* remote, uint16_t,
       const char* name, uint8_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, bool, bool,
       bool, bool, bool, uint8_t, uint8_t, uint16_t, const uint32_t* reputation, const char* rule,
       const char* profile) {
      if (reputation) g_sink += reputation[10];
      for (const char* t : {event, local, remote, name, rule, profile}) take(t);
    },
    [](const char* ruleset) { take(ruleset); },
    [](const char* group, const char* name, uint32_t) {
      take(group);
      take(name);
    },
    [](uint32_t) {},
    [](const char* comment) { take(comment); },
    [](const char* comment) { take(comment); },
    [] {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  diags::setReportingEntryPoints(&kTaking);
  // The record in a block of exactly its size, as the heap hands one out.
  auto* record = static_cast<diags::DiagsEventRecord*>(heapAlloc(nullptr, sizeof(diags::DiagsEventRecord) + size, 0));
  if (!record) return 0;
  if (size) std::memcpy(diags::diagsEventBytes(record), data, size);
  const uint8_t* event = diags::diagsEventBytes(record);
  if (diags::diagsEventValid(event, size)) {
    diags::DiagsStringReader strings(event);
    for (int i = 0; i < 6; ++i) g_sink += strings.next().size();
    diags::bridgeDiagsEvent(nullptr, record);
  }
  heapFree(record);
  diags::setReportingEntryPoints(nullptr);
  return 0;
}
