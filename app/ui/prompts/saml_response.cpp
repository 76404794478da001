#include "app/ui/prompts/saml_response.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace krv::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool readText(const nlohmann::json& object, const char* key, std::string* out, bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out->clear();
    return !required;
  }
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

bool samlResponseMatches(std::string_view navigationUrl, std::string_view responseUrl) {
  return !responseUrl.empty() && lower(navigationUrl) == lower(responseUrl);
}

std::string samlUrlForLog(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

Status parseSamlForms(std::string_view text, std::vector<SamlForm>* out) {
  if (text.size() > kMaxSamlFormsText) return kStatusInvalidArg;
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return kStatusInvalidArg;
  std::vector<SamlForm> forms;
  for (const nlohmann::json& f : doc) {
    if (!f.is_object()) return kStatusInvalidArg;
    SamlForm form;
    if (!readText(f, "action", &form.action, true)) return kStatusInvalidArg;
    const auto fields = f.find("fields");
    if (fields == f.end() || !fields->is_array()) return kStatusInvalidArg;
    for (const nlohmann::json& x : *fields) {
      if (!x.is_object()) return kStatusInvalidArg;
      SamlFormField field;
      if (!readText(x, "name", &field.name, true) || !readText(x, "value", &field.value, false) ||
          !readText(x, "type", &field.type, false))
        return kStatusInvalidArg;
      field.type = lower(field.type);
      form.fields.push_back(std::move(field));
    }
    forms.push_back(std::move(form));
  }
  *out = std::move(forms);
  return kStatusSuccess;
}

std::string formUrlEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> samlAssertionFromForms(const std::vector<SamlForm>& forms, std::string_view responseUrl) {
  for (const SamlForm& form : forms) {
    if (!samlResponseMatches(form.action, responseUrl)) continue;
    std::string body;
    for (const SamlFormField& field : form.fields) {
      if (field.type == "password") continue;  // a typed password never leaves in an assertion
      if (!body.empty()) body += '&';
      body += formUrlEncode(field.name) + "=" + formUrlEncode(field.value);
    }
    return body;
  }
  return std::nullopt;
}

}  // namespace krv::app
