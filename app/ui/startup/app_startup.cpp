#include "app/ui/startup/app_startup.h"
#include "app/ui/startup/saml_module_loader.h"

#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <climits>

#include "app/alerts/alerts.h"
#include "app/config/xpc_config_backend.h"
#include "app/control/app_control.h"
#include "app/diagnostics/diagnostics.h"
#include "app/location/location_provider.h"
#include "app/location/qtpositioning/qt_location_source.h"
#include "app/log/event_log.h"
#include "app/model/startup_faces.h"
#include "app/model/vpn_connection.h"
#include "app/scripting/script_commands.h"
#include "app/services/client_protocol_impl.h"
#include "app/sysext/extension_request_manager.h"
#include "app/sysext/system_extension_launcher.h"
#include "app/ui/config_windows/config_windows.h"
#include "app/ui/hub/single_instance.h"
#include "app/ui/prompts/oidc_session.h"
#include "app/ui/prompts/biometrics.h"
#include "app/ui/qt/fprintd_authenticator.h"
#include "app/ui/qt/main_queue_drain.h"
#include "app/ui/qt/notification_center_impl.h"
#include "app/ui/qt/qt_alert_runner.h"
#include "app/ui/windows/menu_bar_controller.h"
#include "app/ui/windows/shortcut_filter.h"
#include "platform/dispatch/dispatch_impl.h"

namespace krv::app {

namespace {

// How long a second launch waits for the running copy to take its request.
constexpr uint32_t kForwardTimeoutMs = 30000;

std::string ownExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// What a launch asks of the copy that stays: open-url with the address it
// was given, else reopen.
AppControlRequest launchRequest(const std::optional<std::string>& url) {
  AppControlRequest request;
  request.command = url ? AppControlCommand::kOpenUrl : AppControlCommand::kReopen;
  if (url) request.url = *url;
  return request;
}

// Sends the launch's request to the copy of this user that serves the
// control socket: none when no copy serves it, else whether it took the
// request (a copy that answers late or fails it still runs).
std::optional<bool> forwardToRunningCopy(const std::optional<std::string>& url) {
  const std::optional<std::string> path = appControlSocketPath();
  if (!path) return std::nullopt;
  AppControlAnswer answer;
  const Status status = sendAppControlRequest(*path, launchRequest(url), &answer, kForwardTimeoutMs);
  if (status == kStatusNotFound || status == kStatusAccessDenied) return std::nullopt;
  return succeeded(status) && !answer.failed;
}

// A second launch's requests, run on the main queue by the control socket's handler.
class LaunchRequests final : public AppLaunchRequests {
 public:
  explicit LaunchRequests(std::weak_ptr<KRVUIController> controller) : controller_(std::move(controller)) {}
  void reopen() override {
    if (auto c = controller_.lock()) c->openMainWindow();
  }
  void openURL(const std::string& url) override {
    if (!KRVOidcSession::deliverCallbackUrl(url))
      KRVEventLog::instance().info("Ignoring an address that no sign-in is waiting for.");
  }

