// The field sets: their keys and values are the wire format of every event,
// so each set is checked against its golden key map; and the two merge rules
// for events of one second.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "reporting/model/continuous_fields.h"
#include "reporting/model/discrete_fields.h"
#include "tests/reporting/model/model_test_environment.h"

namespace krv::reporting {
namespace {

using nlohmann::json;
using support::AnyCodable;
using support::CodableType;

json fieldsJson(const FieldsDictionary& fields) {
  return AnyCodable(fields, CodableType::Dictionary).toJson({support::JsonDateEncoding::KRVDateFormat});
}

KRVAdapterInfo wifiAdapter() {
  KRVAdapterInfo a;
  a.interfaceIndex = 5;
  a.adapterType = kAdapterTypeWifi;
  a.name = "en0";
  a.displayName = "Wi-Fi";
  a.macAddress = "a0:b1:c2:d3:e4:f5";
  a.ipv4Addresses = {"10.0.0.5"};
  a.ipv6Addresses = {"fe80::1%4"};
  a.ssid = "Office";
  a.bssid = "00:1a:2b:3c:4d:5e";
  a.wifiSecurityEnabled = true;
  a.wifiAuthAlgorithm = "WPA2-PSK";
  a.rssi = -55;
  a.channel = 36;
  a.wifiPhysicalLayerMode = "802.11ac";
  a.powerOn = true;
  return a;
}

KRVAdapterInfo wiredAdapter(uint32_t index, std::vector<std::string> v4, std::vector<std::string> v6) {
  KRVAdapterInfo a;
  a.interfaceIndex = index;
  a.adapterType = kAdapterTypeWired;
  a.name = "eth" + std::to_string(index);
  a.macAddress = "02:00:00:00:00:0" + std::to_string(index);
  a.ipv4Addresses = std::move(v4);
  a.ipv6Addresses = std::move(v6);
  return a;
}

json adapterJson(const std::vector<KRVAdapterInfo>& adapters, const std::optional<std::string>& group = std::nullopt,
                 bool empty = false) {
  const auto fields = ContinuousAdapterFieldsBase::continuousFieldsForAdapter(adapters, group, empty);
  return fields ? fieldsJson(fields->toDictionary(std::nullopt, false)) : json("none");
}

TEST(AdapterFieldsTest, GoldenKeyMapsOfTheThreeKinds) {
  EXPECT_EQ(adapterJson({wifiAdapter()}), json::parse(R"j({
    "id":"a0:b1:c2:d3:e4:f5","manu":"Test Vendor","model":"TestBook1,1","oscn":"en0 (Wi-Fi)",
    "address":"10.0.0.5,fe80::1%4","mac":"a0:b1:c2:d3:e4:f5","csta":"Connected",
    "ssid":"Office","bssid":"00:1a:2b:3c:4d:5e","security":true,"rssi":-55,"enabled":true,"channel":36,
    "radio":"802.11ac","auth":"WPA2-PSK"})j"));
  EXPECT_EQ(adapterJson({wiredAdapter(4, {"192.168.1.4"}, {})}), json::parse(R"({
    "id":"02:00:00:00:00:04","manu":"Test Vendor","model":"TestBook1,1","oscn":"eth4","address":"192.168.1.4",
    "mac":"02:00:00:00:00:04","csta":"Connected"})"));
  KRVAdapterInfo cellular = wiredAdapter(9, {"100.64.0.9"}, {});
  cellular.adapterType = kAdapterTypeCellular;
  cellular.displayName = "Cellular";
  EXPECT_EQ(adapterJson({cellular}), json::parse(R"j({
    "id":"02:00:00:00:00:09","manu":"Test Vendor","model":"TestBook1,1","oscn":"eth9 (Cellular)","address":"100.64.0.9",
    "mac":"02:00:00:00:00:09","csta":"Connected","tech":null,"radio":null,"sa":null})j"));
  // The event that clears a vanished adapter: every key, all null.
  for (const auto& [adapter, keys] : {std::pair{wifiAdapter(), 15u}, std::pair{cellular, 10u},
                                      std::pair{wiredAdapter(4, {}, {}), 7u}}) {
    const json cleared = adapterJson({adapter}, std::nullopt, true);
    EXPECT_EQ(cleared.size(), keys);
    for (const auto& [key, value] : cleared.items()) EXPECT_TRUE(value.is_null()) << key;
  }
}

TEST(AdapterFieldsTest, NamesAddressesAndGroups) {
  KRVAdapterInfo bare = wifiAdapter();
  bare.ipv4Addresses.clear();
  bare.ipv6Addresses.clear();
  json j = adapterJson({bare});
  EXPECT_TRUE(j["address"].is_null());
  EXPECT_EQ(j["csta"], "Disconnected");

  j = adapterJson({wifiAdapter()}, std::string("office"));
  EXPECT_EQ(j["id"], "office");
  EXPECT_EQ(j["oscn"], "office (Wi-Fi)");

  KRVAdapterInfo unnamed = wifiAdapter();
  unnamed.name.clear();
  EXPECT_TRUE(adapterJson({unnamed})["oscn"].is_null());
  unnamed.macAddress.reset();
  EXPECT_TRUE(adapterJson({unnamed})["id"].is_null());

  KRVAdapterInfo quiet = wifiAdapter();
  quiet.rssi = 0;
  quiet.channel = 0;
  j = adapterJson({quiet});
  EXPECT_TRUE(j["rssi"].is_null());
  EXPECT_EQ(j["channel"], 0);
}

TEST(AdapterFieldsTest, OnlyOneTypeIsAggregated) {
  EXPECT_EQ(adapterJson({}), "none");
  EXPECT_EQ(adapterJson({wifiAdapter(), wiredAdapter(4, {}, {})}), "none");
  KRVAdapterInfo other = wiredAdapter(3, {}, {});
  other.adapterType = 3;
  EXPECT_EQ(adapterJson({other}), "none");
  const json both = adapterJson({wiredAdapter(4, {"10.0.4.1", "10.0.4.2"}, {"fd00::4"}), wiredAdapter(6, {"10.0.6.1"}, {"fd00::6"})});
  EXPECT_EQ(both["address"], "10.0.4.1,10.0.4.2,fd00::4,10.0.6.1,fd00::6");
  EXPECT_EQ(both["id"], "02:00:00:00:00:04");
}

TEST(AdapterFieldsTest, ConversionIgnoresItsArguments) {
  const auto fields = ContinuousAdapterFieldsBase::continuousFieldsForAdapter({wiredAdapter(4, {}, {})}, std::nullopt, false);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fieldsJson(fields->toDictionary(std::string("nic.n4."), false)), fieldsJson(fields->toDictionary(std::nullopt, true)));
  EXPECT_EQ(fields->toDictionary(std::nullopt, false).size(), 7u);
}

TEST(SampleFieldsBaseTest, PrefixesAndNulls) {
  ContinuousAppEventFields app;
  app.name = "Mail";
  EXPECT_EQ(fieldsJson(app.toDictionary(std::nullopt, false)), json::parse(R"({"name":"Mail"})"));
  EXPECT_EQ(fieldsJson(app.toDictionary(std::nullopt, true)),
            json::parse(R"({"name":"Mail","friendly":null,"path":null,"version":null})"));
  EXPECT_EQ(fieldsJson(app.toDictionary(std::string("app."), false)), json::parse(R"({"app.name":"Mail"})"));
  EXPECT_EQ(fieldsJson(app.toDictionary(std::string("app"), false)), json::parse(R"({"appname":"Mail"})"));
  // An absent field converted with nulls carries neither value nor type.
  const AnyCodable absent = app.toDictionary(std::nullopt, true).at("path");
  EXPECT_TRUE(absent.isUnit());
  EXPECT_FALSE(absent.type);

  ContinuousConnectorGroupFields group;
  group.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  group.name = "Corp";
  EXPECT_EQ(fieldsJson(group.toDictionary(std::nullopt, false)),
            json::parse(R"({"name":"Corp","id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})"));
  EXPECT_EQ(fieldsJson(ContinuousBandwidthFields(false).toDictionary(std::nullopt, false)), json::object());
  EXPECT_EQ(fieldsJson(ContinuousBandwidthFields(true).toDictionary(std::nullopt, false)),
            json::parse(R"({"bw_testing":true})"));
}

TEST(LocationFieldsTest, RoundingAndPermissionTexts) {
  LocationState stored(false, kLocationAuthorizedAlways, true, 51.5, -0.1, 5.0);
  EXPECT_EQ(fieldsJson(ContinuousLocationFields(stored).toDictionary(std::nullopt, false)),
            json::parse(R"({"noloc":true,"locPermission":"Authorized"})"));

  const LocationState fix(true, kLocationAuthorizedWhenInUse, true, 51.123456789, -0.123456749, 12.347);
  EXPECT_EQ(fieldsJson(ContinuousLocationFields(fix).toDictionary(std::nullopt, false)), json::parse(R"({
    "noloc":false,"locPermission":"4","current":true,"lat":51.1234568,"lon":-0.1234567,"accm":12.35})"));
  const LocationState tie(true, kLocationRestricted, false, 0.00000005, -0.00000005, -0.005);
  EXPECT_EQ(fieldsJson(ContinuousLocationFields(tie).toDictionary(std::nullopt, false)), json::parse(R"({
    "noloc":false,"locPermission":"Denied","current":false,"lat":0.0000001,"lon":-0.0000001,"accm":-0.01})"));
  const struct {
    int32_t status;
    const char* text;
  } texts[] = {{0, "NotDetermined"}, {1, "Denied"}, {2, "Denied"}, {3, "Authorized"}, {4, "4"}, {-9, "-9"}};
  for (const auto& t : texts) EXPECT_EQ(ContinuousLocationFields::permissionText(t.status), t.text);
}

TEST(ClientFieldsTest, GoldenKeyMapAndEmptyTexts) {
  TessaruClientState state;
  state.tessaruState = TessaruConnectionState::Connected;
  state.user = "alice";
  state.sessionId = "S-1";
  state.deviceAuthId = "CN=laptop";
  state.userGroup = "staff";
  state.deviceGroup = "laptops";
  state.vipAddress = "10.77.0.5";
  state.popAddress = "192.0.2.7";
  state.disconnectReason = 12;
  state.policyRuleset = "default";
  state.batteryPercent = 80;
  state.powerSource = "Battery";
  state.seCompliance = "ok";
  EXPECT_EQ(fieldsJson(ContinuousTessaruFields(state, std::string("wifi.n5"), std::string("nic.n4"))
                           .toDictionary(std::nullopt, false)),
            json::parse(R"({
    "m_user":"alice","tessaruDevAuthIdentity":"CN=laptop","m_device":"Test Mac","tessaruClientVersion":"14.56.22794",
    "tessaruSession":"S-1","tessaruUserGroup":"staff","tessaruDeviceGroup":"laptops","tessaruAdapter":"wifi.n5",
    "tessaruState":"Connected","tessaruDisconnectReason":12,"tessaruPop":"192.0.2.7","vip":"10.77.0.5",
    "osver":"14.5.1","plat":"Test OS","manu":"Test Vendor","model":"TestBook1,1","activeAdapter":"nic.n4",
    "powerSource":"Battery","battPercent":80,"sleep":false,"policyRuleset":"default","seCompliance":"ok"})"));

  TessaruClientState sparse;
  sparse.userGroup = "";
  sparse.user = "";
  sparse.sessionId = "";
  sparse.deviceGroup = "x";
  json j = fieldsJson(ContinuousTessaruFields(sparse, std::nullopt, std::nullopt).toDictionary(std::nullopt, false));
  EXPECT_FALSE(j.contains("tessaruUserGroup"));
  EXPECT_FALSE(j.contains("m_user"));
  EXPECT_EQ(j["tessaruDeviceGroup"], "x");
  EXPECT_EQ(j["tessaruSession"], "");
  EXPECT_FALSE(j.contains("tessaruState"));
  EXPECT_EQ(j["sleep"], false);
  for (const auto& [state7, text] : {std::pair{TessaruConnectionState::Unloaded, "Not Loaded"},
                                     std::pair{TessaruConnectionState::Passthru, "Passthrough"}}) {
    sparse.tessaruState = state7;
    j = fieldsJson(ContinuousTessaruFields(sparse, std::nullopt, std::nullopt).toDictionary(std::nullopt, false));
    EXPECT_EQ(j["tessaruState"], text);
  }
}

KRVFlow fullFlow() {
  KRVFlow f;
  f.event = "Close";
  f.processId = 4242;
  f.interfaceIndex = 5;
  f.localAddress = "10.0.0.5";
  f.localPort = 50000;
  f.remoteAddress = "203.0.113.9";
  f.remotePort = 443;
  f.remoteName = "www.example.com";
  f.protocol = 58;
  f.deltaBytesSent = 100;
  f.deltaBytesReceived = 2000;
  f.deltaDuration = 30;
  f.totalBytesSent = 300;
  f.totalBytesReceived = 6000;
  f.totalDuration = 90;
  f.flowId = 77;
  f.isPassthrough = true;
  f.isPassive = true;
  f.isInternal = true;
  f.isTls = true;
  f.isDnsLookup = true;
  f.icmpType = 128;
  f.icmpCode = 0;
  f.connectorGroupIndex = 3;
  f.reputation = 60;
  f.reputationCategories = {5, 12};
  f.policyRule = "Allow web";
  f.swgProfile = "default";
  return f;
}

json flowJson(const KRVFlow& flow, std::optional<std::string> link = std::nullopt) {
  return fieldsJson(DiscreteFlowEventFields(flow, link).toDictionary(std::nullopt, false));
}

TEST(FlowFieldsTest, GoldenKeyMapAndConditions) {
  EXPECT_EQ(flowJson(fullFlow(), "wifi.n5"), json::parse(R"({
    "name":"www.example.com","ip":"203.0.113.9","lip":"10.0.0.5","event":"Close","cat":[5,12],"link":"wifi.n5",
    "policyRule":"Allow web","prot":58,"pid":4242,"port":443,"lport":50000,"rx":2000,"tx":100,"dur":30,
    "trx":6000,"ttx":300,"tdur":90,"id":77,"passthrough":true,"icmpType":128,"icmpCode":0,"cg":"cg.n3","rep":60,
    "passive":true,"tessaru":true,"tls":true,"dnsLookup":true,"swgProfile":"default"})"));

  KRVFlow tcp;
  tcp.protocol = 6;
  tcp.remoteName = "";
  tcp.policyRule = "";
  tcp.flowId = std::numeric_limits<uint64_t>::max();
  tcp.processId = 0xFFFFFFFFu;
  const json j = flowJson(tcp);
  EXPECT_EQ(j, json::parse(R"({"policyRule":"","prot":6,"pid":-1,"port":0,"lport":0,"rx":0,"tx":0,"dur":0,"id":-1,
    "passive":false,"tessaru":false,"tls":false,"dnsLookup":false})"));

  KRVFlow icmp;
  icmp.protocol = 1;
  const json k = flowJson(icmp);
  EXPECT_EQ(k["icmpType"], 0);
  EXPECT_EQ(k["icmpCode"], 0);
}

TEST(SessionFieldsTest, OnlyCountersThatMoved) {
  EXPECT_TRUE(DiscreteSessionFields(KRVSessionStats()).toDictionary(std::nullopt, false).empty());
  KRVSessionStats in;
  in.bytesIn = 1500;
  EXPECT_EQ(fieldsJson(DiscreteSessionFields(in).toDictionary(std::nullopt, false)), json::parse(R"({"qorRxBytes":1500})"));
  KRVSessionStats all;
  all.bytesOut = 1;
  all.bytesIn = 2;
  all.duplicateFramesIn = 3;
  all.peerRetransmitFramesSent = 4;
  all.outOfOrderFramesIn = 5;
  all.retransmitFramesOut = 6;
  all.duplicateBytesIn = 7;
  all.retransmitBytesOut = 8;
  all.outCompressedBytes = 9;
  all.outCompressibleBytes = 10;
  all.inDecompressedBytes = 11;
  all.inDecompressibleBytes = 12;
  all.packetsOut = 13;
  all.packetsIn = 14;
  EXPECT_EQ(fieldsJson(DiscreteSessionFields(all).toDictionary(std::nullopt, false)), json::parse(R"({
    "qorRxBytes":2,"qorRxBytesDecompressed":11,"qorRxBytesDecompressible":12,"qorRxDuplicateFrames":3,
    "qorRxOutOfOrderFrames":5,"qorRxPackets":14,"qorTxBytes":1,"qorTxBytesCompressed":9,
    "qorTxBytesCompressible":10,"qorTxPackets":13,"qorTxRetransmitFrames":6})"));
  DiscreteAdapterFieldsBase bytes;
  bytes.txbytes = 500;
  EXPECT_EQ(fieldsJson(bytes.toDictionary(std::string("wifi.n5."), false)), json::parse(R"({"wifi.n5.txbytes":500})"));
}

AnyCodable count(uint64_t n) { return AnyCodable(n, CodableType::UInt64); }
AnyCodable text(const char* s) { return AnyCodable(std::string(s), CodableType::String); }

TEST(MergeTest, DiscreteSumsCountersAndLaterValuesWin) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* name;
    FieldsDictionary earlier, later, merged;
  } rows[] = {
      {"adapter bytes", {{"wifi.n5.txbytes", count(500)}}, {{"wifi.n5.txbytes", count(100)}, {"wifi.n5.rxbytes", count(7)}},
       {{"wifi.n5.txbytes", count(600)}, {"wifi.n5.rxbytes", count(7)}}},
      {"session packets", {{"qorTxPackets", count(3)}}, {{"qorTxPackets", count(4)}}, {{"qorTxPackets", count(7)}}},
      {"report", {{"report", text("A")}}, {{"report", text("B")}}, {{"report", text("B")}}},
      {"any prefix", {{"x.y.z.rxbytes", count(1)}}, {{"x.y.z.rxbytes", count(2)}}, {{"x.y.z.rxbytes", count(3)}}},
      {"last piece not additive", {{"txbytes.total", count(1)}, {"qorTxPacketsTotal", count(1)}},
       {{"txbytes.total", count(2)}, {"qorTxPacketsTotal", count(2)}},
       {{"txbytes.total", count(2)}, {"qorTxPacketsTotal", count(2)}}},
      {"kept keys", {{"a", text("1")}}, {{"b", text("2")}}, {{"a", text("1")}, {"b", text("2")}}},
      {"mismatched kinds", {{"txbytes", count(5)}}, {{"txbytes", text("five")}}, {{"txbytes", text("five")}}},
      {"saturation", {{"qorRxBytes", count(max - 1)}}, {{"qorRxBytes", count(5)}}, {{"qorRxBytes", count(max)}}},
  };
  for (const auto& r : rows) {
    FieldsDictionary fields = r.earlier;
    mergeDiscrete(fields, r.later);
    EXPECT_EQ(fieldsJson(fields), fieldsJson(r.merged)) << r.name;
  }
  EXPECT_EQ(additiveDiscreteKeys().size(), 13u);
}

