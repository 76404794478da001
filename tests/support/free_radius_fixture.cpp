#include "tests/support/free_radius_fixture.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "tests/support/child_processes.h"
#include "tests/support/held_port.h"

namespace krv::testing {

namespace {

constexpr const char* kFreeRadiusBinary = "/usr/sbin/freeradius";

std::string& fixtureWhy() {
  static std::string why;
  return why;
}

uint16_t freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

std::string randomSecret() {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  std::string s;
  char hex[3];
  for (unsigned char b : bytes) std::snprintf(hex, sizeof hex, "%02x", b), s += hex;
  return s;
}

}  // namespace

const std::string& FreeRadiusFixture::why() { return fixtureWhy(); }

FreeRadiusFixture* FreeRadiusFixture::shared() {
  static std::unique_ptr<FreeRadiusFixture> instance;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (access(kFreeRadiusBinary, X_OK) != 0) {
      fixtureWhy() = std::string(kFreeRadiusBinary) + " is not installed (scripts/bootstrap installs freeradius)";
    } else {
      std::unique_ptr<FreeRadiusFixture> f(new FreeRadiusFixture);
      std::string error;
      if (f->start(error))
        instance = std::move(f);
      else
        fixtureWhy() = error;
    }
  }
  return instance.get();
}

FreeRadiusFixture* FreeRadiusFixture::sharedTls(const TlsSetup& setup) {
  static std::map<std::string, std::unique_ptr<FreeRadiusFixture>> instances;
  static std::map<std::string, bool> tried;
  const std::string key = setup.maxVersion + "/" + setup.defaultEapType;
  if (!tried[key]) {
    tried[key] = true;
    if (access(kFreeRadiusBinary, X_OK) != 0) {
      fixtureWhy() = std::string(kFreeRadiusBinary) + " is not installed (scripts/bootstrap installs freeradius)";
    } else {
      std::unique_ptr<FreeRadiusFixture> f(new FreeRadiusFixture);
      f->withTls_ = true;
      f->tls_ = setup;
      std::string error;
      if (f->start(error))
        instances[key] = std::move(f);
      else
        fixtureWhy() = error;
    }
  }
  auto it = instances.find(key);
  return it == instances.end() ? nullptr : it->second.get();
}

bool FreeRadiusFixture::start(std::string& error) {
  // The port is one the system gave out a moment ago: another process may
  // take it before freeradius binds it, which then ends at once; a few
  // fresh ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool portTaken = false;
    if (startOnce(error, &portTaken)) return true;
    if (!portTaken) return false;
  }
  return false;
}

