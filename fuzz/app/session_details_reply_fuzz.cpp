// An IPC reply of the extension (JSON) into the session details' display form
// and, as a status reply, into the connection model and the display status
// built from it. Every field of the details is a text, and the display state
// stays one of the nine.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/model/vpn_connection.h"
#include "app/status/display_status.h"
#include "app/status/session_details.h"
#include "fuzz/app/app_fuzz_store.h"
#include "platform/dispatch/dispatch_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static krv::dispatch::DispatcherImpl* const dispatcher = [] {
    krv::app_fuzz::useFuzzAppStore(/*serviceRoot=*/true);
    auto* d = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kManual).release();
    krv::dispatch::setProcessDispatcher(d);
    return d;
  }();
  const nlohmann::json reply = nlohmann::json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  const auto details = krv::app::KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(reply);
  if (reply.is_object() && (!details.localAddress || !details.policy || !details.encryptionType)) __builtin_trap();
  if (details.networkType.has_value() != details.networkName.has_value()) __builtin_trap();

  const auto model = krv::app::KRVVPNConnection::instance();
  model->processTessaruSessionStatus(reply);
  const auto status = krv::app::KRVDisplayStatus::currentDisplayStatus();
  if (status.connectionState < 0 || status.connectionState > 8) __builtin_trap();
  if (status.statusDetailIsError && !status.statusDetail) __builtin_trap();
  dispatcher->pump();
  return 0;
}
