#include "reporting/model/discrete_fields.h"

#include <limits>
#include <string_view>

namespace krv::reporting {
namespace {

using support::AnyCodable;

std::optional<uint64_t> nonZeroCount(uint64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<int64_t> signedBits(const std::optional<uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

}  // namespace

void DiscreteAdapterFieldsBase::ownFields(FieldTable& table) const {
  table.add("txbytes", txbytes);
  table.add("rxbytes", rxbytes);
}

DiscreteFlowEventFields::DiscreteFlowEventFields(const KRVFlow& flow, const std::optional<std::string>& linkPrefix)
    : ip(flow.remoteAddress),
      lip(flow.localAddress),
      event(flow.event),
      link(linkPrefix),
      policyRule(flow.policyRule),
      prot(flow.protocol),
      pid(static_cast<int32_t>(flow.processId)),
      port(flow.remotePort),
      lport(flow.localPort),
      rx(static_cast<int64_t>(flow.deltaBytesReceived)),
      tx(static_cast<int64_t>(flow.deltaBytesSent)),
      dur(static_cast<int64_t>(flow.deltaDuration)),
      trx(signedBits(flow.totalBytesReceived)),
      ttx(signedBits(flow.totalBytesSent)),
      tdur(signedBits(flow.totalDuration)),
      id(static_cast<int64_t>(flow.flowId)),
      passive(flow.isPassive),
      tessaru(flow.isInternal),
      tls(flow.isTls),
      dnsLookup(flow.isDnsLookup),
      swgProfile(flow.swgProfile) {
  if (flow.remoteName && !flow.remoteName->empty()) name = flow.remoteName;
  if (!flow.reputationCategories.empty()) {
    std::vector<int32_t> codes;
    codes.reserve(flow.reputationCategories.size());
    for (uint32_t code : flow.reputationCategories) codes.push_back(static_cast<int32_t>(code));
    cat = std::move(codes);
  }
  if (flow.isPassthrough) passthrough = true;
  if (flow.protocol == 1 || flow.protocol == 58) {
    icmpType = flow.icmpType;
    icmpCode = flow.icmpCode;
  }
  if (flow.connectorGroupIndex != 0) cg = connectorGroupPrefix(flow.connectorGroupIndex);
  if (flow.reputation) rep = static_cast<int32_t>(*flow.reputation);
}

void DiscreteFlowEventFields::ownFields(FieldTable& table) const {
  table.add("name", name);
  table.add("ip", ip);
  table.add("lip", lip);
  table.add("event", event);
  table.add("cat", cat);
  table.add("link", link);
  table.add("policyRule", policyRule);
  table.add("prot", std::optional<int32_t>(prot));
  table.add("pid", std::optional<int32_t>(pid));
  table.add("port", std::optional<int32_t>(port));
  table.add("lport", std::optional<int32_t>(lport));
  table.add("rx", std::optional<int64_t>(rx));
  table.add("tx", std::optional<int64_t>(tx));
  table.add("dur", std::optional<int64_t>(dur));
  table.add("trx", trx);
  table.add("ttx", ttx);
  table.add("tdur", tdur);
  table.add("id", std::optional<int64_t>(id));
  table.add("passthrough", passthrough);
  table.add("icmpType", icmpType);
  table.add("icmpCode", icmpCode);
  table.add("cg", cg);
  table.add("rep", rep);
  table.add("passive", passive);
  table.add("tessaru", tessaru);
  table.add("tls", tls);
  table.add("dnsLookup", dnsLookup);
  table.add("swgProfile", swgProfile);
}

DiscreteSessionFields::DiscreteSessionFields(const KRVSessionStats& stats)
    : qorRxBytes(nonZeroCount(stats.bytesIn)),
      qorRxBytesDecompressed(nonZeroCount(stats.inDecompressedBytes)),
      qorRxBytesDecompressible(nonZeroCount(stats.inDecompressibleBytes)),
      qorRxDuplicateFrames(nonZeroCount(stats.duplicateFramesIn)),
      qorRxOutOfOrderFrames(nonZeroCount(stats.outOfOrderFramesIn)),
      qorRxPackets(nonZeroCount(stats.packetsIn)),
      qorTxBytes(nonZeroCount(stats.bytesOut)),
      qorTxBytesCompressed(nonZeroCount(stats.outCompressedBytes)),
      qorTxBytesCompressible(nonZeroCount(stats.outCompressibleBytes)),
      qorTxPackets(nonZeroCount(stats.packetsOut)),
      qorTxRetransmitFrames(nonZeroCount(stats.retransmitFramesOut)) {}

void DiscreteSessionFields::ownFields(FieldTable& table) const {
  table.add("qorRxBytes", qorRxBytes);
  table.add("qorRxBytesDecompressed", qorRxBytesDecompressed);
  table.add("qorRxBytesDecompressible", qorRxBytesDecompressible);
  table.add("qorRxDuplicateFrames", qorRxDuplicateFrames);
  table.add("qorRxOutOfOrderFrames", qorRxOutOfOrderFrames);
  table.add("qorRxPackets", qorRxPackets);
  table.add("qorTxBytes", qorTxBytes);
  table.add("qorTxBytesCompressed", qorTxBytesCompressed);
  table.add("qorTxBytesCompressible", qorTxBytesCompressible);
  table.add("qorTxPackets", qorTxPackets);
  table.add("qorTxRetransmitFrames", qorTxRetransmitFrames);
}

std::string connectorGroupPrefix(int32_t index) { return "cg.n" + std::to_string(index); }

const std::set<std::string, std::less<>>& additiveDiscreteKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "qorRxBytes",    "qorRxBytesDecompressed", "qorRxBytesDecompressible", "qorRxDuplicateFrames",
      "qorRxOutOfOrderFrames", "qorRxPackets",   "qorTxBytes",               "qorTxBytesCompressed",
      "qorTxBytesCompressible", "qorTxPackets",  "qorTxRetransmitFrames",    "txbytes",
      "rxbytes"};
  return keys;
}

void mergeFlows(FieldsDictionary& fields, const FieldsDictionary& other) {
  for (const auto& [key, value] : other) {
    auto it = fields.find(key);
    if (it == fields.end()) {
      fields.emplace(key, value);
      continue;
    }
    auto* earlier = std::get_if<AnyCodable::DictionaryList>(&it->second.value);
    const auto* later = std::get_if<AnyCodable::DictionaryList>(&value.value);
    if (earlier && later) {
      earlier->insert(earlier->end(), later->begin(), later->end());
    } else {
      it->second = value;
    }
  }
}

void mergeDiscrete(FieldsDictionary& fields, const FieldsDictionary& other) {
  for (const auto& [key, value] : other) {
    auto it = fields.find(key);
    if (it == fields.end()) {
      fields.emplace(key, value);
      continue;
    }
    const size_t dot = key.rfind('.');
    const std::string_view piece = dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dot + 1);
    const auto* earlier = std::get_if<uint64_t>(&it->second.value);
    const auto* later = std::get_if<uint64_t>(&value.value);
    if (additiveDiscreteKeys().count(piece) != 0 && earlier && later) {
      const uint64_t sum =
          *later > std::numeric_limits<uint64_t>::max() - *earlier ? std::numeric_limits<uint64_t>::max() : *earlier + *later;
      it->second = AnyCodable(sum, support::CodableType::UInt64);
    } else {
      it->second = value;
    }
  }
}

}  // namespace krv::reporting
