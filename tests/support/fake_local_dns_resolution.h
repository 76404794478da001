// The one test double of the DNS proxy's local resolution as the local UDP
// proxy calls it (proxy/local/local_dns_resolution.h): it records the
// queries handed over and keeps their completions for the test to answer,
// or declines them (the UDP part then answers REFUSED). Its refused answer
// is the query turned around: addresses and ports swapped, QR and RA set,
// RCODE 5, checksums filled. Installs itself for its lifetime. Header only.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/local/local_dns_resolution.h"
#include "tests/support/packet_builder.h"

namespace krv::testing {

class FakeLocalDnsResolution {
 public:
  FakeLocalDnsResolution() {
    instance() = this;
    vpn::proxy::local::setLocalDnsResolution(&kFunctions);
  }
  ~FakeLocalDnsResolution() {
    vpn::proxy::local::setLocalDnsResolution(nullptr);
    instance() = nullptr;
  }
  FakeLocalDnsResolution(const FakeLocalDnsResolution&) = delete;
  FakeLocalDnsResolution& operator=(const FakeLocalDnsResolution&) = delete;

  // Declined queries get this status (negative) instead of being taken.
  void declineWith(Status status) {
    std::lock_guard<std::mutex> g(mu);
    decline = status;
  }
  // Hands `answer` (an IP packet) to the completion of query i.
  void answer(size_t i, Bytes answerBytes) {
    std::function<void(const PacketInfo&)> completion;
    {
      std::lock_guard<std::mutex> g(mu);
      completion = completions.at(i);
    }
    PacketInfo parsed;
    packetParse(parsed, PacketBuffer{answerBytes.data(), 0, static_cast<uint32_t>(answerBytes.size())}, kIfTypeIp);
    completion(parsed);
  }

  // The REFUSED answer to an IPv4 query packet, as the double builds it.
  static Bytes refusedAnswerTo(const Bytes& query) {
    const size_t header = (query[0] & 0x0F) * 4u;
    Bytes dns(query.begin() + static_cast<long>(header) + 8, query.end());
    dns[2] = static_cast<uint8_t>(dns[2] | 0x80);
    dns[3] = static_cast<uint8_t>((dns[3] & 0xF0) | 0x80 | 5);
    Ip4 src{}, dst{};
    std::memcpy(src.data(), query.data() + 12, 4);
    std::memcpy(dst.data(), query.data() + 16, 4);
    V4Options o;
    o.id = 0;
    return ipv4Packet(17, dst, src, udpDatagram(get16(query, header + 2), get16(query, header), dns), o);
  }

  std::mutex mu;
  std::vector<Bytes> queries;
  std::vector<std::function<void(const PacketInfo&)>> completions;
  Status decline = kStatusSuccess;
  int refusedBuilt = 0;

 private:
  static FakeLocalDnsResolution*& instance() {
    static FakeLocalDnsResolution* current = nullptr;
    return current;
  }
  static Status resolve(const PacketInfo& query, std::function<void(const PacketInfo&)> completion) {
    FakeLocalDnsResolution* self = instance();
    if (!self) return kStatusNotInitialized;
    std::lock_guard<std::mutex> g(self->mu);
    const uint8_t* start = query.m_pktBuf.data + query.m_startOffset;
    self->queries.emplace_back(start, start + query.m_network.m_totalSize);
    if (failed(self->decline)) return self->decline;
    self->completions.push_back(std::move(completion));
    return kStatusSuccess;
  }
  static Status buildRefused(const PacketInfo& query, uint32_t* size, uint8_t* out) {
    FakeLocalDnsResolution* self = instance();
    if (!self || !query.isIpv4()) return kStatusInvalidArg;
    const uint8_t* start = query.m_pktBuf.data + query.m_startOffset;
    const Bytes answer = refusedAnswerTo(Bytes(start, start + query.m_network.m_totalSize));
    if (!out || *size < answer.size()) {
      *size = static_cast<uint32_t>(answer.size());
      return kStatusMoreData;
    }
    std::memcpy(out, answer.data(), answer.size());
    std::lock_guard<std::mutex> g(self->mu);
    ++self->refusedBuilt;
    return kStatusSuccess;
  }
  static constexpr vpn::proxy::local::LocalDnsResolution kFunctions{&resolve, &buildRefused};
};

}  // namespace krv::testing
