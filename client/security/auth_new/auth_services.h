// What other units ask of the authentication engine: the entry points of its
// authenticated-entity table and of its event queue.
//
// The authentication engine provides these by installing its
// AuthEngineServices. While none is installed the calls answer as a stopped
// engine: there is no entity table (no user has an entity, presence reports
// are refused) and there is no event queue (posted events go nowhere).
// Tests install the one shared double (tests/support/fake_auth_engine.h).
#pragma once

#include <cstdint>

#include "runtime/core/status.h"

// Entity identifiers: 0 to 49 name the regular entities (the desktop users).
constexpr uint32_t kAuthEntityRegularCount = 50;
constexpr uint32_t kAuthEntityNone = 0xFFFFFFFFu;

// Entity event codes (1000 to 1031) posted to the engine's event queue.
enum class AuthEntityEventCode : uint32_t {
  DESKTOP_USER_LOGOFF = 1002,  // payload: the u32 user id
};

class AuthEngineServices {
 public:
  virtual ~AuthEngineServices() = default;

  virtual uint32_t authEntityFindByKey(uint32_t key) = 0;
  virtual Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) = 0;
  virtual Status authEntityOnUserAtTray(uint32_t key) = 0;
  virtual void authEntityMarkLoggedOff(uint32_t id) = 0;
  virtual void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength,
                                   const void* payload) = 0;
};

// Installs the engine's services (null: the stopped-engine answers). The
// caller keeps ownership and removes them before destroying them.
void setAuthEngineServices(AuthEngineServices* services);

// --- authenticated-entity table -------------------------------------------------
// True for the identifiers of regular entities (below 50).
constexpr bool isValidEntityId(uint32_t id) { return id < kAuthEntityRegularCount; }
// The id of the regular entity made for the key (a desktop user's numeric
// user id), or kAuthEntityNone.
uint32_t authEntityFindByKey(uint32_t key);
// A console login of the user: the entity gets the name (UTF-16, at most 255
// units kept; null keeps the name it has) and is at the desktop, made when
// missing; the bindings hear USER_AT_DESKTOP. An entity already at the
// desktop or at the tray is left as it is. 0, or 0x80070027 when no entity
// could be made. kStatusNotInitialized while no engine runs.
Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name);
// The user's host application is up (reported right after each login): the
// entity is at the desktop with its tray, made when missing.
// kStatusNotInitialized while no engine runs.
Status authEntityOnUserAtTray(uint32_t key);
// Sets the logged-off mark of a regular entity; other ids are ignored.
void authEntityMarkLoggedOff(uint32_t id);

// --- event queue ------------------------------------------------------------------
// Appends an entity event for entity `id` to the engine's event queue, with
// a copy of the payload (4 bytes for DESKTOP_USER_LOGOFF). Nothing happens
// while the queue does not exist.
void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength, const void* payload);
