#include "extension/filter/content_filter_manager.h"

#include <ctime>
#include <cstdio>
#include <utility>
#include <variant>

namespace krv::filter {
namespace {

std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::set<std::string> whitelistFrom(const std::string& list) {
  std::set<std::string> apps;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lowercased(trimmed(list.substr(start, comma - start)));
    if (!entry.empty()) apps.insert(std::move(entry));
    start = comma + 1;
  }
  return apps;
}

const char* typeName(const platform::PlistValue& value) {
  struct Namer {
    const char* operator()(bool) const { return "<boolean>"; }
    const char* operator()(int64_t) const { return "<integer>"; }
    const char* operator()(double) const { return "<real>"; }
    const char* operator()(const platform::PlistDate&) const { return "<date>"; }
    const char* operator()(const std::string&) const { return "<string>"; }
    const char* operator()(const platform::PlistValue::Data&) const { return "<data>"; }
    const char* operator()(const platform::PlistValue::Array&) const { return "<array>"; }
    const char* operator()(const platform::PlistValue::Dictionary&) const { return "<dictionary>"; }
  };
  return std::visit(Namer{}, value.storage());
}

}  // namespace

std::string formatFlowRecordTime(int64_t wallNs) {
  const int64_t seconds = wallNs >= 0 ? wallNs / 1'000'000'000 : (wallNs - 999'999'999) / 1'000'000'000;
  const int64_t millis = (wallNs - seconds * 1'000'000'000) / 1'000'000;
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d:%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

std::string describeVendorConfiguration(const platform::PlistValue::Dictionary& vendor) {
  std::string text = "{";
  for (const auto& [key, value] : vendor) {
    text += key;
    text += " = ";
    if (const std::string* s = value.as<std::string>()) {
      text += '"';
      text += *s;
      text += '"';
    } else {
      text += typeName(value);
    }
    text += "; ";
  }
  text += "}";
  return text;
}

KRVContentFilterManager::KRVContentFilterManager(const netext::FilterConfiguration& settings, Logger logger)
    : logger_(std::move(logger)) {
  processVendorConfiguration(settings.vendorConfiguration ? &*settings.vendorConfiguration : nullptr);
}

void KRVContentFilterManager::processVendorConfiguration(const platform::PlistValue::Dictionary* vendor) {
  if (vendor == nullptr) return;
  log(describeVendorConfiguration(*vendor));
  for (const auto& [key, value] : *vendor) {
    const std::string* text = value.as<std::string>();
    if (text == nullptr) continue;
    const std::string name = lowercased(key);
    if (name == "appwhitelist") {
      whitelistedApps_ = whitelistFrom(*text);
    } else if (name == "blockifnotconnected") {
      const std::string flag = lowercased(*text);
      blockIfNotConnected_ = flag == "true" || flag == "yes" || flag == "1";
    }
  }
}

void KRVContentFilterManager::start() { log("Starting content filter"); }

void KRVContentFilterManager::stop() { log("Stopping content filter"); }

void KRVContentFilterManager::log(const std::string& message) const {
  if (logger_) logger_(message);
}

}  // namespace krv::filter
