// Fragment sequences into the IP fragment table: each complete datagram is
// taken, joined and split again. Input: a limit byte (the split size is
// 68 + 8 x the byte), then records of a big-endian u16 length and that many
// packet bytes. The joined packet must parse and stay within an IP length;
// every piece of a split must parse and fit the limit.
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/ip_fragment_table.h"

using vpn::proxy::IpFragment;
using vpn::proxy::IpFragmentList;

namespace {

vpn::proxy::IpFragmentTableImpl& fragmentTable() {
  static auto* table = new vpn::proxy::IpFragmentTableImpl();
  return *table;
}

void checkPieces(IpFragmentList& pieces, uint32_t limit) {
  for (IpFragment* f = pieces.next(nullptr); f != nullptr; f = pieces.next(f)) {
    if (f->size > limit) abort();
    PacketInfo info;
    if (failed(packetParse(info, PacketBuffer{f->data, 0, f->size}, kIfTypeIp))) abort();
  }
}

void joinAndSplit(const PacketInfo& fragment, uint32_t limit) {
  auto list = fragmentTable().takeFragments(vpn::proxy::fragmentKeyForPacket(fragment));
  if (!list) abort();  // the table said the datagram was complete
  const std::shared_ptr<IpFragment> joined = vpn::proxy::ipReassembleFragments(*list);
  if (!joined) return;
  if (joined->size > 65535 + 40) abort();
  PacketInfo info;
  if (failed(packetParse(info, PacketBuffer{joined->data, 0, joined->size}, kIfTypeIp))) return;  // e.g. a bad TCP offset
  if (info.m_datalink.m_etherType == kEtherTypeIpv4 ? info.m_network.m_totalSize > 65535
                                                    : info.m_network.m_totalSize - 40 > 65535) {
    abort();
  }
  std::shared_ptr<IpFragmentList> pieces;
  if (succeeded(vpn::proxy::ipFragmentPacket(info, limit, &pieces))) checkPieces(*pieces, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t limit = 68 + 8u * data[0];
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    std::vector<uint8_t> packet(data + at + 2, data + at + 2 + n);  // exactly sized
    at += 2 + n;
    PacketInfo info;
    if (failed(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp))) {
      continue;
    }
    if (fragmentTable().addFragment(info) == kStatusSuccess) joinAndSplit(info, limit);
    std::shared_ptr<IpFragmentList> pieces;
    if (succeeded(vpn::proxy::ipFragmentPacket(info, limit, &pieces))) checkPieces(*pieces, limit);
  }
  fragmentTable().flushEntries();
  return 0;
}
