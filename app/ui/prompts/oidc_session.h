// The OIDC sign-in session without its window: the application's callback
// address, the check of an address that comes back to it, and the one
// pending session that such an address completes.
//
// The sign-in runs in the user's own browser (opened by the window, ui/qt).
// The identity provider redirects to com.korvalis.strandway://krv/oidc/...;
// the desktop hands that address to `krv-app URL`, which forwards it to the
// running application over its control socket (open-url), and it arrives
// here. An address counts only while a session is pending, only once, only
// for the exact scheme, host and path, and only when its "state" parameter
// is the one the sign-in sent; anything else is dropped (any web page can
// open the scheme while a sign-in waits). The sign-in's state is the one the
// server put in the authorization address; an address without one gets a
// fresh random state of this session appended. A browser cannot report a
// cancel, so cancel() is the window's Cancel button (the session's error
// code 1).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krv::app {

inline constexpr char kOidcCallbackScheme[] = "com.korvalis.strandway";
inline constexpr char kOidcCallbackHost[] = "krv";
inline constexpr char kOidcCallbackPath[] = "/oidc/code-callback";
inline constexpr size_t kMaxOidcCallbackUrl = 4096;

// The session's error codes.
inline constexpr int kOidcErrorCanceledLogin = 1;
inline constexpr int kOidcErrorPresentationContextInvalid = 3;

// True for scheme://host/path exactly, followed by nothing, a query ("?...")
// or a fragment ("#..."), of printable ASCII without spaces and at most
// kMaxOidcCallbackUrl bytes.
bool isOidcCallbackUrl(std::string_view url);
// True for an absolute http or https address (the only targets the sign-in opens).
bool isWebUrl(std::string_view url);
// The percent-decoded value of the first query parameter `name` of an
// address (before any fragment); none when it has none.
std::optional<std::string> urlQueryParameter(std::string_view url, std::string_view name);

class KRVOidcSession : public std::enable_shared_from_this<KRVOidcSession> {
 public:
  // Opens the address in the system browser; false when it could not.
  using Opener = std::function<bool(const std::string& url)>;
  // Exactly one of the two is set.
  using Completion = std::function<void(const std::optional<std::string>& callbackUrl, std::optional<int> errorCode)>;

  // Starts a session: it becomes the pending one (replacing any earlier,
  // which completes with a cancel) and opens `targetUrl`. A target that is
  // not a web address or that cannot be opened completes at once with
  // kOidcErrorPresentationContextInvalid.
  static std::shared_ptr<KRVOidcSession> begin(const std::string& targetUrl, const Opener& opener,
                                               Completion completion);
  // Hands a callback address to the pending session; false when there is
  // none, the address is not the callback address, or its state is not the
  // sign-in's (the session then keeps waiting).
  static bool deliverCallbackUrl(const std::string& url);
  static bool hasPendingSession();

  // The user's cancel: completes with kOidcErrorCanceledLogin (once).
  void cancel();
  bool isPending() const;

 private:
  explicit KRVOidcSession(Completion completion) : completion_(std::move(completion)) {}
  void complete(const std::optional<std::string>& url, std::optional<int> error);

  Completion completion_;
  std::string state_;  // what the callback's "state" must be
};

}  // namespace krv::app