 private:
  std::weak_ptr<KRVUIController> controller_;
};

}  // namespace

struct KRVAppStartup::State {
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher;
  std::unique_ptr<QtMainQueueDrain> drain;
  std::shared_ptr<KRVNotificationCenterImpl> notifications;
  std::shared_ptr<KRVUIController> controller;
  std::unique_ptr<KRVShortcutFilter> shortcuts;
  std::unique_ptr<AppControlServer> control;
  std::unique_ptr<KRVConfigWindows> configWindows;  // the configuration and diagnostics windows
  bool handedOver = false;
};

KRVAppStartup::KRVAppStartup(std::vector<std::string> arguments) : state_(std::make_unique<State>()) {
  for (const std::string& a : arguments) {
    if (!a.empty() && a[0] != '-') url_ = a;
  }
}

KRVAppStartup::~KRVAppStartup() { shutDown(); }

std::shared_ptr<KRVUIController> KRVAppStartup::controller() const { return state_->controller; }
KRVConfigWindows* KRVAppStartup::configWindows() const { return state_->configWindows.get(); }

bool KRVAppStartup::claimSingleInstance() {
  KRVEventLog::instance().debug("Strandway has started");
  const std::vector<RunningInstance> running = runningInstances("/proc", ownExecutable(), ::getuid());
  const bool procSaysQuit = terminateIfOtherTessaruInstanceRunning(::getpid(), running);
  // A copy that /proc does not show still serves the control socket.
  const std::optional<bool> taken = forwardToRunningCopy(url_);
  if (!procSaysQuit && !taken) return true;
  if (!procSaysQuit) KRVEventLog::instance().info("Quitting Strandway because another instance is already running.");
  if (!taken.value_or(false)) {
    KRVEventLog::instance().warning("The running Strandway did not take the " +
                                    std::string(appControlCommandName(launchRequest(url_).command)) + " request.");
  }
  KRVEventLog::instance().info("Strandway app is terminating.");
  // The process ends next: what it logged is written before that.
  KRVEventLog::instance().flush();
  return false;
}

bool KRVAppStartup::handedOver() const { return state_->handedOver; }

void KRVAppStartup::nameApplication() {
  QApplication::setApplicationName(QStringLiteral("krv-app"));
  QApplication::setApplicationDisplayName(QStringLiteral("Strandway"));
  QApplication::setDesktopFileName(QStringLiteral("krv-app"));
}

bool KRVAppStartup::launch(QApplication& application) {
  State& s = *state_;
  application.setQuitOnLastWindowClosed(false);
  s.dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
  if (!s.dispatcher) {
    KRVEventLog::instance().error("Strandway cannot start its queues.");
    return false;
  }
  dispatch::setProcessDispatcher(s.dispatcher.get());
  // The control socket first: a copy that started at the same moment and
  // took it is the one that stays.
  if (const std::optional<std::string> path = appControlSocketPath()) {
    Status status = kStatusSuccess;
    s.control = AppControlServer::create(*path, appControlHandler(), &status);
    if (status == kStatusAlreadyExists) {
      KRVEventLog::instance().info("Quitting Strandway because another instance is already running.");
      if (!forwardToRunningCopy(url_).value_or(false)) {
        KRVEventLog::instance().warning("The running Strandway did not take the " +
                                        std::string(appControlCommandName(launchRequest(url_).command)) +
                                        " request.");
      }
      s.handedOver = true;
      KRVEventLog::instance().flush();
      return false;
    }
    if (!s.control) KRVEventLog::instance().warning("The control socket is not served: " + std::string(statusName(status)));
  } else {
    KRVEventLog::instance().warning("The control socket is not served: XDG_RUNTIME_DIR is not set.");
  }
  s.drain = std::make_unique<QtMainQueueDrain>(*s.dispatcher);
  if (!s.drain->isActive()) {
    KRVEventLog::instance().error("Strandway cannot run its main queue.");
    return false;
  }
  // The store first: other threads read it once the services run.
  installApplicationStore();
  setAlertRunner(std::make_shared<QtAlertRunner>());
  s.notifications = std::make_shared<KRVNotificationCenterImpl>();
  KRVNotificationCenter::setSharedNotificationCenter(s.notifications);
  KRVMacLocationProvider::setSourceFactory([] { return makeQtLocationSource(); });
  setLocalAuthenticatorFactory(fprintdAuthenticatorFactory());
  installClientProtocolImpl();
  setDiagnosticsArchiver(std::make_shared<KRVDiagnosticsArchiver>());

  // The launch sequence runs as main-queue work (a sync from the host's thread runs inline).
  s.dispatcher->mainQueue()->sync([&] {
    KRVUIController::Collaborators collaborators = KRVUIController::defaultCollaborators();
    collaborators.saml = samlWindowModuleFactory();
    // The menus open the configuration and diagnostics windows.
    collaborators.menus.showConfigWindowWithTab = [&s](int64_t tab) {
      if (s.configWindows) s.configWindows->showConfigWindowWithTab(tab);
    };
    collaborators.showAddConfigurationSheet = [&s] {
      if (s.configWindows) s.configWindows->showAddConfigurationSheet();
    };
    collaborators.menus.showCommentWindowForTest = [&s](int32_t testType) {
      if (s.configWindows) s.configWindows->showCommentWindowForTest(testType);
    };
    s.controller = std::make_shared<KRVUIController>(std::move(collaborators));
    s.configWindows = std::make_unique<KRVConfigWindows>(KRVConfigWindows::Hooks{
        [](const std::string& text) { KRVUIController::showAlertMsg(text); },
        [c = std::weak_ptr<KRVUIController>(s.controller)] {
          if (auto controller = c.lock()) controller->openMainWindow();
        }});
    s.controller->setupUI();
    s.notifications->setTrayIcon(s.controller->menuBarItem());
    s.notifications->setStateWindow(s.controller->popover());
    s.shortcuts = std::make_unique<KRVShortcutFilter>([c = std::weak_ptr<KRVUIController>(s.controller)] {
      auto controller = c.lock();
      return controller && controller->closeActiveChildWindow();
    });
    application.installEventFilter(s.shortcuts.get());
    (void)KRVVPNConnection::instance();
    setAppLaunchRequests(std::make_shared<LaunchRequests>(s.controller));
    auto launcher = KRVSystemExtensionLauncher::instance();
    launcher->setStartupFaces(std::make_shared<KRVVPNConnectionStartupFace>(),
                              std::make_shared<KRVAppSettingsStartupFace>(), s.controller);
    s.notifications->registerForNotificationsWithCompletionHandler(
        [](bool granted, const std::optional<std::string>& error) {
          KRVEventLog::instance().debug("Request authorization for user notifications granted: " +
                                        std::to_string(granted ? 1 : 0));
          if (error) KRVEventLog::instance().warning("Error requesting authorization for user notifications: " + *error);
        });
    launcher->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
    // Without a tray the popover is the application's window.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) s.controller->openMainWindow();
  });

  // An address given to the first copy (the desktop started it for a callback).
  if (url_) KRVOidcSession::deliverCallbackUrl(*url_);
  return true;
}

void KRVAppStartup::shutDown() {
  State& s = *state_;
  if (!s.dispatcher) return;
  KRVEventLog::instance().info("Strandway app is terminating.");
  s.control.reset();  // waits for a request being served
  setAppLaunchRequests(nullptr);
  if (s.controller) s.controller->shutDown();
  if (qApp && s.shortcuts) qApp->removeEventFilter(s.shortcuts.get());
  s.shortcuts.reset();
  s.configWindows.reset();
  s.controller.reset();
  KRVNotificationCenter::setSharedNotificationCenter(nullptr);
  setLocalAuthenticatorFactory(nullptr);
  setAlertRunner(nullptr);
  s.drain.reset();
  s.dispatcher->stop();
  dispatch::setProcessDispatcher(nullptr);
  s.dispatcher.reset();
  KRVEventLog::instance().flush();
}

}  // namespace krv::app
