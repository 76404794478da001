// An address handed to the application as `krv-app URL` (the desktop passes
// whatever a web page redirected to): with a sign-in pending it completes the
// session exactly when it is the callback address, with that very address,
// whose "state" is the sign-in's, and only once; a second delivery and any
// other address are dropped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/ui/prompts/oidc_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  // The sign-in's state is the one its authorization address carries.
  const bool callback =
      krv::app::isOidcCallbackUrl(url) && krv::app::urlQueryParameter(url, "state") == std::optional<std::string>("xyz");
  (void)krv::app::isWebUrl(url);
  int completions = 0;
  std::optional<std::string> got;
  auto session = krv::app::KRVOidcSession::begin(
      "https://idp.example/authorize?state=xyz", [](const std::string&) { return true; },
      [&](const std::optional<std::string>& callbackUrl, std::optional<int> error) {
        ++completions;
        if (callbackUrl == std::nullopt && error == std::nullopt) __builtin_trap();
        got = callbackUrl;
      });
  const bool taken = krv::app::KRVOidcSession::deliverCallbackUrl(url);
  if (taken != callback) __builtin_trap();
  if (taken && (completions != 1 || got != url)) __builtin_trap();
  if (krv::app::KRVOidcSession::deliverCallbackUrl(url) && taken) __builtin_trap();
  if (!taken) session->cancel();
  if (completions != 1) __builtin_trap();
  return 0;
}
