#include "policy/dumps/proxy_dumps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/policy/policy_services.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "core/heap.h"

namespace {

constexpr uint32_t kRecord = sizeof(vpn::proxy::FlowSnapshot);
constexpr uint32_t kExtraRecords = 10;
constexpr int64_t kFirstInventoryBuffer = 32768;
constexpr int64_t kInventorySlack = 8192;
constexpr int64_t kImageRecordSize = 2512;
constexpr uint32_t kImageRecordType = 6;

const char* yes(uint32_t v) { return v ? "TRUE" : "FALSE"; }

const char* resultName(uint32_t r) {
  static const char* const names[] = {"POLICY_RESULT_UNDEFINED", "POLICY_RESULT_PASSTHRU",
                                      "POLICY_RESULT_BLOCKED",   "POLICY_RESULT_ALLOW",
                                      "POLICY_RESULT_KILL",      "POLICY_RESULT_ALLOW_N_PASSTHRU",
                                      "POLICY_RESULT_LOOPBACK",  "POLICY_RESULT_PASSTHRU_BY_ROUTE",
                                      "POLICY_RESULT_PENDING"};
  return r < sizeof names / sizeof names[0] ? names[r] : "POLICY_RESULT_UNKNOWN";
}

const char* proxyTypeName(uint32_t t) {
  static const char* const names[] = {"RpcProxy", "LocalProxy", "UndefinedProxy", "PassThroughProxy",
                                      "DiscardProxy"};
  return t < 5 ? names[t] : "UnknownProxy";
}

const char* datagramPolicyTypeName(uint32_t t) {
  static const char* const names[] = {"RPC_QZ_DATAGRAM_POLICY_TYPE_ALLOW", "RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_UNICAST",
                                      "RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_MULTICAST",
                                      "RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL"};
  return t < 4 ? names[t] : "";
}

// A fixed text field of a snapshot, cut at its end.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void line(DumpTextWriter w, void* c, const char* name, const SilSockAddress& a) {
  dumpPrintf(w, c, "%s", name);
  dumpSocketAddress(w, c, &a);
  dumpPrintf(w, c, "\r\n");
}

void dumpDatagramPart(const vpn::proxy::FlowSnapshot& f, DumpTextWriter w, void* c) {
  const auto& d = f.s_datagram;
  dumpPrintf(w, c, "flow->s_datagram.s_isValid: %s\r\n", yes(d.s_isValid));
  if (!d.s_isValid) return;
  if (f.s_proxyType == vpn::proxy::LocalProxy) {
    line(w, c, "flow->s_datagram.s_local.s_localAddress: ", d.s_local.s_localAddress);
    return;
  }
  if (f.s_proxyType != vpn::proxy::RpcProxy) return;
  const auto& r = d.s_rpc;
  dumpPrintf(w, c, "flow->s_datagram.s_rpc.s_datagramPolicyId: %u\r\n", r.s_datagramPolicyId);
  if (r.s_datagramPolicyId == 0) return;
  dumpPrintf(w, c, "flow->s_datagram.s_rpc.s_policyType: %s\r\n", datagramPolicyTypeName(r.s_policyType));
  dumpPrintf(w, c, "flow->s_datagram.s_rpc.s_isAcked: %s\r\n", yes(r.s_isAcked));
  line(w, c, "flow->s_datagram.s_rpc.s_localAddr: ", r.s_localAddr);
  line(w, c, "flow->s_datagram.s_rpc.s_remoteAddr: ", r.s_remoteAddr);
  dumpPrintf(w, c, "flow->s_datagram.s_rpc.s_isMicrosoftDns: %s\r\n", yes(r.s_isMicrosoftDns));
  line(w, c, "flow->s_datagram.s_rpc.s_firstRemoteDnsAddr: ", r.s_firstRemoteDnsAddr);
  dumpPrintf(w, c, "flow->s_datagram.s_rpc.s_firstRemoteDnsName: %s\r\n",
             text(r.s_firstRemoteDnsName, sizeof r.s_firstRemoteDnsName).c_str());
  const auto& s = r.s_serviceParameters;
  const char* p = "flow->s_datagram.s_rpc.s_serviceParameters.";
  dumpPrintf(w, c, "%saddressObject: %u\r\n", p, static_cast<unsigned>(s.addressObject));
  dumpPrintf(w, c, "%sdscpEcn: %u\r\n", p, s.dscpEcn);
  dumpPrintf(w, c, "%sexpiryTime: %u\r\n", p, static_cast<unsigned>(s.expiryTime));
  dumpPrintf(w, c, "%sfecDynamicEncodingRate: %u\r\n", p, s.fecDynamicEncodingRate);
  dumpPrintf(w, c, "%sfecEnableRTQOR: %u\r\n", p, s.fecEnableRTQOR);
  dumpPrintf(w, c, "%sfecEncoderBandwidthOptimization: %u\r\n", p, s.fecEncoderBandwidthOptimization);
  dumpPrintf(w, c, "%sfecMaxK: %u\r\n", p, s.fecMaxK);
  dumpPrintf(w, c, "%sfecMaxN: %u\r\n", p, s.fecMaxN);
  dumpPrintf(w, c, "%sfecParityCoalesceTimeOut: %u\r\n", p, s.fecParityCoalesceTimeOut);
  dumpPrintf(w, c, "%sfecReceiveTimeOut: %u\r\n", p, s.fecReceiveTimeOut);
  dumpPrintf(w, c, "%sfecToken: %u\r\n", p, s.fecToken);
  dumpPrintf(w, c, "%sisDefault: %s\r\n", p, yes(s.isDefault));
  dumpPrintf(w, c, "%sqosPriority: %u\r\n", p, s.qosPriority);
  dumpPrintf(w, c, "%sTcpForceFlush: %u\r\n", p, s.TcpForceFlush);
  dumpPrintf(w, c, "%sUdpForceFlush: %u\r\n", p, s.UdpForceFlush);
}

