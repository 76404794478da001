// Where the ping and traceroute engines get their ICMP echo session: the
// socket layer's session (sil/icmp/echo_session.h) of the family and tunnel
// mode, unless a test has installed a factory of its own (the shared double
// tests/fixtures/fake_icmp_session.h). Install before the engines run and
// remove after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sil/icmp/echo_session.h"

namespace diags::icmp {

using IcmpSessionFactory = std::function<std::shared_ptr<sil::icmp::Session>(uint16_t family, int tunnelMode)>;

// An echo session for family 2 or 23: tunnel mode 0 inside the tunnel, any
// other value outside it. Empty when it cannot be opened.
std::shared_ptr<sil::icmp::Session> createIcmpSession(uint16_t family, int tunnelMode);
// Empty: the socket layer's sessions again.
void setIcmpSessionFactory(IcmpSessionFactory factory);

}  // namespace diags::icmp
