// The "auth" thread of the authentication engine: its life cycle (the
// orchestrator component "auth"), the drain loop, the router that hands each
// event to the binding it names (authProcessEvent), and the entry points the
// tunnel protocol, the session core and the console-user watcher call. While
// the engine runs it installs itself behind auth_services.h; before
// authCreateThread and after authShutdown the services answer as a stopped
// engine.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

struct AuthEventRecord;

constexpr uint32_t kInstrumentCodeAuth = fourCc('a', 'u', 't', 'h');
constexpr uint32_t kInstrumentCodeAlt = fourCc('\0', 'a', 'l', 't');
// The socket layer's component code, which "auth" requires.
constexpr uint32_t kAuthRequiresSil = fourCc('\0', 's', 'i', 'l');

namespace orchestra {
struct Instrument;
}

// Registers the component "auth" with the engine's orchestrator (once).
void registerAuthComponent();
const orchestra::Instrument& authInstrument();

// Life cycle, in the orchestrator's order.
Status authCreateThread();
Status authInit();
Status authStartThread();
void authStopThread();
void authShutdown();

// The thread's body and its steps (tests drive them on their own thread
// when no "auth" thread was started).
uint32_t authThreadMain(PalThread* thread);
// Handles every record in the queue; true when a stop record was among them.
bool authDrainQueue();
void authProcessEvent(AuthEventRecord* record);
// An observer (tests; null: none) of the entity events the thread handles,
// each seen before it is handled.
using AuthEntityEventObserver = void (*)(const AuthEventRecord& record);
void authSetEntityEventObserver(AuthEntityEventObserver observer);

// Callbacks.
void authConsoleUsersChanged();
// A system event of the policy engine's list: 1 (resume) posts
// SESSION_RESUMED to every binding (the router gives it to the first); 1 for
// events 1 and 3.
int authOnSystemEvent(uint32_t event);

// Entry points beyond auth_services.h.
void authPostReauthPolicyTrigger(uint32_t tunnelHandle, uint32_t bindingId, uint32_t value, uint32_t indication);
void authConnectionStateChanged(uint32_t state);
// {u32 value, UTF-16 text and terminator} and {u32, u32}, fast data heap
// (wipe on free); 0x80000000 without memory.
Status authMakeTextRecord(uint32_t value, const char16_t* text, uint8_t** record, uint32_t* length);
Status authMakeValueRecord(uint32_t value1, uint32_t value2, uint8_t** record, uint32_t* length);

// Router state (tests).
uint32_t authRouterLastBindingId();
