// Replies of the extension's service into the application's IPC requests:
// a CBOR value, sent over the real socket as the reply arguments of
// SendIPC:withReply:, reaches the proxy's schema check and then the requests
// that read their replies (byte counts and session details, which post, the
// test start and the test availability). Each request either answers on the
// main queue or fails its call; nothing else happens.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "client/qz/osx/TessaruClient/center/notification_center.h"
#include "client/qz/osx/TessaruClient/ipc/app_ipc.h"
#include "client/qz/osx/TessaruClient/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/xpc/xpc_listener.h"

namespace {

namespace x = krv::platform::xpc;
using x::Value;

class AlwaysPresent final : public krv::app::ExtensionPresence {
 public:
  bool extensionPresent() override { return true; }
};

struct ReplyBench {
  std::mutex mu;
  Value reply = Value::array({Value::object()});
  std::unique_ptr<x::Listener> listener;
  std::vector<std::shared_ptr<x::Connection>> connections;
  std::unique_ptr<krv::dispatch::DispatcherImpl> dispatcher;

  ReplyBench() {
    char pattern[] = "/tmp/krv-fuzz-appipc-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("KRV_SERVICE_ROOT", root.c_str(), 1);
    const std::string manifest = root + "/install.manifest";
    std::ofstream(manifest) << "ExtensionUid=" << ::getuid() << "\n";
    ::setenv("KRV_INSTALL_MANIFEST", manifest.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    x::ListenerOptions options;
    options.socketPath = root + "/xpc/extension.sock";
    options.peerUid = ::getuid();
    options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
    listener = x::Listener::start(options, [this](std::shared_ptr<x::Connection> c) {
      c->setExportedSchema(krv::xpcExtensionSchema());
      c->setHandler([this](x::Incoming& call) {
        std::lock_guard<std::mutex> g(mu);
        call.reply(reply);
      });
      c->resume();
      std::lock_guard<std::mutex> g(mu);
      connections.push_back(std::move(c));
    });
    dispatcher = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kManual);
    krv::dispatch::setProcessDispatcher(dispatcher.get());
    krv::app::setExtensionPresence(std::make_shared<AlwaysPresent>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ReplyBench* const bench = new ReplyBench();
  Value reply;
  try {
    reply = Value::from_cbor(data, data + size, true, false);
  } catch (const std::exception&) {
    return 0;
  }
  if (reply.is_discarded()) return 0;
  {
    std::lock_guard<std::mutex> g(bench->mu);
    // The frame's arguments: an array as sent, anything else as the one argument.
    bench->reply = reply.is_array() ? reply : Value::array({reply});
  }
  auto answered = std::make_shared<int>(0);
  const auto observer = [answered](const std::string&, const Value& info) {
    if (!info.is_object()) __builtin_trap();
  };
  auto& center = krv::app::NotificationCenter::defaultCenter();
  const auto a = center.addObserver(krv::app::KRVVPNNotificationByteCounts, observer);
  const auto b = center.addObserver(krv::app::KRVVPNNotificationSessionDetails, observer);
  krv::app::KRVAppIpc::requestByteCountsAndNotify();
  krv::app::KRVAppIpc::requestSessionDetailsAndNotify();
  krv::app::KRVAppIpc::startDiagnosticTestWithComment("fuzz", [answered](uint32_t) { ++*answered; });
  krv::app::KRVAppIpc::canStartNetworkTests([answered](bool, bool) { ++*answered; });
  // Both answer, or the connection failed (a refused reply stops the client).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto& client = krv::app::KRVXPCClient::sharedInstance();
  while (*answered < 2 && client.isStarted() && std::chrono::steady_clock::now() < giveUp) {
    bench->dispatcher->pump();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  bench->dispatcher->pump();
  center.removeObserver(a);
  center.removeObserver(b);
  if (*answered > 2) __builtin_trap();
  return 0;
}
