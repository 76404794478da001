#include "app/ui/prompts/oidc_session.h"

#include <sys/random.h>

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// 128 random bits as lower-case hex; empty when the system has no randomness.
std::string randomState() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The address with "state=<state>" added to its query, before any fragment.
std::string withState(const std::string& url, const std::string& state) {
  const size_t hash = url.find('#');
  const std::string head = url.substr(0, hash);
  const std::string tail = hash == std::string::npos ? std::string() : url.substr(hash);
  const char joint = head.find('?') == std::string::npos ? '?' : (head.back() == '?' || head.back() == '&' ? '\0' : '&');
  return head + (joint ? std::string(1, joint) : std::string()) + "state=" + state + tail;
}

}  // namespace

std::optional<std::string> urlQueryParameter(std::string_view url, std::string_view name) {
  url = url.substr(0, url.find('#'));
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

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
  std::string target = targetUrl;
  if (isWebUrl(target)) {
    // The callback must bring back what the sign-in sent: the server's
    // state, or one of this session's own.
    std::optional<std::string> state = urlQueryParameter(target, "state");
    if (!state || state->empty()) {
      state = randomState();
      if (!state->empty()) target = withState(target, *state);
    }
    std::lock_guard<std::mutex> g(g_mu);
    session->state_ = *state;
  }
  if (!isWebUrl(target) || session->state_.empty() || !opener || !opener(target)) {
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
  std::string expected;
  {
    std::lock_guard<std::mutex> g(g_mu);
    expected = session->state_;
  }
  const std::optional<std::string> state = urlQueryParameter(url, "state");
  if (!state || expected.empty() || *state != expected) return false;  // not this sign-in's answer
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
