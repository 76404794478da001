#include "policy/apps/app_flows.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "policy/apps/app_events.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/time_functions.h"
#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "base/text/secure_string.h"

namespace krv::policy {

class AppFlow {
 public:
  virtual ~AppFlow() = default;
  mutable std::mutex lock;
  bool expired = false;
  SilSockAddress remote{};
  int32_t protocol = 0;
  std::string url;
  std::string timeText;
  int64_t lastSeen = 0;  // seconds
  std::shared_ptr<App> app;
};

namespace app_flow_tables {

constexpr int64_t kAppFlowIdleSeconds = 10;
constexpr int64_t kAppFlowPurgeSeconds = 30;

int64_t appFlowNowSeconds() { return static_cast<int64_t>(rtMonotonicMs() / 1000); }

// Application table: (identifier, version), pointing into the App's own texts.
struct AppIdentity {
  const char* identifier;
  const char* version;
};

struct AppIdentityTraits {
  static uint32_t hash(const AppIdentity& k) {
    const uint32_t h = vpn::proxy::fnv1a32(k.identifier, std::strlen(k.identifier) + 1);
    return vpn::proxy::fnv1a32(k.version, std::strlen(k.version), h);
  }
  static int compare(const AppIdentity& a, const AppIdentity& b) {
    const int c = std::strcmp(a.identifier, b.identifier);
    if (c != 0) return c;
    return std::strcmp(a.version, b.version);
  }
  static bool equal(const AppIdentity& a, const AppIdentity& b) { return compare(a, b) == 0; }
  static void onRemove(const AppIdentity&, std::shared_ptr<App>&) {}
};

// Process index: the whole process id; the bucket comes from its low 16 bits.
struct AppProcessIndexTraits {
  static uint32_t hash(const uint32_t& pid) {
    const uint8_t low = static_cast<uint8_t>(pid), high = static_cast<uint8_t>(pid >> 8);
    return static_cast<uint8_t>(static_cast<uint8_t>(static_cast<uint8_t>((low ^ 37) * 51) ^ high) * 51);
  }
  static int compare(const uint32_t& a, const uint32_t& b) { return (a > b) - (a < b); }
  static bool equal(const uint32_t& a, const uint32_t& b) { return a == b; }
  static void onRemove(const uint32_t&, std::shared_ptr<App>&) {}
};

// Flow table: the remote endpoint, the protocol and three zero bytes.
struct AppFlowKey {
  uint8_t bytes[32];
};

AppFlowKey appFlowKeyOf(const SilSockAddress& remote, uint8_t protocol) {
  AppFlowKey k{};
  std::memcpy(k.bytes, &remote, sizeof remote);
  k.bytes[28] = protocol;
  return k;
}

struct AppFlowKeyTraits {
  static uint32_t hash(const AppFlowKey& k) { return vpn::proxy::fnv1a32(k.bytes, sizeof k.bytes); }
  static int compare(const AppFlowKey& a, const AppFlowKey& b) {
    return vpn::proxy::compareKeyBytes(a.bytes, b.bytes, sizeof a.bytes);
  }
  static bool equal(const AppFlowKey& a, const AppFlowKey& b) { return compare(a, b) == 0; }
  static void onRemove(const AppFlowKey&, std::shared_ptr<AppFlow>&) {}
};

std::u16string appText16(const std::string& text) {
  try {
    return utf8ToU16String(text.data(), text.size());
  } catch (const std::bad_alloc&) {
    return std::u16string();
  }
}

// The number of a version word: its leading decimal digits after an
// optional sign (0 without digits).
uint32_t appVersionWordNumber(const char* word) {
  const char* p = word;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<uint32_t>(*p++ - '0');
  return negative ? 0u - n : n;
}

std::mutex g_appFlowModelMu;
AppFlowModel* g_appFlowModel = nullptr;

}  // namespace app_flow_tables

using namespace app_flow_tables;

struct AppFlowModel::Tables {
  vpn::proxy::HashTable<AppIdentity, std::shared_ptr<App>, 128, AppIdentityTraits> apps;
  vpn::proxy::HashTable<uint32_t, std::shared_ptr<App>, 128, AppProcessIndexTraits> processes;
  vpn::proxy::HashTable<AppFlowKey, std::shared_ptr<AppFlow>, 128, AppFlowKeyTraits> flows;
  std::mutex purgeMu;
  int64_t lastPurge = 0;
};

AppFlowModel::AppFlowModel() : tables_(std::make_unique<Tables>()) { tables_->lastPurge = appFlowNowSeconds(); }

AppFlowModel::~AppFlowModel() {
  // Flows first: they refer to applications.
  tables_->flows.clear();
  tables_->processes.clear();
  tables_->apps.clear();
}

bool AppFlowModel::start() {
  std::lock_guard<std::mutex> g(g_appFlowModelMu);
  if (g_appFlowModel == nullptr) {
    g_appFlowModel = new (std::nothrow) AppFlowModel();
  }
  return g_appFlowModel != nullptr;
}

void AppFlowModel::stop() {
  AppFlowModel* model = nullptr;
  {
    std::lock_guard<std::mutex> g(g_appFlowModelMu);
    std::swap(model, g_appFlowModel);
  }
  delete model;
}

AppFlowModel* AppFlowModel::instance() {
  std::lock_guard<std::mutex> g(g_appFlowModelMu);
  return g_appFlowModel;
}

uint32_t AppFlowModel::flowCount() const { return tables_->flows.count(); }
uint32_t AppFlowModel::appCount() const { return tables_->apps.count(); }

std::shared_ptr<App> AppFlowModel::findOrCreate(const AppFlowRecord& record) {
  const AppIdentity key{record.identifier.c_str(), record.version.c_str()};
  if (auto* e = tables_->apps.find(key)) {
    std::shared_ptr<App> app = e->value;
    tables_->apps.releaseEntry(e);
    return app;
  }
  std::shared_ptr<App> app;
  try {
    app = std::make_shared<App>();
    app->pid = record.pid;
    app->identifier = record.identifier;
    app->name = record.name;
    app->path = record.path;
    app->version = record.version;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A racing caller that inserted first wins; this one keeps its own,
  // unindexed application.
  if (tables_->apps.insert(AppIdentity{app->identifier.c_str(), app->version.c_str()}, app) != kStatusSuccess) {
    return app;
  }
  tables_->processes.insert(app->pid, app);  // an equal key already indexed is kept
  if (evtEnabled(188, kEvtLevelDebug)) krv::evt::report(EV_POLICY_ADD_APP, kEvtLevelDebug, appFormat(*app));
  return app;
}

void AppFlowModel::addOrUpdate(const AppFlowRecord& record) {
  const int64_t now = appFlowNowSeconds();
  bool purgeNow = false;
  {
    std::lock_guard<std::mutex> g(tables_->purgeMu);
    if (now - tables_->lastPurge >= kAppFlowPurgeSeconds) {
      tables_->lastPurge = now;
      purgeNow = true;
    }
  }
  if (purgeNow) purge(now);

  std::shared_ptr<App> app = findOrCreate(record);
  if (!app) return;
  const AppFlowKey key = appFlowKeyOf(record.remote, record.protocol);
  if (auto* e = tables_->flows.find(key)) {
    AppFlow& flow = *e->value;
    {
      std::lock_guard<std::mutex> g(flow.lock);
      flow.remote = record.remote;
      flow.protocol = record.protocol;
      flow.url = record.url;
      flow.timeText = record.timeText;
      flow.app = app;
      flow.lastSeen = now;
    }
    if (evtEnabled(188, kEvtLevelDebug)) krv::evt::report(EV_POLICY_UPDATE_APP_FLOW, kEvtLevelDebug, appFlowFormat(flow));
    tables_->flows.releaseEntry(e);
    return;
  }
  std::shared_ptr<AppFlow> flow;
  try {
    flow = std::make_shared<AppFlow>();
    flow->remote = record.remote;
    flow->protocol = record.protocol;
    flow->url = record.url;
    flow->timeText = record.timeText;
    flow->lastSeen = now;
    flow->app = app;
  } catch (const std::bad_alloc&) {
    return;
  }
  if (tables_->flows.insert(key, flow) != kStatusSuccess) return;
  if (evtEnabled(188, kEvtLevelDebug)) krv::evt::report(EV_POLICY_ADD_APP_FLOW, kEvtLevelDebug, appFlowFormat(*flow));
}

void AppFlowModel::purge(int64_t now) {
  for (uint32_t b = 0; b < tables_->flows.bucketCount(); ++b) {
    tables_->flows.forEachInBucket(b, [&](auto& e) {
      AppFlow& flow = *e.value;
      bool expire = false;
      {
        std::lock_guard<std::mutex> g(flow.lock);
        if (!flow.expired && flow.lastSeen < now - kAppFlowIdleSeconds) expire = flow.expired = true;
      }
      if (expire) {
        if (evtEnabled(188, kEvtLevelDebug)) {
          krv::evt::report(EV_POLICY_PURGE_APP_FLOW, kEvtLevelDebug, appFlowFormat(flow));
        }
        tables_->flows.removeEntry(&e);
      }
      return true;
    });
  }
}

void AppFlowModel::remove(const SilSockAddress& remote, uint8_t protocol) {
  auto* e = tables_->flows.find(appFlowKeyOf(remote, protocol));
  if (e == nullptr) return;
  AppFlow& flow = *e->value;
  bool expire = false;
  {
    std::lock_guard<std::mutex> g(flow.lock);
    if (!flow.expired) expire = flow.expired = true;
  }
  if (expire) {
    if (evtEnabled(188, kEvtLevelDebug)) krv::evt::report(EV_POLICY_PURGE_APP_FLOW, kEvtLevelDebug, appFlowFormat(flow));
    tables_->flows.removeEntry(e);
  }
  tables_->flows.releaseEntry(e);
}

uint32_t AppFlowModel::processIdForIdentifier(const char* identifier, const char* version) {
  AppFlowRecord record;
  try {
    record.identifier = identifier ? identifier : "";
    record.version = version ? version : "";
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::shared_ptr<App> app = findOrCreate(record);
  return app ? app->pid : 0;
}

Status AppFlowModel::findFlowProcess(const SilSockAddress& remote, uint8_t protocol, uint64_t* pid,
                                     uint64_t* secondPid) {
  uint64_t owner = 2;
  if (auto* e = tables_->flows.find(appFlowKeyOf(remote, protocol))) {
    std::shared_ptr<App> app;
    {
      std::lock_guard<std::mutex> g(e->value->lock);
      app = e->value->app;
    }
    tables_->flows.releaseEntry(e);
    if (app) {
      owner = app->pid;
      krv::evt::report(EV_POLICY_APP_FLOW_PROCESS, kEvtLevelDebug, owner, remote);
    }
  }
  if (pid) *pid = owner;
  if (secondPid) *secondPid = owner;
  return kStatusSuccess;
}

Status AppFlowModel::getProcessInfo(uint32_t pid, char16_t* identifier, uint32_t* identifierSize, char16_t* name,
                                    uint32_t* nameSize, char16_t* path, uint32_t* pathSize, char16_t* version,
                                    uint32_t* versionSize, uint32_t* versionHigh, uint32_t* versionLow) {
  if (!identifierSize || !nameSize || !pathSize || !versionSize) return kStatusInvalidArg;
  std::shared_ptr<App> app;
  if (auto* e = tables_->processes.find(pid)) {
    app = e->value;
    tables_->processes.releaseEntry(e);
  }
  if (!app) return kStatusInvalidArg;
  const std::string* texts[4] = {&app->identifier, &app->name, &app->path, &app->version};
  uint32_t* sizes[4] = {identifierSize, nameSize, pathSize, versionSize};
  char16_t* buffers[4] = {identifier, name, path, version};
  bool fits = true;
  for (int i = 0; i < 4; ++i) {
    if (buffers[i] == nullptr || texts[i]->size() + 1 > *sizes[i]) fits = false;
  }
  if (!fits) {
    for (int i = 0; i < 4; ++i) *sizes[i] = static_cast<uint32_t>(texts[i]->size() + 1);
    return kStatusMoreData;
  }
  for (int i = 0; i < 4; ++i) {
    const std::u16string wide = appText16(*texts[i]);
    const size_t n = std::min<size_t>(wide.size(), *sizes[i] - 1);
    std::memcpy(buffers[i], wide.data(), n * sizeof(char16_t));
    buffers[i][n] = 0;
  }
  appVersionWords(app->version.c_str(), versionHigh, versionLow);
  return kStatusSuccess;
}

void appVersionWords(const char* version, uint32_t* high, uint32_t* low) {
  uint32_t words[4] = {};
  int count = 0;
  const char* p = version ? version : "";
  for (;;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    if (count < 4) words[count] = appVersionWordNumber(p);
    ++count;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  }
  if (count < 1 || count > 4) return;
  uint32_t h = words[0] << 16, l = 0;
  if (count >= 2) h |= words[1] & 0xFFFF;
  if (count >= 3) l = words[2] << 16;
  if (count == 4) l |= words[3] & 0xFFFF;
  if (high) *high = h;
  if (low) *low = l;
}

std::string appFlowFormat(const AppFlow& flow) {
  std::lock_guard<std::mutex> g(flow.lock);
  SecureString address;
  silSockAddressFormat(&flow.remote, &address, 0);
  std::string text;
  try {
    text = flow.timeText + ", " + (flow.app ? flow.app->identifier : std::string()) + ", " + address.c_str() +
           ", ( protocol = " + std::to_string(flow.protocol) + "), (" + (flow.url.empty() ? "No URL" : flow.url) +
           ")";
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  return text;
}

std::string appFormat(const App& app) {
  try {
    return app.identifier + ", " + app.name + ", " + app.path + ", " + app.version + " (" + std::to_string(app.pid) +
           ")";
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

void appFlowAddOrUpdate(const AppFlowRecord& record) {
  if (AppFlowModel* m = AppFlowModel::instance()) m->addOrUpdate(record);
}

void appFlowRemove(const SilSockAddress& remote, uint8_t protocol) {
  if (AppFlowModel* m = AppFlowModel::instance()) m->remove(remote, protocol);
}

std::shared_ptr<App> appFindOrCreate(const AppFlowRecord& record) {
  AppFlowModel* m = AppFlowModel::instance();
  return m ? m->findOrCreate(record) : nullptr;
}

Status appGetProcessInfo(uint32_t pid, char16_t* identifier, uint32_t* identifierSize, char16_t* name,
                         uint32_t* nameSize, char16_t* path, uint32_t* pathSize, char16_t* version,
                         uint32_t* versionSize, uint32_t* versionHigh, uint32_t* versionLow) {
  AppFlowModel* m = AppFlowModel::instance();
  if (m == nullptr) return kStatusInvalidArg;
  return m->getProcessInfo(pid, identifier, identifierSize, name, nameSize, path, pathSize, version, versionSize,
                           versionHigh, versionLow);
}

}  // namespace krv::policy
