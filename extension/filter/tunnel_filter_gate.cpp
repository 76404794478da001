#include "extension/filter/tunnel_filter_gate.h"

#include <utility>

#include "adapter/packet_bridge/local_packet_processing.h"
#include "net/packet/flow_key.h"

namespace krv::filter {

void installTunnelFilterGate(std::shared_ptr<netext::TunnelFilterFlowSource> source) {
  setLocalFlowGate([source = std::move(source)](const vpn::proxy::FlowKey& key) {
    netext::SocketTuple tuple;
    tuple.local = key.local;
    tuple.remote = key.remote;
    tuple.protocol = static_cast<uint8_t>(key.protocol);
    return source->offerFirstPacket(tuple);
  });
}

void removeTunnelFilterGate() { setLocalFlowGate(nullptr); }

}  // namespace krv::filter
