// The server's policy and the users signed in on each device: the policy
// request (56) and answer (57, "!OK" for unchanged), the stored policy hash
// that the next synchronisation reports, loading and storing the policy
// data ("AppliedPolicy" per user), and the user records that the secured
// connection's session events (indication 0x1012) maintain.
//
// Everything runs on the engine thread; user lists and counters change
// under the device-list lock (sessionDeviceListLock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"

struct ClientDevice;

constexpr uint32_t kDeviceIdentityUser = 12345;
constexpr uint32_t kReasonPolicyIncompatible = 99;

struct SessionUser {
  SessionUser* next = nullptr;
  uint32_t id = 0;
  uint32_t refs = 0;
  bool removed = false;
  bool policyPending = false;
  bool announced = false;
  std::string name;
};

// Session event sub-codes of indication 0x1012.
constexpr uint32_t kSessionEventSignedIn = 4;
constexpr uint32_t kSessionEventSignedOut = 5;
constexpr uint32_t kSessionEventAuthMode = 6;
constexpr uint32_t kSessionEvent11 = 11;
constexpr uint32_t kSessionEventConnectionCheck = 13;

// What the policy cycle calls of units it does not own. Unset hooks do nothing.
struct SessionPolicyHooks {
  std::function<void()> clearDeviceAttributes;            // device-information attributes 27 and 28
  std::function<void()> resetEvaluatedConnectionState;    // the policy engine's
  std::function<std::string(const uint8_t* images, uint64_t length)> dumpRuleSets;  // "LastPolicyLoaded" text
  std::function<void(uint32_t event, uint32_t userId, const std::string& name)> diagnosticsUser;
  std::function<void(ClientDevice* device)> armConnectionCheck;  // 60 000 ms timer
  std::function<bool()> vpnConnected;
  std::function<uint64_t()> now;
};
void setSessionPolicyHooks(SessionPolicyHooks hooks);
void sessionPolicyResetForTesting();

// Reads "AppliedPolicy" for the user (then the machine-wide value) when
// `fromStore`, and applies it.
Status sessionLoadStoredPolicy(ClientDevice* device, bool fromStore, const char* userName);
// Installs the built-in policies, compares the data's MD5 with the stored
// hash and, when it differs, replaces the server's policies with the data.
Status sessionApplyPolicy(ClientDevice* device, const uint8_t* data, uint32_t length, const char* userName);
void sessionPolicyLoaded(ClientDevice* device, Status status, const char* userName);
// Sends message 56 for the user, or marks it pending while a request is outstanding.
Status sessionRequestPolicy(ClientDevice* device, const char* userName, uint32_t userId);
// Message 57 (payload without header).
Status sessionHandlePolicy(ClientDevice* device, const uint8_t* payload, uint32_t length);
void sessionStorePolicy(ClientDevice* device, const uint8_t* data, uint32_t length, const char* userName);
// Indication 0x1012.
void sessionHandleSessionEvent(ClientDevice* device, uint32_t subCode, uint32_t userId, const char* name);
// Drops one reference of every user of the device.
void sessionReleaseUsers(ClientDevice* device);
// The users of the device (copies, under the lock).
std::vector<SessionUser> sessionUsers(ClientDevice* device);
// Reports up to two known identities of the current device (device index 0)
// to the diagnostics as authenticated (identityChanged, kind 4).
void sessionReportIdentities();
// The policy evaluation with trigger 0x2000.
void sessionScheduleUserPolicyCheck();
