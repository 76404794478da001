// Arbitrary frames into the receive path of a connection that waits for its
// Established (state 4) or is established (state 16), without a binding, so
// that every frame reaches the checks, sequencing, the out-of-order queue,
// reassembly, control items and delivery. The input is a list of datagrams:
// byte 0 picks the state; then each datagram is a u16 length (low byte first)
// and that many bytes. Frames whose check is wrong are mostly refused, so the
// harness seals each datagram with the peer's identifier when byte 0 says so
// (bit 1), or with a stranger's, so that an Abort passes only its own check
// (bit 3). Bit 2 gives the connection two server addresses and lets
// unauthenticated Aborts steer them; bit 4 makes every datagram come from
// another address than the peer's, with roaming allowed by bit 5.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/frame/hvx_frame.h"
#include "core/heap.h"

using namespace krv::hvx;

namespace {

const uint8_t kReceivePeerIdentity[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
const uint8_t kStrangerIdentity[32] = {'s', 't', 'r', 'a', 'n', 'g', 'e', 'r'};

SilSockAddress fuzzAddress(uint8_t last, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.addr_b[0] = 192;
  a.m_address.ipv4.addr_b[2] = 2;
  a.m_address.ipv4.addr_b[3] = last;
  a.m_address.ipv4.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  return a;
}
constexpr uint32_t kPeerId = 0x0A0B0C0D;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0 &&
                            hvxHandleTableCreate(8) != nullptr;
  if (!ready || size < 1 || size > 0x40000) return 0;
  const uint8_t pick = data[0];
  HvxConnection* c = nullptr;
  if (hvxCreateConnection(nullptr, &c) != kStatusSuccess || !c) abort();
  const uint32_t handle = c->ulNCSourceAddress;
  hvxTrackConnection(handle);  // so that the frame paths forget it once it is gone
  c->usNCState = (pick & 1) ? krv::hvx::kHvxStateSyncSent : krv::hvx::kHvxStateEstablished;
  c->ulFlags |= 0x10200000u;  // control items and RPC data open
  c->sPeerAddress = fuzzAddress(1, 5008);
  c->sSourceAddress = fuzzAddress(100, 0);
  c->usOptions = (pick & 32) ? kHvxOptionRoaming : 0;
  if (pick & 4) {
    const SilSockAddress list[2] = {fuzzAddress(1, 5008), fuzzAddress(2, 5008)};
    hvxSetAddressList(c, list, 2, false);
    c->ulFlags2 |= 0x2;  // unauthenticated Aborts 69 and 71 steer the server address
  }
  const SilSockAddress source = (pick & 16) ? fuzzAddress(3, 6000) : c->sPeerAddress;
  if (!(pick & 1)) {
    std::memcpy(c->sPeerPermanentId, kReceivePeerIdentity, sizeof kReceivePeerIdentity);
    c->ulNCDestinationAddress = kPeerId;
    c->ulFlags2 |= 0x200;  // first frame seen
    c->ulPeerSeqNumExpected = c->ulPeerInitialSeqNum = c->ulPeerHighestSeqRecv = 1000;
  }
  size_t at = 1;
  std::vector<uint8_t> datagram;
  while (at + 2 <= size) {
    const size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length == 0 || at + length > size) break;
    datagram.assign(data + at, data + at + length);  // exact size: reads past it are caught
    at += length;
    if ((pick & 2) && datagram.size() >= kHvxCommonHeaderLength) {
      // The destination is this connection; the check is made to match.
      std::memcpy(datagram.data() + 12, &handle, 4);
      const uint8_t type = datagram[2];
      const bool ownIdentity = type == kHvxFrameSync || type == kHvxFrameEstablished;
      if (ownIdentity && datagram.size() < offsetof(HvxSyncFrame, identity) + 32) continue;
      hvxSealFrame(datagram.data(), datagram.size(),
                   ownIdentity ? datagram.data() + offsetof(HvxSyncFrame, identity)
                               : ((pick & 8) ? kStrangerIdentity : kReceivePeerIdentity));
    }
    hvxReceiveDatagramNow(0, &source, datagram.data(), static_cast<uint32_t>(datagram.size()));
    if (!hvxLookupConnection(handle, 0)) break;  // the connection ended
  }
  if (HvxConnection* left = hvxLookupConnection(handle, 0)) hvxReleaseConnectionRecord(left, true);
  hvxRunConnectionTimers();  // drops what the frame paths kept for it (held frames, pieces)
  if (hvxHandlesInUse() != 0) abort();
  return 0;
}
