// Profile-to-settings conversion: the VPN profile's protocol configuration
// becomes values of the configuration store (server address, user, domain,
// password, client certificate, serial number, device name and per-profile
// switches); the certificate identity is selected, the profile scope and the
// per-application mode are set in the shared extension state, and the
// per-server values are wiped when the profile points at another server.
// EngineHost::configProfileToTessaruSettings runs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct TunnelProtocolConfiguration;

#include "base/text/secure_string.h"

Status convertProfileToSettings(uint32_t routingMethod, const TunnelProtocolConfiguration* configuration);

// True when the stored server address has exactly `length` characters before
// its end (or an embedded NUL) and they equal `text`. Never reads past the
// stored text.
bool sameServerAddress(const SecureString& stored, const char* text, size_t length);
