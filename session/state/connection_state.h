// The session's connection state as the app sees it and the engine's
// notifications to the app: the session-core-ready, global and policy bypass
// flags, the state of a device (0 not ready, 1 idle, 2 connecting, 3
// connected, 4 unreachable; 5 passthrough for the app under global bypass),
// its recomputation with the change event and notifications, and
// clientNotify's codes (status, soft disconnect, the servers the tunnel
// knows, balloon, inventory, authentication prompt, debug-event switch).
//
// Process-wide; the flags are single words read anywhere; the last reported
// state changes under its own lock. Owned by the session core, whose
// services (SessionCoreServicesImpl) answer with it.
#pragma once

#include <cstdint>

struct ClientDevice;

constexpr uint32_t kConnectionStateNotReady = 0;
constexpr uint32_t kConnectionStateIdle = 1;
constexpr uint32_t kConnectionStateConnecting = 2;
constexpr uint32_t kConnectionStateConnected = 3;
constexpr uint32_t kConnectionStateUnreachable = 4;
constexpr uint32_t kConnectionStatePassthrough = 5;

// Notification codes of clientNotify.
constexpr uint32_t kNotifyStatusChange = 4;
constexpr uint32_t kNotifyPeerReachability = 7;
constexpr uint32_t kNotifySoftDisconnect = 5;
constexpr uint32_t kNotifyStatusChangeAlso = 12;
constexpr uint32_t kNotifyBalloonText = 20;
constexpr uint32_t kNotifyInventory = 27;
constexpr uint32_t kNotifyAuthPrompt = 28;
constexpr uint32_t kNotifyDebugEvents = 29;
constexpr uint32_t kNotifyStateChanged = 39;

inline constexpr char kNotificationStatus[] = "com.korvalis.Tessaru.notification.status";
inline constexpr char kLastDisconnectReasonValue[] = "LastDisconnectReason";

// --- flags ---
bool isSessionCoreReady();
void setSessionCoreReady(bool ready);
bool isGlobalBypassTraffic();
bool isPolicyBypassTraffic();
bool isAnyBypassTraffic();  // the global or the policy flag
// The global flag, or the policy flag while the global bypass does not obey the policy.
bool isBypassActiveNow();
// No global bypass, the policy flag on and the global bypass obeying the policy.
bool isPolicyBypassOverriddenNow();
// Each returns the previous value.
uint32_t setGlobalBypass(uint32_t value);
uint32_t setPolicyBypass(uint32_t value);
// The session core's copy of A_ZAN_GlobalBypassObeysPolicy.
void setGlobalBypassObeysPolicy(bool on);

// --- states ---
// The device is connected: it has a connection, is not connecting and its
// connected flag is set.
bool sessionIsConnected(const ClientDevice* device);
// 0 to 4 for the device (null: idle when ready).
uint32_t sessionGetConnectionState(const ClientDevice* device);
// The app's state for the device: 5 under global bypass, else as above.
uint32_t clientConnectionStateOf(const ClientDevice* device);

// Recomputes the current device's state: logs the change event on a change
// and on the first report, notifies code 39 with the new state on a change,
// and notifies code 4 every time.
void sessionRecomputeStateOf(const ClientDevice* current);
// Milliseconds since the published state last changed (the timer tick; 0
// before the first change), and the engine host's reset of that tick on
// resume. The trigger context of the policy conditions reads the first.
uint32_t sessionMsSinceStateChange();
void sessionTouchStateTick();
// No session has connected on this device yet: no "LastConnectedUserName"
// is stored (a change to state 3 stores it).
bool sessionNeverConnected();

// clientNotify's work for the current device (null: none). Returns 0, or
// for code 27 the inventory sender's status.
int32_t clientNotifyFor(const ClientDevice* current, uint32_t code, uint32_t length, const void* payload);

// Back to the load-time values (tests).
void connectionStateResetForTesting();
