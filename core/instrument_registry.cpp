#include "core/instrument_registry.h"

#include <cstring>

namespace orchestra {

Registration* Registry::add(Registration* node, uint32_t conductorCode, Instrument* instrument) {
  if (!node) return node;
  RtLockGuard guard(lock_);
  for (Registration* r = head_; r; r = r->next) {
    if (r == node) return node;  // linking it again would turn the list into a cycle
  }
  node->conductorCode = conductorCode;
  node->instrument = instrument;
  node->next = nullptr;
  if (!frozen_) {
    node->next = head_;
    head_ = node;
  }
  return node;
}

bool Registry::frozen() {
  RtLockGuard guard(lock_);
  return frozen_;
}

Registry& processRegistry() {
  // Constant-initialised: usable before any dynamic initialiser runs.
  static constinit Registry registry;
  return registry;
}

Registration* registerInstrument(Registration* node, uint32_t conductorCode, Instrument* instrument) {
  return processRegistry().add(node, conductorCode, instrument);
}

Registration* registerInstrument(Registry& registry, Registration* node, uint32_t conductorCode,
                                 Instrument* instrument) {
  return registry.add(node, conductorCode, instrument);
}

void fourCcText(char buffer[5], uint32_t code, bool nativeOrder) {
  uint8_t bytes[4];
  std::memcpy(bytes, &code, sizeof bytes);
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = nativeOrder ? bytes[i] : bytes[3 - i];
    buffer[i] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  }
  buffer[4] = '\0';
}

}  // namespace orchestra