void dumpTcpPart(const vpn::proxy::FlowSnapshot& f, DumpTextWriter w, void* c) {
  const auto& t = f.s_tcp;
  dumpPrintf(w, c, "flow->s_tcp.s_isValid: %s\r\n", yes(t.s_isValid));
  if (!t.s_isValid) return;
  const char* p = "flow->s_tcp.";
  dumpPrintf(w, c, "%ss_tcpState: %s\r\n", p, text(t.s_tcpState, sizeof t.s_tcpState).c_str());
  dumpPrintf(w, c, "%ss_socketState: %s\r\n", p, text(t.s_socketState, sizeof t.s_socketState).c_str());
  dumpPrintf(w, c, "%ss_isPassive: %s\r\n", p, yes(t.s_isPassive));
  dumpPrintf(w, c, "%ss_receiveSocketEventEnabled: %s\r\n", p, yes(t.s_receiveSocketEventEnabled));
  dumpPrintf(w, c, "%ss_isSendFinPending: %s\r\n", p, yes(t.s_isSendFinPending));
  const std::pair<const char*, uint32_t> u32s[] = {
      {"s_mss", t.s_mss},         {"s_snd_una", t.s_snd_una},   {"s_snd_nxt", t.s_snd_nxt},
      {"s_snd_wnd", t.s_snd_wnd}, {"s_snd_up", t.s_snd_up},     {"s_snd_iss", t.s_snd_iss},
      {"s_snd_wl1", t.s_snd_wl1}, {"s_snd_wl2", t.s_snd_wl2},   {"s_snd_last_ack", t.s_snd_last_ack},
      {"s_snd_last_wnd", t.s_snd_last_wnd}};
  for (const auto& [name, v] : u32s) dumpPrintf(w, c, "%s%s: %u\r\n", p, name, v);
  const std::pair<const char*, uint64_t> sent[] = {{"s_snd_data_segments", t.s_snd_data_segments},
                                                   {"s_snd_rtx_segments", t.s_snd_rtx_segments},
                                                   {"s_snd_ctrl_segments", t.s_snd_ctrl_segments},
                                                   {"s_snd_data_bytes", t.s_snd_data_bytes}};
  for (const auto& [name, v] : sent) dumpPrintf(w, c, "%s%s: %llu\r\n", p, name, static_cast<unsigned long long>(v));
  const std::pair<const char*, uint32_t> rcv[] = {{"s_rcv_wnd_max", t.s_rcv_wnd_max}, {"s_rcv_wnd", t.s_rcv_wnd},
                                                  {"s_rcv_nxt", t.s_rcv_nxt},         {"s_rcv_up", t.s_rcv_up},
                                                  {"s_rcv_irs", t.s_rcv_irs},
                                                  {"s_rcv_wnd_update_next", t.s_rcv_wnd_update_next}};
  for (const auto& [name, v] : rcv) dumpPrintf(w, c, "%s%s: %u\r\n", p, name, v);
  const std::pair<const char*, uint64_t> got[] = {{"s_rcv_data_segments", t.s_rcv_data_segments},
                                                  {"s_rcv_ctrl_segments", t.s_rcv_ctrl_segments},
                                                  {"s_rcv_error_segments", t.s_rcv_error_segments},
                                                  {"s_rcv_data_bytes", t.s_rcv_data_bytes}};
  for (const auto& [name, v] : got) dumpPrintf(w, c, "%s%s: %llu\r\n", p, name, static_cast<unsigned long long>(v));
  if (f.s_proxyType == vpn::proxy::RpcProxy) {
    const auto& r = t.s_rpc;
    const char* q = "flow->s_tcp.s_rpc.";
    dumpPrintf(w, c, "%ss_state: %u\r\n", q, r.s_state);
    dumpPrintf(w, c, "%ss_krsLocal: %u\r\n", q, r.s_krsLocal);
    dumpPrintf(w, c, "%ss_acceptId: %u\r\n", q, r.s_acceptId);
    dumpPrintf(w, c, "%ss_lastFailedSendWindowsReservation: %u\r\n", q, r.s_lastFailedSendWindowsReservation);
    dumpPrintf(w, c, "%ss_pendingSendQueueBytes: %u\r\n", q, static_cast<unsigned>(r.s_pendingSendQueueBytes));
    dumpPrintf(w, c, "%ss_nextSendSeqNumber: %u\r\n", q, r.s_nextSendSeqNumber);
    dumpPrintf(w, c, "%ss_nextRecvAckNumber: %u\r\n", q, r.s_nextRecvAckNumber);
    dumpPrintf(w, c, "%ss_nextSendAckNumber: %u\r\n", q, r.s_nextSendAckNumber);
    dumpPrintf(w, c, "%ss_nextRecvPendingSeqNumber: %u\r\n", q, r.s_nextRecvPendingSeqNumber);
    dumpPrintf(w, c, "%ss_nextRecvCompleteSeqNumber: %u\r\n", q, r.s_nextRecvCompleteSeqNumber);
    dumpPrintf(w, c, "%ss_startTime: ", q);
    dumpTimestamp(w, c, r.s_startTime / 1000);
    dumpPrintf(w, c, "\r\n");
    dumpPrintf(w, c, "%ss_startSystemUpTime: %u\r\n", q, static_cast<unsigned>(r.s_startSystemUpTime));
    dumpPrintf(w, c, "%ss_sendSegments: %u\r\n", q, static_cast<unsigned>(r.s_sendSegments));
    dumpPrintf(w, c, "%ss_sendBytes: %u\r\n", q, static_cast<unsigned>(r.s_sendBytes));
    dumpPrintf(w, c, "%ss_receiveSegments: %u\r\n", q, static_cast<unsigned>(r.s_receiveSegments));
    dumpPrintf(w, c, "%ss_receiveBytes: %u\r\n", q, static_cast<unsigned>(r.s_receiveBytes));
  } else if (f.s_proxyType == vpn::proxy::LocalProxy) {
    line(w, c, "flow->s_tcp.s_local.s_localAddress: ", t.s_local.s_localAddress);
    dumpPrintf(w, c, "flow->s_tcp.s_local.s_sendState: %s\r\n",
               text(t.s_local.s_sendState, sizeof t.s_local.s_sendState).c_str());
    dumpPrintf(w, c, "flow->s_tcp.s_local.s_recvState: %s\r\n",
               text(t.s_local.s_recvState, sizeof t.s_local.s_recvState).c_str());
  }
}

}  // namespace

