// The SAML sign-in window's rules without its web view: which navigation is
// the identity provider's response, which addresses the window loads, what
// its log lines show of an address, and how the assertion is taken from the
// page when the caught request carries no body.
//
// The web view reports the page's forms as JSON (the window's script,
// ui/web): [{"action": absolute URL, "fields": [{"name","value","type"}]}].
// The page is the identity provider's, so that text is outside input: it is
// read with every check and a bad one yields no assertion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace krv::app {

struct SamlFormField {
  std::string name;
  std::string value;
  std::string type;  // lower case, as the page's element reports it
};

struct SamlForm {
  std::string action;
  std::vector<SamlFormField> fields;
};

inline constexpr size_t kMaxSamlFormsText = 4 * 1024 * 1024;

// The navigation goes to the response address: both compared in lower case,
// the whole address (query included).
bool samlResponseMatches(std::string_view navigationUrl, std::string_view responseUrl);
// The address without its query and fragment, for log lines.
std::string samlUrlForLog(std::string_view url);
// The window's forms report; kStatusInvalidArg (and `out` unchanged) for
// anything but a list of such objects within kMaxSamlFormsText.
Status parseSamlForms(std::string_view text, std::vector<SamlForm>* out);
// The assertion: the URL-encoded body of the form whose action is the
// response address (samlResponseMatches), skipping password inputs; none
// when no form posts there.
std::optional<std::string> samlAssertionFromForms(const std::vector<SamlForm>& forms, std::string_view responseUrl);
// application/x-www-form-urlencoded as the page's encodeURIComponent makes it.
std::string formUrlEncode(std::string_view text);

}  // namespace krv::app
