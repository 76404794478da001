#include "transport/fec/fec_trace.h"

#include <cstring>

#include "transport/fec/fec_events.h"

void fecTrace(const char* unitPath, uint32_t line) {
  if (!evtEnabled(krv::fec::kFecEventCategory, kEvtLevelDebug)) return;
  const char* unit = unitPath ? unitPath : "";
  if (const char* slash = std::strrchr(unit, '\\')) unit = slash + 1;
  krv::evt::report(krv::fec::EV_EC_RTQOR_GENERAL_ERROR, kEvtLevelDebug, unit, line);
}
