#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/engine/hvx_snapshot.h"
#include "util/dump/dump_printers.h"
#include "extension/dump/engine/object_dump.h"
#include "policy/apps/app_inventory.h"
#include "services/policy/policy_services.h"
#include "session/device_identifier/device_identifier_unit.h"
#include "session/status/session_snapshot.h"

namespace object_dump_test {

using krv::hvx::HvxSnapshotFixed;

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

template <class T>
void append(std::vector<uint8_t>& buffer, const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  buffer.insert(buffer.end(), p, p + sizeof record);
}

std::string walk(std::vector<uint8_t> buffer) {
  std::string out;
  EXPECT_EQ(dumpObjectRecords(collect, &out, buffer.data(), buffer.size()), 0);
  return out;
}

SilSockAddress v4(uint8_t last, uint16_t port = 0) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.port = htons(port);
  const uint8_t a[4] = {10, 1, 0, last};
  std::memcpy(s.m_address.ipv4.addr_b, a, 4);
  return s;
}

SilAddress v4Address(uint8_t last) {
  SilAddress a{};
  const SilSockAddress s = v4(last);
  std::memcpy(&a, &s, sizeof a);
  return a;
}

SilAddress v6Address(uint8_t last) {
  SilAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.addr[0] = 0xfd;
  a.m_address.ipv6.addr[15] = last;
  return a;
}

TEST(ObjectDumpTest, ClientRecordWithoutCountersPrintsItsModeOnly) {
  SnapshotSessionRecord r{};
  r.header = {kObjectRecordClient, sizeof r};
  std::vector<uint8_t> buffer;
  append(buffer, r);
  EXPECT_EQ(walk(buffer), "zan->vpnMode: STANDARD\r\n\r\n");
}

TEST(ObjectDumpTest, ClientRecordCountersInTheirPrintOrder) {
  SnapshotSessionRecord r{};
  r.header = {kObjectRecordClient, sizeof r};
  r.devices = 1;
  r.roamEnabled = 1;
  r.vpnMode = 1;
  ClientRecordStats s{};
  s.roamRenew = 4;
  s.rta[offsetof(RtaStatistics, RTQORFlowSpecCreated) / 8] = 7;
  s.rta[offsetof(RtaStatistics, FECFlowSpecCreated) / 8] = 0x100000000ull;
  s.rta[offsetof(RtaStatistics, TotalReceivePackets) / 8] = 9;
  s.reputation[7] = 2;
  std::memcpy(r.stats, &s, sizeof s);
  std::vector<uint8_t> buffer;
  append(buffer, r);
  EXPECT_EQ(walk(buffer),
            "zan->Devices: 1\r\n"
            "zan->RoamEnabled: 1\r\n"
            "zan->vpnMode: PER_APP\r\n"
            "zan->stats.RoamRenew: 4\r\n"
            "zan->stats.Rta.FECFlowSpecCreated: 4294967296\r\n"
            "zan->stats.Rta.RTQORFlowSpecCreated: 7\r\n"
            "zan->stats.Rta.TotalReceivePackets: 9\r\n"
            "zan->stats.Reputation.noRepForFlow: 2\r\n"
            "\r\n");
}