TEST(MergeTest, FlowListsOfOneApplicationAreJoined) {
  const auto list = [](std::initializer_list<int64_t> ids) {
    AnyCodable::DictionaryList records;
    for (int64_t id : ids) records.push_back({{"id", AnyCodable(id, CodableType::Int)}});
    return AnyCodable(records);
  };
  FieldsDictionary fields{{"app.n1.flows", list({1})}};
  const FieldsDictionary later{{"app.n1.flows", list({2})}, {"app.n2.flows", list({3})}};
  mergeFlows(fields, later);
  EXPECT_EQ(fieldsJson(fields), json::parse(R"({"app.n1.flows":[{"id":1},{"id":2}],"app.n2.flows":[{"id":3}]})"));
  EXPECT_EQ(fieldsJson(later), json::parse(R"({"app.n1.flows":[{"id":2}],"app.n2.flows":[{"id":3}]})"));
  FieldsDictionary odd{{"app.n1.flows", text("x")}};
  mergeFlows(odd, later);
  EXPECT_EQ(fieldsJson(odd)["app.n1.flows"], json::parse(R"([{"id":2}])"));
}

TEST(ConnectionStatusTest, RawValues) {
  EXPECT_EQ(rawValue(ConnectionStatus::connected), "Connected");
  EXPECT_EQ(connectionStatusFromRawValue("Disconnected"), ConnectionStatus::disconnected);
  EXPECT_FALSE(connectionStatusFromRawValue("connected"));
  EXPECT_EQ(connectorGroupPrefix(3), "cg.n3");
  EXPECT_EQ(connectorGroupPrefix(-2), "cg.n-2");
}

}  // namespace
}  // namespace krv::reporting
