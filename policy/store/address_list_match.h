// Address-list matching: whether a flow (its endpoints, IP protocol and DNS
// name) matches an entry of a traffic action's include or exclude list
// (PolicyAddressPair), recording in the decision how it matched; and the
// case-insensitive text search of the contains conditions.
//
// Pure functions over the image; no lock, any thread. Owned by the policy
// engine; the rule evaluation and the condition matching use it.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/policy/policy_blob.h"

struct PolicyDecision;

// A flow against one pair: protocol (0 on either side matches), remote item
// by its kind (address, DNS name or host group, with port ranges), then the
// local item. 1 on a match, when the decision (if given) takes the match kind
// and the address-matched flag; else 0. With destinationRequired a remote
// item that stands for any address does not match, unless the local item
// has port ranges. Either endpoint and the DNS name (UTF-8, lower case) may
// be null.
int policyMatchAddressPair(const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                           const char* dnsName, bool destinationRequired, const PolicyBlob* image,
                           const PolicyAddressPair& pair, PolicyDecision* decision);

// The pairs of the list in order; the first match ends the search. 0 for an
// empty list.
int policyMatchAddressList(const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                           const char* dnsName, bool destinationRequired, const PolicyBlob* image, const BlobRef& list,
                           PolicyDecision* decision);

// The first position of `text` at which `pattern` occurs, comparing units
// folded to upper case; null for an empty text or no occurrence. An empty
// pattern matches at the start of a non-empty text.
const char16_t* policyFindTextNoCase(std::u16string_view text, std::u16string_view pattern);
