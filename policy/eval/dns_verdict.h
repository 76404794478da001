// DNS verdict: whether one DNS query may leave the device as an ordinary
// flow, or the DNS proxy must answer it locally, drop it or hold it. The
// queried name is matched against the rules that speak about names (host
// names, host groups, the DNS-client pseudo-application ":DNSCLIENT:"), the
// query's own flow to the DNS server is decided by the flow rule evaluation,
// and the two outcomes are combined into flags, a result and an answer.
//
// Any thread; no lock of its own. Owned by the policy engine; the DNS proxy
// calls policyCheckDnsQuery for every DNS query in the tunnel's packets.
#pragma once

#include <cstdint>

#include "services/policy/policy_services.h"

struct PacketInfo;

// DnsVerdictFlags.
constexpr uint32_t kDnsVerdictBlockedByName = 2;
constexpr uint32_t kDnsVerdictHold = 4;
constexpr uint32_t kDnsVerdictSharedServer = 8;
constexpr uint32_t kDnsVerdictCanary = 16;
constexpr uint32_t kDnsVerdictPseudoHost = 32;

// The browsers' encrypted-DNS canary domain.
constexpr const char* kEncryptedDnsCanaryDomain = "use-application-dns.net";
// The pseudo-application of the device's DNS client in application lists.
constexpr const char16_t* kDnsClientApplication = u":DNSCLIENT:";
constexpr uint32_t kPolicyQueryDns = 6;
// Reasons of the DNS verdict.
constexpr uint32_t kPolicyReasonBindVip = 18;
constexpr uint32_t kPolicyReasonBindPop = 19;
constexpr uint32_t kPolicyReasonNotVipDns = 20;
constexpr uint32_t kPolicyReasonNotPopDns = 21;

// 1 when the query may proceed as an ordinary flow, 0 when the DNS proxy
// must act on it (flags, result and adjusted tell how). `verdict` may be null.
uint32_t policyGetDnsVerdict(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* client,
                             const SilSockAddress* server, uint8_t protocol, uint32_t ifIndex, const PacketInfo& packet,
                             uint32_t* flags, uint32_t* result, uint8_t* adjusted, PolicyVerdict* verdict);
// policyGetDnsVerdict with kind 6 and no application; a query that proceeds
// forgets the snooping cache's record of the server's last answer.
uint32_t policyCheckDnsQuery(const SilSockAddress* client, const SilSockAddress* server, uint8_t protocol,
                             uint32_t ifIndex, const PacketInfo& packet, uint32_t* flags, uint32_t* result,
                             uint8_t* adjusted, PolicyVerdict* verdict);
