// Adapters in samples: the continuous events that describe each adapter
// under a prefix of its own, and the discrete events with the bytes each
// prefix moved since the previous reading. An adapter is described only once
// it has carried traffic, and stays described from then on.
#include <map>

#include "reporting/model/continuous_fields.h"
#include "reporting/model/discrete_fields.h"
#include "reporting/pipeline/sample_accumulator.h"

namespace krv::reporting {
namespace {

std::string adapterTypeText(int64_t type) {
  switch (type) {
    case kAdapterTypeCellular: return "wwan";
    case kAdapterTypeWired: return "nic";
    case kAdapterTypeWifi: return "wifi";
    default: return std::to_string(type);
  }
}

void addReportedAdapter(std::map<std::string, ReportedAdapter>& reported, const std::string& prefix,
                        const AdapterGroup* group, const KRVAdapterInfo& adapter) {
  const auto it = reported.find(prefix);
  if (it != reported.end()) {
    it->second.adapterInfos.push_back(adapter);
    return;
  }
  ReportedAdapter entry;
  if (group) entry.groupName = group->name;
  entry.adapterInfos.push_back(adapter);
  reported.emplace(prefix, std::move(entry));
}

}  // namespace

const AdapterGroup* SampleAccumulator::groupFor(const KRVAdapterInfo& adapter) const {
  const AdapterGroup* found = nullptr;
  for (const AdapterGroup& group : adapterGroups_) {
    if (group.shouldInclude(adapter)) found = &group;
  }
  return found;
}

std::string SampleAccumulator::adapterPrefix(const KRVAdapterInfo& adapter) const {
  const AdapterGroup* group = groupFor(adapter);
  if (group) return adapterTypeText(adapter.adapterType) + "." + group->name;
  return adapterTypeText(adapter.adapterType) + ".n" + std::to_string(adapter.interfaceIndex);
}

void SampleAccumulator::updateAdapters(const std::vector<KRVAdapterInfo>& adapters,
                                       const std::vector<KRVAdapterByteCounts>& counts) {
  std::set<uint32_t> active;
  for (const KRVAdapterByteCounts& entry : counts) {
    if (entry.sent != 0 || entry.recv != 0) active.insert(entry.index);
  }
  std::set<uint32_t> seen;
  std::map<std::string, ReportedAdapter> reported;
  for (const KRVAdapterInfo& adapter : adapters) {
    const std::string prefix = adapterPrefix(adapter);
    const AdapterGroup* group = groupFor(adapter);
    auto it = adapterStates_.find(adapter.interfaceIndex);
    if (it != adapterStates_.end()) {
      it->second.adapterInfo = adapter;
    } else {
      it = adapterStates_.emplace(adapter.interfaceIndex, AdapterState(prefix, adapter)).first;
    }
    seen.insert(adapter.interfaceIndex);
    if (!it->second.doReport && !active.count(adapter.interfaceIndex)) continue;
    it->second.doReport = true;
    addReportedAdapter(reported, prefix, group, adapter);
  }
  for (const auto& [prefix, entry] : reported) {
    const auto fields = ContinuousAdapterFieldsBase::continuousFieldsForAdapter(entry.adapterInfos, entry.groupName, false);
    if (fields) addContinuousFields(*fields, support::Date::now(), prefix);
  }

  std::map<std::string, ReportedAdapter> removed;
  for (const uint32_t index : interfaceIndexList_) {
    if (seen.count(index)) continue;
    const auto state = adapterStates_.find(index);
    if (state == adapterStates_.end()) continue;
    addReportedAdapter(removed, state->second.prefix, groupFor(state->second.adapterInfo), state->second.adapterInfo);
  }
  interfaceIndexList_ = std::move(seen);
  for (const auto& [prefix, entry] : removed) {
    const auto fields = ContinuousAdapterFieldsBase::continuousFieldsForAdapter(entry.adapterInfos, entry.groupName, true);
    if (fields) addContinuousFields(*fields, support::Date::now(), prefix);
  }
}

void SampleAccumulator::updateAdapterByteCounts(const std::vector<KRVAdapterByteCounts>& counts) {
  std::map<std::string, ByteCounts> totals;
  for (const KRVAdapterByteCounts& entry : counts) {
    if (entry.sent == 0 && entry.recv == 0) continue;
    const auto state = adapterStates_.find(entry.index);
    if (state == adapterStates_.end()) continue;
    const auto [sent, received] = state->second.deltas(entry.sent, entry.recv);
    ByteCounts& total = totals[state->second.prefix];
    total.tx += sent;
    total.rx += received;
  }
  for (const auto& [prefix, total] : totals) {
    if (total.tx == 0 && total.rx == 0) continue;
    DiscreteAdapterFieldsBase fields;
    if (total.tx != 0) fields.txbytes = total.tx;
    if (total.rx != 0) fields.rxbytes = total.rx;
    addDiscreteEvent(fields.toDictionary(prefix + ".", false), support::Date::now());
  }
}

}  // namespace krv::reporting
