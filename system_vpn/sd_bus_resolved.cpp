#include "system_vpn/sd_bus_resolved.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace krv::netext {
namespace {

constexpr char kService[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";
constexpr char kNoSuchLink[] = "org.freedesktop.resolve1.NoSuchLink";
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus answers a negative errno.
TunnelDnsResult failureOf(int negativeErrno, const std::string& what) {
  return TunnelDnsResult::failure(statusFromSystemCode(static_cast<uint32_t>(-negativeErrno)),
                                  what + ": " + std::strerror(-negativeErrno));
}

Bus openBus(const std::string& address, TunnelDnsResult* failure) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  Bus owned(bus);
  if (r < 0) {
    *failure = failureOf(r, "the system bus");
    return nullptr;
  }
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return owned;
}

// One call of resolved's manager; `fill` appends the arguments.
TunnelDnsResult callManager(const std::string& address, const char* method,
                            const std::function<int(sd_bus_message*)>& fill) {
  TunnelDnsResult failure;
  Bus bus = openBus(address, &failure);
  if (!bus) return failure;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kManager, method);
  Message call(raw);
  // Never starts resolved through bus activation: the tunnel uses it only
  // where it already runs.
  if (r >= 0) r = sd_bus_message_set_auto_start(call.get(), 0);
  if (r >= 0) r = fill(call.get());
  if (r < 0) return failureOf(r, "building the call");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error, &reply);
  Message answer(reply);
  if (r >= 0) {
    sd_bus_error_free(&error);
    return TunnelDnsResult::success();
  }
  TunnelDnsResult result = failureOf(r, "the call");
  if (error.message && *error.message) result.error = error.message;
  if (sd_bus_error_has_name(&error, kNoSuchLink)) result.status = kStatusNotFound;
  sd_bus_error_free(&error);
  return result;
}

}  // namespace

SdBusResolved::SdBusResolved(std::string busAddress) : address_(std::move(busAddress)) {}

bool SdBusResolved::running() {
  TunnelDnsResult failure;
  Bus bus = openBus(address_, &failure);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", kService);
  Message answer(reply);
  sd_bus_error_free(&error);
  int owned = 0;
  return r >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0;
}

TunnelDnsResult SdBusResolved::setLinkDns(int32_t interfaceIndex, const std::vector<ResolvedServer>& servers) {
  return callManager(address_, "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", interfaceIndex);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const ResolvedServer& s : servers) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", s.family);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.address.data(), s.address.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

TunnelDnsResult SdBusResolved::setLinkDomains(int32_t interfaceIndex, const std::vector<ResolvedDomain>& domains) {
  return callManager(address_, "SetLinkDomains", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", interfaceIndex);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const ResolvedDomain& d : domains) {
      if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.name.c_str(), static_cast<int>(d.routingOnly));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

TunnelDnsResult SdBusResolved::setLinkDefaultRoute(int32_t interfaceIndex, bool defaultRoute) {
  return callManager(address_, "SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", interfaceIndex, static_cast<int>(defaultRoute));
  });
}

TunnelDnsResult SdBusResolved::revertLink(int32_t interfaceIndex) {
  return callManager(address_, "RevertLink",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", interfaceIndex); });
}

}  // namespace krv::netext
