// Device authentication: DeviceAuth, on behalf of the default entity
// (12345), alternates credential collection (GetDeviceCreds) and the
// AuthenticateDevice machine until the server authenticates the device,
// rejects it for a reason, or announces the mode. AuthenticateDevice sends
// the device hello (one method attribute, the EAP hello 0x2002), runs the
// EAP device machine (EapDaTreeCtx, from the EAP registration slots) on the
// server's first EAP packet and hands its outcome up.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstdint>

#include "core/status.h"

class BndCtx;
class BaseBindTreeCtx;

BaseBindTreeCtx* authMakeDeviceAuthTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeAuthenticateDeviceTreeCtx(BndCtx* context);

// The device hello: 0, 0x80070012 without a usable name on the credential
// entity, 0x80070001 when the hello mask excludes device authentication
// (4152 traced), or the status of building the EAP attribute or sending.
Status authSendDeviceHello(BndCtx& context);
// "ServerSMRVersionMajor" / "ServerSMRVersionMinor" of the current subkey.
void authPersistServerSmrVersion(BndCtx& context);
