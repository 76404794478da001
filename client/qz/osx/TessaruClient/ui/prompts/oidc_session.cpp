#include "client/qz/osx/TessaruClient/ui/prompts/oidc_session.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace krv::app {

namespace {

std::mutex g_mu;
std::weak_ptr<KRVOidcSession> g_pending;

bool printableWithoutSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

bool isOidcCallbackUrl(std::string_view url) {
  if (url.size() > kMaxOidcCallbackUrl || !printableWithoutSpace(url)) return false;
  const std::string base = std::string(kOidcCallbackScheme) + "://" + kOidcCallbackHost + kOidcCallbackPath;
  if (url.substr(0, base.size()) != base) return false;
  const std::string_view rest = url.substr(base.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

bool isWebUrl(std::string_view url) {
  if (!printableWithoutSpace(url)) return false;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (startsWithNoCase(url, scheme)) {
      const std::string_view host = url.substr(scheme.size());
      return !host.empty() && host.front() != '/';
    }
  }
  return false;
}

std::shared_ptr<KRVOidcSession> KRVOidcSession::begin(const std::string& targetUrl, const Opener& opener,
                                                      Completion completion) {
  std::shared_ptr<KRVOidcSession> session(new KRVOidcSession(std::move(completion)));
  std::shared_ptr<KRVOidcSession> earlier;
  {
    std::lock_guard<std::mutex> g(g_mu);
    earlier = g_pending.lock();
    g_pending = session;
  }
  if (earlier) earlier->cancel();
  if (!isWebUrl(targetUrl) || !opener || !opener(targetUrl)) {
    session->complete(std::nullopt, kOidcErrorPresentationContextInvalid);
  }
  return session;
}

bool KRVOidcSession::deliverCallbackUrl(const std::string& url) {
  if (!isOidcCallbackUrl(url)) return false;
  std::shared_ptr<KRVOidcSession> session;
  {
    std::lock_guard<std::mutex> g(g_mu);
    session = g_pending.lock();
  }
  if (!session || !session->isPending()) return false;
  session->complete(url, std::nullopt);
  return true;
}

bool KRVOidcSession::hasPendingSession() {
  std::lock_guard<std::mutex> g(g_mu);
  const auto s = g_pending.lock();
  return s && s->completion_;
}

void KRVOidcSession::cancel() { complete(std::nullopt, kOidcErrorCanceledLogin); }

bool KRVOidcSession::isPending() const {
  std::lock_guard<std::mutex> g(g_mu);
  return static_cast<bool>(completion_);
}

void KRVOidcSession::complete(const std::optional<std::string>& url, std::optional<int> error) {
  Completion c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    c = std::move(completion_);
    completion_ = nullptr;
    if (g_pending.lock().get() == this) g_pending.reset();
  }
  if (c) c(url, error);
}

}  // namespace krv::app
