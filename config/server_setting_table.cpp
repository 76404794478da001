#include "config/server_setting_table.h"

#include <algorithm>

#include "shared/hex_text.h"

namespace krv {

namespace {

constexpr ServerSettingRow kServerSettingTable[] = {
    {887, 0, "A_GWS_FIPS_Only"},
    {935, 0, "A_GWS_PolicyDisconnectIfIncompat"},
    {938, kSettingUserScoped, "A_Auth_EapHideUserId"},
    {939, kSettingUserScoped, "A_Auth_EapDisallowedTypes"},
    {941, 0, "A_GWS_SecurID_Timeout"},
    {1037, kSettingUserScoped, "A_ZANEnableTrayMenu"},
    {1038, kSettingUserScoped, "A_ZANEnableControlPanel"},
    {1041, kSettingUserScoped, "A_ZAN_CanGatherLogs"},
    {1046, 0, "A_DisconnectOnSuspend"},
    {1048, 0, "A_PassthruList"},
    {1053, 0, "A_DisconnectTimeout"},
    {1054, 0, "A_ReconnectRetryTimeout"},
    {1055, 0, "A_BlockList"},
    {1059, kSettingUserScoped, "A_DefaultPassthruMode"},
    {1060, 0, "A_FixupDefaultGateways"},
    {1061, kSettingUserScoped, "A_ClientSetsDefaultPassthruMode"},
    {1067, kSettingUserScoped, "A_ZANAuthHelloListMask"},
    {1069, kSettingUserScoped, "A_DefaultCredentials"},
    {1070, kSettingUserScoped, "A_ClientSetsDefaultCredentials"},
    {1071, kSettingUserScoped, "A_ClientPasswordChangeDelay"},
    {1074, kSettingUserScoped, "A_ZAN_LogonConnectDlgStart"},
    {1075, kSettingUserScoped, "A_ZAN_LogonConnectDlgDisable"},
    {1076, kSettingUserScoped, "A_ZAN_LogonConnectWaitDc"},
    {1077, kSettingUserScoped, "A_ZAN_LogoffDelay"},
    {1078, kSettingUserScoped, "A_ZAN_NetLogonRetries"},
    {1079, kSettingUserScoped, "A_ZAN_NetLogonRetryMultiple"},
    {1081, kSettingUserScoped, "A_ZAN_LogonConnectWaitKrs"},
    {1083, 0, "A_ZAN_FilterMulticast"},
    {1085, kSettingUserScoped, "A_ZAN_AllowClientSavePasswordMode"},
    {1090, 0, "A_ZAN_AllowComputerPoliciesToRun"},
    {1092, 0, "A_ZAN_DevcapsInterval"},
    {1095, 0, "A_ZAN_ShowFailoverDialog"},
    {1096, kSettingUserScoped, "A_BypassDuringLogoff"},
    {1105, 0, "A_ZAN_ReleaseOnBypass"},
    {1107, 0, "A_ZAN_VNICMetric"},
    {1108, kSettingUserScoped, "A_ZAN_AutomaticTryWindowsUserCreds"},
    {1109, kSettingUserScoped, "A_ZAN_AllowCertificateConfig"},
    {1110, 0, "A_ZAN_QuellInterfacePopups"},
    {1113, kSettingUserScoped, "A_ZANEnableBypassIoctl"},
    {1115, kSettingUserScoped, "A_ZAN_DisableOTPSyntaxValidation"},
    {1123, 0, "A_ZAN_VerboseDevcapReporting"},
    {1124, 0, "A_ZAN_NACPollingInterval"},
    {1125, 0, "A_ZAN_DisconnectComplianceLevelBelow"},
    {1126, 0, "A_ZAN_QuarantineComplianceLevelBelow"},
    {1129, 0, "A_ZAN_DevcapReportingWithOtherData"},
    {1130, 0, "A_RoamPrioritizeDefaultGateways"},
    {1131, 0, "A_ZAN_HideVnic"},
    {1132, 0, "A_ZAN_VnicLinkSpeed"},
    {1133, 0, "A_ZAN_NACVerbosePolling"},
    {1138, kSettingUserScoped, "A_ZAN_ShowNoSmartcardBtn"},
    {1142, kSettingUserScoped, "A_ZAN_AlwaysPrompt"},
    {1145, kSettingUserScoped, "A_ZAN_ReAuthUponResume"},
    {1146, kSettingUserScoped, "A_ZAN_AlwaysClearPIN"},
    {1148, 0, "A_DA_DisconnectOnLogoff"},
    {1150, kSettingUserScoped, "A_ZAN_ShowNacDetails"},
    {1151, 0, "A_ZAN_LogonBlockWinlogonTime"},
    {1152, 0, "A_ZAN_IgnoreVnicDefaultRoute"},
    {1153, 0, "A_ZAN_EapGtcPasswordChangeTokens"},
    {1155, 0, "A_RoamAddressTypePreference"},
    {1156, 0, "A_ZAN_NACOpswatTimeout"},
    {1157, 0, "A_ZAN_PassThruGPNotifications"},
    {1158, 0, "A_ZAN_DynamicDnsConfig"},
    {1159, 0, "A_SuppressModeNegotiationConfirm"},
    {1160, 0, "A_ZAN_AllowSecondaryUser"},
    {1163, kSettingUserScoped, "A_ZAN_DisconnectOnSmartcardRemoval"},
    {1164, 0, "A_ZAN_LogDNS"},
    {1165, 0, "A_ZAN_NACThreatRescanGuardTimeMinutes"},
    {1167, 0, "A_ZAN_RedirectTcpFlowsUsingRoutes"},
    {1168, 0, "A_ZAN_TcpProxyAddress"},
    {1172, 0, "A_ZAN_MinimumMulticastTtl"},
    {1173, 0, "A_ZAN_FilterLinkLocalMulticast"},
    {1179, kSettingUserScoped, "A_ZAN_CustomLogonPrompt"},
    {1180, 0, "A_ZAN_LogonRepromptCredential"},
    {1183, kSettingUserScoped, "A_ZAN_CaptivePortalEnabled"},
    {1184, kSettingUserScoped, "A_ZAN_CaptivePortalLogonUrl"},
    {1185, 0, "A_ZAN_AddSplitTunnelRoutes"},
    {1190, kSettingUserScoped, "A_ZAN_TessaruUserName"},
    {1191, 0, "A_ZAN_DllHookProcesses"},
    {1192, 0, "A_ZAN_PerAppDisallowedApplications"},
    {1193, 0, "A_ZAN_Biometrics"},
    {1194, kSettingUserScoped, "A_ZAN_CaptivePortalDisableWebProxy"},
    {1195, 0, "A_ZAN_UseBluetoothDeviceName"},
    {1196, 0, "A_ZAN_ReputationBlockLevel"},
    {1197, 0, "A_ZAN_ReputationExpirationTimeout"},
    {1199, 0, "A_ZAN_UseLocalProxyForPassthrough"},
    {1200, kSettingEncrypted, "A_ZAN_KorvalisServices_Id"},
    {1201, kSettingUserScoped, "A_ZAN_NeverPrompt"},
    {1202, kSettingUserScoped, "A_ZAN_IgnoreFatalDisconnect"},
    {1203, 0, "A_ZAN_UseQorPopAsLocalProxyInterface"},
    {1204, 0, "A_ZAN_ReputationRequestTimeoutAction"},
    {1205, 0, "A_ZAN_ReputationRequestTimeout"},
    {1206, 0, "A_ZAN_AddRouteHostnames"},
    {1208, 0, "A_ZAN_DefaultPopDnsServer"},
    {1210, 0, "A_ZAN_SendLogsEmailAddress"},
    {1211, 0, "A_ZAN_IgnorePidHash"},
    {1212, 0, "A_ZAN_AddRouteProcesses"},
    {1213, 0, "A_ZAN_OverrideFirewall"},
    {1214, 0, "A_ZAN_AddRouteProcessesAuthoritative"},
    {1215, 0, "A_ZAN_FilterTcpDns"},
    {1217, 0, "A_ZAN_IMAServerCertPinDuration"},
    {1218, 0, "A_ZAN_IMAFlagDayDuration"},
    {1219, 0, "A_ZAN_DataFlowCollection"},
    {1220, 0, "A_ZAN_IMACertRotateInterval"},
    {1222, 0, "A_ZAN_DisableEncryptedDNS"},
    {1223, 0, "A_ZAN_BindRedirectProcesses"},
    {1227, 0, "A_ZAN_DeviceCertFilter"},
    {1228, 0, "A_ZAN_UserCertFilter"},
    {1229, 0, "A_ZAN_AndroidAppBypass"},
    {1232, 0, "A_ZAN_BrowserPacOverwrite"},
    {1233, 0, "A_ZAN_BrowserPacUrl"},
    {1234, 0, "A_ZAN_SecureWebGatewayBrowsers"},
    {1235, 0, "A_ZAN_SecureWebGatewayCert"},
    {1236, 0, "A_ZAN_SecureWebGatewayPorts"},
    {1237, 0, "A_ZAN_SecureWebGatewayHosts"},
    {1238, 0, "A_ZAN_SecureWebGatewayAdminHosts"},
    {1280, 0, "A_RPC_CoalesceTimeout"},
    {1281, 0, "A_RPC_DatagramExpireTime"},
    {1302, 0, "A_RPC_DispQueue_DefaultQueue"},
    {1315, 0, "A_RPC_TcpFlowSendWindowSize"},
    {1316, 0, "A_RPC_TcpFlowUnackedReceiveWindowMax"},
    {1318, 0, "A_RPC_TcpProxyMode"},
    {1319, 0, "A_RPC_DefaultDatagramRTQOR"},
    {1321, 0, "A_ZAN_ZTNA_Mode_Enabled"},
    {1322, 0, "A_ZAN_GlobalBypassObeysPolicy"},
    {1323, 0, "A_SE_Conditions"},
    {1324, 0, "A_Other_Conditions"},
    {1325, 0, "A_ZAN_ZiplogMaxFileRetention"},
    {6146, 0, "A_DeviceClass"},
    {8194, kSettingUserScoped, "A_UserSet"},
    {9760, 0, "A_ZAN_DataMonitor_Anomaly_Threshold"},
    {9761, 0, "A_ZAN_DataMonitor_Minimum_Feature_Count"},
    {9762, 0, "A_ZAN_DataMonitor_Retain_Interval_Days"},
    {13350, kSettingUserScoped, "A_PROF_NTLM_SuffixIsDomain"},
    {16390, 0, "A_DA_RADIUS_SameAsUser"},
    {16392, 0, "A_DA_Auth_EapHideUserId"},
    {16393, 0, "A_DA_Auth_EapDisallowedTypes"},
    {20481, kSettingUserScoped, "A_FollowEvents_ZAN_RemoteManagement"},
    {20487, kSettingUserScoped, "A_FollowEvents_ZAN_ArchiveDirectory"},
    {20489, kSettingUserScoped, "A_FollowEvents_ZAN_Granularity"},
    {20491, kSettingUserScoped, "A_FollowEvents_ZAN_PollInterval"},
    {20493, kSettingUserScoped, "A_FollowEvents_ZAN_MaxSize"},
    {20495, kSettingUserScoped, "A_FollowEvents_ZAN_DebugEvents"},
    {24832, 0, "A_DIAG_ReportingInterval"},
    {24833, kSettingEncrypted, "A_DIAG_BandwidthTest"},
    {24834, 0, "A_DIAG_BandwidthTestSchedule"},
    {24835, 0, "A_DIAG_ClientReportSchedule"},
    {24838, 0, "A_DIAG_GpsConfiguration"},
    {24839, 0, "A_DIAG_RestrictMobileRouterConfig"},
    {24840, kSettingEncrypted, "A_DIAG_Cradlepoint"},
    {24842, kSettingEncrypted, "A_DIAG_MotorolaVML750"},
    {24847, kSettingEncrypted, "A_DIAG_SierraAirLink"},
    {24849, kSettingEncrypted, "A_DIAG_SierraMG"},
    {24850, 0, "A_DIAG_EnableClientReports"},
    {24851, kSettingEncrypted, "A_DIAG_CustomTests"},
    {24852, 0, "A_DIAG_EnableWiFiLocation"},
    {24863, kSettingEncrypted, "A_DIAG_BuiltinTests"},
    {24864, 0, "A_DIAG_PingTimeout"},
    {24869, 0, "A_DIAG_EnableSerialPortSharing"},
    {24870, 0, "A_DIAG_LocationDataCollection"},
    {24872, 0, "A_DIAG_EnableBandwidthTest"},
    {24874, 0, "A_DIAG_AutoEnableGPS"},
    {24875, kSettingEncrypted | kSettingKeepsCookie, "A_DIAG_AuthToken"},
    {24876, 0, "A_DIAG_ReportingUrl"},
    {24877, 0, "A_DIAG_ServerThumbprint"},
    {24878, 0, "A_DIAG_CollectFlows"},
    {24879, 0, "A_DIAG_CollectReputation"},
    {24880, 0, "A_DIAG_CollectBlockedFlows"},
    {24881, 0, "A_ZiplogUploadUrl"},
    {25880, kSettingEncrypted, "A_DIAG_Cisco"},
    {25881, 0, "A_DIAG_GpsUpdateIntensity"},
    {25882, kSettingEncrypted, "A_DIAG_RouterMicrohard"},
    {25883, 0, "A_DIAG_ScreenSetting"},
    {25884, 0, "A_DIAG_LocationToleranceMeters"},
    {25885, 0, "A_DIAG_LocationToleranceHDOP"},
    {25886, kSettingEncrypted, "A_DIAG_SierraXR"},
    {25887, kSettingEncrypted, "A_DIAG_AssuredWireless"},
    {28678, 0, "A_DIAG_ForceReportThroughTunnel"},
    {28685, 0, "A_GWS_DNS_SpoofRange_IPV4"},
    {28686, 0, "A_GWS_DNS_SpoofRange_IPV6"},
    {36014, 0, "A_ZAN_UseSystemBrowser"},
};
static_assert(sizeof(kServerSettingTable) / sizeof(kServerSettingTable[0]) == 180);

}  // namespace

std::span<const ServerSettingRow> serverSettingTable() { return kServerSettingTable; }

const ServerSettingRow* serverSettingRow(uint32_t id) {
  const auto table = serverSettingTable();
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const ServerSettingRow& row, uint32_t v) { return row.id < v; });
  return it != table.end() && it->id == id ? &*it : nullptr;
}

bool settingIsKnown(uint32_t id) { return serverSettingRow(id) != nullptr; }

bool settingIsUserScoped(uint32_t id) {
  const ServerSettingRow* row = serverSettingRow(id);
  return row && (row->flags & kSettingUserScoped);
}

bool settingIsEncrypted(uint32_t id) {
  const ServerSettingRow* row = serverSettingRow(id);
  return !row || (row->flags & kSettingEncrypted);
}

bool settingHasFlag3(uint32_t id) {
  const ServerSettingRow* row = serverSettingRow(id);
  return row && (row->flags & kSettingKeepsCookie);
}

Status settingValueName(uint32_t id, char* buffer, uint32_t capacity) {
  if (!buffer || capacity < 9) return kStatusMoreData;
  const uint8_t bytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  HexEncodeOptions options;
  options.data = bytes;
  options.length = sizeof bytes;
  options.upperCase = true;
  return hexEncode(options, buffer, capacity) == 9 ? kStatusSuccess : kStatusFail;
}

}  // namespace krv
