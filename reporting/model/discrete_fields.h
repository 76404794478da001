// The discrete field sets: something that happened once in a period (bytes
// an adapter moved, the session's counters, one network flow), and the two
// rules that fold discrete events of the same second into one: mergeFlows
// joins the flow lists of an application key, mergeDiscrete adds up the
// counters and lets the later event win for every other key.
//
// As with the continuous sets, each declared field name is the key the
// reporting server receives. All of them convert without nulls.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reporting/model/reporting_records.h"
#include "reporting/model/sample_fields_base.h"

namespace krv::reporting {

// Bytes moved by the adapters of one prefix since the previous reading; the
// accumulator sets a count only when it is not 0.
class DiscreteAdapterFieldsBase : public SampleFieldsBase {
 public:
  std::optional<uint64_t> txbytes;
  std::optional<uint64_t> rxbytes;

 protected:
  void ownFields(FieldTable& table) const override;
};

// One flow record. The unsigned counters and the flow identifier go bit for
// bit into the signed 64-bit fields (2^64 - 1 is written as -1).
class DiscreteFlowEventFields : public SampleFieldsBase {
 public:
  // `link`: the prefix of the adapter a pass-through flow uses.
  DiscreteFlowEventFields(const KRVFlow& flow, const std::optional<std::string>& link);

  std::optional<std::string> name;  // the remote name, when not empty
  std::optional<std::string> ip;
  std::optional<std::string> lip;
  std::optional<std::string> event;
  std::optional<std::vector<int32_t>> cat;  // absent for no categories
  std::optional<std::string> link;
  std::optional<std::string> policyRule;
  int32_t prot = 0;
  int32_t pid = 0;
  int32_t port = 0;
  int32_t lport = 0;
  int64_t rx = 0;
  int64_t tx = 0;
  int64_t dur = 0;
  std::optional<int64_t> trx;
  std::optional<int64_t> ttx;
  std::optional<int64_t> tdur;
  int64_t id = 0;
  std::optional<bool> passthrough;  // true or absent, never false
  std::optional<int32_t> icmpType;  // ICMP and ICMPv6 flows only
  std::optional<int32_t> icmpCode;
  std::optional<std::string> cg;  // "cg.n<index>" for a nonzero group index
  std::optional<int32_t> rep;
  std::optional<bool> passive;
  std::optional<bool> tessaru;
  std::optional<bool> tls;
  std::optional<bool> dnsLookup;
  std::optional<std::string> swgProfile;

 protected:
  void ownFields(FieldTable& table) const override;
};

// The tunnel session's counters of a period; each only when not 0.
class DiscreteSessionFields : public SampleFieldsBase {
 public:
  explicit DiscreteSessionFields(const KRVSessionStats& stats);

  std::optional<uint64_t> qorRxBytes;
  std::optional<uint64_t> qorRxBytesDecompressed;
  std::optional<uint64_t> qorRxBytesDecompressible;
  std::optional<uint64_t> qorRxDuplicateFrames;
  std::optional<uint64_t> qorRxOutOfOrderFrames;
  std::optional<uint64_t> qorRxPackets;
  std::optional<uint64_t> qorTxBytes;
  std::optional<uint64_t> qorTxBytesCompressed;
  std::optional<uint64_t> qorTxBytesCompressible;
  std::optional<uint64_t> qorTxPackets;
  std::optional<uint64_t> qorTxRetransmitFrames;

 protected:
  void ownFields(FieldTable& table) const override;
};

// The prefix under which a connector group is reported: "cg.n" and the index
// in decimal (a negative index keeps its sign).
std::string connectorGroupPrefix(int32_t index);

// The 13 field names whose values mergeDiscrete adds: the session fields,
// "txbytes" and "rxbytes".
const std::set<std::string, std::less<>>& additiveDiscreteKeys();

// Merge `other` into `fields` in place. mergeFlows: under a key both hold,
// two lists of flow records are joined (fields' first); mergeDiscrete: under
// a key both hold whose last dot-separated piece is additive, two unsigned
// 64-bit counts are added (saturating at 2^64 - 1). In every other case of a
// shared key the value of `other`, the later event, replaces the earlier.
void mergeFlows(FieldsDictionary& fields, const FieldsDictionary& other);
void mergeDiscrete(FieldsDictionary& fields, const FieldsDictionary& other);

}  // namespace krv::reporting
