#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_control.h"

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "testing/gateway/test_gateway.h"

namespace krv::gateway {
namespace {

std::string_view controlTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal or 0x-prefixed hexadecimal u32.
bool controlParseU32(std::string_view text, uint32_t* out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "ID=VALUE[,ID=VALUE...]" as a settings record: the value area's length and
// the entry count (the receiver's own order), then each entry's id and
// length (big-endian), then the values (big-endian 32-bit each).
bool controlSettingsRecord(std::string_view text, std::vector<uint8_t>* out) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = pair.find('=');
    uint32_t id = 0;
    uint32_t value = 0;
    if (equals == std::string_view::npos || !controlParseU32(pair.substr(0, equals), &id) ||
        !controlParseU32(pair.substr(equals + 1), &value)) {
      return false;
    }
    entries.emplace_back(id, value);
  }
  if (entries.empty() || entries.size() > 64) return false;
  *out = gatewaySettingsRecord(entries);
  return true;
}

}  // namespace

std::string runGatewayControlCommand(TestGateway& gateway, std::string_view line, bool* quit) {
  line = controlTrim(line);
  const size_t space = line.find(' ');
  const std::string_view command = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view() : controlTrim(line.substr(space + 1));

  if (command == "impair") {
    testing::ImpairmentPlan plan;
    std::string error;
    if (!testing::parseImpairmentPlan(argument, &plan, &error)) return "error: " + error;
    gateway.setImpairment(plan);
    return "ok";
  }
  if (command == "silence") {
    if (argument != "on" && argument != "off") return "error: silence takes on or off";
    gateway.setSilence(argument == "on");
    return "ok";
  }
  if ((command == "move-port" || command == "move-address") && argument.empty()) {
    const Status s = gateway.move(command == "move-port" ? GatewayMove::kPort : GatewayMove::kAddress);
    return failed(s) ? std::string("error: cannot move: ") + statusName(s) : "ok";
  }
  if (command == "abort") {
    const size_t gap = argument.find(' ');
    uint32_t reason = 0;
    uint32_t status = 0;
    if (!controlParseU32(argument.substr(0, gap), &reason) ||
        (gap != std::string_view::npos && !controlParseU32(controlTrim(argument.substr(gap + 1)), &status))) {
      return "error: abort takes REASON [STATUS]";
    }
    gateway.abortAll(reason, status);
    return "ok";
  }
  if ((command == "heartbeat" || command == "powerdown") && argument.empty()) {
    for (const uint32_t client : gateway.clients()) gateway.sendHeartbeat(client, command == "powerdown");
    return "ok";
  }
  if (command == "address-abort" || command == "mtu") {
    uint32_t value = 0;
    if (!controlParseU32(argument, &value) || (command == "mtu" && value > 0xFFFF)) {
      return "error: " + std::string(command) + (command == "mtu" ? " takes VALUE" : " takes REASON");
    }
    for (const uint32_t client : gateway.clients()) {
      if (command == "mtu") {
        gateway.sendControlItem(client, 5, static_cast<uint16_t>(value));
      } else {
        gateway.sendAddressAbort(client, value);
      }
    }
    return "ok";
  }
  if (command == "rt-feedback") {
    const size_t gap = argument.find(' ');
    uint32_t token = 0;
    uint32_t bits = 0;
    if (gap == std::string_view::npos || !controlParseU32(argument.substr(0, gap), &token) ||
        !controlParseU32(controlTrim(argument.substr(gap + 1)), &bits) || token > 0xFFFF || (bits & ~0x18u)) {
      return "error: rt-feedback takes TOKEN and BITS (0x08, 0x10)";
    }
    for (const uint32_t client : gateway.clients()) {
      const Status s = gateway.sendRealtimeFeedback(client, static_cast<uint16_t>(token), static_cast<uint8_t>(bits));
      if (failed(s)) return std::string("error: no real-time echo: ") + statusName(s);
    }
    return "ok";
  }
  if (command == "tamper") {
    uint32_t frames = 0;
    if (!controlParseU32(argument, &frames) || frames == 0) return "error: tamper takes N (1 or more)";
    gateway.tamperSealedFrames(frames);
    return "ok";
  }
  if (command == "settings") {
    std::vector<uint8_t> record;
    if (!controlSettingsRecord(argument, &record)) return "error: settings takes ID=VALUE[,ID=VALUE...]";
    for (const uint32_t client : gateway.clients()) gateway.sendControlRecord(client, 0x8006, record);
    return "ok";
  }
  if (command == "stats" && argument.empty()) return gatewayStatsJson(gateway.stats());
  if (command == "times" && argument.empty()) return gateway.connectionTimesJson();
  if (command == "quit" && argument.empty()) {
    if (quit) *quit = true;
    return "ok";
  }
  std::string answer;
  if (gateway.controlExtension() && gateway.controlExtension()(command, argument, &answer)) return answer;
  return "error: unknown command '" + std::string(line) + "'";
}

}  // namespace krv::gateway
