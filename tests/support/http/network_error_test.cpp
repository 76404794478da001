// The HTTP client's error cases: their catalogue and debug texts, a
// translated description, and the form in which they reach the platform.
#include "support/http/krv_localized_network_error.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/fixtures/test_bundle.h"

namespace krv::support {
namespace {

constexpr KRVLocalizedNetworkError kAll[] = {
    KRVLocalizedNetworkError::certificateError,
    KRVLocalizedNetworkError::certificateErrorServerUnkownRoot,
    KRVLocalizedNetworkError::certificateErrorServerUntrusted,
    KRVLocalizedNetworkError::certificateErrorServerExpired,
    KRVLocalizedNetworkError::certificateErrorServerNotYetValid,
    KRVLocalizedNetworkError::connectionError,
    KRVLocalizedNetworkError::httpError,
    KRVLocalizedNetworkError::timedOut,
};

TEST(NetworkErrorTest, EveryCaseHasBothTextsAndItsPositionAsCode) {
  krv::testing::TestBundle noTables;
  std::set<std::string> descriptions;
  for (size_t i = 0; i < std::size(kAll); ++i) {
    const auto error = kAll[i];
    EXPECT_FALSE(errorDescription(error).empty()) << i;
    EXPECT_FALSE(debugString(error).empty()) << i;
    descriptions.insert(errorDescription(error));
    const netext::ProviderError platform = toProviderError(error);
    EXPECT_EQ(platform.domain, "KRVLocalizedNetworkError");
    EXPECT_EQ(platform.code, static_cast<int64_t>(i));
    EXPECT_EQ(platform.description, errorDescription(error));
  }
  EXPECT_EQ(descriptions.size(), std::size(kAll));
  EXPECT_EQ(errorDescription(KRVLocalizedNetworkError::timedOut), "Timed out");
  EXPECT_EQ(debugString(KRVLocalizedNetworkError::timedOut), "The connection timed out.");
  EXPECT_EQ(errorDescription(KRVLocalizedNetworkError::certificateError), "Certificate error");
  // The four certificate texts of the catalogue read as their debug texts (with U+2019).
  for (const auto error : {KRVLocalizedNetworkError::certificateErrorServerUnkownRoot,
                           KRVLocalizedNetworkError::certificateErrorServerUntrusted,
                           KRVLocalizedNetworkError::certificateErrorServerExpired,
                           KRVLocalizedNetworkError::certificateErrorServerNotYetValid}) {
    EXPECT_EQ(errorDescription(error), debugString(error));
    EXPECT_NE(debugString(error).find("server\u2019s"), std::string_view::npos);
  }
}

TEST(NetworkErrorTest, DescriptionIsTranslatedTheDebugTextIsNot) {
  krv::testing::TestBundle bundle({"de_DE"});
  bundle.writeStrings("de.lproj/Tessaru.strings", {{"kKRLocalizedConnectionTimedOut", "Zeit\xC3\xBC" "berschreitung"}});
  EXPECT_EQ(errorDescription(KRVLocalizedNetworkError::timedOut), "Zeit\xC3\xBC" "berschreitung");
  EXPECT_EQ(toProviderError(KRVLocalizedNetworkError::timedOut).description, "Zeit\xC3\xBC" "berschreitung");
  EXPECT_EQ(debugString(KRVLocalizedNetworkError::timedOut), "The connection timed out.");
  EXPECT_EQ(errorDescription(KRVLocalizedNetworkError::httpError), "HTTP error");
}

}  // namespace
}  // namespace krv::support
