#include "reporting/pipeline/adapter_state.h"

namespace krv::reporting {

std::pair<uint32_t, uint32_t> AdapterState::deltas(uint32_t sent, uint32_t received) {
  const uint32_t sentDelta = previousBytesSent ? sent - *previousBytesSent : 0;
  const uint32_t receivedDelta = previousBytesRecv ? received - *previousBytesRecv : 0;
  previousBytesSent = sent;
  previousBytesRecv = received;
  return {sentDelta, receivedDelta};
}

}  // namespace krv::reporting