void dumpFlowRecord(const vpn::proxy::FlowSnapshot& f, DumpTextWriter w, void* c) {
  dumpPrintf(w, c, "flow->s_flowId: %u\r\n", f.s_flowId);
  dumpPrintf(w, c, "flow->s_spewId: %u\r\n", f.s_spewId);
  dumpPrintf(w, c, "flow->s_pid: %llu\r\n", static_cast<unsigned long long>(f.s_pid));
  dumpPrintf(w, c, "flow->s_isPassive: %s\r\n", yes(f.s_isPassive));
  dumpPrintf(w, c, "flow->s_isTls: %s\r\n", yes(f.s_isTls));
  dumpPrintf(w, c, "flow->s_osContext: %llu\r\n", static_cast<unsigned long long>(f.s_osContext));
  dumpPrintf(w, c, "flow->s_startTick: %llu\r\n", static_cast<unsigned long long>(f.s_startTick));
  dumpPrintf(w, c, "flow->s_lastUsedTick: %llu\r\n", static_cast<unsigned long long>(f.s_lastUsedTick));
  dumpPrintf(w, c, "flow->s_protocol: %s\r\n", text(f.s_protocol, sizeof f.s_protocol).c_str());
  line(w, c, "flow->s_localAddress: ", f.s_localAddress);
  line(w, c, "flow->s_remoteAddress: ", f.s_remoteAddress);
  dumpPrintf(w, c, "flow->s_remoteHostName: %s\r\n", text(f.s_remoteHostName, sizeof f.s_remoteHostName).c_str());
  dumpPrintf(w, c, "flow->s_bytesSent: %llu\r\n", static_cast<unsigned long long>(f.s_bytesSent));
  dumpPrintf(w, c, "flow->s_bytesReceived: %llu\r\n", static_cast<unsigned long long>(f.s_bytesReceived));
  dumpPrintf(w, c, "flow->s_policyResult: %s\r\n", resultName(f.s_policyResult));
  dumpPrintf(w, c, "flow->s_proxyType: %s\r\n", proxyTypeName(f.s_proxyType));
  if (f.s_proxyType != vpn::proxy::UndefinedProxy && f.s_proxyType != vpn::proxy::PassThroughProxy) {
    // The TCP endpoint's flows have a TCP part; every other flow a datagram part.
    if (f.protocol == 6 && !f.datagramPartFilled) {
      dumpTcpPart(f, w, c);
    } else {
      dumpDatagramPart(f, w, c);
    }
  }
  dumpPrintf(w, c, "\r\n");
}