TEST(ObjectDumpTest, DeviceRecordWithoutAndWithAddresses) {
  auto* r = new SnapshotDeviceRecord{};
  r->header = {kObjectRecordDevice, sizeof *r};
  r->state = 9;
  const uint16_t version[6] = {0, 3, 1, 14, 2, 77};
  std::memcpy(r->serverVersion, version, sizeof version);
  std::vector<uint8_t> bare;
  append(bare, *r);
  EXPECT_EQ(walk(bare),
            "dev->state: Unknown (9)\r\n"
            "dev->vnicConfig.ip: \r\n"
            "dev->vnicConfig.dns: \r\n"
            "dev->vnicConfig.wins: \r\n"
            "dev->vnicConfig.dns6: \r\n"
            "dev->vnicConfig.dhcp4Options:  \r\n"
            "dev->vnicConfig.dhcp6Options:  \r\n"
            "dev->serverVersion: 14.2.77 protocol 3.1\r\n"
            "\r\n");

  r->state = 3;
  r->hvxHandle = 5;
  r->spewIndex = 2;
  VnicConfigInfo& v = r->vnicConfig;
  v.ipCount = 2;
  v.ip[0] = silNetIpv4Prefix(htonl(0x0A010005), 24);
  v.ip[1] = silNetIpv6Prefix(v6Address(5).m_address.ipv6.addr, 64);
  v.dnsCount = 2;
  v.dns[0] = v4Address(53);
  v.dns[1] = v4Address(54);
  v.dns6Count = 2;
  v.dns6[0] = v6Address(0x53);
  v.dns6[1] = v6Address(0x54);
  v.winsCount = 2;
  v.wins[0] = v4(137, 137);
  v.wins[1] = v4(138);
  v.dhcp4OptionsLength = 3;
  v.dhcp4Options[0] = 0x0f;
  v.dhcp4Options[1] = 1;
  v.dhcp4Options[2] = 0x61;
  r->gwsAddress = v4(1, 443);
  r->lastPolicyReceived = 86400;
  std::vector<uint8_t> full;
  append(full, *r);
  delete r;
  const char* oldZone = std::getenv("TZ");
  const std::string saved = oldZone ? oldZone : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::string out = walk(full);
  if (saved.empty()) ::unsetenv("TZ");
  else ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
  EXPECT_EQ(out,
            "dev->HvxHandle: 5\r\n"
            "dev->spewIndex: 2\r\n"
            "dev->state: DS_CONNECTED\r\n"
            "dev->vnicConfig.ip: 10.1.0.5/24; fd00::5/64\r\n"
            "dev->vnicConfig.dns: 10.1.0.53; 10.1.0.54\r\n"
            "dev->vnicConfig.wins: 10.1.0.137; 10.1.0.138\r\n"
            "dev->vnicConfig.dns6: fd00::53; fd00::54\r\n"
            "dev->vnicConfig.dhcp4Options: 0f. 01. 61. \r\n"
            "dev->vnicConfig.dhcp6Options:  \r\n"
            "dev->GwsAddress: 10.1.0.1:443\r\n"
            "dev->serverVersion: 14.2.77 protocol 3.1\r\n"
            "dev->timestamps.LastPolicyReceived: 1970-01-02T00:00:00+00:00\r\n"
            "\r\n");
}

