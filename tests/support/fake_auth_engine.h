// The one test double of the authentication engine's services
// (AuthEngineServices): a small entity table (a login at the desktop or the
// tray makes the user's entity unless the test turns that off; the test can
// add and drop entities) and a log of every call that changes something, in
// the order made, as lines a test compares:
//
//   "desktop 1000 alice"        authEntityOnUserAtDesktop(1000, u"alice")
//   "tray 1000"                 authEntityOnUserAtTray(1000)
//   "logged-off 0"              authEntityMarkLoggedOff(0)
//   "entity-event 1002 0 1000"  authPostEntityEvent(1002, 0, 4, &uid): code, id, u32 payload
//   "event 108 7"               authPostEvent(108, 7, ...): code, id (payload as for entity events)
//   "clear-credentials"         authClearCredentials(): 0 with exactly one entity, else 0xFFFFFFFF
//   "status-notice 5 0 text"    authPostStatusNotice(5, 0, u"text")
//
// An entity event DESKTOP_USER_LOGOFF drops the user's entity, as the
// engine's logoff handling does once its delay has run. Installs itself for
// its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/auth/auth_services.h"

namespace krv::testing {

class FakeAuthEngine final : public AuthEngineServices {
 public:
  FakeAuthEngine() { setAuthEngineServices(this); }
  ~FakeAuthEngine() override { setAuthEngineServices(nullptr); }
  FakeAuthEngine(const FakeAuthEngine&) = delete;
  FakeAuthEngine& operator=(const FakeAuthEngine&) = delete;

  // --- the test's controls ---
  // Logins make entities (the engine's behaviour); off: only addEntity does.
  void setLoginsMakeEntities(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    loginsMakeEntities_ = on;
  }
  // Gives the key an entity (the next free id); returns its id.
  uint32_t addEntity(uint32_t key) {
    std::lock_guard<std::mutex> g(mu_);
    return entityFor(key);
  }
  void dropEntity(uint32_t key) {
    std::lock_guard<std::mutex> g(mu_);
    entities_.erase(key);
  }
  // The keys that have entities, ascending.
  std::vector<uint32_t> entityKeys() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> keys;
    for (const auto& [key, id] : entities_) keys.push_back(key);
    return keys;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The calls made since the last take.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // authPostEvent's calls with their whole payloads, since the last take.
  struct PostedEvent {
    uint32_t code;
    uint32_t id;
    std::vector<uint8_t> payload;
  };
  std::vector<PostedEvent> takePostedEvents() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<PostedEvent> out;
    out.swap(posted_);
    return out;
  }

  // --- the services ---
  uint32_t authEntityFindByKey(uint32_t key) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = entities_.find(key);
    return it == entities_.end() ? kAuthEntityNone : it->second;
  }
  Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("desktop " + std::to_string(key) + " " + narrow(name));
    if (loginsMakeEntities_) entityFor(key);
    return kStatusSuccess;
  }
  Status authEntityOnUserAtTray(uint32_t key) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("tray " + std::to_string(key));
    if (loginsMakeEntities_) entityFor(key);
    return kStatusSuccess;
  }
  void authEntityMarkLoggedOff(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("logged-off " + std::to_string(id));
  }
  void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength,
                           const void* payload) override {
    std::lock_guard<std::mutex> g(mu_);
    std::string line = "entity-event " + std::to_string(static_cast<uint32_t>(code)) + " " + std::to_string(id);
    if (payloadLength == sizeof(uint32_t) && payload) {
      uint32_t value = 0;
      std::memcpy(&value, payload, sizeof value);
      line += " " + std::to_string(value);
      if (code == AuthEntityEventCode::DESKTOP_USER_LOGOFF) entities_.erase(value);
    } else if (payloadLength != 0) {
      line += " (" + std::to_string(payloadLength) + " bytes)";
    }
    calls_.push_back(std::move(line));
  }
  void authPostEvent(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload) override {
    std::lock_guard<std::mutex> g(mu_);
    std::string line = "event " + std::to_string(code) + " " + std::to_string(id);
    if (payloadLength == sizeof(uint32_t) && payload) {
      uint32_t value = 0;
      std::memcpy(&value, payload, sizeof value);
      line += " " + std::to_string(value);
    } else if (payloadLength != 0) {
      line += " (" + std::to_string(payloadLength) + " bytes)";
    }
    calls_.push_back(std::move(line));
    const auto* bytes = static_cast<const uint8_t*>(payload);
    posted_.push_back({code, id, bytes ? std::vector<uint8_t>(bytes, bytes + payloadLength) : std::vector<uint8_t>{}});
  }
  Status authClearCredentials() override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("clear-credentials");
    return entities_.size() == 1 ? kStatusSuccess : kStatusAuthNoSingleEntity;
  }
  Status authPostStatusNotice(uint32_t kind, uint32_t value, const char16_t* text) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("status-notice " + std::to_string(kind) + " " + std::to_string(value) + " " + narrow(text));
    return kStatusSuccess;
  }

 private:
  // UTF-16 as text for the log: ASCII as it is, anything else as '?'.
  static std::string narrow(const char16_t* name) {
    if (!name) return "(null)";
    std::string out;
    for (; *name; ++name) out.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
    return out;
  }

  uint32_t entityFor(uint32_t key) {
    const auto it = entities_.find(key);
    if (it != entities_.end()) return it->second;
    const uint32_t id = nextId_++;
    entities_[key] = id;
    return id;
  }

  std::mutex mu_;
  bool loginsMakeEntities_ = true;
  std::map<uint32_t, uint32_t> entities_;  // key -> id
  uint32_t nextId_ = 0;
  std::vector<std::string> calls_;
  std::vector<PostedEvent> posted_;
};

}  // namespace krv::testing