void dumpFlowsFrom(const FlowSnapshotEnumerator& enumerate, DumpTextWriter w, void* c) {
  constexpr uint64_t kLargestBuffer = 16u << 20;
  vpn::proxy::FlowCursor cursor{};
  uint64_t needed = 0;
  Status st = enumerate(nullptr, 0, &needed, &cursor);
  if (st != kStatusMoreData && st != kStatusTooLong) return;
  uint64_t size = needed + kExtraRecords * kRecord;
  auto* buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), size, 0));
  if (buffer == nullptr) return;
  for (;;) {
    uint64_t used = 0;
    st = enumerate(buffer, size, &used, &cursor);
    if (st != kStatusSuccess && st != kStatusEndOfData && st != kStatusTooLong) break;
    const uint64_t records = std::min(used, size) / kRecord;
    for (uint64_t i = 0; i < records; ++i) {
      vpn::proxy::FlowSnapshot f;
      std::memcpy(&f, buffer + i * kRecord, kRecord);
      dumpFlowRecord(f, w, c);
    }
    if (st == kStatusEndOfData) break;
    if (st == kStatusTooLong && records == 0) {
      // Not even the next bucket fits: a larger buffer, up to a bound.
      if (size >= kLargestBuffer) break;
      heapFree(buffer);
      size = std::min(kLargestBuffer, 2 * size + kExtraRecords * kRecord);
      buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), size, 0));
      if (buffer == nullptr) return;
    }
  }
  heapFree(buffer);
}

void dumpFlowTable(DumpTextWriter writer, void* context) {
  std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable();
  if (!table) return;
  dumpFlowsFrom([&](void* b, uint64_t s, uint64_t* u, vpn::proxy::FlowCursor* cur) {
    return table->enumerateFlows(b, s, u, cur);
  }, writer, context);
}

namespace {
std::string utf8Of(const char16_t* units, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && units[i]; ++i) {
    const uint32_t c = units[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
}  // namespace

void dumpProcessesFrom(const AppSnapshotFunction& snapshot, DumpTextWriter w, void* c) {
  int64_t size = kFirstInventoryBuffer;
  auto* buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), static_cast<uint64_t>(size), 0));
  if (buffer == nullptr) return;
  int64_t needed = snapshot(buffer, size);
  if (needed > size) {
    heapFree(buffer);
    size = needed + kInventorySlack;
    buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), static_cast<uint64_t>(size), 0));
    if (buffer == nullptr) return;
    needed = snapshot(buffer, size);
  }
  const int64_t filled = std::min(needed, size);
  int64_t at = 0;
  while (filled - at >= kImageRecordSize) {
    uint32_t head[4];
    std::memcpy(head, buffer + at, sizeof head);
    if (head[1] == 0 || head[1] > static_cast<uint64_t>(filled - at)) break;
    if (head[0] == kImageRecordType && head[1] >= 16 + sizeof(AppProcessImage)) {
      AppProcessImage image;
      std::memcpy(&image, buffer + at + 16, sizeof image);
      const std::string id = utf8Of(image.identifier, 256), name = utf8Of(image.name, 256),
                        path = utf8Of(image.path, 384), version = utf8Of(image.version, 64);
      char lineText[512];
      if (head[2] != 0) {
        std::snprintf(lineText, sizeof lineText, "%s, \"%s\", %s, version %s, processCount %u", id.c_str(),
                      name.c_str(), path.c_str(), version.c_str(), head[2]);
      } else {
        std::snprintf(lineText, sizeof lineText, "%s, \"%s\", %s, version %s", id.c_str(), name.c_str(), path.c_str(),
                      version.c_str());
      }
      dumpPrintf(w, c, " %s\r\n", lineText);
    }
    at += head[1];
  }
  heapFree(buffer);
}

void dumpProcessTable(DumpTextWriter writer, void* context) {
  dumpProcessesFrom([](uint8_t* b, int64_t s) { return appTableSnapshot(b, s); }, writer, context);
}
