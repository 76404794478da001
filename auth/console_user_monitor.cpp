#include "auth/console_user_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "auth/console_user_events.h"
#include "platform/dispatch/dispatch.h"
#include "platform/session/console_user_source.h"
#include "services/auth/auth_services.h"
#include "config/config_store.h"
#include "base/text/secure_string.h"

// Lock rules. `mu` guards the watcher's state and is held from the scan of
// the graphical users through the reports of that scan, so that the engine
// hears the transitions in the order they were seen, never a later scan's
// reports before an earlier one's. The reports reach the engine's entity
// table and queue, which take their own locks and never call back. The
// change callback runs with no lock held; `callbackMu` only counts the runs
// in progress, for stop to wait on.

namespace {

using krv::platform::ConsoleUserSource;
using krv::platform::ConsoleUserWatch;

struct ConsoleUserMonitorState {
  std::mutex mu;
  bool started = false;
  std::unique_ptr<ConsoleUserWatch> watch;                // open from the first start to stop
  std::shared_ptr<const std::function<void()>> callback;  // null when none is stored
  std::set<uint32_t> known;                               // the graphical users last seen

  std::mutex callbackMu;
  std::condition_variable callbackDone;
  int callbacksRunning = 0;
};

ConsoleUserMonitorState& consoleUserMonitor() {
  static ConsoleUserMonitorState state;
  return state;
}

thread_local bool t_inConsoleUserCallback = false;

// The configured desktop-session program: an absolute path, else none.
std::string desktopSessionProgram() {
  SecureString value;
  if (failed(krv::configGetUtf8String(value, krv::auth::kDesktopSessionProgramSetting, nullptr,
                                      krv::ConfigScope::Global))) {
    return {};
  }
  std::string program(value.c_str(), value.size());
  if (program.empty() || program.front() != '/') return {};
  return program;
}

std::set<uint32_t> scanGraphicalUsers(ConsoleUserSource& source) {
  const uint32_t minimumUid = source.minimumUserId();
  const std::string program = desktopSessionProgram();
  std::vector<krv::platform::ProcessRecord> processes;
  if (!program.empty()) processes = krv::platform::getProcessTable();
  const std::vector<uint32_t> console = source.consoleUsers();
  return krv::auth::graphicalUsers(
      processes, [](int32_t pid) { return krv::platform::processExecutablePath(pid); }, console, program,
      minimumUid);
}

void reportConsoleLogin(ConsoleUserSource& source, uint32_t uid) {
  const std::string number = std::to_string(uid);
  const std::string name = source.accountName(uid).value_or(number);
  krv::evt::report(krv::auth::EV_SSI_USER_LOGON, kEvtLevelInfo, uid, name);
  Status converted = kStatusSuccess;
  std::u16string wideName = utf8ToU16String(name.data(), name.size(), &converted);
  // A name that is not UTF-8 reaches the engine as the user's number.
  if (failed(converted)) wideName = utf8ToU16String(number.data(), number.size());
  authEntityOnUserAtDesktop(uid, wideName.c_str());
  authEntityOnUserAtTray(uid);
}

void reportConsoleLogout(uint32_t uid) {
  const uint32_t id = authEntityFindByKey(uid);
  if (!isValidEntityId(id)) return;
  krv::evt::report(krv::auth::EV_SSI_USER_LOGOFF, kEvtLevelInfo, uid);
  authEntityMarkLoggedOff(id);
  authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, id, sizeof uid, &uid);
}

// The change handler, on the main dispatch queue.
void consoleUserMonitorChanged() {
  ConsoleUserMonitorState& m = consoleUserMonitor();
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (!m.started) return;
    ConsoleUserSource& source = krv::platform::consoleUserSource();
    std::set<uint32_t> current = scanGraphicalUsers(source);
    std::vector<uint32_t> logins;
    std::vector<uint32_t> logouts;
    std::set_difference(current.begin(), current.end(), m.known.begin(), m.known.end(), std::back_inserter(logins));
    std::set_difference(m.known.begin(), m.known.end(), current.begin(), current.end(), std::back_inserter(logouts));
    for (const uint32_t uid : logins) reportConsoleLogin(source, uid);
    for (const uint32_t uid : logouts) reportConsoleLogout(uid);
    m.known = std::move(current);
    callback = m.callback;
    if (callback) {
      std::lock_guard<std::mutex> c(m.callbackMu);
      ++m.callbacksRunning;
    }
  }
  if (!callback) return;
  const bool outer = t_inConsoleUserCallback;
  t_inConsoleUserCallback = true;
  (*callback)();
  t_inConsoleUserCallback = outer;
  {
    std::lock_guard<std::mutex> c(m.callbackMu);
    --m.callbacksRunning;
  }
  m.callbackDone.notify_all();
}

}  // namespace

void consoleUserMonitorStart(const std::function<void()>& callback) {
  ConsoleUserMonitorState& m = consoleUserMonitor();
  ConsoleUserSource& source = krv::platform::consoleUserSource();
  std::lock_guard<std::mutex> g(m.mu);
  if (!m.watch) {
    // Without a watch (no logind, no dispatcher) the users seen now are
    // reported and no change is; the next start tries again.
    if (krv::dispatch::Dispatcher* dispatcher = krv::dispatch::processDispatcher()) {
      std::unique_ptr<ConsoleUserWatch> watch;
      if (succeeded(source.watch(dispatcher->mainQueue(), &consoleUserMonitorChanged, &watch))) {
        m.watch = std::move(watch);
      }
    }
  }
  m.callback = callback ? std::make_shared<const std::function<void()>>(callback) : nullptr;
  m.started = true;
  m.known = scanGraphicalUsers(source);
  for (const uint32_t uid : m.known) reportConsoleLogin(source, uid);
}

void consoleUserMonitorStop() {
  ConsoleUserMonitorState& m = consoleUserMonitor();
  std::unique_ptr<ConsoleUserWatch> watch;
  {
    std::lock_guard<std::mutex> g(m.mu);
    m.started = false;
    m.callback.reset();
    m.known.clear();
    watch = std::move(m.watch);
  }
  watch.reset();
  if (t_inConsoleUserCallback) return;
  std::unique_lock<std::mutex> c(m.callbackMu);
  m.callbackDone.wait(c, [&] { return m.callbacksRunning == 0; });
}

namespace krv::auth {

std::set<uint32_t> graphicalUsers(std::span<const platform::ProcessRecord> processes,
                                  const std::function<std::optional<std::string>(int32_t pid)>& executablePath,
                                  std::span<const uint32_t> consoleUsers, std::string_view desktopProgram,
                                  uint32_t minimumUid) {
  std::set<uint32_t> users;
  if (!desktopProgram.empty()) {
    constexpr size_t kCommandNameBytes = 15;
    const std::string_view command =
        desktopProgram.substr(desktopProgram.rfind('/') + 1).substr(0, kCommandNameBytes);
    for (const platform::ProcessRecord& process : processes) {
      if (process.euid < minimumUid || process.command != command) continue;
      const std::optional<std::string> path = executablePath(process.pid);
      if (!path) continue;
      const std::string_view p = *path;
      constexpr std::string_view kReplaced = " (deleted)";
      if (p == desktopProgram ||
          (p.size() == desktopProgram.size() + kReplaced.size() && p.starts_with(desktopProgram) &&
           p.ends_with(kReplaced))) {
        users.insert(process.euid);
      }
    }
  }
  for (const uint32_t uid : consoleUsers) {
    if (uid >= minimumUid) users.insert(uid);
  }
  return users;
}

}  // namespace krv::auth
