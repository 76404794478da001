// The AuthenticateUser machine: one user authentication attempt. It offers
// the server every user method the settings, the server's choice and the
// credential type allow in one user hello (or the fast-reconnect hello),
// starts the method the server picks, and hands the outcome up to UserAuth;
// a success (fast reconnect aside) is persisted in the profile's settings.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

class BndCtx;
class BaseBindTreeCtx;

// Method bits of the hello mask (the UserAuthenticationType values).
constexpr uint32_t kAuthMethodNtlm = 1;
constexpr uint32_t kAuthMethodLeap = 8;
constexpr uint32_t kAuthMethodSecurIdPap = 32;
constexpr uint32_t kAuthMethodEap = 64;
constexpr uint32_t kAuthMethodSaml = 128;
constexpr uint32_t kAuthMethodOidc = 256;
constexpr uint32_t kAuthMethodDevice = 0x1000;

// The hello mask from the settings' list mask, the server's chosen
// authentication and credential types (0: none), the binding's preferred
// authentication type and the user's credential type. On refusal the status
// is 0x80070001 with the event traced (4152, 4153 or 4154) and its type.
struct AuthUserHelloMask {
  Status status = 0;
  uint32_t mask = 0;
  uint32_t traceEvent = 0;
  uint32_t traceType = 0;
};
AuthUserHelloMask authComputeUserHelloMask(uint32_t listMask, uint32_t serverAuthType, uint32_t serverCredType,
                                           uint32_t preferredType, uint32_t credentialType);

// The EAP identity: the name, or "anonymous" with the realm kept when hidden.
std::string authEapHelloIdentity(const std::string& nameUtf8, bool hide);
// The EAP hello attribute (0x1002 user, 0x2002 device) of the identity and
// the type list bytes (UTF-16 with its terminator).
std::vector<uint8_t> authEapHelloAttr(uint16_t type, uint32_t kind, const std::string& identityUtf8, uint32_t hide,
                                      const std::vector<uint8_t>& typeList);
// The NTLM negotiate attribute 2 (38 bytes).
std::vector<uint8_t> authNtlmNegotiateAttr();

// Sends the user hello (the fast-reconnect hello with the flag set): 0,
// 0x80070001 when nothing may be offered, or the build or send status.
Status authSendUserHello(BndCtx& context);
// Records a successful user authentication by the method (its bit).
void authPersistUserAuthentication(BndCtx& context, uint32_t method);

BaseBindTreeCtx* authMakeAuthenticateUserTreeCtx(BndCtx* context);
