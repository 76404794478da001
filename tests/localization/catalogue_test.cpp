#include <gtest/gtest.h>

#include <set>
#include <string>

#include "localization/catalogue.h"
#include "localization/localizations.h"
#include "tests/fixtures/test_bundle.h"

namespace krv {
namespace {

using localization::catalogueTextForKey;
using localization::catalogueTexts;
using localization::CatalogueText;

const CatalogueText& textNamed(const std::string& name) {
  const CatalogueText* text = catalogueTextForKey("kKRLocalized" + name);
  if (!text) ADD_FAILURE() << "no text " << name;
  static const CatalogueText kNone{};
  return text ? *text : kNone;
}

TEST(CatalogueTest, CountsNamesAndKeys) {
  size_t plain = 0, formats = 0;
  std::set<std::string_view> names, keys;
  for (const CatalogueText& text : catalogueTexts()) {
    (text.format ? formats : plain)++;
    names.insert(text.name);
    keys.insert(text.key);
    EXPECT_EQ(text.key, "kKRLocalized" + std::string(text.name));
    EXPECT_EQ(catalogueTextForKey(text.key), &text) << text.key;
    if (!text.format) {
      EXPECT_EQ(text.comment, text.english) << text.name;
      EXPECT_TRUE(text.arguments.empty()) << text.name;
    }
  }
  EXPECT_EQ(plain, 400u);
  EXPECT_EQ(formats, 46u);
  EXPECT_EQ(names.size(), 446u);
  EXPECT_EQ(keys.size(), 446u);
  // Keys are case-sensitive: Yes and YES, No and NO are four texts.
  EXPECT_NE(&textNamed("Yes"), &textNamed("YES"));
  EXPECT_NE(&textNamed("No"), &textNamed("NO"));
  EXPECT_EQ(catalogueTextForKey("kKRLocalizedyes"), nullptr);
  EXPECT_EQ(catalogueTextForKey("Yes"), nullptr);
  EXPECT_EQ(catalogueTextForKey(""), nullptr);
  EXPECT_EQ(catalogueTextForKey("kKRLocalized"), nullptr);
}

TEST(CatalogueTest, FormatTextsTakeTheirArguments) {
  size_t emptyComments = 0, commentIsFormat = 0;
  for (const CatalogueText& text : catalogueTexts()) {
    if (!text.format) continue;
    EXPECT_GE(text.arguments.size(), 1u) << text.name;
    EXPECT_LE(text.arguments.size(), 3u) << text.name;
    EXPECT_TRUE(localization::formatFits(text.english, text.arguments)) << text.name;
    emptyComments += text.comment.empty();
    commentIsFormat += text.comment == text.english;
  }
  EXPECT_EQ(emptyComments, 27u);
  EXPECT_EQ(commentIsFormat, 1u);
  EXPECT_EQ(textNamed("Copyright_1").comment, textNamed("Copyright_1").english);
  // Plain texts whatever their names say.
  for (const char* name : {"CouldNotSaveConfigurationFormat", "LatitudeFormat", "LongitudeFormat"}) {
    EXPECT_FALSE(textNamed(name).format) << name;
  }
  std::string (*plain[])() = {&Localizations::CouldNotSaveConfigurationFormat, &Localizations::LatitudeFormat,
                              &Localizations::LongitudeFormat};
  EXPECT_EQ(std::size(plain), 3u);
  using K = localization::FormatArgKind;
  const auto& dns = textNamed("DnsDetailsHostResolvedFormat").arguments;
  ASSERT_EQ(dns.size(), 3u);
  EXPECT_EQ(dns[0], K::Text);
  EXPECT_EQ(dns[1], K::Int64);
  EXPECT_EQ(dns[2], K::Text);
}

// Every English text the catalogue's plain texts are given, read through its
// name with no string table at all, byte for byte.
struct GivenText {
  const char* name;
  std::string (*read)();
  std::string english;
};
#define GIVEN(Name, text) {#Name, &Localizations::Name, text}
const GivenText kGivenTexts[] = {
    GIVEN(Ok, "OK"),
    GIVEN(TessaruTitle, "Strandway"),
    GIVEN(TessaruLogonTitle, "Strandway Logon"),
    GIVEN(On, "On"),
    GIVEN(Off, "Off"),
    GIVEN(Yes, "Yes"),
    GIVEN(No, "No"),
    GIVEN(Unknown, "Unknown"),
    GIVEN(SwitchLabelOn, "On"),
    GIVEN(SwitchLabelOff, "Off"),
    GIVEN(NoValue, ""),
    GIVEN(Authenticating, "Authenticating..."),
    GIVEN(AttemptToReconnect,
          "The device was disconnected from the Strandway server and will automatically attempt to reconnect."),
    GIVEN(ConnectionStateConnected, "Connected"),
    GIVEN(ConnectionStateConnecting, "Connecting..."),
    GIVEN(ConnectionStateNotConnected, "Not connected"),
    GIVEN(ConnectionStateDisconnecting, "Disconnecting..."),
    GIVEN(ConnectionStateDisconnected, "Disconnected"),
    GIVEN(ConnectionStateDisconnectedBlocked, "Disconnected (Blocked)"),
    GIVEN(ConnectionStatusRoaming, "Roaming"),
    GIVEN(ConnectionServerUnreachable, "Server unreachable"),
    GIVEN(NotConfigured, "Not configured"),
    GIVEN(InvalidConfiguration, "Invalid configuration"),
    GIVEN(TessaruStateConnecting, "Connecting"),
    GIVEN(TessaruStateIdle, "Idle"),
    GIVEN(TessaruStateUnloaded, "Unloaded"),
    GIVEN(TessaruStateUnreachable, "Unreachable"),
    GIVEN(BytesSent, "Bytes Sent"),
    GIVEN(Sent, "Sent"),
    GIVEN(BytesReceived, "Bytes Received"),
    GIVEN(Received, "Received"),
    GIVEN(Interface, "Interface"),
    GIVEN(ActiveInterface, "Active Interface"),
    GIVEN(InterfaceName, "Interface Name"),
    GIVEN(UserCertsFooter, "Email .krident files to install, or contact your Strandway administrator for help"),
    GIVEN(ServerCertsFooter, "Email .krcert files to install, or contact your Strandway administrator for help"),
    GIVEN(CertificateRequiredWithError, "A certificate is required for this connection, but there was an error:\n\n"),
    GIVEN(AcceptSystemPin,
          "The PIN will be displayed for 10 seconds.\n\nAre you sure you want to accept the system PIN?"),
    GIVEN(Characters, "characters"),
    GIVEN(Digits, "digits"),
    GIVEN(BiometricsErrorAuthenticationFailed, "Authentication failed."),
    GIVEN(BiometricsErrorUserCancel, "Canceled by the user."),
    GIVEN(BiometricsErrorUserFallback, "Password fallback not allowed."),
    GIVEN(BiometricsErrorSystemCancel, "Authentication was canceled by the system."),
    GIVEN(BiometricsErrorPasscodeNotSet, "Passcode is not set on the device."),
    GIVEN(BiometricsErrorBiometryNotAvailable, "Biometry is not available on the device."),
    GIVEN(BiometricsErrorBiometryNotEnrolled, "Biometry has no enrolled identities."),
    GIVEN(BiometricsErrorBiometryLockout, "There were too many failed biometry attempts and biometry is now locked."),
    GIVEN(CouldNotSaveConfigurationFormat, "Could not save the configuration."),
    GIVEN(Connection, "Connection"),
    GIVEN(Configurations, "Configurations"),
    GIVEN(VPNConfigurations, "Configurations"),
    GIVEN(Version, "Version"),
    GIVEN(FilterOpenTessaru, "Connect Strandway to access the network"),
    GIVEN(MenuConfigurations, "Configurations..."),
    GIVEN(MenuStatus, "Status..."),
    GIVEN(MenuPreferences, "Preferences..."),
    GIVEN(MenuLogging, "Logging..."),
    GIVEN(MenuDebugLogging, "Debug logging"),
    GIVEN(DebugLogging, "Debug logging"),
    GIVEN(DeviceID, "Device ID"),
    GIVEN(PacketTunnelProviderNil, "Packet tunnel privider is nil."),
    GIVEN(TestExecStatusSuccess, "The test was started successfully."),
    GIVEN(TestExecStatusErrorUnspecifed, "An unknown error occurred running the test."),
    GIVEN(TestExecStatusErrorTestInProgress, "A test is already in progress."),
    GIVEN(TestExecStatusErrorTestInProgressQueued, "Test will be run after the current test completes."),
    GIVEN(TestExecStatusErrorNotConfigured, "Test settings are not properly configured."),
    GIVEN(TestExecStatusErrorManualTestsDisallowed, "Manual tests are not allowed by the administrator."),
    GIVEN(TestExecStatusErrorNotReporting, "Test cannot be started because data reporting is not currently enabled."),
    GIVEN(CanceledDueToRoam, "Canceled due to network change."),
    GIVEN(CanceledDueToUnreachable, "Test skipped because Strandway server is unreachable."),
    GIVEN(CommentCellLabel, "Comment: "),
    GIVEN(CustomTests, "Custom tests"),
    GIVEN(DeviceTests, "Device tests"),
    GIVEN(FailedToCommunicateMessage, "Failed to communicate with server at"),
    GIVEN(InternetTests, "Internet tests"),
    GIVEN(CouldNotResolveHost, "Could not resolve host name."),
    GIVEN(TestTimedOut, "The test timed out."),
    GIVEN(MissingRequiredSettingsForTest, "The test configuration is missing a required setting."),
    GIVEN(MissingHostAddress, "The host address is not specified."),
    GIVEN(TestNotRun, "Test could not be run."),
    GIVEN(HtmlContentIsCompressed, "Content is compressed."),
    GIVEN(Address, "address"),
    GIVEN(Addresses, "addresses"),
    GIVEN(AddressesLabel, "Addresses"),
    GIVEN(AverageRTT, "Average RTT (ms)"),
    GIVEN(BSSID, "BSSID"),
    GIVEN(ConnectingStatusLabel, "Connecting status:"),
    GIVEN(Destination, "Destination"),
    GIVEN(DisconnectReasonLabel, "Disconnect reason:"),
    GIVEN(DnsDetailsAddresses, "Addresses for host:"),
    GIVEN(DualStackInterfaces, "Dual Stack IPv4/IPv6"),
    GIVEN(Flags, "Flags"),
    GIVEN(Gateway, "Gateway"),
    GIVEN(HopTimeoutMS, "Hop timeout (ms)"),
    GIVEN(Host, "Host"),
    GIVEN(HttpDetailsCertificateError, "Security exception occurred during page retrieval:"),
    GIVEN(HttpDetailsPageLoadDetails, "Page Load Details:"),
    GIVEN(HttpDetailsStartResponseData, "Start of response data:"),
    GIVEN(HttpDetailsStartResponseHeaders, "Start of response headers:"),
    GIVEN(IPV4OnlyStack, "IPv4 Only Environment"),
    GIVEN(IPV6OnlyStack, "IPv6 Only Environment"),
    GIVEN(LocalAddressLabel, "Local address"),
    GIVEN(MTU, "MTU"),
    GIVEN(MaximumHops, "Maximum hops"),
    GIVEN(MaximumRTT, "Maximum RTT (ms)"),
    GIVEN(MinimumRTT, "Minimum RTT (ms)"),
    GIVEN(NO, "NO"),
    GIVEN(NetworkTechnology, "Current Technology Type"),
    GIVEN(NicStatusDetailsInterfaceListLabel, "Detailed Interface List"),
    GIVEN(NicStatusDetailsIpv6RouteTableLabel, "IPv6 Route Table"),
    GIVEN(NicStatusDetailsRouteTableLabel, "IPv4 Route Table"),
    GIVEN(NoService, "No Service"),
    GIVEN(PingConfiguration, "Ping configuration:"),
    GIVEN(PingCount, "Ping count"),
    GIVEN(PingPacketTimeout, "Ping packet timed out"),
    GIVEN(PingStatistics, "Ping statistics:"),
    GIVEN(PingTimeoutMS, "Ping timeout (ms)"),
    GIVEN(PingsPerHop, "Pings per hop"),
    GIVEN(DestinationNetUnreachable, "The destination network was unreachable"),
    GIVEN(DestinationHostUnreachable, "The destination host was unreachable"),
    GIVEN(DestinationProtocolUnreachable, "The destination protocol was unreachable"),
    GIVEN(DestinationPortUnreachable, "The destination port was unreachable"),
    GIVEN(BadRoute, "Bad route"),
    GIVEN(BadDestination, "Bad destination"),
    GIVEN(TtlExpiredTransit, "The time-to-live (TTL) expired in transit"),
    GIVEN(TtlExpiredReassembly, "The time-to-live (TTL) expired during fragment reassembly"),
    GIVEN(BadOption, "A bad IP option was specified"),
    GIVEN(PingFailedToComplete, "Ping test failed to complete; possible network problem."),
    GIVEN(SSID, "SSID"),
    GIVEN(ServerAddressLabel, "Server address"),
    GIVEN(ServerNameLabel, "Server name"),
    GIVEN(TotalTimeoutMS, "Timeout (ms)"),
    GIVEN(TracerouteDetailsConfigurationLabel, "Trace route configuration:"),
    GIVEN(TracerouteStatisticsLabel, "Trace route statistics:"),
    GIVEN(TracerouteDetailsRequestTimedOut, "Request timed out."),
    GIVEN(WWANStatusLabel, "WWAN Status"),
    GIVEN(WebresourceDetailsFailedStatus, "failed"),
    GIVEN(WebresourceDetailsSucceededStatus, "succeeded"),
    GIVEN(WifiStatusLabel, "Wifi Status"),
    GIVEN(EthernetStatusLabel, "Ethernet Status"),
    GIVEN(YES, "YES"),
    GIVEN(BandwidthMbps, "Mbps"),
    GIVEN(BandwidthKbps, "kbps"),
    GIVEN(NoActiveAdapter, "Active adapter not found."),
    GIVEN(ConnectionError, "Network error"),
    GIVEN(HttpError, "HTTP error"),
    GIVEN(ConnectionTimedOut, "Timed out"),
    GIVEN(CertificateTrustFailed, "Certificate error"),
    GIVEN(InternalError, "Internal error"),
    GIVEN(ServiceUnavailable, "Server busy"),
    GIVEN(Unauthorized, "Unauthorized"),
    GIVEN(TooManyRequests, "Too many requests"),
    GIVEN(NSURLErrorServerCertificateHasBadDate,
          "The secure connection failed because the server\xE2\x80\x99s certificate has an invalid date"),
    GIVEN(NSURLErrorServerCertificateUntrusted,
          "The secure connection failed because the server\xE2\x80\x99s certificate is not trusted"),
    GIVEN(NSURLErrorServerCertificateHasUnknownRoot,
          "The secure connection failed because the server\xE2\x80\x99s certificate has an unknown root"),
    GIVEN(NSURLErrorServerCertificateNotYetValid,
          "The secure connection failed because the server\xE2\x80\x99s certificate is not yet valid"),
    GIVEN(LatitudeFormat, "Latitude"),
    GIVEN(LongitudeFormat, "Longitude"),
    GIVEN(LocationDisabled, "Disabled"),
    GIVEN(LocationEnabled, "Enabled"),
    GIVEN(LocationDisallowed, "Not allowed"),
    GIVEN(ReportingStatusLabel, "Connection"),
    GIVEN(ReportingStatusActive, "Active"),
    GIVEN(ReportingStatusNotConfigured, "Not configured"),
};
#undef GIVEN

TEST(CatalogueTest, GivenEnglishTextsWithoutATable) {
  krv::testing::TestBundle noTables;
  for (const GivenText& given : kGivenTexts) {
    EXPECT_EQ(given.read(), given.english) << given.name;
    EXPECT_EQ(textNamed(given.name).english, given.english) << given.name;
  }
  EXPECT_EQ(Localizations::CommentCellLabel().size(), 9u);
  // Texts with equal English stay separate texts.
  EXPECT_EQ(Localizations::On(), Localizations::SwitchLabelOn());
  EXPECT_NE(&textNamed("On"), &textNamed("SwitchLabelOn"));
}

// The English formats, as the catalogue holds them.
const struct {
  const char* name;
  std::string english;
} kGivenFormats[] = {
    {"DiagnosticReportSummary", "Diagnostic result: %@"},
    {"CertImportError", "Error importing certificate %@"},
    {"CertEnterPassword", "Enter password for %@"},
    {"NewPinFormat", "New PIN: %@"},
    {"EnterPinAlphanumericFormat", "Enter your new PIN containing %d to %d alphanumeric characters."},
    {"EnterPinDigitsFormat", "Enter your new PIN containing %d to %d digits (numbers only)."},
    {"ChangePasswordForUserFormat", "Change password for %@"},
    {"AuthDoesNotSupportPromptTypeFormat", "Authentication UI does not support prompt type %d."},
    {"PinSizeRequirementsFormat", "The new PIN must be between %d and %d %@ long."},
    {"DeleteConfigurationConfirmationFormat", "Are you sure you want to delete the configuration %@?"},
    {"UnableToDeleteConfigurationFormat", "Unable to delete the configuration %@. Error: %@"},
    {"UnableToSaveConfigurationFormat", "Unable to save configuration \"%@\". %@"},
    {"UsingCertificateFormat", "Using certificate:\n%@"},
    {"ForUserFormat", "for user %@"},
    {"SoftDisconnectErrorFormat", "%@\n\nReason #%d: %@"},
    {"DisconnectReasonFormat", "%@ [Reason %d]"},
    {"DiagsCouldNotBeSavedFormat", "There was an error saving the logs. %@"},
    {"MenuState", "Strandway is %@"},
    {"MenuConnect", "Connect to %@"},
    {"MenuDisconnect", "Disconnect from %@"},
    {"BandwidthFormat", "%@ Mbps"},
    {"CurrentDiagnosticTestFormat", "Checking...\n%@"},
    {"DnsDetailsHostResolvedFormat", "Host name %1$@ resolved to %2$ld %3$@"},
    {"HttpDetailsAttemptingToLoadURL", "Attempting to load URL %@"},
    {"HttpDetailsPageRetrievedFormat", "The web page was retrieved in %1$ld ms with an HTTP response of %2$ld."},
    {"HttpDetailsPageRetrievedFormatWithDescription",
     "The web page was retrieved in %1$ld ms with an HTTP response of %2$ld (%3$@)."},
    {"HttpDetailsRedirectURLFormat", "Redirect URL: %@"},
    {"LatencyFormat", "%@ ms"},
    {"TessaruStateLabelFormat", "Strandway status: %@"},
    {"PercentageFormat", "%d%%"},
    {"PingMillisecondsLabelFormat", "%ld ms"},
    {"PingPacketFormat", "Packet %d: "},
    {"TcpDetailsAddressFormat", "Connecting to remote address %1$@:%2$@"},
    {"TcpDetailsConnectionSuccessFormat", "Connection to the remote host %@"},
    {"TcpDetailsConnectionTimeFormat", "Connection took %ld ms to establish"},
    {"CouldNotResolveHostName", "Could not resolve host name for %@."},
    {"TcpDetailsHostPortFormat", "Performing TCP/IP connection to %1$@:%2$@"},
    {"TracerouteDetailsPingMillisecondsLabelFormat", "%ld ms "},
    {"WebresourceDetailsNameResolutionFormat", "Name resolution to host %1$@ %2$@."},
    {"WebresourceDetailsNoResponseFormat", "Ping to host %@ failed."},
    {"WebresourceDetailsPageResultFormat", "Page load result: %@"},
    {"WebresourceDetailsPingLossFormat", "More than one ping was lost host %@."},
    {"WebresourceDetailsPingSlowFormat", "Ping to host %@ had slow response."},
    {"WebresourceDetailsPingSucceededFormat", "Ping to host %@ succeeded."},
    {"ConnectingTo", "Connecting to %@"},
};

TEST(CatalogueTest, GivenEnglishFormats) {
  for (const auto& given : kGivenFormats) {
    const CatalogueText& text = textNamed(given.name);
    EXPECT_TRUE(text.format) << given.name;
    EXPECT_EQ(text.english, given.english) << given.name;
  }
}

TEST(CatalogueTest, FormatTextsFilledWithoutATable) {
  krv::testing::TestBundle noTables;
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Localizations::PercentageFormat(42), "42%"},
      {Localizations::PingPacketFormat(3), "Packet 3: "},
      {Localizations::TracerouteDetailsPingMillisecondsLabelFormat(17), "17 ms "},
      {Localizations::PingMillisecondsLabelFormat(17), "17 ms"},
      {Localizations::DnsDetailsHostResolvedFormat("h", 2, "addresses"), "Host name h resolved to 2 addresses"},
      {Localizations::HttpDetailsPageRetrievedFormat(120, 200),
       "The web page was retrieved in 120 ms with an HTTP response of 200."},
      {Localizations::HttpDetailsPageRetrievedFormatWithDescription(120, 404, "Not Found"),
       "The web page was retrieved in 120 ms with an HTTP response of 404 (Not Found)."},
      {Localizations::SoftDisconnectErrorFormat("Lost", 7, "Timeout"), "Lost\n\nReason #7: Timeout"},
      {Localizations::UnableToSaveConfigurationFormat("Office", "Disk full"),
       "Unable to save configuration \"Office\". Disk full"},
      {Localizations::TcpDetailsConnectionSuccessFormat("succeeded"), "Connection to the remote host succeeded"},
      {Localizations::TcpDetailsAddressFormat("10.0.0.1", "443"), "Connecting to remote address 10.0.0.1:443"},
      {Localizations::PinSizeRequirementsFormat(4, 8, "digits"), "The new PIN must be between 4 and 8 digits long."},
      {Localizations::DisconnectReasonFormat("Gone", -3), "Gone [Reason -3]"},
      {Localizations::AuthDoesNotSupportPromptTypeFormat(INT64_MIN),
       "Authentication UI does not support prompt type -9223372036854775808."},
      {Localizations::CurrentDiagnosticTestFormat(""), "Checking...\n"},
      {Localizations::Copyright_1("2025"), "Copyright \xC2\xA9 2025 Korvalis. All rights reserved."},
      // Values are inserted, never read as format text.
      {Localizations::ConnectingTo("%@ %d %1$@ %%"), "Connecting to %@ %d %1$@ %%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace krv