bool FreeRadiusFixture::startOnce(std::string& error, bool* portTaken) {
  port_ = freeUdpPort();
  secret_ = randomSecret();
  const std::string d = dir_.path();
  logPath_ = d + "/log/radius.log";
  std::ostringstream conf;
  conf << "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = /var\nsbindir = /usr/sbin\n"
       << "logdir = " << d << "/log\nraddbdir = " << d << "\nradacctdir = " << d << "/log\n"
       << "name = freeradius\nconfdir = " << d << "\nmodconfdir = " << d << "\nrun_dir = " << d << "/run\n"
       << "db_dir = " << d << "\nlibdir = /usr/lib/freeradius\npidfile = " << d << "/run/radiusd.pid\n"
       << "dictdir = /usr/share/freeradius\n"
       << "max_request_time = 30\ncleanup_delay = 1\nmax_requests = 1024\nhostname_lookups = no\n"
       << "log {\n destination = files\n file = " << logPath_ << "\n auth = yes\n}\n"
       << "security {\n allow_core_dumps = no\n max_attributes = 200\n reject_delay = 0\n status_server = no\n}\n"
       << "thread pool {\n start_servers = 1\n max_servers = 4\n min_spare_servers = 1\n max_spare_servers = 3\n"
       << " max_requests_per_server = 0\n}\n"
       // The NT domain of "CORP\\alice" is a local realm: stripped, handled here.
       << "proxy_requests = yes\nproxy server {\n default_fallback = no\n}\nrealm CORP {\n}\n"
       << "client localhost {\n ipaddr = 127.0.0.1\n secret = " << secret_
       << "\n require_message_authenticator = yes\n}\n"
       << "modules {\n"
       << " pap {\n }\n"
       << " mschap {\n  with_ntdomain_hack = yes\n }\n"
       << " files {\n  filename = " << d << "/users\n  key = \"%{%{Stripped-User-Name}:-%{User-Name}}\"\n }\n"
       << " realm ntdomain {\n  format = prefix\n  delimiter = \"\\\\\"\n }\n"
       << " eap {\n  default_eap_type = " << (withTls_ ? tls_.defaultEapType : std::string("mschapv2"))
       << "\n  timer_expire = 60\n  ignore_unknown_eap_types = no\n"
       << "  max_sessions = 64\n  gtc {\n   auth_type = PAP\n  }\n  mschapv2 {\n   send_error = yes\n  }\n";
  if (withTls_) {
    writeTextFile(d + "/server.pem", tls_.serverChainPem);
    writeTextFile(d + "/server.key", tls_.serverKeyPem);
    writeTextFile(d + "/ca.pem", tls_.clientCaPem);
    conf << "  tls-config tls-common {\n   private_key_file = " << d << "/server.key\n   certificate_file = " << d
         << "/server.pem\n   ca_file = " << d << "/ca.pem\n   fragment_size = 1024\n   include_length = yes\n"
         << "   tls_min_version = \"1.2\"\n   tls_max_version = \"" << tls_.maxVersion << "\"\n"
         << "   cipher_list = \"DEFAULT\"\n   ecdh_curve = \"\"\n   cache {\n    enable = no\n   }\n"
         << "   verify {\n   }\n  }\n  tls {\n   tls = tls-common\n  }\n"
         << "  peap {\n   tls = tls-common\n   default_eap_type = mschapv2\n   virtual_server = inner-tunnel\n"
         << "   copy_request_to_tunnel = yes\n   use_tunneled_reply = yes\n  }\n";
  }
  conf << " }\n";
  // Inside PEAP: an EAP module of its own (mschapv2 first, gtc on a Nak).
  if (withTls_)
    conf << " eap inner-eap {\n  default_eap_type = mschapv2\n  timer_expire = 60\n  max_sessions = 64\n"
         << "  mschapv2 {\n   send_error = yes\n  }\n  gtc {\n   auth_type = PAP\n  }\n }\n";
  conf
       << "}\n"
       << "server default {\n"
       << " listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " << port_ << "\n }\n"
       << " authorize {\n  ntdomain\n  eap {\n   ok = return\n  }\n  files\n  pap\n }\n"
       << " authenticate {\n  Auth-Type PAP {\n   pap\n  }\n  Auth-Type MS-CHAP {\n   mschap\n  }\n  eap\n }\n"
       << "}\n";
  if (withTls_)
    conf << "server inner-tunnel {\n"
         << " authorize {\n  inner-eap {\n   ok = return\n  }\n  files\n  pap\n }\n"
         << " authenticate {\n  Auth-Type PAP {\n   pap\n  }\n  Auth-Type MS-CHAP {\n   mschap\n  }\n  inner-eap\n }\n"
         << "}\n";
  writeTextFile(d + "/radiusd.conf", conf.str());
  writeTextFile(d + "/users", std::string(kRadiusUser) + "  Cleartext-Password := \"" + kRadiusPassword + "\"\n");
  writeTextFile(d + "/dictionary", "# the package's dictionaries only\n");
  writeTextFile(d + "/log/.keep", "");
  writeTextFile(d + "/run/.keep", "");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = "fork failed";
    return false;
  }
  if (pid == 0) {
    killWithParent(parent);
    const std::string out = d + "/log/stdout.log";
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    dup2(fileno(stdout), STDERR_FILENO);
    execl(kFreeRadiusBinary, kFreeRadiusBinary, "-f", "-d", d.c_str(), "-n", "radiusd", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  // Ready once freeradius itself holds its port (it binds after reading
  // its whole configuration); a watchdog far above a loaded machine's needs.
  int status = 0;
  const auto running = [&] {
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  };
  if (waitForHeldPort(pid, HeldPortKind::kUdp, port_, running)) return true;
  std::ifstream log(d + "/log/stdout.log");
  std::stringstream text;
  text << log.rdbuf();
  if (pid_ < 0) {
    *portTaken = text.str().find("Address already in use") != std::string::npos;
    error = "freeradius exited at start: " + text.str();
    return false;
  }
  error = "freeradius did not bind its port within " + std::to_string(kTestWaitBound.count()) + " s: " + text.str();
  return false;
}

FreeRadiusFixture::~FreeRadiusFixture() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace krv::testing
