// Build tool: writes the message catalogue resource "Messages" (a property
// list from event identifier to message template) from every table of
// declared events that a folder registered with krv_event_table. An event
// identifier declared twice, a template that does not fit its arguments, or
// an event in a service logger's block named otherwise than the message
// identifier of its number, fails the build; so does an identifier the service
// logger takes (the reporting and diagnostics blocks) that no table declares,
// since its events would not render as text. The target is made by
// krv_build_resources (cmake/krv.cmake).
//
// Usage: krv-evtcatalogue <output Messages.plist>
#include <cstdio>
#include <map>
#include <span>
#include <string>

#include "event_tables.inc"
#include "platform/plist/property_list.h"
#include "eventlog/typed_event.h"
#include "support/logging/error_message.h"

namespace {

struct Table {
  const char* name;
  std::span<const krv::evt::EventInfo> events;
};

const Table kTables[] = {KRV_EVENT_TABLE_LIST};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <Messages.plist>\n", argv[0]);
    return 2;
  }
  std::map<uint32_t, std::string> owner;  // identifier -> "table: name"
  krv::platform::PlistValue::Dictionary messages;
  bool ok = true;
  for (const Table& table : kTables) {
    for (const krv::evt::EventInfo& e : table.events) {
      const std::string where = std::string(table.name) + ": " + e.name;
      const auto [it, inserted] = owner.emplace(e.id, where);
      if (!inserted) {
        std::fprintf(stderr, "event %u is declared twice (%s and %s)\n", e.id, it->second.c_str(), where.c_str());
        ok = false;
      }
      if (!krv::evt::templateFits(e.text, e.arity)) {
        std::fprintf(stderr, "%s: the template does not fit its %u arguments\n", where.c_str(), e.arity);
        ok = false;
      }
      if (!krv::support::serviceEventNameMatches(e.id, e.name)) {
        const auto message = krv::support::errorMessageFromNumber(e.id);
        std::fprintf(stderr, "%s: the service logger's identifier %u is %s\n", where.c_str(), e.id,
                     message ? std::string(krv::support::errorMessageName(*message)).c_str() : "no identifier");
        ok = false;
      }
      messages[std::to_string(static_cast<int32_t>(e.id))] = std::string(e.text);
    }
  }
  for (size_t index = 0; index < krv::support::kErrorMessageCount; ++index) {
    const auto message = krv::support::errorMessageAt(index);
    const int32_t number = message ? krv::support::errorMessageNumber(*message) : 0;
    if (!message || !krv::support::isServiceMessageNumber(number) || owner.count(static_cast<uint32_t>(number))) continue;
    std::fprintf(stderr, "%s (%d): the service logger takes this identifier but no event table gives it a template\n",
                 std::string(krv::support::errorMessageName(*message)).c_str(), number);
    ok = false;
  }
  if (!ok) return 1;
  const auto bytes = krv::platform::plistToXml(krv::platform::PlistValue(std::move(messages)));
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