// A connection's statistics block with chosen fields set; the expected lines
// are built from the member names, so a field printed from the wrong place,
// with the wrong width or format, or out of order shows.
struct ConnectionFixture {
  HvxSnapshotFixed block{};
  std::vector<std::string> lines;
  uint32_t next = 0;

#define SET_DEC(field)                                                    \
  do {                                                                    \
    block.field = static_cast<decltype(block.field)>(++next);             \
    lines.push_back("Qor->" #field ": " + std::to_string(next) + "\r\n"); \
  } while (0)
#define SET_HEX(field)                                                              \
  do {                                                                              \
    block.field = static_cast<decltype(block.field)>(++next + 0xA0);                \
    char text[16];                                                                  \
    std::snprintf(text, sizeof text, "0x%x", next + 0xA0);                          \
    lines.push_back("Qor->" #field ": " + std::string(text) + "\r\n");              \
  } while (0)

  ConnectionFixture() {
    SET_DEC(ulNCDestinationAddress);
    SET_HEX(ulSignature);
    SET_DEC(usNCState);
    SET_HEX(usOptions);
    SET_HEX(ulFlags2);
    SET_DEC(ulMaxScalableWindowRx);
    SET_DEC(usWindowMultiplier);
    SET_DEC(usPeerUnreachableTime);
    SET_DEC(ulMaxTotalRetxTimeout);
    SET_DEC(usNCDelayAckTime);
    SET_DEC(SmoothedRTT);
    SET_DEC(ulSendCompleteTimeoutMs);
    SET_DEC(usHeartBeatMultiple);
    SET_DEC(usMaxPeerPacketReceived);
    SET_DEC(ulFirstOOOSeqNum);
    block.queueSizes[4] = ++next;
    lines.push_back("Qor->sNCFramesInBandControl.size: " + std::to_string(next) + "\r\n");
    block.queueSizes[17] = ++next;
    lines.push_back("Qor->sNCSendSecurityQueue.maxSize: " + std::to_string(next) + "\r\n");
    std::strcpy(block.sPeerPermanentId, "peer-id");
    lines.push_back("Qor->sPeerPermanentId: peer-id\r\n");
    block.sPOPAddress = v4(7, 7);
    lines.push_back("Qor->sPOPAddress: 10.1.0.7:7\r\n");
    lines.push_back("Qor->sPeerAddress: \r\n");
    SET_DEC(ulPriority);
    block.ullEstablishedTimeStamp = 0x100000001ull;
    lines.push_back("Qor->ullEstablishedTimeStamp: 4294967297\r\n");
    SET_DEC(nTerminateStatus);
    SET_HEX(ulConfigureFlags);
    block.secBlockParams.cbEncMac = ++next;
    lines.push_back("Qor->secBlockParams.cbEncMac: " + std::to_string(next) + "\r\n");
    SET_DEC(dpClass);
    SET_DEC(usCompressionSpeed);
    block.ullAutoCompressionSpeed = 0x200000000ull;
    lines.push_back("Qor->ullAutoCompressionSpeed: 8589934592\r\n");
    SET_DEC(ulPolicyDefaultDscpEcn);
    lines.push_back("Qor->sSourceAddress: \r\n");
    std::strcpy(block.sRedirectPID, "redirect");
    lines.push_back("Qor->sRedirectPID: redirect\r\n");
    lines.push_back("Qor->sRedirectorAddress: \r\n");
    SET_HEX(ulPeerBinaryHvxVersion);
    SET_DEC(ulLastRtqorRecv);
    block.peerClockOffsetMs = -1500;
    lines.push_back("Qor->peerClockOffsetMs: -1500\r\n");
    block.queueSizes[19] = ++next;
    lines.push_back("Qor->sRTQORTxWorkRequestQueue.maxSize: " + std::to_string(next) + "\r\n");
    SET_DEC(ulOutsideThreadLockCount);
    SET_DEC(sHvxMib.ulForwarding);
    block.sHvxMib.ullBytesIn = 0x300000000ull;
    lines.push_back("Qor->sHvxMib.ullBytesIn: 12884901888\r\n");
    SET_DEC(sHvxMib.ulInCompressedFrames);
    SET_DEC(sHvxMib.ulSsiReleases);
    SET_DEC(sHvxMib.rtqorUnassociatedFrames);
  }
#undef SET_DEC
#undef SET_HEX

  std::string expected() const {
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  }
};

std::vector<uint8_t> connectionRecord(const HvxSnapshotFixed& block, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> buffer;
  const uint32_t head[2] = {kObjectRecordConnection, static_cast<uint32_t>(8 + sizeof block + tail.size())};
  append(buffer, head);
  append(buffer, block);
  buffer.insert(buffer.end(), tail.begin(), tail.end());
  return buffer;
}

TEST(ObjectDumpTest, ConnectionFieldsComeFromTheirOwnPlaces) {
  ConnectionFixture f;
  EXPECT_EQ(walk(connectionRecord(f.block)), f.expected() + "\r\n");
}

TEST(ObjectDumpTest, ConnectionAddressAndFailoverLists) {
  HvxSnapshotFixed block{};
  std::vector<uint8_t> tail;
  const SilSockAddress list[2] = {v4(1, 1), v4(2, 2)};
  append(tail, list);
  DumpFailoverRecord server{};
  std::strcpy(server.pid, "pool");
  server.address = v4(3, 3);
  append(tail, server);
  block.addressListLength = sizeof list;
  block.addressListOffset = sizeof block;
  block.descriptionLength = sizeof server;
  block.descriptionOffset = sizeof block + sizeof list;
  const std::string out = walk(connectionRecord(block, tail));
  EXPECT_NE(out.find("Qor->addressList: 10.1.0.1:1;10.1.0.2:2\r\n"
                     "Qor->failover->pid: pool\r\nQor->failover->addressList: 10.1.0.3:3\r\n\r\n"),
            std::string::npos);
  // Lists that point past the record are left out.
  block.addressListOffset = 5000;
  block.descriptionLength = 0x7FFFFFFF;
  const std::string bounded = walk(connectionRecord(block, tail));
  EXPECT_EQ(bounded.find("addressList"), std::string::npos);
  EXPECT_EQ(bounded.find("failover"), std::string::npos);
}

TEST(ObjectDumpTest, SmallRecordsAndUnknownTypes) {
  std::vector<uint8_t> buffer;
  const uint32_t process[3] = {kObjectRecordProcess, krv::policy::kAppSnapshotProcessSize, 412};
  append(buffer, process);
  const uint8_t key[16] = {0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
  append(buffer, key);
  const PidSnapshotRecord pid{kObjectRecordIdentifier, sizeof(PidSnapshotRecord), 0, 4, 17, v4(9, 443)};
  append(buffer, pid);
  const uint32_t skipped[3] = {3, 12, 0xdead};
  append(buffer, skipped);
  AlertChannelRecord alert{kObjectRecordAlertChannel, sizeof(AlertChannelRecord), 0, 2, {1, 2}, 0, 0, 6};
  append(buffer, alert);
  const uint32_t unknown[2] = {13, 8};
  append(buffer, unknown);
  SnapshotUserRecordHead user{{kObjectRecordEntity, 24}, 0, 3};
  append(buffer, user);
  append(buffer, "alice%s");  // 8 bytes with the NUL
  const uint32_t end[2] = {0, 0};
  append(buffer, end);
  append(buffer, unknown);  // after the end: not read
  EXPECT_EQ(walk(buffer),
            "proc->processId: 412\r\n"
            "proc->imageId: ab.01.02.03.04.05.06.07.08.09.0a.0b.0c.0d.0e.ff.\r\n\r\n"
            "pid->HvxHandle: 17\r\n"
            "pid->State PIDP_STATE_VALID\r\n"
            "pid->GwsAddress: 10.1.0.9:443\r\n\r\n"
            "alert->id: 6\r\n"
            "alert->Open.Tag: 01. 02. 00. 00. 00. 00. 00. 00. 00. 00. 00. 00. \r\n"
            "alert->Open.Winstation: 2\r\n\r\n"
            "Unknown object type 13\r\n\r\n"
            "entity->entityID: 3\r\n"
            "entity->authIdentity: alice%s\r\n\r\n");
}

TEST(ObjectDumpTest, PrintedRecordsAreMarkedDone) {
  std::vector<uint8_t> buffer;
  const uint32_t unknown[2] = {13, 8};
  append(buffer, unknown);
  std::string out;
  dumpObjectRecords(collect, &out, buffer.data(), buffer.size());
  uint32_t type;
  std::memcpy(&type, buffer.data(), 4);
  EXPECT_EQ(type, 0u);
}

TEST(ObjectDumpTest, RecordsThatDoNotFitEndTheWalk) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
  } cases[] = {
      {"size below the header", {13, 4, 13, 8}},
      {"size past the buffer", {13, 400}},
      {"device record shorter than its layout", {kObjectRecordDevice, 16, 0, 0}},
      {"entity without its head", {kObjectRecordEntity, 12, 0}},
      {"zero size", {5, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.words.size() * 4);
    std::memcpy(buffer.data(), c.words.data(), buffer.size());
    EXPECT_EQ(walk(buffer), "") << c.what;
  }
  // A record cut by the buffer's end is not read.
  std::vector<uint8_t> cut;
  const uint32_t unknown[2] = {13, 8};
  append(cut, unknown);
  const uint32_t half[1] = {13};
  append(cut, half);
  EXPECT_EQ(walk(cut), "Unknown object type 13\r\n\r\n");
}

TEST(ObjectDumpTest, ALargerSnapshotIsAskedForAgain) {
  std::vector<uint32_t> capacities;
  const ObjectSnapshotFunction snapshot = [&](uint8_t* buffer, uint32_t capacity) -> uint32_t {
    capacities.push_back(capacity);
    constexpr uint32_t kNeeded = 40000;
    if (capacity < kNeeded) return kNeeded;
    std::memset(buffer, 0, kNeeded);
    const uint32_t unknown[2] = {13, kNeeded};
    std::memcpy(buffer, unknown, sizeof unknown);
    return kNeeded;
  };
  std::string out;
  EXPECT_EQ(dumpObjectTableFrom(snapshot, collect, &out), 1);
  EXPECT_EQ(capacities, (std::vector<uint32_t>{32764, 40512}));
  EXPECT_EQ(out, "Unknown object type 13\r\n\r\n");

  // A snapshot that keeps growing is asked for at most nine times, then what fits is walked.
  capacities.clear();
  const ObjectSnapshotFunction growing = [&](uint8_t* buffer, uint32_t capacity) -> uint32_t {
    capacities.push_back(capacity);
    std::memset(buffer, 0, capacity);
    return capacity + 1;
  };
  out.clear();
  EXPECT_EQ(dumpObjectTableFrom(growing, collect, &out), 1);
  EXPECT_EQ(capacities.size(), 9u);
  EXPECT_EQ(out, "");
}

}  // namespace object_dump_test

namespace object_dump_test {

// The session core's own snapshot (no device: the client record alone) goes
// through the walk with its real layout.
TEST(ObjectDumpTest, TheSessionSnapshotIsReadByItsLayout) {
  std::string out;
  EXPECT_EQ(dumpObjectTable(collect, &out), 1);
  EXPECT_EQ(out, "zan->RoamEnabled: 1\r\nzan->vpnMode: STANDARD\r\nzan->filterMulticast: 1\r\n\r\n");
}

}  // namespace object_dump_test
