// The texts that explain an earlier authentication failure to the user (the
// "AuthError" entry of a prompt). They are resources of the bundle:
// "PromptStrings" and "AuthenticationErrorResource", keyed by number, whose
// "%s" placeholders take the user name and status in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv {

inline constexpr char kPromptStringsTable[] = "PromptStrings";
inline constexpr char kAuthenticationErrorTable[] = "AuthenticationErrorResource";

// The "AuthError" text of a prompt of `promptType` whose request carries the
// primary status `primary` and the secondary status `secondary`; nothing when
// there is none to show.
std::optional<std::string> promptErrorText(uint32_t promptType, uint32_t primary, uint32_t secondary,
                                           const char* userName, const char* domain);
// The text that explains one status to the user named `qualifiedName`.
std::optional<std::string> authenticationErrorText(uint32_t status, const std::string& qualifiedName);

// The "AuthenticationErrorResource" identifier of a listed status, or nothing.
std::optional<int32_t> authenticationErrorResourceId(uint32_t status);

}  // namespace krv
