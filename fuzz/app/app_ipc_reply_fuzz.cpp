// Replies of the extension's service into the application's IPC requests:
// a CBOR value, sent over the real socket as the reply arguments of
// SendIPC:withReply:, reaches the proxy's schema check and then the requests
// that read their replies (byte counts and session details, which post, the
// test start and the test availability). Each request either answers on the
// main queue or fails its call; nothing else happens.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/xpc/xpc_listener.h"

namespace {

namespace x = krv::platform::xpc;
using x::Value;

// Threads of this process that are not on their way out (the kernel's
// PF_EXITING in the flags field of a task's stat line).
int runningThreads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream statFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(statFile, line)) continue;  // gone meanwhile
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long flags = 0;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    for (int i = 0; i < 7 && (fields >> field); ++i) {
      if (i == 6) flags = std::stoul(field);
    }
    if ((flags & 0x4) == 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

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
  int idleThreads = 0;  // the program's own, the listener's and the log's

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
    (void)krv::app::KRVEventLog::instance();  // its writer thread is there from the start
    idleThreads = runningThreads();
  }

  // Ends the input's connections and waits for their threads before the
  // input returns. A client stopped by a refused reply lets go of its
  // connection on that connection's own thread, which then still runs the
  // failures of the other calls: left alone, it runs on into the next input
  // or into the program's exit, which tears down what it still uses.
  void endConnections() {
    krv::app::KRVXPCClient::sharedInstance().stop();
    std::vector<std::shared_ptr<x::Connection>> accepted;
    {
      std::lock_guard<std::mutex> g(mu);
      accepted.swap(connections);
    }
    accepted.clear();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runningThreads() > idleThreads) {
      if (std::chrono::steady_clock::now() > giveUp) __builtin_trap();  // a connection thread never ended
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  bench->endConnections();
  bench->dispatcher->pump();
  center.removeObserver(a);
  center.removeObserver(b);
  if (*answered > 2) __builtin_trap();
  return 0;
}
