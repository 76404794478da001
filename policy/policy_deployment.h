// Deployment values of the policy engine: the identity provider's logon hosts
// that the PIN-reset built-in policy lets pass outside the tunnel, and the
// pseudo-hosts of the web gateway's own pages (isolation blank and preview
// pages, the data-loss-prevention block host) that the web-gateway built-in
// policy names and the DNS verdict treats specially. One place for both, so
// the two never disagree. Owned by the policy engine.
#pragma once

#include <string_view>

inline constexpr std::string_view kPolicyPinResetHosts[] = {
    "*.idp-logon.example",
    "*.idp-auth.example",
    "*.idp-tm.example",
};

inline constexpr std::string_view kWebGatewayBlankPageHost = "swg-blank.krv.invalid";
inline constexpr std::string_view kWebGatewayPreviewPageHost = "swg-preview.krv.invalid";
inline constexpr std::string_view kWebGatewayBlockHost = "dlp-block.krv.invalid";
inline constexpr std::string_view kWebGatewayBlockHostWildcard = "dlp-block.krv.invalid.*";

inline constexpr std::string_view kWebGatewayPseudoHosts[] = {
    kWebGatewayBlankPageHost,
    kWebGatewayPreviewPageHost,
    kWebGatewayBlockHost,
    kWebGatewayBlockHostWildcard,
};
